// The quick sheet of a post or comment: label it, tag a fallacy in its
// reasoning, keep a note about its author or stop seeing them, each with the
// audience the user picks. Choices that weigh on someone (spam, abusive,
// misleading, a fallacy, stopping to see a person) ask once more, with a
// note; the rest are said at once. Choosing again takes a statement back.
// Nothing is hidden or reordered because of it yet, and the sheet says so.
import { useEffect, useState } from 'react';
import { actionAttributes } from '../../actions';
import { forumNotes, forumStatements, type OwnStatement, type StatementShare, type StatementSummary } from '../../features/forums/api';
import { relativeTime, useT } from '../../i18n';
import { useAuthorship } from '../../lookups';
import { Identifier, toHex } from '../../rpc/identifier';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import {
  FALLACIES,
  LABELS,
  PERSON_LABELS,
  defaultShare,
  fallacyExplanation,
  fallacyName,
  labelExplanation,
  labelName,
  ownStatement,
  useStatementActions,
} from './statement-actions';
import './statements.css';

export interface ShareSelectProps {
  value: StatementShare;
  onChange: (share: StatementShare) => void;
  testid: string;
}

/** Who sees a statement. */
export function ShareSelect({ value, onChange, testid }: ShareSelectProps) {
  const tr = useT();
  return (
    <select
      className="forum-share-select"
      data-testid={testid}
      aria-label={tr('forums.share.label')}
      title={tr('forums.share.label')}
      value={value}
      onChange={(e) => onChange(e.target.value as StatementShare)}
    >
      <option value="self">{tr('forums.share.self')}</option>
      <option value="contacts">{tr('forums.share.contacts')}</option>
      <option value="public">{tr('forums.share.public')}</option>
    </select>
  );
}

/** A choice waiting for its confirmation; at most one at a time. */
export type PendingChoice = { kind: 'label'; label: string } | { kind: 'fallacy'; fallacy: string } | { kind: 'stop'; label: string };

const valueOf = (choice: PendingChoice) => (choice.kind === 'fallacy' ? choice.fallacy : choice.label);
const sameChoice = (a: PendingChoice | null, b: PendingChoice) => !!a && a.kind === b.kind && valueOf(a) === valueOf(b);

/** Content labels that ask for a confirmation first: they weigh on the author. */
const CONFIRMED_LABELS: ReadonlySet<string> = new Set(['spam', 'abusive', 'misleading']);

/** Audiences of the four things the sheet says. */
interface Audiences {
  content: StatementShare;
  fallacy: StatementShare;
  note: StatementShare;
  stop: StatementShare;
}

export interface QuickSheetProps {
  forumKey: Identifier | Uint8Array;
  subject: Identifier | Uint8Array;
  subjectType: 'forumPost' | 'forumComment';
  author: Identifier | Uint8Array;
  /** The author's display name. */
  authorName: string;
}

