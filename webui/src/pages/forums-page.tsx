// The Forums view: the followed forums, one forum's posts, or one post,
// chosen by a route that starts at the list each time the view is entered.
// It also resolves forum links ("sorv:" and a hash) met in forum texts to
// the post, or the comment within its post, that they name.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ForumList } from '../components/forums/forum-list';
import { ForumView } from '../components/forums/forum-view';
import { ForumLinkContext, type ForumLinkOpener } from '../components/forums/forum-text';
import { PostView } from '../components/forums/post-view';
import type { FollowedForum, ForumPostItem } from '../components/forums/types';
import { reportRpcError } from '../components/toast';
import { isId } from '../components/user-identity';
import { getDocument } from '../features/documents/api';
import { listForums } from '../features/forums/api';
import { t } from '../i18n';
import { Identifier, binEquals, toHex } from '../rpc/identifier';
import type { RpcService } from '../rpc/service';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';

export type ForumRoute =
  | { kind: 'list' }
  | { kind: 'forum'; key: Identifier }
  | { kind: 'post'; key: Identifier; post: ForumPostItem; highlight?: Identifier };

type Doc = Record<string, unknown>;

/** Where a forum link leads: a post to show, or the information toast that says why not. */
export type LinkTarget =
  | { kind: 'post'; forum: FollowedForum; post: ForumPostItem; highlight?: Identifier }
  | { kind: 'notice'; message: string }
  /** A failed fetch, already reported. */
  | { kind: 'failed' };

/** Identifiers compare by their bytes; anything else only to an identical value. */
function sameValue(a: unknown, b: unknown): boolean {
  if (isId(a) && isId(b)) return binEquals(a, b);
  return a === b;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const time = (v: unknown) => (typeof v === 'number' ? v : undefined);

async function fetchDoc(rpc: RpcService, hash: Identifier | Uint8Array): Promise<Doc | null | 'failed'> {
  const [err, doc] = await getDocument(rpc, hash);
  if (err) {
    reportRpcError('rpcError.loadForumPost', err);
    return 'failed';
  }
  return doc && typeof doc === 'object' ? doc : null;
}

/**
 * Follows a link's hash to the post it shows: a comment leads to its post
 * with itself highlighted, as long as that post lies in the comment's forum
 * under the comment's licence; the post must be in a followed forum under
 * that forum's licence.
 */
export async function resolveForumLink(rpc: RpcService, hash: Identifier, forums: FollowedForum[]): Promise<LinkTarget> {
  const missing: LinkTarget = { kind: 'notice', message: t('forums.open.missing') };
  let target = hash;
  let highlight: Identifier | undefined;
  let doc = await fetchDoc(rpc, hash);
  if (doc === 'failed') return { kind: 'failed' };
  if (doc && doc._type === 'forumComment' && isId(doc.post)) {
    const comment = doc;
    highlight = hash;
    target = Identifier.from(comment.post as Identifier | Uint8Array);
    doc = await fetchDoc(rpc, target);
    if (doc === 'failed') return { kind: 'failed' };
    if (doc && (!isId(doc.forum) || !isId(comment.forum) || !binEquals(doc.forum, comment.forum) || !sameValue(doc.license, comment.license))) doc = null;
  }
  if (!doc || doc._type !== 'forumPost') return missing;
  const key = doc.forum;
  const forum = isId(key) ? forums.find((f) => binEquals(f.key, key)) : undefined;
  if (!forum) return { kind: 'notice', message: t('forums.open.notFollowed', { title: text(doc.title) }) };
  if (!sameValue(forum.license, doc.license)) return missing;
  const post: ForumPostItem = {
    hash: target,
    uid: doc.uid as Identifier,
    forum: forum.key,
    license: doc.license as Identifier,
    crossOf: isId(doc.crossOf) ? Identifier.from(doc.crossOf) : undefined,
    title: text(doc.title),
    body: text(doc.body),
    withdrawn: doc.withdrawn === true,
    commentCount: 0,
    createdAt: time(doc.createdAt) ?? 0,
    updatedAt: time(doc.updatedAt),
  };
  return { kind: 'post', forum, post, highlight };
}

export function ForumsPage() {
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const [route, setRoute] = useState<ForumRoute>({ kind: 'list' });
  const [forums, setForums] = useState<FollowedForum[]>([]);
  const [loaded, setLoaded] = useState(false);
  // A link opened while the list reloads resolves against the latest list.
  const forumsRef = useRef(forums);
  forumsRef.current = forums;

  useEffect(() => {
    if (!rpc || !identity) return;
    let current = true;
    void listForums(rpc, identity.uid).then(([err, answer]) => {
      if (!current) return;
      setLoaded(true);
      if (err) {
        reportRpcError('rpcError.loadForums', err);
        return;
      }
      setForums(Array.isArray(answer) ? answer : []);
    });
    return () => {
      current = false;
    };
  }, [rpc, identity, lastUpdate]);

  const openDocument = useCallback(
    (hash: Identifier) => {
      if (!rpc) return;
      void resolveForumLink(rpc, hash, forumsRef.current).then((found) => {
        if (found.kind === 'notice') useViewStore.getState().toast.show(found.message, 'info');
        else if (found.kind === 'post') setRoute({ kind: 'post', key: found.forum.key, post: found.post, highlight: found.highlight });
      });
    },
    [rpc],
  );
  const links = useMemo<ForumLinkOpener>(() => ({ openDocument }), [openDocument]);

  // The route names a forum; the list decides whether it is still followed.
  const forum = route.kind === 'list' ? undefined : forums.find((f) => binEquals(f.key, route.key));
  let screen;
  if (route.kind === 'post' && forum) {
    screen = (
      <PostView
        key={toHex(route.post.hash)}
        forum={forum}
        initial={route.post}
        highlight={route.highlight}
        forums={forums}
        onBack={() => setRoute({ kind: 'forum', key: forum.key })}
        onOpenOriginal={openDocument}
      />
    );
  } else if (route.kind === 'forum' && forum) {
    screen = (
      <ForumView
        forum={forum}
        onBack={() => setRoute({ kind: 'list' })}
        onOpenPost={(post) => setRoute({ kind: 'post', key: forum.key, post })}
        onOpenOriginal={openDocument}
      />
    );
  } else {
    screen = <ForumList forums={forums} loaded={loaded} onOpen={(f) => setRoute({ kind: 'forum', key: f.key })} />;
  }
  return (
    <ForumLinkContext.Provider value={links}>
      <div className="forums-page" data-testid="forums-page">
        {screen}
      </div>
    </ForumLinkContext.Provider>
  );
}
