// The Backup section: one encrypted backup of everything, to a file or to a
// contact who lends storage, and restores from either. Before the first
// backup the user writes down and checks new recovery words, or enters the
// ones this app already has.
//
// The words live only in the show-words and check-words steps' state, as
// `backup.setup` gave them; nothing here stores, logs or copies them, and
// cancelling leaves the backend's pending words for the next start.
// Everything else is local to the section and goes when it is left; a
// "files-done" event that arrives after that is lost for this view.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { currentTag, t, useT } from '../i18n';
import {
  adoptWords,
  confirmWords,
  exportBackup,
  exportBackupTo,
  listLenders,
  listRemoteBackups,
  restoreBackup,
  restoreBackupFrom,
  setUpBackups,
  type Lender,
  type RemoteBackup,
  type RestoreOutcome,
} from '../features/backup/api';
import { pickBackupOpen, pickBackupSave } from '../features/backup/commands';
import { formatBytes } from '../files/bytes';
import { PLATFORM } from '../platform/platform';
import { failureText } from '../platform/shell';
import { readStored, STORAGE_KEYS, writeStored } from '../platform/storage';
import { toHex, type Identifier } from '../rpc/identifier';
import { backupEvents, useMainStore, type MainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import './backup-settings.css';

export type BackupTarget = { kind: 'file' } | { kind: 'contact'; uid: Identifier; hid: Identifier };
export type RestoreSource = { kind: 'file'; path: string } | { kind: 'contact'; uid: Identifier; hid: Identifier; hash: Identifier };

/** What the background file part of a restore reports when it ends. */
export interface FilesDone {
  restored?: number;
  alreadyPresent?: number;
  failed?: number;
  error?: string;
}

interface Restored {
  asOf?: number;
  added: number;
  present: number;
  rejected: number;
  unknownSigners: unknown[];
  files: FilesDone | null;
}

type BackupStep =
  | { kind: 'idle' }
  | { kind: 'show-words'; words: string[]; positions: number[] }
  | { kind: 'check-words'; words: string[]; positions: number[] }
  | { kind: 'enter-words' }
  | { kind: 'restore-words'; source: RestoreSource }
  // The backend starts the files' phase before it answers for the
  // documents, so with few files their outcome can arrive first; it is kept
  // here for the restored step.
  | { kind: 'restoring'; source: RestoreSource; files?: FilesDone }
  | ({ kind: 'restored' } & Restored);

/** One "backup.progress" payload. */
export interface ProgressEntry {
  op?: string;
  phase?: string;
  done?: number;
  total?: number;
  bytes?: number;
  totalBytes?: number;
}

const WORD_COUNT = 12;
const CHECKED_WORDS = 3;
/** Recovery words differ within their first four letters. */
const PREFIX_LETTERS = 4;

/** "Quorin-2024-03-05.sbk" for 5 March 2024, local time. */
export function backupFileName(now: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `Quorin-${String(now.getFullYear()).padStart(4, '0')}-${two(now.getMonth() + 1)}-${two(now.getDate())}.sbk`;
}

/** The positions to type back: `count` shuffled uniformly, the first three, ascending. */
export function pickCheckPositions(count: number, random: () => number = Math.random): number[] {
  const order = Array.from({ length: count }, (_, i) => i);
  for (let i = count - 1; i >= 1; i--) {
    const j = Math.floor(random() * (i + 1));
    [order[i], order[j]] = [order[j], order[i]];
  }
  return order.slice(0, CHECKED_WORDS).sort((a, b) => a - b);
}

/** The backend's rule: the whole word, or at least its first four letters, in any case and spacing. */
export function wordMatches(word: string, typed: string): boolean {
  const text = typed.trim().toLowerCase();
  return text === word || (text.length >= PREFIX_LETTERS && word.startsWith(text));
}

/** Runs of non-space in the text. */
export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === '' ? 0 : trimmed.split(/\s+/).length;
}

