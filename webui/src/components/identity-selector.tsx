// Which of the user's own identities posts.
import { useEffect, useRef } from 'react';
import { MdPerson } from 'react-icons/md';
import { useT } from '../i18n';
import { toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { isOwnIdentity } from '../features/identities/api';

export interface IdentitySelectorProps {
  value?: string | null;
  onChange?(choice: { uid: string; name: string } | null): void;
  disabled?: boolean;
  label?: string;
}

export function IdentitySelector({ value, onChange, disabled, label }: IdentitySelectorProps) {
  const tr = useT();
  const contacts = useMainStore((s) => s.contacts);
  const own = contacts.filter(isOwnIdentity);
  const nameOf = (name: unknown) => (typeof name === 'string' && name ? name : tr('common.unknown'));
  // The first own identity is chosen once; again only after a value was set and cleared.
  const chosen = useRef(false);
  useEffect(() => {
    if (value) {
      chosen.current = false;
      return;
    }
    if (chosen.current || own.length === 0 || !onChange) return;
    chosen.current = true;
    onChange({ uid: toHex(own[0].uid), name: nameOf(own[0].name) });
  });

  const text = label ?? tr('identitySelector.label');
  if (own.length === 0)
    return (
      <div className="identity-selector">
        <span>{text}</span> <span>{tr('identitySelector.none')}</span>
      </div>
    );
  if (own.length === 1)
    return (
      <div className="identity-selector">
        <span>{text}</span> <MdPerson aria-hidden="true" /> <span>{nameOf(own[0].name)}</span>
      </div>
    );
  return (
    <label className="identity-selector">
      <span>{text}</span>{' '}
      <select
        data-testid="identity-select"
        disabled={disabled}
        value={value ?? ''}
        onChange={(e) => {
          const pick = own.find((c) => toHex(c.uid) === e.target.value);
          onChange?.(pick ? { uid: toHex(pick.uid), name: nameOf(pick.name) } : null);
        }}
      >
        {own.map((c) => (
          <option key={toHex(c.uid)} value={toHex(c.uid)}>
            {nameOf(c.name)}
          </option>
        ))}
      </select>
    </label>
  );
}
