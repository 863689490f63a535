// The action registry: every action the page offers has a stable dotted id,
// and every control that performs one takes its attributes from here, so the
// ids, test ids and accessible names stay the same wherever the control
// appears. The texts are message keys, looked up in the current language at
// each call.
import { t } from './i18n';

export interface ActionEntry {
  /** "action.category." + category; absent only for `nav.forums`. */
  categoryKey?: string;
  /** Key sequences separated by spaces ("g b"), or a chord joined by "+". */
  shortcut?: string;
  /** Whether the catalogue has "action." + id + ".description". */
  described: boolean;
}

// id, or [id, shortcut]; every id of a group shares the category.
type Row = string | [string, string];

const GROUPS: [string | null, Row[]][] = [
  [
    'navigation',
    [
      'nav.gettingStarted',
      ['nav.discussions', 'g b'],
      ['nav.channels', 'g c'],
      ['nav.music', 'g m'],
      ['nav.albums', 'g a'],
      ['nav.presentations', 'g r'],
      ['nav.discover', 'g d'],
      ['nav.workspaces', 'g w'],
      ['nav.people', 'g p'],
      ['nav.settings', 'g s'],
      ['nav.gate', 'g g'],
      ['nav.transfers', 'g t'],
      ['nav.manage', 'g m'],
    ],
  ],
  [null, [['nav.forums', 'g f']]],
  [
    'channel',
    [
      'card.open',
      'channels.continue',
      'channels.subscriptions',
      'channel.open',
      'channel.edit',
      'channel.addVideo',
      'channel.view',
      'channel.subscribe',
      'channel.members',
      'channel.share',
    ],
  ],
  ['create', [['discussion.create', 'c d'], ['comment.create', 'c c'], ['video.create', 'c v'], 'channel.create', 'workspace.create']],
  [
    'discussion',
    [
      'discussion.edit',
      'discussion.delete',
      'discussion.leave',
      'discussion.members',
      'discussion.members.view',
      ['discussion.message', 'm'],
      'discussion.menu',
      'workspace.openDiscussion',
    ],
  ],
  ['comment', [['comment.reply', 'r'], 'comment.toggleReplies', ['comment.edit', 'e'], 'comment.delete']],
  ['video', ['video.open', 'video.play', 'video.edit', 'video.comment', 'video.menu', 'video.share']],
  [
    'workspace',
    [
      'workspace.open',
      'workspace.members',
      'workspace.edit',
      'workspace.addDiscussion',
      'workspace.joinDiscussion',
      'workspace.addPresentation',
      'workspace.openPresentation',
      'workspace.addAlbum',
      'workspace.openAlbum',
      'workspace.addPlaylist',
      'workspace.openPlaylist',
      'workspace.leaveDiscussion',
      'workspace.alwaysOn',
      'workspace.alwaysOn.save',
      'workspace.rules',
      'workspace.rules.save',
      'workspace.publicProfile',
      'workspace.publicProfile.save',
      'workspace.delete',
    ],
  ],
  ['profile', [['profile.edit', 'g e'], 'profile.save', 'profile.view']],
  [
    'settings',
    [
      'settings.refresh',
      'settings.relay.add',
      'settings.relay.remove',
      'settings.theme.system',
      'settings.theme.light',
      'settings.theme.dark',
      'settings.viewSharing',
      'settings.disconnect',
    ],
  ],
  [
    'identity',
    [
      'identity.create',
      'identity.requestIntroduction',
      'manage.identity.create',
      'manage.identity.addSigner',
      'manage.identity.removeSigner',
    ],
  ],
  ['storage', ['storage.policy.create', 'storage.policy.update', 'storage.policy.delete']],
  ['app', [['app.search', '/']]],
  ['debug', ['app.inspect']],
  [
    'forum',
    [
      'forum.create',
      'forum.open',
      'forum.follow',
      'forum.unfollow',
      'forum.post.create',
      'forum.post.open',
      'forum.post.original',
      'forum.post.edit',
      'forum.post.withdraw',
      'forum.post.crossPost',
      'forum.post.crossPostTo',
      'forum.comment.send',
      'forum.comment.reply',
      'forum.comment.edit',
      'forum.comment.withdraw',
      'forum.comment.collapse',
      'forum.post.copyLink',
      'forum.comment.copyLink',
      'forum.link.open',
      'forum.link.copy',
      'forum.score.up',
      'forum.score.down',
      'forum.moderate',
      'forum.statement.undo',
      'forum.statement.explain',
      'forum.sheet.label',
      'forum.sheet.fallacy',
      'forum.sheet.confirm',
      'forum.sheet.note.save',
      'forum.sheet.note.withdraw',
      'forum.sheet.stop',
      'forum.sheet.close',
      'forum.withdrawn.toggle',
    ],
  ],
  ['file', ['file.upload', 'file.view']],
  ['form', [['form.submit', 'Ctrl+Enter'], ['form.cancel', 'Escape']]],
];

// The one action whose control needs no tooltip beyond its label.
const UNDESCRIBED = new Set(['workspace.alwaysOn.save']);

/** Every registered action by id. */
export const ACTIONS: ReadonlyMap<string, ActionEntry> = new Map(
  GROUPS.flatMap(([category, rows]) =>
    rows.map((row): [string, ActionEntry] => {
      const [id, shortcut] = typeof row === 'string' ? [row, undefined] : row;
      const entry: ActionEntry = { described: !UNDESCRIBED.has(id) };
      if (category) entry.categoryKey = `action.category.${category}`;
      if (shortcut) entry.shortcut = shortcut;
      return [id, entry];
    }),
  ),
);

export const labelKeyOf = (id: string) => `action.${id}.label`;
export const descriptionKeyOf = (id: string) => `action.${id}.description`;

// "channel.transfer" -> "Transfer channel": the last segment first.
function labelFromId(id: string): string {
  const segments = id.split('.');
  const last = segments.pop() ?? '';
  return `${last.charAt(0).toUpperCase()}${last.slice(1)} ${segments.join(' ')}`;
}

export interface ActionTexts {
  label: string;
  description?: string;
}

/** The action's texts in the current language; an unregistered id is labelled from itself. */
export function describeAction(id: string): ActionTexts {
  const entry = ACTIONS.get(id);
  if (!entry) return { label: labelFromId(id) };
  const texts: ActionTexts = { label: t(labelKeyOf(id)) };
  if (entry.described) texts.description = t(descriptionKeyOf(id));
  return texts;
}

export interface ActionAttributes {
  'data-action': string;
  'data-testid': string;
  'aria-label': string;
  title?: string;
}

/** The attributes a control for the action carries; spread them onto the element. */
export function actionAttributes(id: string): ActionAttributes {
  const { label, description } = describeAction(id);
  const attrs: ActionAttributes = { 'data-action': id, 'data-testid': id.replace(/\./g, '-'), 'aria-label': label };
  if (description !== undefined) attrs.title = description;
  return attrs;
}
