// The trash: documents deleted on this device, each restorable together
// with what was deleted with it (a discussion's messages come back with the
// discussion, and leave the list with it). The list is asked for when the
// view opens and whenever the connection changes; nothing retries by itself.
import { useCallback, useEffect, useState } from 'react';
import { MdRestoreFromTrash } from 'react-icons/md';
import { currentTag, relativeTime, t, useT } from '../i18n';
import { listTrash, restoreFromTrash, type TrashItem } from '../features/documents/api';
import { toHex } from '../rpc/identifier';
import { useMainStore, type MainStore } from '../store/main-store';
import './trash-bin.css';

/** How many deleted documents the list asks for. */
export const TRASH_LIMIT = 100;
const TITLE_LENGTH = 50;
/** Younger deletions show a relative time, older ones a date. */
const RELATIVE_FOR_MS = 7 * 24 * 60 * 60 * 1000;

// Whole code points, so an emoji at the edge is never split in half.
const firstChars = (text: string) => Array.from(text).slice(0, TITLE_LENGTH).join('');

/** The title of a deleted document: its own title field, else the start of its text. */
export function trashTitle(item: Pick<TrashItem, 'type' | 'content'>): string {
  const c = item.content ?? {};
  for (const field of ['title', 'name', 'alias']) {
    if (typeof c[field] === 'string') return c[field] as string;
  }
  for (const field of ['text', 'comment']) {
    if (typeof c[field] === 'string') return firstChars(c[field] as string);
  }
  return t('settings.trash.untitled', { type: item.type ?? '' });
}

/** "Deleted 3 days ago", or "Deleted" with the local date once it is a week old. */
export function deletedText(deletedAt: number, now: number = Date.now()): string {
  const when = now - deletedAt < RELATIVE_FOR_MS ? relativeTime(deletedAt, now) : new Date(deletedAt).toLocaleDateString(currentTag());
  return t('settings.trash.deletedAt', { when });
}

const errorText = (err: unknown, fallback: string) =>
  typeof err === 'object' && err !== null && typeof (err as { msg?: unknown }).msg === 'string' && (err as { msg: string }).msg !== ''
    ? (err as { msg: string }).msg
    : fallback;

export function TrashBin({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const rpc = store((s) => s.rpc);
  const identity = store((s) => s.identity);
  const [items, setItems] = useState<TrashItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [restoring, setRestoring] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    setLoading(true);
    setError(null);
    listTrash(rpc, { limit: TRASH_LIMIT })
      .catch((e: unknown) => [e ?? {}, null] as const)
      .then(([err, list]) => {
        if (!live) return;
        if (err) {
          setError(errorText(err, t('settings.trash.error.load')));
          setItems([]);
        } else {
          // A row without a hash could be neither keyed nor restored.
          setItems(Array.isArray(list) ? list.filter((i) => typeof toHex(i?.hash) === 'string') : []);
        }
        setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [rpc]);

  const restore = useCallback(
    async (item: TrashItem) => {
      if (!rpc || !identity) return;
      setRestoring(toHex(item.hash));
      setError(null);
      const [err, answer] = await restoreFromTrash(rpc, identity.uid, item.hash).catch((e: unknown) => [e ?? {}, null] as const);
      if (err) {
        setError(errorText(err, t('settings.trash.error.restore')));
      } else {
        const roots = (answer as { restored?: unknown } | null)?.restored;
        const restored = new Set((Array.isArray(roots) ? roots : []).map((h) => toHex(h as Uint8Array)));
        setItems((list) => list.filter((i) => !restored.has(toHex(i.hash))));
      }
      setRestoring(null);
    },
    [rpc, identity],
  );

  if (loading) {
    return (
      <p className="trash-loading" data-testid="trash-loading">
        {tr('settings.trash.loading')}
      </p>
    );
  }
  return (
    <div className="trash-bin" data-testid="trash-bin">
      <p className="trash-intro">{tr('settings.trash.intro')}</p>
      {error && (
        <p className="trash-error" role="alert" data-testid="trash-error">
          {error}
        </p>
      )}
      {items.length === 0 ? (
        <p className="trash-empty" data-testid="trash-empty">
          {tr('settings.trash.empty')}
        </p>
      ) : (
        <ul className="trash-list" data-testid="trash-list">
          {items.map((item) => {
            const hex = toHex(item.hash);
            const busy = restoring === hex;
            return (
              <li key={hex} className="trash-row" data-testid="trash-row">
                <span className="trash-type" data-testid="trash-type">
                  {item.type}
                </span>
                <span className="trash-title" data-testid="trash-title">
                  {trashTitle(item)}
                </span>
                <span className="trash-deleted" data-testid="trash-deleted">
                  {typeof item.deletedAt === 'number' ? deletedText(item.deletedAt) : ''}
                </span>
                <button
                  type="button"
                  className="trash-restore"
                  title={tr('settings.trash.restoreTooltip')}
                  disabled={busy}
                  onClick={() => void restore(item)}
                  data-testid={`trash-restore-${hex.slice(0, 8)}`}
                >
                  {busy ? <span className="trash-spinner" data-testid="trash-spinner" aria-hidden="true" /> : <MdRestoreFromTrash aria-hidden="true" />}
                  {tr('common.restore')}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
