// What the standalone collection rules and the workspace rules let the
// author, an admin, a member and an outsider do, read the way the page reads
// rules before offering actions; and the workspace templates as they are
// signed, key order included.
import { describe, expect, it } from 'vitest';
import { Identifier } from '../../src/rpc/identifier';
import { canDoAction, mergeChildRules } from '../../src/schema/write-rules';
import {
  collectionWriteRules,
  workspaceChildDocument,
  workspaceChildRules,
  workspaceDiscussionDocument,
  workspaceWriteRules,
} from '../../src/workspace-rules';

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

/** The value as text with its key order (identifiers as their hex text). */
const ordered = (v: unknown) => JSON.stringify(v);

const OWNER = { role: 'owner' };
const ADMIN_ROLE = { role: 'admin' };
const MEMBER_ROLE = { role: 'member' };
const ITEM = { allow: ['uid', ADMIN_ROLE], add: ['uid', ADMIN_ROLE, MEMBER_ROLE], remove: ['uid', ADMIN_ROLE] };
const child = (members: unknown, extra: Record<string, unknown> = {}) => ({
  $create: [OWNER, ADMIN_ROLE, MEMBER_ROLE],
  '*': 'uid',
  members,
  ...extra,
  $delete: ['uid', '^uid', OWNER, ADMIN_ROLE],
});
const CHILD_MEMBERS = { allow: [ADMIN_ROLE], add: [ADMIN_ROLE], remove: [ADMIN_ROLE, MEMBER_ROLE] };

describe('workspace templates', () => {
  const workspaceRules = (star: unknown, discussionMembers: unknown) => ({
    '*': star,
    uid: 'uid',
    write: ['uid', OWNER],
    $delete: ['^uid', OWNER, ADMIN_ROLE],
    members: { allow: [OWNER, ADMIN_ROLE], add: [OWNER, ADMIN_ROLE], remove: [OWNER, ADMIN_ROLE] },
    $child: {
      discussion: child(discussionMembers),
      presentation: child(CHILD_MEMBERS, { slides: ITEM }),
      album: child(CHILD_MEMBERS, { photos: ITEM }),
      playlist: child(CHILD_MEMBERS, { tracks: ITEM }),
    },
  });
  const managers = [ADMIN_ROLE, MEMBER_ROLE];
  const cases: [string, unknown, unknown][] = [
    ['the defaults', workspaceWriteRules(), workspaceRules(['^uid', OWNER, ADMIN_ROLE], CHILD_MEMBERS)],
    ['admins edit details', workspaceWriteRules(true, false), workspaceRules(['^uid', OWNER, ADMIN_ROLE], CHILD_MEMBERS)],
    ['members manage discussions', workspaceWriteRules(false, true), workspaceRules(['^uid', OWNER], { allow: managers, add: managers, remove: managers })],
  ];
  it.each(cases)('workspaceWriteRules with %s', (_, got, expected) => {
    expect(ordered(got)).toBe(ordered(expected));
  });

  it('builds a child type in a fixed key order, extras in place and $delete last', () => {
    const replaced = { allow: 'any' };
    const rules = workspaceChildRules({ extra: 1, members: replaced, $delete: 'any' });
    expect(Object.keys(rules)).toEqual(['$create', '*', 'members', 'extra', '$delete']);
    expect(rules.members).toEqual(replaced);
    expect(rules.$delete).toEqual(['uid', '^uid', OWNER, ADMIN_ROLE]);
    expect(ordered(workspaceChildRules())).toBe(ordered(child(CHILD_MEMBERS)));
  });

  it('writes the standalone members rule as single maps', () => {
    expect(ordered(collectionWriteRules('photos'))).toBe(
      ordered({
        '*': ['uid', ADMIN_ROLE],
        uid: 'uid',
        $delete: ['uid', ADMIN_ROLE],
        members: { allow: ADMIN_ROLE, add: ADMIN_ROLE, remove: ADMIN_ROLE },
        photos: ITEM,
      }),
    );
  });

  it('makes a child document under the workspace without rules of its own', () => {
    const ws = id(9);
    const made = workspaceChildDocument({ name: 'Deck', slides: [] }, ws, AUTHOR);
    expect(made).toEqual({ name: 'Deck', slides: [], parent: ws, members: [{ userId: AUTHOR, role: 'admin' }], share: { ref: 'parent' } });
    expect('write' in made).toBe(false);
    const given = [{ userId: MEMBER, role: 'member' }];
    expect(workspaceChildDocument({ name: 'Deck', members: given }, ws, AUTHOR).members).toBe(given);
  });

  it('makes a workspace discussion that anyone who sees it may comment on', () => {
    const ws = id(9);
    const profile = id(7);
    expect(ordered(workspaceDiscussionDocument('Plans', ws, AUTHOR, profile))).toBe(
      ordered({
        name: 'Plans',
        parent: ws,
        members: [{ userId: AUTHOR, role: 'admin', profileHash: profile }],
        share: { ref: 'parent' },
        write: { $child: { comment: { $create: 'any', '*': 'uid', $delete: ['uid', '^uid'] } } },
      }),
    );
    expect(workspaceDiscussionDocument('Plans', ws, AUTHOR).members).toEqual([{ userId: AUTHOR, role: 'admin' }]);
  });
});

describe('what the workspace rules let people do with a discussion inside it', () => {
  // The discussion's author is its admin; MEMBER joined it; OUTSIDER is a
  // workspace member who holds the discussion but is not in its members.
  const discussion = (membersManage: boolean) => {
    const doc = workspaceDiscussionDocument('Plans', id(9), AUTHOR);
    (doc.members as unknown[]).push({ userId: MEMBER, role: 'member' });
    const write = mergeChildRules(doc.write as Record<string, unknown>, workspaceWriteRules(true, membersManage), 'discussion');
    return { ...doc, uid: AUTHOR, write };
  };
  const who = [AUTHOR, MEMBER, OUTSIDER];
  const cases: Array<[string, boolean, boolean[]]> = [
    ['members.add', false, [true, false, false]],
    ['members.add', true, [true, true, false]],
    ['members', false, [true, false, false]],
    ['members', true, [true, true, false]],
    ['members.remove', false, [true, true, false]],
    ['$delete', false, [true, false, false]],
    ['name', false, [true, false, false]],
  ];
  it.each(cases)('%s with members managing discussions %s', (key, membersManage, expected) => {
    expect(who.map((uid) => canDoAction(discussion(membersManage), key, uid))).toEqual(expected);
  });
});
