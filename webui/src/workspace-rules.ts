// Write rules that screens put on the documents they create: the standalone
// collections (presentations, albums, playlists), the rule for the array of
// items inside them, and workspaces with the documents inside them. Built fresh on every call, so a caller may change
// what it gets without touching anyone else's.
import type { Identifier } from './rpc/identifier';
import type { WriteRules } from './schema/write-rules';

/** The field that holds a collection's items. */
export type CollectionItemField = 'slides' | 'photos' | 'tracks';

/** Who may replace, append to and take from a collection's items: its author and admins; members may add. */
export function itemRule(): WriteRules {
  return {
    allow: ['uid', { role: 'admin' }],
    add: ['uid', { role: 'admin' }, { role: 'member' }],
    remove: ['uid', { role: 'admin' }],
  };
}

/** The rules of a collection created on its own screen, outside any workspace. */
export function collectionWriteRules(itemField: CollectionItemField): WriteRules {
  return {
    '*': ['uid', { role: 'admin' }],
    uid: 'uid',
    $delete: ['uid', { role: 'admin' }],
    members: { allow: { role: 'admin' }, add: { role: 'admin' }, remove: { role: 'admin' } },
    [itemField]: itemRule(),
  };
}

// Workspaces: one rule map governs the workspace and, under `$child`, every
// document created inside it; those documents carry no rules of their own.

const owner = () => ({ role: 'owner' });
const admin = () => ({ role: 'admin' });
const member = () => ({ role: 'member' });

/**
 * The rules of one type of document inside a workspace. `$create` is judged
 * against the workspace's members, everything else against the child's own.
 * A child's `members` belong to its admins: the store lets whoever may add an
 * entry write any role into it, so an open `add` would let anyone holding
 * the child make themselves its admin and then delete it. Members may still
 * take entries out (their own included, which is how they leave). An extra
 * entry replaces the one of its name in place; `$delete` always comes last
 * and cannot be replaced.
 */
export function workspaceChildRules(extras: WriteRules = {}): WriteRules {
  const rules: WriteRules = {
    $create: [owner(), admin(), member()],
    '*': 'uid',
    members: { allow: [admin()], add: [admin()], remove: [admin(), member()] },
  };
  for (const [key, value] of Object.entries(extras)) if (key !== '$delete') rules[key] = value;
  rules.$delete = ['uid', '^uid', owner(), admin()];
  return rules;
}

/**
 * The rules a workspace is created with and that the rules dialog writes
 * back whole. `adminsEditDetails`: admins may change the name, description,
 * avatar and always-on devices besides the owner. `membersManageDiscussions`:
 * every participant of a discussion may manage its members, not only its admins.
 */
export function workspaceWriteRules(adminsEditDetails = true, membersManageDiscussions = false): WriteRules {
  const discussionManagers = () => (membersManageDiscussions ? [admin(), member()] : [admin()]);
  return {
    '*': adminsEditDetails ? ['^uid', owner(), admin()] : ['^uid', owner()],
    uid: 'uid',
    write: ['uid', owner()],
    $delete: ['^uid', owner(), admin()],
    members: { allow: [owner(), admin()], add: [owner(), admin()], remove: [owner(), admin()] },
    $child: {
      discussion: workspaceChildRules({
        members: { allow: discussionManagers(), add: discussionManagers(), remove: [admin(), member()] },
      }),
      presentation: workspaceChildRules({ slides: itemRule() }),
      album: workspaceChildRules({ photos: itemRule() }),
      playlist: workspaceChildRules({ tracks: itemRule() }),
    },
  };
}

/**
 * A presentation, album or playlist made inside a workspace: the given
 * fields, the workspace as parent, its creator as its admin unless members
 * are given, visible to whoever sees the workspace. No `write`: the
 * workspace's rules for its type govern it.
 */
export function workspaceChildDocument(
  fields: Record<string, unknown>,
  workspaceHash: Identifier | Uint8Array,
  uid: Identifier | Uint8Array,
): Record<string, unknown> {
  const members = Array.isArray(fields.members) ? fields.members : [{ userId: uid, role: 'admin' }];
  return { ...fields, parent: workspaceHash, members, share: { ref: 'parent' } };
}

/**
 * A discussion inside a workspace. Anyone who sees it may comment, a comment
 * is its author's, and the comment's or the discussion's author may delete it;
 * the rest follows the workspace's rules for discussions.
 */
export function workspaceDiscussionDocument(
  name: string,
  workspaceHash: Identifier | Uint8Array,
  uid: Identifier | Uint8Array,
  profileHash?: Identifier | Uint8Array,
): Record<string, unknown> {
  const creator: Record<string, unknown> = { userId: uid, role: 'admin' };
  if (profileHash) creator.profileHash = profileHash;
  return {
    name,
    parent: workspaceHash,
    members: [creator],
    share: { ref: 'parent' },
    write: { $child: { comment: { $create: 'any', '*': 'uid', $delete: ['uid', '^uid'] } } },
  };
}
