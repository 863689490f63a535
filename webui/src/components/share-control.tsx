// Who may see what the user writes: public, private, or chosen people.
import { useState } from 'react';
import { MdCheckBox, MdCheckBoxOutlineBlank, MdLock, MdPeople, MdPublic } from 'react-icons/md';
import { useT } from '../i18n';
import { binEquals, toHex } from '../rpc/identifier';
import { DEFAULT_SELECTION, type ShareSelection } from '../sharing';
import { useMainStore } from '../store/main-store';
import { isOwnIdentity } from '../features/identities/api';

export interface ShareControlProps {
  value?: ShareSelection | null;
  onChange?(selection: ShareSelection): void;
  disabled?: boolean;
}

export function ShareControl({ value, onChange, disabled }: ShareControlProps) {
  const tr = useT();
  const identity = useMainStore((s) => s.identity);
  const contacts = useMainStore((s) => s.contacts);
  const onlineStatus = useMainStore((s) => s.onlineStatus);
  const [open, setOpen] = useState(false);
  const selection = value ?? DEFAULT_SELECTION;

  const shareable = contacts.filter((c) => !(identity && binEquals(identity.uid, c.uid)) && !isOwnIdentity(c));
  const change = (next: ShareSelection) => {
    if (!disabled) onChange?.(next);
  };

  let summary: string;
  if (selection.public) summary = tr('share.control.summaryPublic');
  else if (selection.users.length === 0) summary = tr('share.control.summaryPrivate');
  else if (selection.users.length === 1) {
    const name = shareable.find((c) => toHex(c.uid) === selection.users[0])?.name;
    summary = name ? tr('share.control.summaryOne', { name }) : tr('share.control.summaryOneUnknown');
  } else summary = tr('share.control.summaryMany', { count: selection.users.length });
  const Icon = selection.public ? MdPublic : selection.users.length > 0 ? MdPeople : MdLock;

  return (
    <div className="share-control">
      <div className="share-summary">
        <Icon aria-hidden="true" /> <span data-testid="share-summary">{summary}</span>
        {!disabled && (
          <button type="button" data-testid="share-change" onClick={() => setOpen(!open)}>
            {tr('share.control.change')}
          </button>
        )}
      </div>
      {open && !disabled && (
        <div className="share-options">
          <label data-testid="share-public">
            <input
              type="checkbox"
              checked={selection.public}
              onChange={() => change(selection.public ? { ...selection, public: false } : { ...selection, public: true, users: [] })}
            />
            {tr('share.control.public')} <small>{tr('share.control.publicHint')}</small>
          </label>
          <label data-testid="share-private">
            <input type="radio" checked={!selection.public && selection.users.length === 0} onChange={() => change({ ...selection, public: false, users: [] })} />
            {tr('share.control.private')} <small>{tr('share.control.privateHint')}</small>
          </label>
          {shareable.length > 0 && (
            <div className="share-people">
              <div>{tr('share.control.specificPeople')}</div>
              {shareable.map((c) => {
                const hex = toHex(c.uid);
                const chosen = selection.users.includes(hex);
                return (
                  <button
                    type="button"
                    key={hex}
                    data-testid="share-user-toggle"
                    aria-pressed={chosen}
                    onClick={() => change({ ...selection, public: false, users: chosen ? selection.users.filter((u) => u !== hex) : [...selection.users, hex] })}
                  >
                    {c.name}
                    {onlineStatus[hex] && ' ●'} {chosen ? <MdCheckBox aria-hidden="true" /> : <MdCheckBoxOutlineBlank aria-hidden="true" />}
                  </button>
                );
              })}
            </div>
          )}
          <button type="button" data-testid="share-done" onClick={() => setOpen(false)}>
            {tr('common.done')}
          </button>
        </div>
      )}
    </div>
  );
}
