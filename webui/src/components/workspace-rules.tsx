// The owner's dialog for a workspace's rules: two choices, and saving writes
// the whole current template, so a workspace made before a document type
// existed gains the rules for it.
import { useState } from 'react';
import { actionAttributes } from '../actions';
import { editDocument } from '../features/documents/api';
import type { WorkspaceRecord } from '../features/workspaces/api';
import { useT } from '../i18n';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { workspaceWriteRules } from '../workspace-rules';
import { reportRpcError } from './toast';
import './workspace.css';

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const hasRole = (v: unknown, role: string) => Array.isArray(v) && v.some((e) => isMap(e) && e.role === role);

/** Whether admins may edit the details: also when the rule is missing or not a list. */
export function adminsEditDetails(write: unknown): boolean {
  const star = isMap(write) ? write['*'] : undefined;
  return !Array.isArray(star) || hasRole(star, 'admin');
}

/** Whether every participant of a discussion may manage its members. */
export function membersManageDiscussions(write: unknown): boolean {
  const child = isMap(write) && isMap(write.$child) ? write.$child.discussion : undefined;
  const members = isMap(child) ? child.members : undefined;
  return isMap(members) && hasRole(members.allow, 'member');
}

export function WorkspaceRules({ workspace, onSaved }: { workspace: WorkspaceRecord; onSaved?(): void }) {
  const tr = useT();
  const [admins, setAdmins] = useState(() => adminsEditDetails(workspace.write));
  const [members, setMembers] = useState(() => membersManageDiscussions(workspace.write));
  const [saving, setSaving] = useState(false);

  const save = async () => {
    const { rpc, identity } = useMainStore.getState();
    if (!rpc || !identity || !workspace.hash) return;
    setSaving(true);
    try {
      const [err] = await editDocument(rpc, identity.uid, { hash: workspace.hash }, { $set: { write: workspaceWriteRules(admins, members) } });
      if (reportRpcError('rpcError.updateWorkspaceRules', err)) return;
      onSaved?.();
      useViewStore.getState().modal.pop();
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="workspace-dialog" data-testid="workspace-rules">
      <h2>{tr('workspace.rules.title')}</h2>
      <p className="workspace-dialog-hint">{tr('workspace.rules.hint')}</p>
      <label className="workspace-check">
        <input type="checkbox" data-testid="workspace-rules-admins-edit-details" checked={admins} onChange={(e) => setAdmins(e.target.checked)} />
        {tr('workspace.rules.adminsEditDetails')}
      </label>
      <label className="workspace-check">
        <input
          type="checkbox"
          data-testid="workspace-rules-members-manage-discussions"
          checked={members}
          onChange={(e) => setMembers(e.target.checked)}
        />
        {tr('workspace.rules.membersManageDiscussions')}
      </label>
      <div className="form-buttons">
        <button type="button" {...actionAttributes('form.cancel')} disabled={saving} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
        <button
          type="button"
          className="primary"
          {...actionAttributes('workspace.rules.save')}
          data-testid="workspace-rules-save-button"
          disabled={saving}
          onClick={() => void save()}
        >
          {tr(saving ? 'workspace.rules.saving' : 'workspace.rules.save')}
        </button>
      </div>
    </div>
  );
}
