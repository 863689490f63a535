// Write rules that screens put on the documents they create: the standalone
// collections (presentations, albums, playlists) and the rule for the array
// of items inside them. Built fresh on every call, so a caller may change
// what it gets without touching anyone else's.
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
