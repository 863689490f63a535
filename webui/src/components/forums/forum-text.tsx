// The text building blocks every forum screen shares: the forum's narrow Markdown with
// its two kinds of links, withdrawn texts behind a toggle, the comment box,
// the in-place editor, the Markdown hint, forum links and the clipboard.
//
// Forum texts come from anybody who follows the forum, so nothing in them
// may reach out: pictures are never fetched, web addresses are shown and
// copied but never opened, and every other address is dropped. Only links to
// forum posts and comments ("sorv:" and 64 hexadecimal characters) act, and
// they open inside the application.
import { createContext, useContext, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import { MdContentCopy } from 'react-icons/md';
import { actionAttributes } from '../../actions';
import { t, useT } from '../../i18n';
import { Identifier } from '../../rpc/identifier';
import { useViewStore } from '../../store/view-store';
import './forum-text.css';

export interface ForumLinkOpener {
  openDocument: (id: Identifier) => void;
}

/** Outside the Forums view a forum link does nothing. */
export const ForumLinkContext = createContext<ForumLinkOpener>({ openDocument: () => {} });

/** "sorv:" and the hash's 64 lowercase hexadecimal characters. */
export function forumLink(hash: Identifier): string {
  return `sorv:${hash.toString()}`;
}

/** The longest texts the fields take, in UTF-16 code units: never more than the backend counts in characters. */
export const POST_TITLE_MAX = 300;
export const POST_BODY_MAX = 40_000;
export const COMMENT_MAX = 10_000;

const FORUM_TARGET = /^sorv:([0-9a-fA-F]{64})$/;
const WEB_TARGET = /^https?:\/\/\S+$/i;
// A forum link written into running text, not glued to a longer word or
// number (the character before it, if any, is the first group; older web
// views lack look-behind).
const FORUM_LINK_IN_TEXT = /(^|[^0-9A-Za-z_])(sorv:[0-9a-fA-F]{64})(?![0-9A-Za-z_])/g;

/** The target a forum text may keep: a forum link or a web address, trimmed; anything else is emptied. */
export function forumTarget(url: string): string {
  const trimmed = url.trim();
  return FORUM_TARGET.test(trimmed) || WEB_TARGET.test(trimmed) ? trimmed : '';
}

const ALLOWED_ELEMENTS = ['p', 'br', 'ul', 'ol', 'li', 'strong', 'em', 'hr', 'code', 'pre', 'a', 'img', 'blockquote', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6'];

// The parts of the Markdown tree this file touches; the rest passes through.
interface MdNode {
  type: string;
  value?: string;
  url?: string;
  children?: MdNode[];
}

/** One run of text as runs of text and links to forum items written into it. */
function linkForumItems(value: string): MdNode[] {
  const out: MdNode[] = [];
  let from = 0;
  for (const found of value.matchAll(FORUM_LINK_IN_TEXT)) {
    const link = found[2];
    const at = (found.index ?? 0) + found[1].length;
    if (at > from) out.push({ type: 'text', value: value.slice(from, at) });
    out.push({ type: 'link', url: link, children: [{ type: 'text', value: link }] });
    from = at + link.length;
  }
  if (from < value.length) out.push({ type: 'text', value: value.slice(from) });
  return out;
}

/** One run of text split at its newlines into runs and line breaks; empty runs go. */
function breakLines(value: string): MdNode[] {
  const out: MdNode[] = [];
  value.split('\n').forEach((run, i) => {
    if (i > 0) out.push({ type: 'break' });
    if (run) out.push({ type: 'text', value: run });
  });
  return out;
}

/**
 * Single newlines stay line breaks, and forum links written as plain text
 * become links (not inside a link's own text). Code keeps its text: it is
 * held in values, not in runs of text.
 */
function forumTextRuns(node: MdNode, insideLink: boolean): void {
  if (!node.children) return;
  const children: MdNode[] = [];
  for (const child of node.children) {
    if (child.type !== 'text') {
      forumTextRuns(child, insideLink || child.type === 'link' || child.type === 'linkReference');
      children.push(child);
      continue;
    }
    const runs = insideLink ? [child] : linkForumItems(child.value ?? '');
    for (const run of runs) {
      if (run.type === 'text') children.push(...breakLines(run.value ?? ''));
      else children.push(run);
    }
  }
  node.children = children;
}

const remarkForumText = () => (tree: MdNode) => forumTextRuns(tree, false);

/** Images are never fetched, so no address survives but the two link kinds. */
function forumUrlTransform(url: string, key: string, node: { tagName?: string }): string {
  return key === 'href' && node.tagName === 'a' ? forumTarget(url) : '';
}

function DocumentLink({ target, children }: { target: string; children: ReactNode }) {
  const { openDocument } = useContext(ForumLinkContext);
  const hex = target.slice('sorv:'.length);
  const open = () => openDocument(Identifier.fromHex(hex.toLowerCase()));
  return (
    <a
      className="sorvLink"
      role="link"
      tabIndex={0}
      {...actionAttributes('forum.link.open')}
      title={target}
      onClick={(e) => {
        e.preventDefault();
        open();
      }}
      onKeyDown={(e) => {
        if (e.key !== 'Enter') return;
        e.preventDefault();
        open();
      }}
    >
      {children}
    </a>
  );
}

function WebLink({ address, children }: { address: string; children: ReactNode }) {
  const tr = useT();
  return (
    <span className="forum-web-link">
      {children} ‹{address}›{' '}
      <button type="button" className="forum-link-button" {...actionAttributes('forum.link.copy')} onClick={() => void copyToClipboard(address, t('forums.link.copied'))}>
        <MdContentCopy aria-hidden="true" /> {tr('forums.link.copy')}
      </button>
    </span>
  );
}

const asParagraph: Components['p'] = ({ node: _node, children }) => <p>{children}</p>;

const FORUM_COMPONENTS: Components = {
  a: ({ node: _node, href, children }) => {
    const target = forumTarget(href ?? '');
    if (FORUM_TARGET.test(target)) return <DocumentLink target={target}>{children}</DocumentLink>;
    if (target) return <WebLink address={target}>{children}</WebLink>;
    return <>{children}</>;
  },
  img: ({ node: _node, alt }) => (alt ? <span className="forum-image-alt">[{alt}]</span> : null),
  h1: asParagraph,
  h2: asParagraph,
  h3: asParagraph,
  h4: asParagraph,
  h5: asParagraph,
  h6: asParagraph,
};

const REMARK_PLUGINS = [remarkForumText];

export function ForumMarkdown(props: { text: string; className?: string }) {
  return (
    <div className={props.className ? `forum-markdown ${props.className}` : 'forum-markdown'}>
      <ReactMarkdown
        remarkPlugins={REMARK_PLUGINS}
        allowedElements={ALLOWED_ELEMENTS}
        unwrapDisallowed
        urlTransform={forumUrlTransform}
        components={FORUM_COMPONENTS}
      >
        {props.text}
      </ReactMarkdown>
    </div>
  );
}

export function WithdrawnText(props: { withdrawn: boolean; text: string; className?: string }) {
  const tr = useT();
  const [open, setOpen] = useState(false);
  if (!props.withdrawn) return props.text ? <ForumMarkdown text={props.text} className={props.className} /> : null;
  return (
    <div className="forum-withdrawn-text">
      <span className="forum-withdrawn">{tr('forums.withdrawn')}</span>
      {props.text && (
        <>
          {' '}
          <button type="button" className="forum-link-button" {...actionAttributes('forum.withdrawn.toggle')} onClick={() => setOpen(!open)}>
            {tr(open ? 'forums.withdrawn.hide' : 'forums.withdrawn.show')}
          </button>
        </>
      )}
      {open && props.text && <ForumMarkdown text={props.text} className={props.className} />}
    </div>
  );
}

export function MarkdownHint() {
  const tr = useT();
  return (
    <p className="hint" data-testid="forum-markdown-hint">
      {tr('forums.markdown.hint')}
    </p>
  );
}

/**
 * Writes the text to the system clipboard and says so with `message`; a
 * refusal shows the error with its reason. Answers whether it was copied.
 */
export async function copyToClipboard(text: string, message: string): Promise<boolean> {
  const toast = useViewStore.getState().toast;
  try {
    if (!globalThis.navigator?.clipboard) throw new Error('no clipboard');
    await globalThis.navigator.clipboard.writeText(text);
  } catch (e) {
    toast.error(t('forums.copy.failed'), e instanceof Error ? e.message : String(e));
    return false;
  }
  toast.success(message);
  return true;
}

/** Runs `work` unless one is running already; the flag is set before the first render sees it. */
function useBusy(): [boolean, (work: () => Promise<void>) => Promise<void>] {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return [busy, run];
}

/** Ctrl+Enter, or Enter with the Meta key. */
const isSendKey = (e: KeyboardEvent) => e.key === 'Enter' && (e.ctrlKey || e.metaKey);

export interface ReplyBoxProps {
  placeholder: string;
  /** Gets the text as typed; answers whether it was sent. */
  onSend: (text: string) => Promise<boolean>;
  onCancel?: () => void;
  autoFocus?: boolean;
  testid: string;
}

export function ReplyBox({ placeholder, onSend, onCancel, autoFocus, testid }: ReplyBoxProps) {
  const tr = useT();
  const [text, setText] = useState('');
  const [busy, run] = useBusy();
  const ready = text.trim() !== '' && !busy;
  const send = () =>
    run(async () => {
      if (text.trim() === '') return;
      if (await onSend(text)) setText('');
    });
  return (
    <div className="forum-reply-box" data-testid={testid}>
      <textarea
        data-testid={`${testid}-input`}
        placeholder={placeholder}
        rows={3}
        maxLength={COMMENT_MAX}
        autoFocus={autoFocus}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (!isSendKey(e)) return;
          e.preventDefault();
          if (ready) void send();
        }}
      />
      <MarkdownHint />
      <div className="forum-box-buttons">
        {onCancel && (
          <button type="button" {...actionAttributes('form.cancel')} onClick={onCancel}>
            {tr('common.cancel')}
          </button>
        )}
        <button type="button" className="primary" {...actionAttributes('forum.comment.send')} disabled={!ready} onClick={() => void send()}>
          {tr('forums.comment.send')}
        </button>
      </div>
    </div>
  );
}

