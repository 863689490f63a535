// The filterable list of contacts with check marks, for picking invitees.
import { useState } from 'react';
import { MdCheckBox, MdCheckBoxOutlineBlank, MdSearch } from 'react-icons/md';
import { useT } from '../i18n';
import { binEquals, toHex, type Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { LoadingImage } from './loading-image';

export interface ContactPickerProps {
  /** Hexadecimal uids that carry a check mark. */
  selected: ReadonlySet<string>;
  onToggle(uid: string): void;
  exclude?: readonly (Identifier | Uint8Array | string)[];
  only?: readonly (Identifier | Uint8Array | string)[];
}

export function ContactPicker({ selected, onToggle, exclude = [], only }: ContactPickerProps) {
  const tr = useT();
  const identity = useMainStore((s) => s.identity);
  const contacts = useMainStore((s) => s.contacts);
  const onlineStatus = useMainStore((s) => s.onlineStatus);
  const [filter, setFilter] = useState('');

  const excluded = new Set(exclude.map((u) => toHex(u)));
  const allowed = only ? new Set(only.map((u) => toHex(u))) : null;
  const needle = filter.toLowerCase();
  const candidates = contacts.filter((c) => {
    if (identity && binEquals(identity.uid, c.uid)) return false;
    const hex = toHex(c.uid);
    if (excluded.has(hex) || (allowed && !allowed.has(hex))) return false;
    return filter === '' || (typeof c.name === 'string' && c.name.toLowerCase().includes(needle));
  });

  return (
    <div className="contact-picker" data-testid="contact-picker">
      <label className="contact-picker-search">
        <MdSearch aria-hidden="true" />
        <input
          type="text"
          data-testid="contact-picker-search"
          placeholder={tr('contactPicker.filter.placeholder')}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </label>
      <div className="contact-picker-list" data-testid="contact-picker-list">
        {candidates.length === 0 ? (
          <div className="contact-picker-empty">{tr(filter !== '' ? 'contactPicker.empty.noMatch' : 'contactPicker.empty.none')}</div>
        ) : (
          candidates.map((c) => {
            const hex = toHex(c.uid);
            return (
              <button type="button" key={hex} className="contact-picker-row" data-testid={`contact-picker-row-${hex.slice(0, 8)}`} onClick={() => onToggle(hex)}>
                {selected.has(hex) ? <MdCheckBox aria-label="✓" /> : <MdCheckBoxOutlineBlank />}
                <LoadingImage hash={null} />
                <span className="contact-picker-name">{c.name}</span>
                {onlineStatus[hex] && <span className="online-dot" aria-hidden="true" />}
              </button>
            );
          })
        )}
      </div>
    </div>
  );
}