export function QuickSheet({ forumKey, subject, subjectType, author, authorName }: QuickSheetProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const { isMine } = useAuthorship();
  const actions = useStatementActions(forumKey);
  const [about, setAbout] = useState<{ subject?: StatementSummary; author?: StatementSummary }>({});
  const [notes, setNotes] = useState<OwnStatement[]>([]);
  const [pending, setPending] = useState<PendingChoice | null>(null);
  const [pendingNote, setPendingNote] = useState('');
  const [newNote, setNewNote] = useState('');
  const [busy, setBusy] = useState(false);
  const [audiences, setAudiences] = useState<Audiences>(() => ({
    content: defaultShare('decision', subjectType),
    fallacy: defaultShare('annotation', subjectType),
    note: defaultShare('mark', 'identity'),
    stop: defaultShare('decision', 'identity'),
  }));
  const audience = (which: keyof Audiences) => (share: StatementShare) => setAudiences((a) => ({ ...a, [which]: share }));

  const uidHex = identity ? toHex(identity.uid) : null;
  const keyHex = toHex(forumKey);
  const subjectHex = toHex(subject);
  const authorHex = toHex(author);

  useEffect(() => {
    if (!rpc || !uidHex) return;
    let live = true;
    const uid = Identifier.fromHex(uidHex);
    const key = Identifier.fromHex(keyHex);
    const person = Identifier.fromHex(authorHex);
    // Failures keep what the sheet shows; they only go to the console.
    void forumStatements(rpc, uid, key, [Identifier.fromHex(subjectHex), person]).then(([err, answered]) => {
      if (!live) return;
      if (err || !Array.isArray(answered)) {
        if (err) console.warn('forum.statements:', err);
        return;
      }
      // One summary per subject asked for, in that order.
      setAbout({ subject: answered[0] ?? undefined, author: answered[1] ?? undefined });
    });
    void forumNotes(rpc, uid, key, person).then(([err, listed]) => {
      if (!live) return;
      if (err || !Array.isArray(listed)) {
        if (err) console.warn('forum.notes:', err);
        return;
      }
      setNotes(listed.filter((n) => typeof n.note === 'string' && n.note !== ''));
    });
    return () => {
      live = false;
    };
  }, [rpc, uidHex, keyHex, subjectHex, authorHex, lastUpdate]);

  /** Runs one operation at a time; a success ends the pending choice, a failure keeps it and its note. */
  const run = async (op: () => Promise<boolean>): Promise<boolean> => {
    if (busy) return false;
    setBusy(true);
    try {
      const done = await op();
      if (done) {
        setPending(null);
        setPendingNote('');
      }
      return done;
    } finally {
      setBusy(false);
    }
  };

  const choose = (choice: PendingChoice) => {
    setPending((was) => (sameChoice(was, choice) ? null : choice));
    setPendingNote('');
  };

  const ownLabel = (label: string) => ownStatement(about.subject?.mine, 'decision', label);
  const ownFallacy = (fallacy: string) => ownStatement(about.subject?.mine, 'annotation', fallacy);
  const ownStop = (label: string) => ownStatement(about.author?.mine, 'decision', label);

  const pressLabel = (label: string) => {
    const own = ownLabel(label);
    if (own) void run(() => actions.withdraw(own.hash));
    else if (CONFIRMED_LABELS.has(label)) choose({ kind: 'label', label });
    else void run(() => actions.react({ kind: 'decision', subjectType, subject, label, share: audiences.content }));
  };
  const pressFallacy = (fallacy: string) => {
    const own = ownFallacy(fallacy);
    if (own) void run(() => actions.withdraw(own.hash));
    else choose({ kind: 'fallacy', fallacy });
  };
  const pressStop = (label: string) => {
    const own = ownStop(label);
    if (own) void run(() => actions.withdraw(own.hash));
    else choose({ kind: 'stop', label });
  };

  const confirm = (choice: PendingChoice) => {
    const note = pendingNote.trim() || undefined;
    void run(() => {
      if (choice.kind === 'label')
        return actions.react({ kind: 'decision', subjectType, subject, label: choice.label, note, share: audiences.content });
      if (choice.kind === 'fallacy')
        return actions.react({ kind: 'annotation', subjectType, subject, fallacy: choice.fallacy, note, share: audiences.fallacy });
      return actions.react({ kind: 'decision', subjectType: 'identity', subject: author, label: choice.label, note, share: audiences.stop });
    });
  };

  const saveNote = async () => {
    const note = newNote.trim();
    if (note === '') return;
    const saved = await run(() => actions.react({ kind: 'mark', subjectType: 'identity', subject: author, note, share: audiences.note }));
    if (saved) setNewNote('');
  };

  /** The confirmation of the pending choice, shown inside the section it belongs to. */
  const panel = (kinds: PendingChoice['kind'][]) => {
    if (!pending || !kinds.includes(pending.kind)) return null;
    const texts = pendingTexts(pending, tr);
    const blank = pendingNote.trim() === '';
    return (
      <div className="forum-sheet-pending" data-testid="forum-sheet-pending" key={`${pending.kind}-${valueOf(pending)}`}>
        <p className="forum-hint">{texts.guidance}</p>
        <textarea
          data-testid="forum-sheet-note-input"
          rows={2}
          maxLength={1000}
          placeholder={texts.placeholder}
          autoFocus={texts.required}
          value={pendingNote}
          onChange={(e) => setPendingNote(e.target.value)}
        />
        <div className="forum-box-buttons">
          <button type="button" {...actionAttributes('form.cancel')} onClick={() => setPending(null)}>
            {tr('common.cancel')}
          </button>
          <button type="button" className="primary" {...actionAttributes('forum.sheet.confirm')} disabled={busy || (texts.required && blank)} onClick={() => confirm(pending)}>
            {texts.confirm}
          </button>
        </div>
      </div>
    );
  };

  const chosen = (choice: PendingChoice) => sameChoice(pending, choice);
  const optionClass = (own: boolean, isChosen: boolean) => ['forum-sheet-option', own && 'active', isChosen && 'chosen'].filter(Boolean).join(' ');

  return (
    <div className="forum-quick-sheet" data-testid="forum-quick-sheet">
      <section className="forum-sheet-section">
        <header className="forum-sheet-heading">
          <h3>{subjectType === 'forumPost' ? tr('forums.sheet.aboutPost') : tr('forums.sheet.aboutComment')}</h3>
          <ShareSelect value={audiences.content} onChange={audience('content')} testid="forum-sheet-share-content" />
        </header>
        <div className="forum-sheet-options">
          {LABELS.map((label) => {
            const own = !!ownLabel(label);
            const isChosen = chosen({ kind: 'label', label });
            return (
              <button
                key={label}
                type="button"
                className={optionClass(own, isChosen)}
                {...actionAttributes('forum.sheet.label')}
                data-testid={`forum-sheet-label-${label}`}
                aria-pressed={own}
                data-chosen={isChosen || undefined}
                disabled={busy}
                onClick={() => pressLabel(label)}
              >
                <span className="forum-sheet-option-name">{labelName(label)}</span>
                <span className="forum-sheet-option-explanation">{labelExplanation(label)}</span>
              </button>
            );
          })}
        </div>
        {panel(['label'])}
      </section>

      <section className="forum-sheet-section">
        <header className="forum-sheet-heading">
          <h3>{tr('forums.sheet.aboutReasoning')}</h3>
          <ShareSelect value={audiences.fallacy} onChange={audience('fallacy')} testid="forum-sheet-share-fallacy" />
        </header>
        <p className="forum-hint">{tr('forums.sheet.reasoning.hint')}</p>
        <div className="forum-sheet-options">
          {FALLACIES.map((fallacy) => {
            const own = !!ownFallacy(fallacy);
            const isChosen = chosen({ kind: 'fallacy', fallacy });
            return (
              <button
                key={fallacy}
                type="button"
                className={optionClass(own, isChosen)}
                {...actionAttributes('forum.sheet.fallacy')}
                data-testid={`forum-sheet-fallacy-${fallacy}`}
                aria-pressed={own}
                data-chosen={isChosen || undefined}
                disabled={busy}
                onClick={() => pressFallacy(fallacy)}
              >
                <span className="forum-sheet-option-name">{fallacyName(fallacy)}</span>
                <span className="forum-sheet-option-explanation">{fallacyExplanation(fallacy)}</span>
              </button>
            );
          })}
        </div>
        {panel(['fallacy'])}
      </section>

      {!isMine(author) && (
        <section className="forum-sheet-section" data-testid="forum-sheet-author">
          <h3>{tr('forums.sheet.aboutAuthor', { name: authorName })}</h3>
          <header className="forum-sheet-heading">
            <h4>{tr('forums.sheet.note.title', { name: authorName })}</h4>
            <ShareSelect value={audiences.note} onChange={audience('note')} testid="forum-sheet-share-note" />
          </header>
          {notes.length > 0 && (
            <ul className="forum-sheet-notes" data-testid="forum-sheet-notes">
              {notes.map((n) => (
                <li key={toHex(n.hash)}>
                  <span>
                    {n.note}
                    {typeof n.createdAt === 'number' && ` · ${relativeTime(n.createdAt)}`}
                  </span>
                  <button type="button" className="danger" {...actionAttributes('forum.sheet.note.withdraw')} disabled={busy} onClick={() => void run(() => actions.withdraw(n.hash))}>
                    {tr('forums.withdraw')}
                  </button>
                </li>
              ))}
            </ul>
          )}
          <textarea
            data-testid="forum-sheet-new-note-input"
            rows={2}
            maxLength={1000}
            placeholder={tr('forums.sheet.note.placeholder', { name: authorName })}
            value={newNote}
            onChange={(e) => setNewNote(e.target.value)}
          />
          <div className="forum-box-buttons">
            <button type="button" {...actionAttributes('forum.sheet.note.save')} disabled={busy || newNote.trim() === ''} onClick={() => void saveNote()}>
              {tr('forums.sheet.note.save')}
            </button>
          </div>

          <header className="forum-sheet-heading">
            <h4>{tr('forums.sheet.stop.title', { name: authorName })}</h4>
            <ShareSelect value={audiences.stop} onChange={audience('stop')} testid="forum-sheet-share-stop" />
          </header>
          <div className="forum-sheet-options">
            {PERSON_LABELS.map((label) => {
              const own = !!ownStop(label);
              const isChosen = chosen({ kind: 'stop', label });
              return (
                <button
                  key={label}
                  type="button"
                  className={optionClass(own, isChosen)}
                  {...actionAttributes('forum.sheet.stop')}
                  data-testid={`forum-sheet-stop-${label}`}
                  aria-pressed={own}
                  data-chosen={isChosen || undefined}
                  disabled={busy}
                  onClick={() => pressStop(label)}
                >
                  <span className="forum-sheet-option-name">{labelName(label)}</span>
                  {own && <span className="forum-sheet-option-explanation">{tr('forums.sheet.stop.active')}</span>}
                </button>
              );
            })}
          </div>
          {panel(['stop'])}
        </section>
      )}

      <footer className="forum-sheet-footer">
        <p className="forum-hint">{tr('forums.sheet.v0')}</p>
        <button type="button" className="primary" {...actionAttributes('forum.sheet.close')} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.done')}
        </button>
      </footer>
    </div>
  );
}

