// Who can see a document: the sharing choice turned into a policy and back,
// a policy's level, the indicator that shows it, the workspace lookup whose
// child rules govern a document, and how authors are named.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { IconType } from 'react-icons';
import { MdAttachFile, MdHelpOutline, MdLock, MdPeople, MdPublic, MdWarningAmber } from 'react-icons/md';
import { act, useEffect } from 'react';
import { Mounted } from '../support/mounted';
import { Identifier } from '../../src/rpc/identifier';
import { useMainStore } from '../../src/store/main-store';
import { SharingBadge, SharingIndicator } from '../../src/components/sharing-indicator';
import { useAuthorship, useParentWorkspaces, type ParentWorkspaces } from '../../src/lookups';
import {
  closedCommentRules,
  iconOfLevel,
  openCommentRules,
  repliesAllowedRules,
  selectionFromShare,
  shareFromSelection,
  sharingDescription,
  sharingIcon,
  sharingLevel,
} from '../../src/sharing';

const SRL = { license: 'SRL' };
const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));

describe('sharing helpers', () => {
  it('build a policy from a selection', () => {
    const cases: [string, Parameters<typeof shareFromSelection>[0], unknown][] = [
      ['public ignores the users, the owner keeps a grant', { public: true, users: ['a'], ownerIdentity: 'o' }, { identities: { o: SRL }, public: SRL }],
      ['private with an owner only', { public: false, users: [], ownerIdentity: 'o' }, { identities: { o: SRL } }],
      ['chosen people', { public: false, users: ['a', 'b'] }, { users: { a: SRL, b: SRL } }],
      ['nothing', { public: false, users: [] }, {}],
    ];
    for (const [what, selection, policy] of cases) expect(shareFromSelection(selection), what).toEqual(policy);
  });

  it('read a selection back from a policy', () => {
    const cases: [unknown, unknown][] = [
      [undefined, { public: false, users: [] }],
      [{ public: SRL, identities: { o: SRL } }, { public: true, users: [] }],
      [{ users: { a: SRL, b: SRL } }, { public: false, users: ['a', 'b'] }],
      [{ self: true }, { public: false, users: [] }],
    ];
    for (const [policy, selection] of cases) expect(selectionFromShare(policy), JSON.stringify(policy)).toEqual(selection);
  });

  it('classify a policy, the first rule that holds winning', () => {
    const cases: [unknown, number | undefined, string, IconType, string][] = [
      [undefined, undefined, 'missing', MdWarningAmber, 'No sharing policy — document may not sync'],
      [{ ref: 'parent', public: SRL }, undefined, 'inherited', MdAttachFile, 'Inherited from parent'],
      [{ public: SRL, users: { a: SRL } }, undefined, 'public', MdPublic, 'Public — visible to all connected peers'],
      [{ users: { a: SRL, b: SRL } }, 3, 'users', MdPeople, 'Shared with 2 people'],
      [{ users: { a: SRL } }, undefined, 'users', MdPeople, 'Shared with 1 person'],
      [{ self: true }, 3, 'members', MdPeople, 'Shared with 3 members'],
      [{ self: true }, undefined, 'private', MdLock, 'Private — only visible to you'],
      [{ users: {} }, 0, 'private', MdLock, 'Private — only visible to you'],
    ];
    for (const [policy, count, level, icon, text] of cases) {
      expect([sharingLevel(policy, count), sharingIcon(policy, count), sharingDescription(policy, count)], JSON.stringify(policy)).toEqual([level, icon, text]);
    }
    expect(iconOfLevel('somethingElse')).toBe(MdHelpOutline);
  });

  it('give a comment that takes replies rules under which a reply is its author', () => {
    const reply = { $create: 'any', '*': 'uid', $delete: ['uid', '^uid'] };
    expect(closedCommentRules()).toEqual({ '*': 'uid', $delete: 'uid', write: 'uid' });
    expect(openCommentRules()).toEqual({ '*': 'uid', $delete: 'uid', write: 'uid', $child: { comment: reply } });
    // Defaults that still hold the open map lose it; the rest of them stays.
    const defaults = { '*': 'uid', $delete: 'uid', write: 'uid', $child: { comment: { $create: 'any', '*': 'any' }, note: { $create: 'uid' } } };
    expect(repliesAllowedRules(defaults)).toEqual({ ...defaults, $child: { comment: reply, note: { $create: 'uid' } } });
    expect(repliesAllowedRules({ '*': 'uid' })).toEqual({ '*': 'uid', $child: { comment: reply } });
  });
});

