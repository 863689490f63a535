// What readers said about an item, as chips under it: each label with how
// many gave it and which of the user's contacts did, each fallacy tag with
// who named it, and the notes they wrote. And beside an author, how many
// private notes the user keeps about them. None of it hides anything.
import { useState } from 'react';
import { MdClose } from 'react-icons/md';
import { actionAttributes } from '../../actions';
import type { FallacyTally, LabelTally } from '../../features/forums/api';
import { useT } from '../../i18n';
import { useAuthorship } from '../../lookups';
import type { Identifier } from '../../rpc/identifier';
import { fallacyExplanation, fallacyName, labelExplanation, labelName, ownStatement, useStatementActions } from './statement-actions';
import { useStatements } from './statement-context';
import './statements.css';

type Named = (uid: Identifier | Uint8Array) => string;

/** "“note” — writer" for each note. */
function Notes({ notes, authorName }: { notes: LabelTally['notes']; authorName: Named }) {
  return (
    <>
      {notes.map((n, i) => (
        <span key={i} className="forum-chip-note" data-testid="forum-chip-note">
          “{n.note}” — {authorName(n.uid)}
        </span>
      ))}
    </>
  );
}

const names = (uids: readonly (Identifier | Uint8Array)[], authorName: Named) => uids.map(authorName).join(', ');

export function StatementChips({ subject }: { subject: Identifier | Uint8Array }) {
  const statements = useStatements();
  const actions = useStatementActions(statements?.key);
  const { authorName, isMine } = useAuthorship();
  /** The fallacy whose explanation is open; one at a time. */
  const [open, setOpen] = useState<string | null>(null);
  const summary = statements?.summaryOf(subject);
  const labels: LabelTally[] = summary?.labels ?? [];
  const fallacies: FallacyTally[] = summary?.fallacies ?? [];
  if (!statements || (labels.length === 0 && fallacies.length === 0)) return null;

  const undo = (kind: 'decision' | 'annotation', value: string) => {
    const own = ownStatement(summary?.mine, kind, value);
    if (own) void actions.withdraw(own.hash);
  };
  const undoButton = (kind: 'decision' | 'annotation', value: string) => (
    <button type="button" className="forum-chip-undo" {...actionAttributes('forum.statement.undo')} onClick={() => undo(kind, value)}>
      <MdClose aria-hidden="true" />
    </button>
  );

  return (
    <div className="forum-statement-chips" data-testid="forum-statement-chips">
      {labels.map((entry) => {
        const contacts = entry.byContacts ?? [];
        return (
          <span key={`label-${entry.label}`} className="forum-chip-group">
            <span
              className={entry.mine ? 'forum-chip forum-chip-mine' : 'forum-chip'}
              data-testid={`forum-label-chip-${entry.label}`}
              data-mine={entry.mine || undefined}
              title={labelExplanation(entry.label)}
            >
              {labelName(entry.label)} {entry.count}
              {contacts.length > 0 && ` · ${names(contacts, authorName)}`}
              {entry.mine && undoButton('decision', entry.label)}
            </span>
            <Notes notes={entry.notes ?? []} authorName={authorName} />
          </span>
        );
      })}
      {fallacies.map((entry) => {
        const by = entry.by ?? [];
        const mine = by.some((uid) => isMine(uid));
        const expanded = open === entry.fallacy;
        return (
          <span key={`fallacy-${entry.fallacy}`} className="forum-chip-group">
            <span
              className={mine ? 'forum-chip forum-chip-fallacy forum-chip-mine' : 'forum-chip forum-chip-fallacy'}
              data-testid={`forum-fallacy-chip-${entry.fallacy}`}
              data-mine={mine || undefined}
            >
              <button
                type="button"
                className="forum-chip-explain"
                {...actionAttributes('forum.statement.explain')}
                aria-expanded={expanded}
                onClick={() => setOpen(expanded ? null : entry.fallacy)}
              >
                {fallacyName(entry.fallacy)}
                {by.length > 0 && ` · ${names(by, authorName)}`}
              </button>
              {mine && undoButton('annotation', entry.fallacy)}
            </span>
            {expanded && (
              <span className="forum-fallacy-explanation" data-testid="forum-fallacy-explanation" role="note">
                {fallacyExplanation(entry.fallacy) !== undefined && <span>{fallacyExplanation(entry.fallacy)}</span>}
                <Notes notes={entry.notes ?? []} authorName={authorName} />
              </span>
            )}
          </span>
        );
      })}
    </div>
  );
}

/** How many notes the user keeps about this person, their texts as the tooltip. */
export function NotesMarker({ uid }: { uid: Identifier | Uint8Array }) {
  const tr = useT();
  const statements = useStatements();
  if (!statements) return null;
  const notes = statements.notesOn(uid);
  if (notes.length === 0) return null;
  const texts = notes.map((n) => (typeof n.note === 'string' ? n.note : '')).filter((text) => text !== '');
  return (
    <span className="forum-notes-marker" data-testid="forum-notes-marker" title={texts.join('\n')}>
      {tr('forums.notes.marker', { n: notes.length })}
    </span>
  );
}