/** The bar's fill in percent: bytes when their total is known, else the count, else full. */
export function progressPercent(p: ProgressEntry): number {
  const total = p.total ?? 0;
  const totalBytes = p.totalBytes ?? 0;
  const fraction = totalBytes > 0 ? (p.bytes ?? 0) / totalBytes : total > 0 ? (p.done ?? 0) / total : 1;
  return Math.min(100, Math.round(fraction * 100));
}

/** The drawn progress rows, in this order whatever the order of arrival. */
const PROGRESS_ROWS: readonly [string, string][] = [
  ['export:documents', 'settings.backup.progress.documents'],
  ['export:files', 'settings.backup.progress.files'],
  ['upload:files', 'settings.backup.progress.sending'],
  ['download:files', 'settings.backup.progress.fetching'],
  ['restore:documents', 'settings.backup.progress.documents'],
  ['restore:files', 'settings.backup.progress.files'],
];

const errorText = (err: unknown, fallback: string) =>
  typeof err === 'object' && err !== null && typeof (err as { msg?: unknown }).msg === 'string' && (err as { msg: string }).msg !== ''
    ? (err as { msg: string }).msg
    : fallback;

/** A backup file dialog that failed: logged, and the error toast says why; nothing is chosen. */
function pickFailed(error: unknown): null {
  console.error('Choosing the backup file failed:', error);
  useViewStore.getState().toast.error(t('settings.backup.error.pick', { error: failureText(error) }));
  return null;
}

const count = (n: number | undefined) => new Intl.NumberFormat(currentTag()).format(typeof n === 'number' ? n : 0);
const dateTime = (ms: number) => new Date(ms).toLocaleString(currentTag());

function readLastBackup(): number | null {
  const text = readStored(STORAGE_KEYS.backupLast);
  if (text === null || !/^\d+$/.test(text)) return null;
  const ms = Number(text);
  return Number.isSafeInteger(ms) ? ms : null;
}

/** A contact's name by uid, else "a contact". */
function useContactName(store: MainStore): (uid: Identifier | Uint8Array | null | undefined) => string {
  const contactMap = store((s) => s.contactMap);
  return useCallback(
    (uid) => {
      const hex = uid ? toHex(uid) : null;
      const name = hex ? contactMap[hex]?.name : undefined;
      return typeof name === 'string' && name !== '' ? name : t('settings.backup.unknownContact');
    },
    [contactMap],
  );
}

