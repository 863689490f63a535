// The dialog that publishes a workspace's public profile: a separate public
// document with a name, description, logo and the members who appear on it
// with their titles, while the workspace itself stays private. It always
// starts from the workspace, not from what was published before.
import { useState } from 'react';
import { actionAttributes } from '../actions';
import { ensureWorkspacePublic, type WorkspacePublicOptions, type WorkspaceRecord } from '../features/workspaces/api';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { FileInput, type AddedFile } from './file-input';
import { reportRpcError } from './toast';
import { DESCRIPTION_MAX, NAME_MAX } from './workspace-composer';
import './workspace.css';

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);
const textOf = (v: unknown) => (typeof v === 'string' ? v : '');

interface Member {
  hex: string;
  userId: Identifier;
  role: string;
}

/** The workspace's members with an identity, in their order. */
export function workspaceMembers(workspace: WorkspaceRecord): Member[] {
  const list = Array.isArray(workspace.members) ? workspace.members : [];
  return list.flatMap((m) =>
    isMap(m) && isId(m.userId) ? [{ hex: toHex(m.userId), userId: Identifier.from(m.userId), role: textOf(m.role) }] : [],
  );
}

interface Chosen {
  hex: string;
  userId: Identifier;
  title: string;
}

export function WorkspacePublicComposer({ workspace }: { workspace: WorkspaceRecord }) {
  const tr = useT();
  const contactMap = useMainStore((s) => s.contactMap);
  const members = workspaceMembers(workspace);
  const [name, setName] = useState(textOf(workspace.name));
  const [description, setDescription] = useState(textOf(workspace.description));
  const [logo, setLogo] = useState<AddedFile | null>(null);
  // In selection order: a member chosen again goes to the end.
  const [chosen, setChosen] = useState<Chosen[]>(() => members.map((m) => ({ hex: m.hex, userId: m.userId, title: '' })));
  const [submitting, setSubmitting] = useState(false);
  const [uploads, setUploads] = useState(0);
  const [error, setError] = useState<string | null>(null);

  const toggle = (member: Member) =>
    setChosen((list) => {
      if (list.some((c) => c.hex === member.hex)) return list.filter((c) => c.hex !== member.hex);
      if (!members.some((m) => m.hex === member.hex)) return list;
      return [...list, { hex: member.hex, userId: member.userId, title: '' }];
    });
  const setTitle = (hex: string, title: string) => setChosen((list) => list.map((c) => (c.hex === hex ? { ...c, title } : c)));

  const publish = async () => {
    setError(null);
    const { rpc, identity } = useMainStore.getState();
    const trimmedName = name.trim();
    if (!trimmedName) return setError(tr('workspacePublic.composer.nameRequired'));
    if (!rpc || !identity || !workspace.hash) return setError(tr('workspacePublic.composer.notConnected'));
    setSubmitting(true);
    try {
      const options: WorkspacePublicOptions = {
        name: trimmedName,
        publicMembers: chosen.map((c) => {
          const title = c.title.trim();
          return title ? { userId: c.userId, title } : { userId: c.userId };
        }),
      };
      const trimmedDescription = description.trim();
      if (trimmedDescription) options.description = trimmedDescription;
      if (logo) options.logo = { hash: logo.hash, name: logo.name, type: logo.type };
      const [err] = await ensureWorkspacePublic(rpc, identity.uid, workspace.hash, options);
      if (reportRpcError('rpcError.publishWorkspace', err)) return;
      useViewStore.getState().toast.success(tr('workspacePublic.composer.published'));
      useViewStore.getState().modal.pop();
    } catch (e) {
      console.error('Error publishing workspace profile:', e);
      const message = e instanceof Error && e.message ? e.message : tr('common.unknown');
      useViewStore.getState().toast.error(tr('workspacePublic.composer.publishFailed', { error: message }), e);
    } finally {
      setSubmitting(false);
    }
  };

  const uploading = uploads > 0;
  return (
    <div className="workspace-dialog" data-testid="workspace-public-composer">
      <h2>{tr('workspacePublic.composer.title')}</h2>
      <p className="workspace-dialog-hint">{tr('workspacePublic.composer.hint')}</p>
      {error !== null && (
        <div className="workspace-dialog-error" role="alert" data-testid="workspace-public-error">
          {error}
        </div>
      )}
      <label className="workspace-field">
        {tr('workspacePublic.composer.nameLabel')}
        <input type="text" data-testid="workspace-public-name-input" maxLength={NAME_MAX} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="workspace-field">
        {tr('workspacePublic.composer.descriptionLabel')}
        <textarea
          rows={3}
          data-testid="workspace-public-description-input"
          maxLength={DESCRIPTION_MAX}
          value={description}
          onChange={(e) => setDescription(e.target.value)}
        />
      </label>
      <div className="workspace-field">
        {tr('workspacePublic.composer.logoLabel')}
        <FileInput
          testId="workspace-public-logo-input"
          addFile={setLogo}
          onUploadingChange={(on) => setUploads((n) => Math.max(0, n + (on ? 1 : -1)))}
        />
      </div>
      <div className="workspace-field">
        {tr('workspacePublic.composer.membersLabel')}
        <ul className="workspace-dialog-list" data-testid="workspace-public-members">
          {members.map((m) => {
            const entry = chosen.find((c) => c.hex === m.hex);
            return (
              <li key={m.hex} data-testid={`workspace-public-member-${m.hex.slice(0, 8)}`}>
                <input type="checkbox" data-testid="workspace-public-member-toggle" checked={entry !== undefined} onChange={() => toggle(m)} />
                <span>{contactMap[m.hex]?.name || m.hex.slice(0, 8) + '…'}</span>
                <span className="workspace-muted">{m.role}</span>
                {entry && (
                  <input
                    type="text"
                    data-testid="workspace-public-member-title"
                    placeholder={tr('workspacePublic.composer.titlePlaceholder')}
                    maxLength={NAME_MAX}
                    value={entry.title}
                    onChange={(e) => setTitle(m.hex, e.target.value)}
                  />
                )}
              </li>
            );
          })}
        </ul>
      </div>
      <div className="form-buttons">
        <button type="button" {...actionAttributes('form.cancel')} disabled={submitting} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
        <button
          type="button"
          className="primary"
          {...actionAttributes('workspace.publicProfile.save')}
          data-testid="workspace-public-submit-button"
          disabled={!name.trim() || submitting || uploading}
          onClick={() => void publish()}
        >
          {tr(submitting ? 'workspacePublic.composer.publishing' : 'workspacePublic.composer.publish')}
        </button>
      </div>
    </div>
  );
}
