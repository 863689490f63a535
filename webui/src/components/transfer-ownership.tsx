// The dialog that hands a document to one of the user's contacts. The old
// owner loses the document's owner rights once the new owner is stored.
import { useState } from 'react';
import { transferOwnership } from '../features/channels/api';
import { useT } from '../i18n';
import { toHex, type Identifier } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import './channels.css';

export interface TransferOwnershipProps {
  documentHash: Identifier | Uint8Array;
  documentType: string;
  documentName: string;
}

const SHOWN_HEX = 12;

export function TransferOwnership({ documentHash, documentType, documentName }: TransferOwnershipProps) {
  const tr = useT();
  const contacts = useMainStore((s) => s.contacts);
  const [chosen, setChosen] = useState<string | null>(null);
  const [transferring, setTransferring] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const nameOf = (name: unknown) => (typeof name === 'string' && name ? name : null);
  const choice = contacts.find((c) => toHex(c.uid) === chosen) ?? null;

  const submit = async () => {
    const { identity, rpc } = useMainStore.getState();
    if (!choice || !identity || !rpc) return;
    setTransferring(true);
    setError(null);
    try {
      const [err] = await transferOwnership(rpc, documentType, identity.uid, toHex(documentHash), choice.uid);
      if (err) {
        setError(err.msg || tr('members.transfer.failed'));
        return;
      }
      useViewStore.getState().modal.pop();
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : tr('members.transfer.failed'));
    } finally {
      setTransferring(false);
    }
  };

  const chosenName = choice ? nameOf(choice.name) : null;
  return (
    <div className="transfer-ownership" data-testid="transfer-ownership">
      <h2>{tr('members.transfer.title')}</h2>
      <p>{tr('members.transfer.description', { type: documentType, name: documentName })}</p>
      <div>{tr('members.transfer.selectOwner')}</div>
      {contacts.length === 0 ? (
        <p data-testid="transfer-ownership-empty">{tr('members.transfer.noContacts')}</p>
      ) : (
        <div className="transfer-ownership-contacts">
          {contacts.map((c) => {
            const hex = toHex(c.uid);
            return (
              <button
                type="button"
                key={hex}
                data-testid="transfer-ownership-contact"
                className={hex === chosen ? 'selected' : undefined}
                aria-pressed={hex === chosen}
                onClick={() => setChosen(hex)}
              >
                <span className="transfer-ownership-name">{nameOf(c.name) ?? tr('common.unknown')}</span>{' '}
                <span className="transfer-ownership-uid">{hex.slice(0, SHOWN_HEX)}...</span>
              </button>
            );
          })}
        </div>
      )}
      {error !== null && (
        <div className="form-error" role="alert" data-testid="transfer-ownership-error">
          {error}
        </div>
      )}
      <div className="form-buttons">
        <button type="button" data-testid="transfer-ownership-cancel" disabled={transferring} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
        <button type="button" data-testid="transfer-ownership-submit" disabled={!choice || transferring} onClick={() => void submit()}>
          {transferring
            ? tr('members.transfer.transferring')
            : chosenName
              ? tr('members.transfer.submit', { name: chosenName })
              : tr('members.transfer.submitUnnamed')}
        </button>
      </div>
    </div>
  );
}
