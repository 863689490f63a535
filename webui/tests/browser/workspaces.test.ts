// The workspaces screens in Chromium against the fake shell: the rules
// dialog writes the whole current template; the page and the detail load in
// order, drop answers of superseded loads and offer what the rules allow;
// the composer creates, invites and edits (an emptied description removed);
// the public profile keeps its members in selection order; the always-on
// panel offers only members' devices and saves the list in order.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend, type Call, type FakeBackend } from '../support/fake-backend';
import { useHarness } from '../support/browser-setup';
import { dropFiles, recordToasts } from '../support/harness';
import { workspaceWriteRules } from '../../src/workspace-rules';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const sha = (body: string) => createHash('sha256').update(body).digest('hex');
const plain = (v: any): any =>
  v instanceof Uint8Array ? Buffer.from(v).toString('hex') : Array.isArray(v) ? v.map(plain) : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)])) : v;
/** The value as text with its key order, for checks where the order is signed. */
const ordered = (v: unknown) => JSON.stringify(plain(v));
/** A document as the backend sends it: hashes and uids as bytes. */
const asWire = (v: any): any =>
  typeof v === 'string' && /^[0-9a-f]{64}$/.test(v)
    ? new Uint8Array(Buffer.from(v, 'hex'))
    : Array.isArray(v)
      ? v.map(asWire)
      : v && typeof v === 'object' && !(v instanceof Uint8Array)
        ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, asWire(x)]))
        : v;

const ANN = 0x11;
const BOB = 0x22;
const CAT = 0x33;
const DAN = 0x44;
const EVE = 0x55;
const WS = 0x70;
const [D1, D2, P1, P2, A1, L1] = [0x71, 0x72, 0x73, 0x74, 0x75, 0x76];
const [ANN_HOST, BOB_HOST, EVE_HOST, APP] = [0x91, 0x92, 0x95, 0x99];

const ann = { uid: bytes(ANN), name: 'Ann', privkey: new Uint8Array([1]), hosts: [{ hostId: bytes(ANN_HOST), name: 'Laptop' }] };
const contact = (fill: number, name: string, hosts: unknown[] = []) => ({ uid: bytes(fill), name, hosts });

const CAPS: Record<string, unknown> = {
  workspace: {
    actions: ['*', 'write', 'members', '$delete', '$child.discussion.$create', '$child.presentation.$create', '$child.album.$create', '$child.playlist.$create'].map(
      (key) => ({ key }),
    ),
  },
  discussion: { actions: ['*', 'members', 'members.add', 'members.remove', '$delete', '$child.comment.$create'].map((key) => ({ key })) },
};

/** Team: Ann owns it, Bob is a member, Cat an admin. Hashes as hex. */
const team = (extra: Record<string, unknown> = {}) => ({
  hash: hex(WS),
  uid: hex(ANN),
  name: 'Team',
  description: 'Our team',
  members: [
    { userId: hex(ANN), role: 'owner' },
    { userId: hex(BOB), role: 'member' },
    { userId: hex(CAT), role: 'admin' },
  ],
  share: { self: true },
  write: plain(workspaceWriteRules()),
  ...extra,
});
const DISCUSSION_WRITE = { $child: { comment: { $create: 'any', '*': 'uid', $delete: ['uid', '^uid'] } } };
const discussion = (fill: number, name: string, members: [number, string][]) => ({
  hash: hex(fill),
  uid: hex(ANN),
  name,
  parent: hex(WS),
  members: members.map(([who, role]) => ({ userId: hex(who), role })),
  share: { ref: 'parent' },
  write: DISCUSSION_WRITE,
});