interface PendingTexts {
  guidance: string;
  placeholder: string;
  confirm: string;
  /** Whether a note is needed before it can be confirmed. */
  required: boolean;
}

function pendingTexts(choice: PendingChoice, tr: (key: string) => string): PendingTexts {
  const optional = tr('forums.sheet.note.optional');
  if (choice.kind === 'fallacy')
    return { guidance: fallacyExplanation(choice.fallacy) ?? '', placeholder: optional, confirm: tr('forums.sheet.fallacy.confirm'), required: false };
  if (choice.kind === 'stop')
    return { guidance: tr('forums.sheet.stop.guidance'), placeholder: optional, confirm: tr('forums.sheet.stop.confirm'), required: false };
  switch (choice.label) {
    case 'abusive':
      return { guidance: tr('forums.sheet.abusive.guidance'), placeholder: optional, confirm: tr('forums.sheet.abusive.confirm'), required: false };
    case 'misleading':
      return { guidance: tr('forums.sheet.misleading.guidance'), placeholder: tr('forums.sheet.note.required'), confirm: tr('forums.sheet.label.confirm'), required: true };
    default:
      return { guidance: tr('forums.sheet.spam.guidance'), placeholder: optional, confirm: tr('forums.sheet.label.confirm'), required: false };
  }
}
