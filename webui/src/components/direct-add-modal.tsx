// Adding workspace members to a document of the workspace directly, without
// an invitation: each pick becomes a member at once.
import { useState } from 'react';
import { editDocument } from '../features/documents/api';
import { t, useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { ContactPicker } from './contact-picker';
import './members-panel.css';

export interface DirectAddModalProps {
  contextHash: Identifier;
  /** The current members; only their `userId` is read. */
  members: readonly { userId: Identifier | Uint8Array }[];
  allowedUids: readonly (Identifier | Uint8Array)[];
  onAdded?: () => void;
}

export function DirectAddModal({ contextHash, members, allowedUids, onAdded }: DirectAddModalProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const modal = useViewStore((s) => s.modal);
  const toast = useViewStore((s) => s.toast);
  // In the order picked, which is the order they are added in.
  const [picked, setPicked] = useState<string[]>([]);
  const [adding, setAdding] = useState(false);

  const present = new Set(members.map((m) => toHex(m.userId)));
  const candidates = allowedUids.map((u) => toHex(u)).filter((hex) => !present.has(hex));

  const toggle = (hex: string) => setPicked((list) => (list.includes(hex) ? list.filter((h) => h !== hex) : [...list, hex]));

  const add = async () => {
    if (!rpc || !identity || picked.length === 0) return;
    setAdding(true);
    let failed = 0;
    for (const hex of picked) {
      const [err] = await editDocument(rpc, identity.uid, { hash: contextHash }, { $push: { members: { userId: Identifier.fromHex(hex), role: 'member' } } });
      if (err) {
        console.error('Adding a member failed:', err);
        failed += 1;
      }
    }
    setAdding(false);
    if (failed > 0) toast.error(t('members.directAdd.failed', { count: failed }));
    onAdded?.();
    modal.pop();
  };

  return (
    <section className="members-direct-add" data-testid="members-direct-add">
      <h2>{tr('members.directAdd.title')}</h2>
      {candidates.length === 0 ? (
        <p className="members-panel-empty">{tr('members.directAdd.noCandidates')}</p>
      ) : (
        <>
          <ContactPicker selected={new Set(picked)} onToggle={toggle} only={candidates} />
          <footer className="form-buttons">
            <button type="button" disabled={adding} onClick={() => modal.pop()}>
              {tr('common.cancel')}
            </button>
            <button
              type="button"
              className="primary"
              data-testid="members-direct-add-confirm"
              disabled={picked.length === 0 || adding}
              onClick={() => void add()}
            >
              {tr('members.directAdd.add', { count: picked.length })}
            </button>
          </footer>
        </>
      )}
    </section>
  );
}