describe('workspaces', () => {
  let fake: FakeBackend;
  let page: Page;
  /** What the fake answers for the detail's loads; a test changes it. */
  let state: { workspace: any; discussions: any[]; presentation: any[]; album: any[]; playlist: any[] };

  const reset = () => {
    state = { workspace: team(), discussions: [], presentation: [], album: [], playlist: [] };
    fake
      .method('workspace.get', (call) => call.ack(asWire(state.workspace)))
      .method('discussion.list', (call) => call.ack(asWire(state.discussions)))
      .method('presentation.list', (call) => call.ack(asWire(state.presentation)))
      .method('album.list', (call) => call.ack(asWire(state.album)))
      .method('playlist.list', (call) => call.ack(asWire(state.playlist)))
      .method('workspace.list', (call) => call.ack(asWire([state.workspace])))
      .method('document.edit', (call) => call.ack(null))
      .method('document.add', (call) => call.ack(bytes(0x7f)))
      .method('document.delete', (call) => call.ack(null))
      .answer('workspacePublic.ensure', { outcome: 'created', public: bytes(0x7e) })
      .answer('profile.get', { hash: bytes(0x66) })
      .answer('peer.self', { hid: bytes(ANN_HOST), sid: bytes(APP) });
  };

  beforeAll(async () => {
    fake = signedInBackend([ann, contact(BOB, 'Bob', [{ hostId: bytes(BOB_HOST), name: 'Desk' }]), contact(CAT, 'Cat'), contact(DAN, 'Dan'), contact(EVE, 'Eve')])
      .method('schema.capabilities', (call) => call.ack(CAPS[(call.args as string[])[0]] ?? { actions: [] }))
      .answer('schema.writeRules', {});
    reset();
  });

  useHarness(() => fake, { viewport: { width: 1200, height: 900 } }, async (opened) => {
    ({ page } = opened);
    await recordToasts(page);
  });

  beforeEach(async () => {
    reset();
    await page.evaluate((annHex) => {
      const h = (window as any).harness;
      h.view.getState().modal.closeAll();
      h.view.getState().aside.closeAll();
      h.view.getState().toast.items.forEach((t: any) => h.view.getState().toast.dismiss(t.id));
      h.clear();
      h.setDevMode(false);
      h.setFeature('presentations', true);
      h.setFeature('music', true);
      h.main.setState({ identity: { uid: h.identifier(annHex), name: 'Ann', privkey: new Uint8Array([1]) }, onlinePeers: {}, syncStops: [] });
      (window as any).shownToasts = [];
    }, hex(ANN));
    fake.frames.length = 0;
  });

  const testid = (id: string) => page.locator(`[data-testid="${id}"]`);
  const frames = (op: string) => fake.frames.filter((f) => f.op === op).map((f) => plain(f.args));
  const toasts = () => page.evaluate(() => (window as any).shownToasts as string[]);
  const harness = (fn: string, ...args: unknown[]) =>
    page.evaluate(([f, a]) => (window as any).harness.workspaces[f as string](...(a as unknown[])), [fn, args] as const);
  /** Acknowledges the error dialogs, which stand over everything until then. */
  const dismissErrors = () =>
    page.evaluate(() => {
      const toast = (window as any).harness.view.getState().toast;
      toast.items.forEach((t: any) => toast.dismiss(t.id));
    });
  const modals = () => page.evaluate(() => (window as any).harness.view.getState().modal.stack.length as number);
  const asides = () => page.evaluate(() => (window as any).harness.view.getState().aside.stack.length as number);
  const signInAs = (fill: number | null) =>
    page.evaluate((h) => {
      const w = window as any;
      w.harness.main.setState({ identity: h ? { uid: w.harness.identifier(h), name: 'someone', privkey: new Uint8Array([1]) } : null });
    }, fill === null ? null : hex(fill));
  // The Chats view behind lists discussions too, without a parent.
  const inWorkspace = (args: unknown) => Array.isArray(args) && typeof args[1] === 'object' && args[1] !== null && 'parent' in args[1];
  const workspaceDiscussionLists = () => frames('discussion.list').filter(inWorkspace);
  const loadsDone = (n: number) => expect.poll(() => frames('playlist.list').length).toBe(n);
  /** Holds every answer of the method until `release`, answering then as the handler would. */
  const hold = (op: string) => {
    const calls: Call[] = [];
    const handler = fake.methods.get(op)!;
    fake.method(op, (call) => void calls.push(call));
    return {
      calls,
      release: async (answer?: (call: Call) => void) => {
        fake.method(op, handler);
        for (const call of calls.splice(0)) await (answer ?? handler)(call);
      },
    };
  };

  describe('rules dialog', () => {
    it('opens from the stored rules and writes the whole template back', async () => {
      const old = plain(workspaceWriteRules(false, false));
      delete old.$child.presentation;
      state.workspace = team({ write: old });
      await harness('detail', state.workspace);
      await loadsDone(1);
      // No rules for presentations yet: nothing to create them with.
      await expect.poll(() => testid('workspace-album-name-input').count()).toBe(1);
      expect(await testid('workspace-presentation-name-input').count()).toBe(0);

      await testid('workspace-rules').click();
      expect(await testid('workspace-rules-admins-edit-details').isChecked()).toBe(false);
      expect(await testid('workspace-rules-members-manage-discussions').isChecked()).toBe(false);
      fake.method('document.edit', (call) => {
        state.workspace = team({ write: plain((call.args as any[])[2].$set.write) });
        call.ack(null);
      });
      await testid('workspace-rules-save-button').click();
      await expect.poll(modals).toBe(0);
      const [[uid, filter, update]] = frames('document.edit');
      expect([uid, filter]).toEqual([hex(ANN), { hash: hex(WS) }]);
      expect(ordered(update)).toBe(ordered({ $set: { write: workspaceWriteRules(false, false) } }));
      // The detail reloads, and the upgraded rules offer presentations.
      await expect.poll(() => testid('workspace-presentation-name-input').count()).toBe(1);
    });

    it('keeps the choices and reports a failed save', async () => {
      fake.method('document.edit', (call) => call.err(500, 'boom'));
      await harness('rules', team());
      expect(await testid('workspace-rules-admins-edit-details').isChecked()).toBe(true);
      await testid('workspace-rules-members-manage-discussions').check();
      await testid('workspace-rules-save-button').click();
      await expect.poll(toasts).toEqual(["Couldn't update the workspace rules: boom"]);
      expect(await testid('workspace-rules-save-button').textContent()).toBe('Save rules');
      expect(await testid('workspace-rules-members-manage-discussions').isChecked()).toBe(true);
      expect(await modals()).toBe(1);
      expect(ordered(frames('document.edit')[0][2])).toBe(ordered({ $set: { write: workspaceWriteRules(true, true) } }));
      expect(await page.evaluate(() => (window as any).harness.workspaces.saved.includes('rules'))).toBe(false);
    });
  });

  describe('page and detail', () => {
    it('shows nothing and asks nothing without an identity; rows carry counts and stopped trees', async () => {
      await signInAs(null);
      await harness('page');
      await expect
        .poll(() => testid('workspaces-empty').textContent())
        .toBe('No workspaces yet. Create one to organise people and documents under one membership.');
      expect(frames('workspace.list')).toEqual([]);

      await signInAs(ANN);
      await page.evaluate(
        ([annHex, wsHex]) => {
          const h = (window as any).harness;
          h.main.setState({ syncStops: [{ luid: h.identifier(annHex), root: h.identifier(wsHex), uid: h.identifier(annHex) }] });
        },
        [hex(ANN), hex(WS)],
      );
      await expect.poll(() => testid(`workspace-row-${hex(WS).slice(0, 8)}`).count()).toBe(1);
      expect(frames('workspace.list')).toEqual([[hex(ANN), { limit: 50, skip: 0 }]]);
      const row = testid(`workspace-row-${hex(WS).slice(0, 8)}`);
      expect(await row.textContent()).toContain('3 members');
      // A notice without a link: a plain mark inside the row's button.
      expect(await row.locator('span[data-testid="sync-stop-notice"]').count()).toBe(1);
      await row.click();
      await expect.poll(() => testid('workspace-detail-name').textContent()).toBe('Team');
      // The detail's notice leads to the sync settings.
      expect(await testid('workspace-detail').locator('button[data-testid="sync-stop-notice"]').count()).toBe(1);
    });

    it('loads in order, keeps a piece whose load failed, and drops a superseded load', async () => {
      state.discussions = [discussion(D1, 'Plans', [[ANN, 'admin']])];
      state.presentation = [{ hash: hex(P1), name: 'Deck', slides: [] }];
      await harness('detail', team());
      await loadsDone(1);
      const detailOps = ['workspace.get', 'discussion.list', 'presentation.list', 'album.list', 'playlist.list'];
      expect(fake.frames.filter((f) => detailOps.includes(String(f.op)) && (f.op !== 'discussion.list' || inWorkspace(f.args))).map((f) => f.op)).toEqual([
        'workspace.get',
        'discussion.list',
        'presentation.list',
        'album.list',
        'playlist.list',
      ]);
      expect(workspaceDiscussionLists()).toEqual([[hex(ANN), { limit: 100, skip: 0, parent: hex(WS) }]]);
      for (const op of ['presentation.list', 'album.list', 'playlist.list']) expect(frames(op)).toEqual([[hex(ANN), { parent: hex(WS) }]]);
      await expect.poll(() => testid(`workspace-discussion-${hex(D1).slice(0, 8)}`).count()).toBe(1);

      // Failed pieces stay; the others change.
      fake.method('discussion.list', (call) => call.err(500, 'down'));
      fake.method('workspace.get', (call) => call.err(500, 'down'));
      state.presentation = [{ hash: hex(P2), name: 'Other deck', slides: [] }];
      fake.emit('document.changed');
      await loadsDone(2);
      await expect.poll(() => testid(`workspace-presentation-${hex(P2).slice(0, 8)}`).count()).toBe(1);
      expect(await testid(`workspace-discussion-${hex(D1).slice(0, 8)}`).count()).toBe(1);
      expect(await testid('workspace-detail-name').textContent()).toBe('Team');
      reset();

      // A slow load answering after a newer one changes nothing.
      state.workspace = team({ name: 'Old name' });
      const slow = hold('workspace.get');
      fake.emit('document.changed');
      await expect.poll(() => slow.calls.length).toBe(1);
      fake.method('workspace.get', (call) => call.ack(asWire(team({ name: 'New name' }))));
      fake.emit('document.changed');
      await loadsDone(3);
      await expect.poll(() => testid('workspace-detail-name').textContent()).toBe('New name');
      await slow.release((call) => call.ack(asWire(team({ name: 'Old name' }))));
      // One more load whose workspace.get fails: it leaves the name as the
      // answers before it left it, and they arrive before its own.
      fake.method('workspace.get', (call) => call.err(500, 'down'));
      fake.emit('document.changed');
      await loadsDone(4);
      // The old load neither showed its answer nor went on with the lists.
      expect(await testid('workspace-detail-name').textContent()).toBe('New name');
      expect(workspaceDiscussionLists()).toHaveLength(4);
    });

    it("offers a member only what the workspace's rules allow", async () => {
      state.workspace = team({ alwaysOn: [{ uid: hex(BOB), hid: hex(BOB_HOST), sid: hex(APP) }] });
      await signInAs(BOB);
      await harness('detail', state.workspace);
      await loadsDone(1);
      await expect.poll(() => testid('workspace-members').count()).toBe(1);
      const shown = async (ids: string[]) => Promise.all(ids.map((id) => testid(id).count()));
      expect(await shown(['workspace-alwaysOn', 'workspace-edit', 'workspace-rules', 'workspace-publicProfile', 'workspace-delete', 'app-inspect'])).toEqual([
        1, 0, 0, 0, 0, 0,
      ]);
      // Any member may add a discussion.
      expect(await testid('workspace-discussion-name-input').count()).toBe(1);
      await testid('workspace-alwaysOn').click();
      await expect.poll(() => testid('always-on-name').textContent()).toBe('Bob · Desk');
      expect(await shown(['always-on-remove-0', 'always-on-add', 'workspace-alwaysOn-save', 'form-cancel'])).toEqual([0, 0, 0, 1]);
      await page.evaluate(() => (window as any).harness.view.getState().modal.closeAll());

      // An admin may publish but not rewrite the rules; developer mode adds Inspect.
      await signInAs(CAT);
      await page.evaluate(() => (window as any).harness.setDevMode(true));
      await expect.poll(() => testid('workspace-publicProfile').count()).toBe(1);
      expect(await shown(['workspace-edit', 'workspace-rules', 'workspace-delete', 'app-inspect'])).toEqual([1, 0, 1, 1]);
    });

    it('hides the playlists without the music feature and still lists them', async () => {
      await page.evaluate(() => (window as any).harness.setFeature('music', false));
      await harness('detail', team());
      await loadsDone(1);
      await expect.poll(() => testid('workspace-section-album').count()).toBe(1);
      expect(await testid('workspace-section-playlist').count()).toBe(0);
      expect(await testid('workspace-section-presentation').count()).toBe(1);
    });

    // Under the template, a discussion's members belong to its admins; a
    // workspace created before keeps add "any" until its rules are saved.
    const openAdd = (() => {
      const w = plain(workspaceWriteRules());
      w.$child.discussion.members.add = 'any';
      return w;
    })();
    const joinCases: [string, unknown, number][] = [
      ['the current rules', plain(workspaceWriteRules()), 0],
      ['rules from before where anyone may add', openAdd, 1],
    ];
    it.each(joinCases)('leaves a joined discussion and offers Join after it under %s', async (_, write, joins) => {
      state.workspace = team({ write });
      state.discussions = [discussion(D1, 'Plans', [[ANN, 'admin']]), discussion(D2, 'Ideas', [[BOB, 'admin']])];
      await harness('detail', state.workspace);
      await loadsDone(1);
      const d1 = testid(`workspace-discussion-${hex(D1).slice(0, 8)}`);
      const d2 = testid(`workspace-discussion-${hex(D2).slice(0, 8)}`);
      await expect.poll(() => d1.locator('[data-testid="workspace-leaveDiscussion"]').count()).toBe(1);
      expect(await d1.textContent()).toContain('1 participant');
      expect(await d2.locator('[data-testid="workspace-joinDiscussion"]').count()).toBe(joins);

      fake.method('document.edit', (call) => {
        state.discussions = [discussion(D1, 'Plans', []), state.discussions[1]];
        call.ack(null);
      });
      await d1.locator('[data-testid="workspace-leaveDiscussion"]').click();
      await loadsDone(2);
      expect(frames('document.edit')).toEqual([[hex(ANN), { hash: hex(D1) }, { $pull: { members: { userId: hex(ANN) } } }]]);
      await expect.poll(() => d1.locator('[data-testid="workspace-leaveDiscussion"]').count()).toBe(0);
      expect(await d1.locator('[data-testid="workspace-joinDiscussion"]').count()).toBe(joins);
      if (joins === 0) return;
      fake.method('document.edit', (call) => call.ack(null));
      await d1.locator('[data-testid="workspace-joinDiscussion"]').click();
      await loadsDone(3);
      expect(frames('document.edit')[1]).toEqual([hex(ANN), { hash: hex(D1) }, { $push: { members: { userId: hex(ANN), role: 'member' } } }]);
    });

    it('creates discussions and children inside the workspace and reports failures', async () => {
      await harness('detail', team());
      await loadsDone(1);
      await testid('workspace-discussion-name-input').fill('  Plans ');
      await testid('workspace-discussion-create-button').click();
      await loadsDone(2);
      expect(await testid('workspace-discussion-name-input').inputValue()).toBe('');
      const [[uid, type, doc]] = frames('document.add');
      expect([uid, type]).toEqual([hex(ANN), 'discussion']);
      expect(ordered(doc)).toBe(
        ordered({
          name: 'Plans',
          parent: hex(WS),
          members: [{ userId: hex(ANN), role: 'admin', profileHash: hex(0x66) }],
          share: { ref: 'parent' },
          write: DISCUSSION_WRITE,
        }),
      );

      fake.method('document.add', (call) => call.err(500, 'full'));
      await testid('workspace-album-name-input').fill('Trip');
      await testid('workspace-album-create-button').click();
      await expect.poll(toasts).toEqual(["Couldn't create the album: full"]);
      expect(await testid('workspace-album-name-input').inputValue()).toBe('Trip');
      expect(await testid('workspace-album-create-button').isDisabled()).toBe(false);
      const [, type2, album] = frames('document.add')[1];
      expect(type2).toBe('album');
      expect(album).toEqual({ name: 'Trip', photos: [], parent: hex(WS), members: [{ userId: hex(ANN), role: 'admin' }], share: { ref: 'parent' } });
    });

    it('opens a presentation with slides full screen, and albums and playlists in their views', async () => {
      state.presentation = [
        { hash: hex(P1), name: 'Empty', slides: [] },
        { hash: hex(P2), name: 'Deck', slides: [{ id: 's0', position: { x: 0, y: 0 }, element: { type: 'blank' } }] },
      ];
      state.album = [{ hash: hex(A1), name: 'Trip', photos: [] }];
      state.playlist = [{ hash: hex(L1), name: 'Songs', tracks: [{ title: 'a' }, { title: 'b' }] }];
      await harness('detail', team());
      await loadsDone(1);
      const open = (type: string, fill: number) => testid(`workspace-${type}-${hex(fill).slice(0, 8)}`).locator('button').first();
      await expect.poll(() => testid(`workspace-playlist-${hex(L1).slice(0, 8)}`).textContent()).toContain('2 tracks');
      await open('presentation', P1).click();
      expect(await modals()).toBe(0);
      await open('presentation', P2).click();
      await expect.poll(() => page.locator('dialog.fullscreen [data-testid="presentation-viewer"]').count()).toBe(1);
      await page.evaluate(() => (window as any).harness.view.getState().modal.closeAll());
      const view = () => page.evaluate(() => (window as any).harness.view.getState().view as string);
      await open('album', A1).click();
      expect(await view()).toBe('albums');
      await open('playlist', L1).click();
      expect(await view()).toBe('music');
      await page.evaluate(() => (window as any).harness.view.getState().setView('discussion'));
    });

    it('asks before deleting, keeps the detail when the delete fails and closes it when it succeeds', async () => {
      await harness('detail', team());
      await loadsDone(1);
      const answer = async (yes: boolean) => {
        await expect.poll(() => page.evaluate(() => (window as any).harness.view.getState().confirm.current?.message ?? null)).toBe(
          'Delete "Team" and everything inside it? This cannot be undone.',
        );
        await page.evaluate((y) => (window as any).harness.view.getState().confirm.answer(y), yes);
      };
      fake.method('document.delete', (call) => call.err(500, 'nope'));
      await testid('workspace-delete').click();
      await answer(true);
      await expect.poll(toasts).toEqual(["Couldn't delete the workspace: nope"]);
      expect(await asides()).toBe(1);
      expect(frames('document.delete')).toEqual([[hex(ANN), hex(WS)]]);
      await dismissErrors();

      fake.method('document.delete', (call) => call.ack(null));
      await testid('workspace-delete').click();
      await answer(false);
      expect(frames('document.delete')).toHaveLength(1);
      await testid('workspace-delete').click();
      await answer(true);
      await expect.poll(asides).toBe(0);
    });
  });

  describe('composer', () => {
    const pick = async (fills: number[]) => {
      for (const fill of fills) await testid(`contact-picker-row-${hex(fill).slice(0, 8)}`).click();
    };

    it('creates a workspace and invites in selection order, naming only the failed', async () => {
      await harness('composer');
      await testid('workspace-name-input').fill(' Team ');
      await pick([CAT, BOB, DAN]);
      fake.method('document.add', (call) => {
        const [, type, doc] = call.args as any[];
        if (type === 'invite' && plain(doc.invitee) === hex(BOB)) return call.err(500, 'no');
        call.ack(bytes(WS));
      });
      await testid('workspace-submit-button').click();
      await expect.poll(modals).toBe(0);
      const adds = frames('document.add');
      expect(adds.map(([, type, doc]) => (type === 'invite' ? doc.invitee : type))).toEqual(['workspace', hex(CAT), hex(BOB), hex(DAN)]);
      expect(adds.slice(1).every(([, , doc]) => doc.contextType === 'workspace' && doc.context === hex(WS) && doc.contextName === 'Team')).toBe(true);
      expect(ordered(adds[0][2])).toBe(
        ordered({
          name: 'Team',
          members: [{ userId: hex(ANN), role: 'owner', profileHash: hex(0x66) }],
          share: { self: true },
          write: workspaceWriteRules(),
        }),
      );
      expect(await toasts()).toEqual(["Couldn't invite: Bob"]);
      expect(await page.evaluate(() => (window as any).harness.workspaces.saved.at(-1))).toBe('composer');

      await page.evaluate(() => ((window as any).shownToasts = []));
      await dismissErrors();
      fake.method('document.add', (call) => call.ack(bytes(WS)));
      await harness('composer');
      await testid('workspace-name-input').fill('Team');
      await pick([BOB, CAT, DAN]);
      await testid('workspace-submit-button').click();
      await expect.poll(toasts).toEqual(['3 invites sent']);
    });

    it('checks the name, waits for the avatar and writes description and avatar only when given', async () => {
      await harness('composer');
      await testid('workspace-name-input').press('Enter');
      await expect.poll(() => testid('workspace-composer-error').textContent()).toBe('Name is required');
      expect(await testid('workspace-submit-button').isDisabled()).toBe(true);
      expect(frames('document.add')).toEqual([]);

      await testid('workspace-name-input').fill('Team');
      await testid('workspace-description-input').fill('  For us ');
      const ingest = fake.hold('files_ingest_bytes');
      try {
        await dropFiles(page, [{ name: 'logo.png', text: 'logo.png', type: 'image/png' }]);
        await expect.poll(() => testid('workspace-submit-button').textContent()).toBe('Uploading…');
        expect(await testid('workspace-submit-button').isDisabled()).toBe(true);
        ingest.release();
        await expect.poll(() => testid('workspace-submit-button').textContent()).toBe('Create workspace');
      } finally {
        ingest.restore();
      }
      await testid('workspace-submit-button').click();
      await expect.poll(modals).toBe(0);
      const [[, , doc]] = frames('document.add');
      expect(Object.keys(doc)).toEqual(['name', 'description', 'avatar', 'members', 'share', 'write']);
      expect([doc.description, doc.avatar]).toEqual(['For us', { hash: sha('logo.png'), name: 'logo.png', type: 'image/png' }]);
    });

    const editCases: [string, Record<string, unknown>, string, unknown][] = [
      ['keeps the avatar and texts', { avatar: { hash: hex(0x81), name: 'a.png', type: 'image/png' } }, 'New words', { $set: { name: 'Team', description: 'New words' } }],
      ['removes an emptied description', {}, '  ', { $set: { name: 'Team' }, $unset: { description: '' } }],
      ['leaves out a blank description that was never there', { description: undefined }, '', { $set: { name: 'Team' } }],
    ];
    it.each(editCases)('edits a workspace: %s', async (_, extra, description, update) => {
      await harness('composer', team(extra));
      expect(await testid('workspace-name-input').inputValue()).toBe('Team');
      expect(await testid('contact-picker').count()).toBe(0);
      await testid('workspace-description-input').fill(description);
      await testid('workspace-submit-button').click();
      await expect.poll(modals).toBe(0);
      expect(frames('document.edit')).toEqual([[hex(ANN), { hash: hex(WS) }, update]]);
    });
  });

  describe('public profile', () => {
    it('starts from the workspace and publishes the members in selection order', async () => {
      await harness('publicComposer', team());
      expect(await testid('workspace-public-name-input').inputValue()).toBe('Team');
      expect(await testid('workspace-public-description-input').inputValue()).toBe('Our team');
      const toggles = testid('workspace-public-member-toggle');
      expect(await toggles.evaluateAll((els) => els.map((e) => (e as HTMLInputElement).checked))).toEqual([true, true, true]);
      // Ann out and in again: she goes last.
      await toggles.nth(0).uncheck();
      await toggles.nth(0).check();
      const row = (fill: number) => testid(`workspace-public-member-${hex(fill).slice(0, 8)}`).locator('[data-testid="workspace-public-member-title"]');
      await row(ANN).fill('  CEO ');
      await row(BOB).fill('   ');
      await testid('workspace-public-description-input').fill('  ');
      await testid('workspace-public-name-input').fill(' Team Inc ');
      await testid('workspace-public-submit-button').click();
      await expect.poll(toasts).toEqual(['Public profile published']);
      expect(await modals()).toBe(0);
      const [[uid, ws, options]] = frames('workspacePublic.ensure');
      expect([uid, ws]).toEqual([hex(ANN), hex(WS)]);
      expect(ordered(options)).toBe(
        ordered({ name: 'Team Inc', publicMembers: [{ userId: hex(BOB) }, { userId: hex(CAT) }, { userId: hex(ANN), title: 'CEO' }] }),
      );
    });

    it('reports a failed publish and keeps the dialog', async () => {
      fake.method('workspacePublic.ensure', (call) => call.err(500, 'only the workspace owner or an admin may publish its public face'));
      await harness('publicComposer', team());
      await testid('workspace-public-submit-button').click();
      await expect.poll(toasts).toEqual(["Couldn't publish the public profile: only the workspace owner or an admin may publish its public face"]);
      expect(await modals()).toBe(1);
      expect(await testid('workspace-public-submit-button').textContent()).toBe('Publish');
      expect(frames('workspacePublic.ensure')[0][2]).toEqual({
        name: 'Team',
        description: 'Our team',
        publicMembers: [{ userId: hex(ANN) }, { userId: hex(BOB) }, { userId: hex(CAT) }],
      });
    });
  });

  describe('always-on devices', () => {
    const peer = (ruid: number, rhid: number) => ({ luid: hex(ANN), ruid: hex(ruid), rhid: hex(rhid), rsid: hex(APP) });
    const setOnline = (peers: ReturnType<typeof peer>[]) =>
      page.evaluate((list) => {
        const onlinePeers: Record<string, unknown> = {};
        for (const p of list) onlinePeers[`${p.luid}>${p.ruid}@${p.rhid}/${p.rsid}`] = p;
        (window as any).harness.main.setState({ onlinePeers });
      }, peers);
    const names = (id: string) => testid(id).allTextContents();

    it("offers this device and members' online devices once, and saves the list in order", async () => {
      // Bob's desk twice (two local identities see it), Eve's device not a member's.
      await setOnline([peer(BOB, BOB_HOST), { ...peer(BOB, BOB_HOST), luid: hex(0x12) }, peer(EVE, EVE_HOST)]);
      await harness('alwaysOn', team({ alwaysOn: [{ uid: hex(CAT), hid: hex(0x93), sid: hex(APP) }] }), true);
      await expect.poll(() => names('always-on-add')).toEqual(['This device (Laptop)', 'Bob · Desk']);
      expect(await names('always-on-name')).toEqual(['Cat · a device']);
      expect(await testid('always-on-anchor').count()).toBe(0);

      await testid('always-on-add').nth(1).click();
      await expect.poll(() => names('always-on-name')).toEqual(['Cat · a device', 'Bob · Desk']);
      // The first entry online is the one in use.
      expect(await testid('always-on-entry-1').locator('[data-testid="always-on-anchor"]').textContent()).toBe('Now in use');
      await testid('always-on-add').click();
      await testid('always-on-first-2').click();
      await expect.poll(() => names('always-on-name')).toEqual(['This device (Laptop)', 'Cat · a device', 'Bob · Desk']);
      expect(await testid('always-on-entry-0').locator('[data-testid="always-on-anchor"]').count()).toBe(1);
      expect(await testid('always-on-add').count()).toBe(0);
      await testid('always-on-remove-1').click();
      await testid('workspace-alwaysOn-save').click();
      await expect.poll(modals).toBe(0);
      const [[uid, filter, update]] = frames('document.edit');
      expect([uid, filter]).toEqual([hex(ANN), { hash: hex(WS) }]);
      expect(update).toEqual({
        $set: {
          alwaysOn: [
            { uid: hex(ANN), hid: hex(ANN_HOST), sid: hex(APP) },
            { uid: hex(BOB), hid: hex(BOB_HOST), sid: hex(APP) },
          ],
        },
      });
      const sent = (fake.frames.find((f) => f.op === 'document.edit')!.args as any[])[2].$set.alwaysOn;
      expect(sent.flatMap((e: any) => [e.uid, e.hid, e.sid]).every((b: unknown) => b instanceof Uint8Array && b.length === 32)).toBe(true);
    });

    it('names no device as this one when the backend cannot say which it is', async () => {
      fake.method('peer.self', (call) => call.err(503, 'no kernel'));
      await harness('alwaysOn', team({ alwaysOn: [{ uid: hex(ANN), hid: hex(ANN_HOST), sid: hex(APP) }] }), true);
      await expect.poll(() => frames('peer.self').length).toBe(1);
      await expect.poll(() => names('always-on-name')).toEqual(['Ann · Laptop']);
      expect(await testid('always-on-add').count()).toBe(0);
      expect(await testid('always-on-anchor').count()).toBe(0);
    });

    it('keeps the panel open when saving fails', async () => {
      fake.method('document.edit', (call) => call.err(500, 'denied'));
      await harness('alwaysOn', team(), true);
      await expect.poll(() => testid('always-on-empty').textContent()).toBe('No always-on devices yet.');
      await testid('workspace-alwaysOn-save').click();
      await expect.poll(toasts).toEqual(["Couldn't save the always-on devices: denied"]);
      expect(await modals()).toBe(1);
      expect(frames('document.edit')).toEqual([[hex(ANN), { hash: hex(WS) }, { $set: { alwaysOn: [] } }]]);
    });
  });
});