/** What an editor saves: a post's trimmed title and its body, or a comment's body. */
export interface EditedFields {
  title?: string;
  body: string;
}

export interface EditBoxProps {
  /** Present only when a post is edited. */
  title?: string;
  body: string;
  /** Answers whether it was saved. */
  onSave: (fields: EditedFields) => Promise<boolean>;
  onCancel: () => void;
}

export function EditBox(props: EditBoxProps) {
  const tr = useT();
  const isPost = props.title !== undefined;
  const [title, setTitle] = useState(props.title ?? '');
  const [body, setBody] = useState(props.body);
  const [busy, run] = useBusy();
  const ready = !busy && (isPost ? title.trim() !== '' : body.trim() !== '');
  const save = () =>
    run(async () => {
      const saved = await props.onSave(isPost ? { title: title.trim(), body } : { body });
      if (saved) props.onCancel();
    });
  return (
    <div className="forum-edit" data-testid="forum-edit">
      {isPost && (
        <input type="text" data-testid="forum-edit-title-input" maxLength={POST_TITLE_MAX} value={title} onChange={(e) => setTitle(e.target.value)} />
      )}
      <textarea
        data-testid="forum-edit-body-input"
        rows={isPost ? 8 : 3}
        maxLength={isPost ? POST_BODY_MAX : COMMENT_MAX}
        autoFocus
        value={body}
        onChange={(e) => setBody(e.target.value)}
      />
      <MarkdownHint />
      <p className="hint">{tr('forums.edit.hint')}</p>
      <div className="forum-box-buttons">
        <button type="button" {...actionAttributes('form.cancel')} onClick={props.onCancel}>
          {tr('common.cancel')}
        </button>
        <button type="button" className="primary" {...actionAttributes('form.submit')} disabled={!ready} onClick={() => void save()}>
          {tr('common.save')}
        </button>
      </div>
    </div>
  );
}
