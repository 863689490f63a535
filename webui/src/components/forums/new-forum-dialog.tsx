// The dialog that starts a forum: announcing it gives the contacts its card,
// then its key is asked and the identity follows it. The texts are the
// forum, so nothing of them can be changed once it exists.
import { useState } from 'react';
import { actionAttributes } from '../../actions';
import { announceForum, followForum, forumKey } from '../../features/forums/api';
import { t, useT } from '../../i18n';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { reportRpcError } from '../toast';
import './forum-screens.css';

/** Field limits in UTF-16 code units, as the fields count: never more generous than the backend's character counts. */
export const FORUM_TITLE_MAX = 120;
export const FORUM_DESCRIPTION_MAX = 1000;

export function NewForumDialog() {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const [title, setTitle] = useState('');
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const trimmed = title.trim();

  const submit = async () => {
    if (!rpc || !identity || trimmed === '' || busy) return;
    setBusy(true);
    try {
      const naming = { title: trimmed, description: description.trim() };
      const [announceErr] = await announceForum(rpc, identity.uid, naming);
      if (reportRpcError('rpcError.createForum', announceErr)) return;
      const [keyErr, key] = await forumKey(rpc, naming);
      if (keyErr) {
        reportRpcError('rpcError.createForum', keyErr);
        return;
      }
      const [followErr] = await followForum(rpc, identity.uid, { ...naming, license: key?.license });
      if (reportRpcError('rpcError.followForum', followErr)) return;
      useViewStore.getState().toast.success(t('forums.toast.created', { title: trimmed }));
      useViewStore.getState().modal.pop();
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="forum-dialog" data-testid="forum-create-dialog">
      <h2>{tr('forums.create.title')}</h2>
      <label htmlFor="forum-title">{tr('forums.create.name')}</label>
      <input
        id="forum-title"
        type="text"
        data-testid="forum-title-input"
        maxLength={FORUM_TITLE_MAX}
        autoFocus
        value={title}
        onChange={(e) => setTitle(e.target.value)}
      />
      <label htmlFor="forum-description">{tr('forums.create.description')}</label>
      <textarea
        id="forum-description"
        rows={4}
        data-testid="forum-description-input"
        maxLength={FORUM_DESCRIPTION_MAX}
        value={description}
        onChange={(e) => setDescription(e.target.value)}
      />
      <span className="forum-field-label">{tr('forums.create.license')}</span>
      <span className="forum-license" data-testid="forum-license">
        {tr('forums.license.v1')}
      </span>
      <p className="forum-hint">{tr('forums.create.hint')}</p>
      <div className="form-buttons">
        <button type="button" {...actionAttributes('form.cancel')} onClick={() => useViewStore.getState().modal.pop()}>
          {tr('common.cancel')}
        </button>
        <button type="button" className="primary" {...actionAttributes('form.submit')} disabled={trimmed === '' || busy} onClick={() => void submit()}>
          {tr('common.create')}
        </button>
      </div>
    </div>
  );
}
