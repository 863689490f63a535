// The form's two small choosers: a document of a type found by searching
// the store, and the own identity or a contact.
import { useEffect, useRef, useState } from 'react';
import { useT } from '../../i18n';
import { listStored } from '../../features/debug/api';
import { getDocument } from '../../features/documents/api';
import { Identifier, toHex } from '../../rpc/identifier';
import { useMainStore } from '../../store/main-store';

/** How many matches the list shows. */
export const PICKER_MATCHES = 10;
/** How many stored documents one search looks through. */
const SEARCH_LIMIT = 50;

const text = (v: unknown): string | undefined => (typeof v === 'string' && v ? v : undefined);

export interface DocumentPickerProps {
  id: string;
  docType: string;
  displayField: string;
  value: Identifier | Uint8Array | string | null | undefined;
  onChange(value: Uint8Array | undefined): void;
  testId: string;
}

interface Match {
  hash: Identifier;
  label: string;
}

export function DocumentPicker({ id, docType, displayField, value, onChange, testId }: DocumentPickerProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<Match[]>([]);
  const [searching, setSearching] = useState(false);
  const [label, setLabel] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  // Each change of the text sends its own search; only the newest one's answer is shown.
  const latest = useRef(0);

  const valueHex = value ? toHex(value) : null;
  useEffect(() => {
    if (!valueHex || !rpc) return;
    let live = true;
    void getDocument(rpc, valueHex).then(
      ([err, doc]) => {
        if (!live || err || !doc) return;
        setLabel(text(doc[displayField]) ?? text(doc.name) ?? text(doc.title) ?? valueHex.slice(0, 12));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [valueHex, rpc, displayField]);

  const search = (q: string) => {
    const turn = ++latest.current;
    if (!q.trim()) {
      setResults([]);
      setSearching(false);
      return;
    }
    if (!rpc) return;
    setSearching(true);
    const needle = q.toLowerCase();
    const done = () => {
      if (turn === latest.current) setSearching(false);
    };
    listStored(rpc, docType, { limit: SEARCH_LIMIT }).then(
      ([err, page]) => {
        if (turn !== latest.current) return;
        if (!err) {
          const found: Match[] = [];
          for (const item of page?.items ?? []) {
            const shown = text(item.doc?.[displayField]) ?? text(item.doc?.name) ?? text(item.doc?.title) ?? '';
            if (!shown.toLowerCase().includes(needle)) continue;
            const hash = Identifier.from(item.hash);
            found.push({ hash, label: shown || hash.toString().slice(0, 12) || tr('common.unknown') });
            if (found.length === PICKER_MATCHES) break;
          }
          setResults(found);
        }
        done();
      },
      done,
    );
  };

  if (label !== null) {
    return (
      <div className="schema-picker chosen" data-testid={testId}>
        <span data-testid={`${testId}-label`}>{label}</span>
        <button
          type="button"
          aria-label={tr('common.remove')}
          data-testid={`${testId}-clear`}
          onClick={() => {
            onChange(undefined);
            setLabel(null);
            setQuery('');
          }}
        >
          ×
        </button>
      </div>
    );
  }
  return (
    <div className="schema-picker" data-testid={testId}>
      <input
        id={id}
        type="text"
        value={query}
        placeholder={tr('schemaForm.documentPicker.placeholder', { type: docType })}
        data-testid={`${testId}-search`}
        onFocus={() => setOpen(true)}
        onChange={(e) => {
          setQuery(e.target.value);
          setOpen(true);
          search(e.target.value);
        }}
      />
      {open && (query !== '' || results.length > 0) && (
        <div className="schema-picker-results" data-testid={`${testId}-results`}>
          {searching ? (
            <div>{tr('schemaForm.documentPicker.searching')}</div>
          ) : query && results.length === 0 ? (
            <div data-testid={`${testId}-none`}>{tr('schemaForm.documentPicker.noMatches')}</div>
          ) : null}
          {results.map((r) => (
            <button
              key={r.hash.toString()}
              type="button"
              className="schema-picker-result"
              data-testid={`${testId}-result`}
              onClick={() => {
                onChange(r.hash.bytes);
                setLabel(r.label);
                setQuery('');
                setOpen(false);
              }}
            >
              {r.label} <span className="muted">{r.hash.toString().slice(0, 8)}...</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export interface IdentityPickerProps {
  id: string;
  value: Identifier | Uint8Array | null | undefined;
  onChange(value: Uint8Array | undefined): void;
  testId: string;
}

export function IdentityPicker({ id, value, onChange, testId }: IdentityPickerProps) {
  const tr = useT();
  const identity = useMainStore((s) => s.identity);
  const contacts = useMainStore((s) => s.contacts);
  const options: { hex: string; bytes: Uint8Array; label: string }[] = [];
  if (identity?.uid) {
    const uid = Identifier.from(identity.uid);
    const name = text(identity.name) ?? tr('schemaForm.identityPicker.selfUnnamed', { id: uid.toString().slice(0, 8) });
    options.push({ hex: uid.toString(), bytes: uid.bytes, label: `${name} ${tr('common.me')}` });
  }
  for (const c of contacts) {
    const uid = c.uid ? Identifier.from(c.uid) : null;
    options.push({
      hex: uid?.toString() ?? '',
      bytes: uid?.bytes ?? new Uint8Array(),
      label: text(c.name) ?? ((uid ? uid.toString().slice(0, 12) : '') || tr('common.unknown')),
    });
  }
  return (
    <select
      id={id}
      data-testid={testId}
      value={value ? toHex(value) : ''}
      onChange={(e) => onChange(e.target.value === '' ? undefined : options.find((o) => o.hex === e.target.value)?.bytes)}
    >
      <option value="">{tr('schemaForm.identityPicker.placeholder')}</option>
      {options.map((o, i) => (
        <option key={`${o.hex}-${i}`} value={o.hex}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
