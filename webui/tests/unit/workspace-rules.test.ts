// What the standalone collection rules let the author, an admin, a member and
// an outsider do, read the way the page reads rules before offering actions.
import { describe, expect, it } from 'vitest';
import { Identifier } from '../../src/rpc/identifier';
import { canDoAction } from '../../src/schema/write-rules';
import { collectionWriteRules } from '../../src/workspace-rules';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const [AUTHOR, ADMIN, MEMBER, OUTSIDER] = [id(1), id(2), id(3), id(4)];

describe('collectionWriteRules', () => {
  const doc = (field: 'slides' | 'photos' | 'tracks') => ({
    uid: AUTHOR,
    name: 'c',
    members: [
      { userId: AUTHOR, role: 'admin' },
      { userId: ADMIN, role: 'admin' },
      { userId: MEMBER, role: 'member' },
    ],
    write: collectionWriteRules(field),
  });
  const who = [AUTHOR, ADMIN, MEMBER, OUTSIDER];
  const cases: Array<[string, 'slides' | 'photos' | 'tracks', boolean[]]> = [
    ['$delete', 'slides', [true, true, false, false]],
    ['name', 'slides', [true, true, false, false]],
    ['slides', 'slides', [true, true, false, false]],
    ['slides.add', 'slides', [true, true, true, false]],
    ['slides.remove', 'slides', [true, true, false, false]],
    ['photos.add', 'photos', [true, true, true, false]],
    ['tracks.remove', 'tracks', [true, true, false, false]],
    ['members.add', 'tracks', [true, true, false, false]],
    ['uid', 'slides', [true, false, false, false]],
  ];
  it.each(cases)('%s on a %s collection', (key, field, expected) => {
    expect(who.map((uid) => canDoAction(doc(field), key, uid))).toEqual(expected);
  });

  it('gives every caller rules of its own', () => {
    const a = collectionWriteRules('slides');
    (a.slides as { add: unknown[] }).add.push('any');
    expect((collectionWriteRules('slides').slides as { add: unknown[] }).add).toHaveLength(3);
  });
});