export function BackupSettings({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const rpc = store((s) => s.rpc);
  const identity = store((s) => s.identity);
  const nameOf = useContactName(store);
  const mobile = PLATFORM.iOS || PLATFORM.android;

  const [lenders, setLenders] = useState<Lender[]>([]);
  const [remote, setRemote] = useState<RemoteBackup[]>([]);
  const [target, setTarget] = useState<BackupTarget>({ kind: 'file' });
  const [step, setStep] = useState<BackupStep>({ kind: 'idle' });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [lastBackup, setLastBackup] = useState<number | null>(readLastBackup);
  const [progress, setProgress] = useState<Record<string, ProgressEntry>>({});

  const loadLists = useCallback(async () => {
    if (!rpc) return;
    const [lendersErr, found] = await listLenders(rpc);
    if (!lendersErr) setLenders(Array.isArray(found) ? found : []);
    if (!identity) return;
    const [remoteErr, kept] = await listRemoteBackups(rpc, identity.uid);
    if (!remoteErr) setRemote(Array.isArray(kept) ? kept : []);
  }, [rpc, identity]);

  useEffect(() => {
    void loadLists();
  }, [loadLists]);

  useEffect(() => {
    const onProgress = (e: Event) => {
      const p = (e as CustomEvent).detail as ProgressEntry | null;
      if (typeof p !== 'object' || p === null) return;
      setProgress((map) => ({ ...map, [`${p.op}:${p.phase}`]: p }));
    };
    const onFilesDone = (e: Event) => {
      const files = ((e as CustomEvent).detail ?? {}) as FilesDone;
      setStep((s) => (s.kind === 'restored' || s.kind === 'restoring' ? { ...s, files } : s));
    };
    backupEvents.addEventListener('progress', onProgress);
    backupEvents.addEventListener('files-done', onFilesDone);
    return () => {
      backupEvents.removeEventListener('progress', onProgress);
      backupEvents.removeEventListener('files-done', onFilesDone);
    };
  }, []);

  const runExport = useCallback(
    async (to: BackupTarget) => {
      if (!rpc) return;
      let answer: [unknown, unknown];
      if (to.kind === 'file') {
        const path = await pickBackupSave(backupFileName()).catch(pickFailed);
        if (!path) return;
        setProgress({});
        setBusy(true);
        answer = await exportBackup(rpc, path);
      } else {
        if (!identity) return;
        setProgress({});
        setBusy(true);
        answer = await exportBackupTo(rpc, identity.uid, to.uid, to.hid);
      }
      setBusy(false);
      const [err, result] = answer;
      if (err) {
        setError(errorText(err, t('settings.backup.error.backup')));
        return;
      }
      const now = Date.now();
      writeStored(STORAGE_KEYS.backupLast, String(now));
      setLastBackup(now);
      const done = (result ?? {}) as { ds?: number; files?: number; size?: number; leftOut?: unknown };
      let text =
        to.kind === 'file'
          ? t('settings.backup.toast.toFile', { changes: done.ds ?? 0, files: done.files ?? 0 })
          : t('settings.backup.toast.toContact', { size: formatBytes(done.size) ?? '', name: nameOf(to.uid) });
      if (Array.isArray(done.leftOut) && done.leftOut.length > 0) {
        text += ' — ' + t('settings.backup.toast.leftOut', { count: done.leftOut.length });
      }
      useViewStore.getState().toast.success(text);
      void loadLists();
    },
    [rpc, identity, nameOf, loadLists],
  );

  const start = async (to: BackupTarget) => {
    if (!rpc) return;
    setError(null);
    setTarget(to);
    const [err, setup] = await setUpBackups(rpc);
    if (err) {
      setError(errorText(err, t('settings.backup.error.setup')));
      return;
    }
    if (Array.isArray(setup?.words)) {
      const words = setup.words.map(String);
      setStep({ kind: 'show-words', words, positions: pickCheckPositions(words.length) });
    } else if (setup?.needWords) {
      setStep({ kind: 'enter-words' });
    } else {
      await runExport(to);
    }
  };

  /** After a words step: idle, the lists again, then the backup that was asked for. */
  const wordsAccepted = async () => {
    setError(null);
    setStep({ kind: 'idle' });
    void loadLists();
    await runExport(target);
  };

  const confirm = async (typed: [number, string][]) => {
    if (!rpc) return;
    const [err] = await confirmWords(rpc, typed);
    if (err) {
      setError(errorText(err, t('settings.backup.error.wordsMismatch')));
      return;
    }
    await wordsAccepted();
  };

  const adopt = async (phrase: string) => {
    if (!rpc) return;
    const [err] = await adoptWords(rpc, phrase);
    if (err) {
      setError(errorText(err, t('settings.backup.error.wordsWrong')));
      return;
    }
    await wordsAccepted();
  };

  const restoreFromFile = async () => {
    setError(null);
    const path = await pickBackupOpen().catch(pickFailed);
    if (path) setStep({ kind: 'restore-words', source: { kind: 'file', path } });
  };

  const restore = async (source: RestoreSource, phrase: string) => {
    if (!rpc) return;
    setError(null);
    setProgress({});
    setStep({ kind: 'restoring', source });
    const [err, outcome] =
      source.kind === 'file'
        ? await restoreBackup(rpc, source.path, phrase)
        : await restoreBackupFrom(rpc, source.uid, source.hid, source.hash, phrase);
    if (err) {
      setError(errorText(err, t('settings.backup.error.restore')));
      setStep({ kind: 'restore-words', source });
      return;
    }
    const o = (outcome ?? {}) as RestoreOutcome;
    setStep((s) => ({
      kind: 'restored',
      asOf: typeof o.asOf === 'number' ? o.asOf : undefined,
      added: o.accepted ?? 0,
      present: o.duplicate ?? 0,
      rejected: o.rejected ?? 0,
      unknownSigners: Array.isArray(o.unknownSigners) ? o.unknownSigners : [],
      files: s.kind === 'restoring' ? s.files ?? null : null,
    }));
    void loadLists();
  };

  const idle = () => setStep({ kind: 'idle' });

  let body;
  switch (step.kind) {
    case 'show-words':
      body = <ShowWords words={step.words} onDone={() => setStep({ ...step, kind: 'check-words' })} onCancel={idle} />;
      break;
    case 'check-words':
      body = (
        <CheckWords
          words={step.words}
          positions={step.positions}
          onConfirm={(typed) => void confirm(typed)}
          onBack={() => setStep({ ...step, kind: 'show-words' })}
        />
      );
      break;
    case 'enter-words':
      body = (
        <EnterWords
          intro={tr('settings.backup.enterWords.adoptIntro')}
          action={tr('settings.backup.enterWords.continue')}
          onSubmit={(phrase) => void adopt(phrase)}
          onCancel={idle}
        />
      );
      break;
    case 'restore-words':
      body = (
        <EnterWords
          intro={tr('settings.backup.enterWords.restoreIntro')}
          action={tr('settings.backup.enterWords.restore')}
          onSubmit={(phrase) => void restore(step.source, phrase)}
          onCancel={idle}
        />
      );
      break;
    case 'restoring':
      body = (
        <>
          <p className="backup-restoring" data-testid="restore-running">
            {tr('settings.backup.restoring')}
          </p>
          <BackupProgress progress={progress} />
        </>
      );
      break;
    case 'restored':
      body = (
        <>
          <RestoredOutcome outcome={step} />
          <BackupProgress progress={progress} />
          <button type="button" className="btn btn-primary" onClick={idle} data-testid="restore-done-ok">
            {tr('common.done')}
          </button>
        </>
      );
      break;
    default:
      body = (
        <>
          <p className="backup-intro">{tr('settings.backup.intro')}</p>
          <p className="backup-last" data-testid="backup-last">
            {lastBackup !== null ? tr('settings.backup.lastBackup', { time: dateTime(lastBackup) }) : tr('settings.backup.noBackupYet')}
          </p>
          {mobile && lenders.length === 0 && (
            <p className="settings-hint" data-testid="backup-mobile-hint">
              {tr('settings.backup.mobileHint')}
            </p>
          )}
          {busy && <BackupProgress progress={progress} />}
          <div className="backup-actions">
            {!mobile && (
              <button
                type="button"
                className="btn btn-primary"
                disabled={busy}
                onClick={() => void start({ kind: 'file' })}
                data-testid="backup-start"
              >
                {busy ? tr('settings.backup.backingUp') : tr('settings.backup.toFile')}
              </button>
            )}
            {lenders.map((l) => (
              <button
                key={`${toHex(l.uid)}/${toHex(l.hid)}`}
                type="button"
                className="btn"
                disabled={busy}
                title={tr('settings.backup.lenderUsage', { used: formatBytes(l.used ?? 0) ?? '', quota: formatBytes(l.quota ?? 0) ?? '' })}
                onClick={() => void start({ kind: 'contact', uid: l.uid, hid: l.hid })}
                data-testid="backup-to-contact"
              >
                {tr('settings.backup.toContact', { name: nameOf(l.uid) })}
              </button>
            ))}
            {!mobile && (
              <button type="button" className="btn" disabled={busy} onClick={() => void restoreFromFile()} data-testid="restore-start">
                {tr('settings.backup.restoreFromFile')}
              </button>
            )}
          </div>
          {remote.length > 0 && (
            <div className="backup-remote" data-testid="backup-remote">
              <p className="settings-hint">{tr('settings.backup.remoteIntro')}</p>
              {remote.map((b, i) => (
                <BackupRow
                  key={`${i}/${toHex(b.hash)}`}
                  backup={b}
                  lender={nameOf(b.uid)}
                  onRestore={() => setStep({ kind: 'restore-words', source: { kind: 'contact', uid: b.uid, hid: b.hid, hash: b.hash } })}
                />
              ))}
            </div>
          )}
        </>
      );
  }

  return (
    <div className="backup-settings" data-testid="backup-settings">
      {error !== null && (
        <p className="backup-error" role="alert" data-testid="backup-error">
          {error}
        </p>
      )}
      {body}
    </div>
  );
}

function ShowWords({ words, onDone, onCancel }: { words: string[]; onDone(): void; onCancel(): void }) {
  const tr = useT();
  return (
    <div className="backup-words" data-testid="backup-words">
      <p>{tr('settings.backup.showWords.intro')}</p>
      <ol className="backup-word-list">
        {words.map((w, i) => (
          <li key={i}>{w}</li>
        ))}
      </ol>
      <div className="backup-actions">
        <button type="button" className="btn btn-primary" onClick={onDone} data-testid="backup-words-done">
          {tr('settings.backup.showWords.done')}
        </button>
        <button type="button" className="btn" onClick={onCancel} data-testid="backup-words-cancel">
          {tr('common.cancel')}
        </button>
      </div>
    </div>
  );
}

const NO_HELP = { autoComplete: 'off', autoCapitalize: 'off', autoCorrect: 'off', spellCheck: false } as const;

function CheckWords({
  words,
  positions,
  onConfirm,
  onBack,
}: {
  words: string[];
  positions: number[];
  onConfirm(typed: [number, string][]): void;
  onBack(): void;
}) {
  const tr = useT();
  const [all, setAll] = useState(false);
  const [typed, setTyped] = useState<Record<number, string>>({});
  const shown = useMemo(() => (all ? words.map((_, i) => i) : positions), [all, words, positions]);
  const matches = (p: number) => wordMatches(words[p], typed[p] ?? '');
  const ready = shown.every(matches);
  return (
    <div className="backup-check" data-testid="backup-check">
      <p>{all ? tr('settings.backup.checkWords.introAll') : tr('settings.backup.checkWords.introSome')}</p>
      <div className="backup-check-inputs">
        {shown.map((p) => (
          <label key={p} className="backup-check-word">
            <span>{`${p + 1}.`}</span>
            <input
              type="text"
              {...NO_HELP}
              value={typed[p] ?? ''}
              data-ok={matches(p) ? 'true' : undefined}
              onChange={(e) => setTyped((m) => ({ ...m, [p]: e.target.value }))}
              data-testid={`backup-check-word-${p + 1}`}
            />
          </label>
        ))}
      </div>
      <div className="backup-actions">
        <button
          type="button"
          className="btn btn-primary"
          disabled={!ready}
          onClick={() => onConfirm(shown.map((p) => [p, typed[p] ?? '']))}
          data-testid="backup-check-confirm"
        >
          {tr('settings.backup.checkWords.confirm')}
        </button>
        <button type="button" className="btn" onClick={onBack} data-testid="backup-check-back">
          {tr('settings.backup.checkWords.showAgain')}
        </button>
        {!all && (
          <button type="button" className="backup-link" onClick={() => setAll(true)} data-testid="backup-check-all">
            {tr('settings.backup.checkWords.checkAll')}
          </button>
        )}
      </div>
    </div>
  );
}

function EnterWords({ intro, action, onSubmit, onCancel }: { intro: string; action: string; onSubmit(phrase: string): void; onCancel(): void }) {
  const tr = useT();
  const [text, setText] = useState('');
  const words = wordCount(text);
  return (
    <div className="backup-enter-words" data-testid="backup-enter-words">
      <p>{intro}</p>
      <textarea
        rows={3}
        {...NO_HELP}
        placeholder={tr('settings.backup.enterWords.placeholder')}
        value={text}
        onChange={(e) => setText(e.target.value)}
        data-testid="backup-phrase"
      />
      <p className="settings-hint" data-testid="backup-phrase-count">
        {tr('settings.backup.enterWords.count', { count: words })}
      </p>
      <div className="backup-actions">
        <button
          type="button"
          className="btn btn-primary"
          disabled={words !== WORD_COUNT}
          onClick={() => onSubmit(text)}
          data-testid="backup-phrase-submit"
        >
          {action}
        </button>
        <button type="button" className="btn" onClick={onCancel} data-testid="backup-phrase-cancel">
          {tr('common.cancel')}
        </button>
      </div>
    </div>
  );
}

export function BackupProgress({ progress }: { progress: Readonly<Record<string, ProgressEntry>> }) {
  const tr = useT();
  const rows = PROGRESS_ROWS.filter(([key]) => progress[key] !== undefined);
  if (rows.length === 0) return null;
  return (
    <div className="backup-progress" data-testid="backup-progress">
      {rows.map(([key, label]) => {
        const p = progress[key];
        const percent = progressPercent(p);
        return (
          <div key={key} className="backup-progress-row" data-testid="backup-progress-row" data-key={key}>
            <span className="backup-progress-label">{tr(label)}</span>
            <span className="backup-progress-counts">
              {`${count(p.done)} / ${count(p.total)} · ${formatBytes(p.bytes ?? 0)} / ${formatBytes(p.totalBytes ?? 0)}`}
            </span>
            <span className="backup-progress-bar" data-percent={percent}>
              <span style={{ width: `${percent}%` }} />
            </span>
          </div>
        );
      })}
    </div>
  );
}

function BackupRow({ backup, lender, onRestore }: { backup: RemoteBackup; lender: string; onRestore(): void }) {
  const tr = useT();
  const notes: Record<string, string> = {
    offline: 'settings.backup.row.offline',
    notLending: 'settings.backup.row.notLending',
    missing: 'settings.backup.row.missing',
  };
  const available = backup.state === 'available';
  const noteKey = !available && typeof backup.state === 'string' ? notes[backup.state] : undefined;
  const note = noteKey ? tr(noteKey, { name: lender }) : null;
  const lost = backup.state === 'missing' || backup.state === 'notLending';
  const madeBy = backup.madeBy;
  const maker = madeBy
    ? madeBy.self
      ? tr('settings.backup.row.thisDevice')
      : typeof madeBy.name === 'string' && madeBy.name !== ''
        ? madeBy.name
        : tr('settings.backup.row.otherDevice')
    : null;
  const when = typeof backup.time === 'number' ? dateTime(backup.time) : '';
  return (
    <button
      type="button"
      className={lost ? 'backup-row lost' : 'backup-row'}
      disabled={!available}
      title={available ? tr('settings.backup.row.restoreTooltip') : (note ?? undefined)}
      data-state={backup.state}
      onClick={onRestore}
      data-testid="restore-from-contact"
    >
      <span className="backup-row-when" data-testid="backup-row-when">
        {maker === null ? when : `${when} · ${maker}`}
      </span>
      <span className="backup-row-where" data-testid="backup-row-where">
        {note !== null ? tr('settings.backup.row.atWithNote', { name: lender, note }) : tr('settings.backup.row.at', { name: lender })}
      </span>
      <span className="backup-row-size">{formatBytes(backup.size) ?? ''}</span>
    </button>
  );
}

function RestoredOutcome({ outcome }: { outcome: Restored }) {
  const tr = useT();
  const numbers = { added: count(outcome.added), present: count(outcome.present) };
  const documents =
    outcome.asOf !== undefined
      ? tr('settings.backup.restored.withDate', { date: dateTime(outcome.asOf), ...numbers })
      : tr('settings.backup.restored.noDate', numbers);
  const f = outcome.files;
  const files =
    f === null
      ? tr('settings.backup.restored.filesBackground')
      : typeof f.error === 'string' && f.error !== ''
        ? tr('settings.backup.restored.filesError', { error: f.error })
        : f.failed
          ? tr('settings.backup.restored.filesFailed', { added: count(f.restored), present: count(f.alreadyPresent), failed: count(f.failed) })
          : tr('settings.backup.restored.filesDone', { added: count(f.restored), present: count(f.alreadyPresent) });
  return (
    <div className="backup-restored" data-testid="restore-done">
      <p data-testid="restore-documents">{documents}</p>
      <p data-testid="restore-files">{files}</p>
      {outcome.rejected > 0 && (
        <p className="backup-error" role="alert" data-testid="restore-rejected">
          {outcome.unknownSigners.length > 0
            ? tr('settings.backup.restored.rejectedUnknown', { count: outcome.rejected })
            : tr('settings.backup.restored.rejected', { count: outcome.rejected })}
        </p>
      )}
    </div>
  );
}