describe('sharing indicator and lookups', () => {
  let page: Mounted;
  beforeEach(async () => {
    page = await new Mounted().start();
  });
  afterEach(async () => {
    await page.stop();
    useMainStore.setState({ identity: null, contacts: [], contactMap: {} });
  });

  it('marks what is not public, and the badge says it in words', async () => {
    await page.render(
      <>
        <div id="none">
          <SharingIndicator sharePolicy={undefined} />
        </div>
        <div id="compact">
          <SharingIndicator sharePolicy={{ public: SRL }} />
        </div>
        <div id="badge">
          <SharingBadge sharePolicy={{ public: SRL }} />
        </div>
        <div id="members">
          <SharingBadge sharePolicy={{ self: true }} memberCount={2} />
        </div>
      </>,
    );
    const missing = page.q('#none [data-testid="sharing-indicator-missing"]');
    // The level's icon from the page's set, never an emoji.
    expect(missing?.textContent).toBe('');
    expect(missing?.querySelector('.sharing-icon svg')).not.toBeNull();
    expect(missing?.getAttribute('title')).toBe('No sharing policy — document may not sync');
    expect(missing?.className).toContain('sharing-missing');
    expect(page.q('#compact')?.innerHTML).toBe('');
    expect(page.q('#badge [data-testid="sharing-indicator-public"]')?.textContent).toBe('Public — visible to all connected peers');
    expect(page.q('#members')?.textContent).toBe('Shared with 2 members');
  });

  it('judges a document in a workspace by its child rules, asking each workspace once', async () => {
    const ws = id(0x77);
    const missingWs = id(0x78);
    const workspaceWrite = { '*': 'uid', $child: { discussion: { $create: 'any', '*': { role: 'member' } } } };
    page.fake.method('workspace.get', (call) => {
      const [hash] = call.args as [Uint8Array];
      if (hash[0] === 0x77) call.ack({ hash: ws.bytes, name: 'team', write: workspaceWrite });
      else call.err(404, 'no such workspace');
    });
    const chatRules = { '*': 'uid', $child: { comment: { $create: 'any' } } };
    const chat = { hash: id(1), parent: ws, write: chatRules };
    const other = { hash: id(2), parent: missingWs, write: { '*': 'uid' } };
    const loose = { hash: id(3), write: { $delete: 'uid' } };
    let lookups!: ParentWorkspaces;
    function Probe() {
      lookups = useParentWorkspaces();
      useEffect(() => {
        void lookups.ensureParents([chat, other, loose, { ...chat, hash: id(4) }]);
      }, [lookups.ensureParents]);
      return null;
    }
    await page.render(<Probe />);
    await page.until(() => lookups.parentOf(chat) !== undefined && page.calls('workspace.get').length === 2);
    expect(lookups.effectiveWrite(chat, 'discussion')).toEqual({ $create: 'any', '*': { role: 'member' }, $child: chatRules.$child });
    expect(lookups.effectiveWrite(other, 'discussion')).toEqual({ '*': 'uid' });
    expect(lookups.effectiveWrite(loose, 'discussion')).toEqual({ $delete: 'uid' });
    expect(lookups.parentOf(other)).toBeUndefined();
    // The same screen asks no workspace twice.
    await act(() => lookups.ensureParents([chat, other]));
    expect(page.calls('workspace.get').length).toBe(2);
  });

  it('names the user, contacts and strangers', async () => {
    const me = id(0x10);
    const friend = id(0x20);
    const stranger = new Identifier(Uint8Array.from({ length: 32 }, (_, i) => 0xa0 + (i % 16)));
    useMainStore.setState({
      identity: { uid: me, name: 'Me', privkey: {} },
      contactMap: { [friend.toString()]: { uid: friend, name: 'Friend' } },
    });
    let names: string[] = [];
    function Probe() {
      const a = useAuthorship();
      names = [a.authorName(me), a.authorName(friend), a.authorName(stranger), String(a.isMine(me.bytes)), String(a.isMine(friend))];
      return null;
    }
    await page.render(<Probe />);
    expect(names).toEqual(['Me', 'Friend', 'a0a1a2a3…', 'true', 'false']);
  });
});
