// Channels and video posts in Chromium against the fake shell: the channel
// form writes the channel's whole permission model and keeps what an edit
// does not touch, the channel panel offers by role, subscribing sends one
// request at a time, ownership is handed over through `channel.update`; the
// video post form takes uploads by kind, checks in order, creates the post
// with its comment discussion and keeps the stored video details on edit;
// the post view, its Chats row and the Channels view.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInBackend, type Call, type FakeBackend } from '../support/fake-backend';
import { useHarness } from '../support/browser-setup';
import { dropFiles, recordToasts } from '../support/harness';

const bytes = (fill: number) => new Uint8Array(32).fill(fill);
const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const sha = (body: string) => createHash('sha256').update(body).digest('hex');
const plain = (v: any): any =>
  v instanceof Uint8Array ? Buffer.from(v).toString('hex') : Array.isArray(v) ? v.map(plain) : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)])) : v;
/** The value as text with its key order, for checks where the order is signed. */
const ordered = (v: unknown) => JSON.stringify(plain(v));

const ANN = 0x11;
const BOB = 0x22;
const CAT = 0x33;
const DAN = 0x44;
const EVE = 0x55;
const CHANNEL = 0x70;
const ann = { uid: bytes(ANN), name: 'Ann', privkey: new Uint8Array([1]), hosts: [] };
const bob = { uid: bytes(BOB), name: 'Bob' };

const admin = () => ({ role: 'admin' });
const CHANNEL_RULES = {
  '*': ['uid', admin()],
  $delete: ['uid', admin()],
  uid: 'uid',
  write: 'uid',
  members: { allow: admin(), add: admin(), remove: admin() },
  $child: { videoPost: { $create: ['uid', admin(), { role: 'member' }], '*': '^uid', $delete: ['^uid', admin()] } },
};
const POST_RULES = { $child: { discussion: { $create: 'uid', '*': '^uid', $delete: '^uid' } } };
const DISCUSSION_RULES = { $child: { comment: { $create: 'any', '*': 'uid', $delete: ['uid', '^uid'] } } };

/** A channel as the form writes it, with Cat an admin and Dan a member; hashes as hex. */
const cats = {
  hash: hex(CHANNEL),
  uid: hex(ANN),
  name: 'Cats',
  description: 'All cats',
  avatar: { hash: hex(0x81), name: 'a.png', type: 'image/png' },
  banner: { hash: hex(0x82), name: 'b.png', type: 'image/png' },
  members: [
    { userId: hex(ANN), role: 'admin' },
    { userId: hex(CAT), role: 'admin' },
    { userId: hex(DAN), role: 'member' },
  ],
  share: { public: { license: 'SRL' } },
  write: CHANNEL_RULES,
  createdAt: 1_700_000_000_000,
};
/** A document as the backend sends it: hashes and uids as bytes. */
const asWire = (v: any): any =>
  typeof v === 'string' && /^[0-9a-f]{64}$/.test(v)
    ? new Uint8Array(Buffer.from(v, 'hex'))
    : Array.isArray(v)
      ? v.map(asWire)
      : v && typeof v === 'object' && !(v instanceof Uint8Array)
        ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, asWire(x)]))
        : v;

describe('channels and video posts', () => {
  let fake: FakeBackend;
  let page: Page;

  beforeAll(async () => {
    fake = signedInBackend([ann, bob])
      .answer('schema.capabilities', { actions: [{ key: '*' }, { key: '$child.videoPost.$create' }, { key: 'uid' }] })
      .answer('schema.writeRules', {})
      .answer('card.ensure', null)
      .answer('subscription.check', { subscribed: false })
      .answer('video.progress.list', [])
      .answer('discussion.getByParent', null)
      .method('discussion.getByParent', (call) => call.err(404, 'Discussion not found'));
  });

  useHarness(() => fake, { viewport: { width: 1200, height: 900 } }, async (opened) => {
    ({ page } = opened);
    await recordToasts(page);
  });

  beforeEach(async () => {
    fake.frames.length = 0;
    await page.evaluate(() => {
      const h = (window as any).harness;
      h.view.getState().modal.closeAll();
      h.view.getState().aside.closeAll();
      h.clear();
    });
  });

  const testid = (id: string) => page.locator(`[data-testid="${id}"]`);
  const frames = (op: string) => fake.frames.filter((f) => f.op === op).map((f) => plain(f.args));
  const toasts = () => page.evaluate(() => (window as any).shownToasts as string[]);
  const harness = (fn: string, ...args: unknown[]) => page.evaluate(([f, a]) => (window as any).harness.channels[f as string](...(a as unknown[])), [fn, args] as const);
  const modals = () => page.evaluate(() => (window as any).harness.view.getState().modal.stack.length as number);
  const signInAs = (fill: number | null) =>
    page.evaluate((h) => {
      const w = window as any;
      w.harness.main.setState({ identity: h ? { uid: w.harness.identifier(h), name: 'someone', privkey: new Uint8Array([1]) } : null });
    }, fill === null ? null : hex(fill));
  const drop = (name: string, type: string, body = name) => dropFiles(page, [{ name, text: body, type }]);
  const ingests = () => fake.invocations.filter((i) => i.cmd === 'files_ingest_bytes').length;

  describe('channel form', () => {
    it('writes a new channel with its owner, first admin and rules, and waits for uploads', async () => {
      fake.method('document.add', (call) => call.ack(bytes(CHANNEL)));
      await harness('composer');
      await testid('channel-name-input').fill('  Cats ');
      await testid('channel-description-input').fill('All cats ');
      const ingest = fake.hold('files_ingest_bytes');
      try {
        // One drop reaches both pictures.
        await drop('cat.png', 'image/png');
        await expect.poll(() => testid('channel-submit-button').textContent()).toBe('Uploading...');
        expect(await testid('channel-submit-button').isDisabled()).toBe(true);
        ingest.release();
        await expect.poll(() => testid('channel-submit-button').textContent()).toBe('Create Channel');
      } finally {
        ingest.restore();
      }
      await testid('channel-submit-button').click();
      await expect.poll(modals).toBe(0);
      const picture = { hash: sha('cat.png'), name: 'cat.png', type: 'image/png' };
      const [[owner, type, doc]] = frames('document.add');
      expect([owner, type]).toEqual([hex(ANN), 'channel']);
      // The chosen owner identity is a grant of its own; `uid` stays the signer's.
      expect(ordered(doc)).toBe(
        ordered({
          uid: hex(ANN),
          name: 'Cats',
          description: 'All cats',
          avatar: picture,
          banner: picture,
          members: [{ userId: hex(ANN), role: 'admin' }],
          share: { identities: { [hex(ANN)]: { license: 'SRL' } }, public: { license: 'SRL' } },
          write: CHANNEL_RULES,
        }),
      );
      expect(frames('card.ensure')).toEqual([[hex(ANN), hex(CHANNEL)]]);
    });

    it('checks its fields and keeps the stored pictures and members on an edit', async () => {
      await harness('composer');
      await testid('channel-name-input').fill('Cats');
      await testid('channel-description-input').fill('   ');
      expect(await testid('channel-submit-button').isDisabled()).toBe(true);
      await page.evaluate(() => (window as any).harness.view.getState().modal.pop());

      fake.method('document.save', (call) => call.ack(bytes(0x71)));
      await harness('composer', cats);
      await testid('channel-name-input').fill('Big cats');
      await testid('channel-submit-button').click();
      await expect.poll(modals).toBe(0);
      const [[owner, hash, content]] = frames('document.save');
      expect([owner, hash]).toEqual([hex(ANN), hex(CHANNEL)]);
      expect(ordered(content)).toBe(
        ordered({
          name: 'Big cats',
          description: 'All cats',
          avatar: cats.avatar,
          banner: cats.banner,
          members: cats.members,
          share: { identities: { [hex(ANN)]: { license: 'SRL' } }, public: { license: 'SRL' } },
        }),
      );
      expect(frames('card.ensure')).toEqual([[hex(ANN), hex(CHANNEL)]]);
    });
  });

  describe('channel panel', () => {
    const offered = async () => {
      await testid('channel-subscribe').waitFor();
      const shown: string[] = [];
      for (const id of ['channel-edit', 'channel-addVideo', 'channel-transfer', 'channel-members', 'channel-subscribe'])
        if ((await testid(id).count()) > 0) shown.push(id);
      return shown;
    };

    it('offers by role on a channel the form wrote', async () => {
      fake.answer('videoPost.list', []);
      const cases: [string, number, string[]][] = [
        ['the owner', ANN, ['channel-edit', 'channel-addVideo', 'channel-transfer', 'channel-members', 'channel-subscribe']],
        ['an admin', CAT, ['channel-edit', 'channel-addVideo', 'channel-members', 'channel-subscribe']],
        ['a member', DAN, ['channel-addVideo', 'channel-members', 'channel-subscribe']],
        ['a stranger', EVE, ['channel-members', 'channel-subscribe']],
      ];
      try {
        for (const [who, uid, buttons] of cases) {
          await signInAs(uid);
          await harness('detail', cats);
          await expect.poll(offered, { message: who }).toEqual(buttons);
          await page.evaluate(() => (window as any).harness.view.getState().aside.closeAll());
        }
      } finally {
        await signInAs(ANN);
      }
      await harness('detail', cats);
      expect(await testid('channel-members').textContent()).toContain('3 Members');
      await expect.poll(() => testid('channel-no-videos').count()).toBe(1);
    });

    it('shows no pictures and no members for a bare channel, and subscribes one request at a time', async () => {
      await harness('detail', { hash: hex(0x72), uid: hex(BOB), name: 'Bare', description: '', write: CHANNEL_RULES });
      expect(await testid('channel-members').textContent()).toContain('0 Members');
      expect(await testid('channel-detail-banner').count()).toBe(0);
      expect(await testid('channel-detail-avatar').count()).toBe(0);

      const held: Call[] = [];
      fake.method('document.add', (call) => void held.push(call));
      await testid('channel-subscribe').click();
      await testid('channel-subscribe').dispatchEvent('click');
      await expect.poll(() => held.length).toBe(1);
      expect(frames('document.add')).toEqual([[hex(ANN), 'subscription', { channelHash: hex(0x72), write: { $delete: 'uid' } }]]);
      held[0].ack(bytes(0x90));
      await expect.poll(() => testid('channel-subscribe').textContent()).toBe('Unsubscribe');
      fake.method('document.delete', (call) => call.ack([bytes(0x90)]));
      await testid('channel-subscribe').click();
      await expect.poll(() => testid('channel-subscribe').textContent()).toBe('Subscribe');
      expect(frames('document.delete')).toEqual([[hex(ANN), hex(0x90)]]);
    });
  });

  it('hands a channel over to a chosen contact, keeping the choice after a refusal', async () => {
    await harness('transfer', hex(CHANNEL), 'Cats');
    const contacts = await testid('transfer-ownership-contact').allTextContents();
    expect(contacts).toEqual([`Ann ${hex(ANN).slice(0, 12)}...`, `Bob ${hex(BOB).slice(0, 12)}...`]);
    expect(await testid('transfer-ownership-submit').isDisabled()).toBe(true);
    await testid('transfer-ownership-contact').nth(1).click();
    expect(await testid('transfer-ownership-submit').textContent()).toBe('Transfer to Bob');

    fake.method('channel.update', (call) => call.err(500, 'channel.update: not allowed'));
    await testid('transfer-ownership-submit').click();
    await expect.poll(() => testid('transfer-ownership-error').textContent()).toBe('channel.update: not allowed');
    expect(await testid('transfer-ownership-submit').textContent()).toBe('Transfer to Bob');
    expect(await modals()).toBe(1);

    fake.method('channel.update', (call) => call.ack(true));
    await testid('transfer-ownership-submit').click();
    await expect.poll(modals).toBe(0);
    expect(frames('channel.update')).toEqual([
      [hex(ANN), hex(CHANNEL), { uid: hex(BOB) }],
      [hex(ANN), hex(CHANNEL), { uid: hex(BOB) }],
    ]);
  });

  describe('video post form', () => {
    it('adds trimmed tags once and takes each upload by its kind', async () => {
      fake.answer('channel.list', []);
      await harness('videoComposer', cats);
      for (const text of ['cats', ' cats ']) {
        await testid('video-tag-input').fill(text);
        await testid('video-tag-input').press('Enter');
      }
      expect(await testid('video-tag').allTextContents()).toEqual(['cats×']);

      const cases: [string, string, string, string][] = [
        // file, type, video name shown, banner name shown
        ['b.png', 'image/png', '', 'b.png'],
        ['v.webm', 'video/webm', 'v.webm', 'b.png'],
        ['n.txt', 'text/plain', 'v.webm', 'b.png'],
      ];
      for (const [name, type, video, banner] of cases) {
        const before = ingests();
        await drop(name, type);
        // Both areas get the one dropped file.
        await expect.poll(ingests).toBe(before + 2);
        const shown = async (id: string) => ((await testid(id).count()) > 0 ? await testid(id).textContent() : '');
        await expect.poll(() => shown('video-file-area-name'), { message: name }).toBe(video);
        await expect.poll(() => shown('video-banner-area-name'), { message: name }).toBe(banner);
      }
    });

    it('checks in order, then creates the post, its discussion and its card', async () => {
      fake.answer('channel.list', [asWire(cats)]);
      let next = 0xa0;
      fake.method('document.add', (call) => call.ack(bytes(next++)));
      await harness('videoComposer');
      const error = () => testid('video-composer-error').textContent();
      await testid('video-title-input').fill(' Naps ');
      await testid('video-description-input').fill(' Long naps ');
      expect(await testid('video-submit-button').isDisabled()).toBe(true);
      await drop('nap.webm', 'video/webm');
      await expect.poll(() => testid('video-submit-button').isDisabled()).toBe(false);
      await testid('video-submit-button').click();
      await expect.poll(error).toBe('Please select a channel');
      await testid('video-channel-select').selectOption(hex(CHANNEL));
      await signInAs(null);
      try {
        await testid('video-submit-button').click();
        await expect.poll(error).toBe('You must be logged in to create a video post');
      } finally {
        await signInAs(ANN);
      }
      await page.evaluate(() => {
        const w = window as any;
        w.keptRpc = w.harness.main.getState().rpc;
        w.harness.main.setState({ rpc: null });
      });
      try {
        await testid('video-submit-button').click();
        await expect.poll(error).toBe('Not connected to server');
      } finally {
        await page.evaluate(() => (window as any).harness.main.setState({ rpc: (window as any).keptRpc }));
      }
      await testid('video-tag-input').fill('sleep');
      await testid('video-tag-add').click();
      await testid('video-submit-button').click();
      await expect.poll(modals).toBe(0);

      const [post, discussion] = frames('document.add');
      expect(post.slice(0, 2)).toEqual([hex(ANN), 'videoPost']);
      expect(ordered(post[2])).toBe(
        ordered({
          title: 'Naps',
          description: 'Long naps',
          videoFile: { hash: sha('nap.webm'), name: 'nap.webm', type: 'video/webm' },
          tags: ['sleep'],
          parent: hex(CHANNEL),
          share: { ref: 'parent' },
          write: POST_RULES,
        }),
      );
      expect(discussion).toEqual([
        hex(ANN),
        'discussion',
        { name: 'Naps', parent: hex(0xa0), members: [{ userId: hex(ANN), role: 'admin' }], share: { ref: 'parent' }, write: DISCUSSION_RULES },
      ]);
      expect(frames('card.ensure')).toEqual([[hex(ANN), hex(0xa0)]]);
    });

    it('keeps the stored video details on an edit and drops a removed banner and tags', async () => {
      fake.answer('channel.list', [asWire(cats)]);
      const post = {
        hash: hex(0xb0),
        uid: hex(ANN),
        parent: hex(CHANNEL),
        title: 'Naps',
        description: 'Long naps',
        videoFile: { hash: hex(0xb1), name: 'nap.webm', type: 'video/webm', duration: 125, resolution: '1920x1080' },
        bannerImage: { hash: hex(0xb2), name: 'b.png', type: 'image/png' },
        tags: ['cats', 'sleep'],
      };
      fake.method('document.save', (call) => call.err(500, 'boom'));
      await harness('videoComposer', undefined, post);
      await expect.poll(() => testid('video-channel-select').inputValue()).toBe(hex(CHANNEL));
      await testid('video-banner-remove').click();
      await testid('video-tag-remove').first().click();
      await testid('video-tag-remove').first().click();
      await testid('video-submit-button').click();
      await expect.poll(toasts).toContain("Couldn't update the video post: boom");
      expect(await modals()).toBeGreaterThanOrEqual(1);
      expect(await testid('video-post-composer').count()).toBe(1);
      expect(frames('card.ensure')).toEqual([]);

      fake.method('document.save', (call) => call.ack(bytes(0xb3)));
      await page.evaluate(() => (window as any).harness.view.getState().toast.items.forEach((t: any) => (window as any).harness.view.getState().toast.dismiss(t.id)));
      await testid('video-submit-button').click();
      await expect.poll(() => testid('video-post-composer').count()).toBe(0);
      const saves = frames('document.save');
      expect(saves).toHaveLength(2);
      expect(saves[1]).toEqual([
        hex(ANN),
        hex(0xb0),
        { title: 'Naps', description: 'Long naps', videoFile: post.videoFile, parent: hex(CHANNEL) },
      ]);
      expect(frames('card.ensure')).toEqual([[hex(ANN), hex(0xb0)]]);
    });
  });

  describe('video post', () => {
    const base = {
      hash: hex(0xc0),
      uid: hex(0x99),
      parent: hex(CHANNEL),
      title: 'Naps',
      description: 'Long naps',
      videoFile: { hash: hex(0xc1), name: 'nap.webm', type: 'video/webm' },
      createdAt: 1_700_000_000_000,
    };

    it('shows only the lines it has, and its buttons by owner and mode', async () => {
      await harness('post', base);
      await testid('video-post').waitFor();
      for (const id of ['video-post-tags', 'video-post-duration', 'video-post-info', 'video-edit', 'app-inspect', 'video-post-discussion'])
        expect(await testid(id).count(), id).toBe(0);
      expect(await testid('video-post-author').textContent()).toBe('Unknown');
      expect(frames('discussion.getByParent')).toEqual([[hex(0xc0)]]);
      await testid('video-share').click();
      expect(await modals()).toBe(0);

      await page.evaluate(() => (window as any).harness.setDevMode(true));
      try {
        await harness('post', { ...base, uid: hex(ANN), tags: ['cats'], videoFile: { ...base.videoFile, duration: 125, resolution: '1920x1080' } });
        await expect.poll(() => testid('video-post-duration').textContent()).toBe('Duration: 2:05');
        expect(await testid('video-post-info').textContent()).toBe('Resolution: 1920x1080');
        expect(await testid('video-post-tags').textContent()).toBe('#cats');
        expect(await testid('video-post-author').textContent()).toBe('Ann');
        expect(await testid('video-edit').count()).toBe(1);
        expect(await testid('app-inspect').count()).toBe(1);
      } finally {
        await page.evaluate(() => (window as any).harness.setDevMode(false));
      }
    });

    it('is a row of the Chats feed that opens on the aside and in the detail', async () => {
      fake.answer('videoPost.list', [asWire(base)]);
      await page.evaluate(() => (window as any).harness.view.getState().setView('discussion'));
      fake.emit('document.changed');
      await expect.poll(() => testid('video-post-select').textContent()).toBe('Naps');
      await testid('video-post-open').click();
      await expect.poll(() => page.evaluate(() => (window as any).harness.state().asideStack)).toBe(1);
      await testid('video-post').first().waitFor();
      await page.evaluate(() => (window as any).harness.view.getState().aside.closeAll());
      await testid('video-post-select').click();
      await page.locator('[data-testid="video-post-detail"] [data-testid="video-post"]').waitFor();
    });
  });

  describe('Channels view', () => {
    it('lists the newest channels, follows changes and opens its panels', async () => {
      const held: Call[] = [];
      fake.method('channel.list', (call) => void held.push(call));
      await page.evaluate(() => (window as any).harness.view.getState().setView('channels'));
      await expect.poll(() => held.length).toBeGreaterThan(0);
      expect(await testid('channels-empty').textContent()).toBe('No channels yet. Create the first one!');
      expect(frames('channel.list').at(-1)).toEqual([{ limit: 50, skip: 0 }]);
      for (const call of held.splice(0)) call.ack([asWire(cats)]);
      await expect.poll(() => testid('channel-card-name').allTextContents()).toEqual(['Cats']);

      fake.answer('channel.list', [asWire({ ...cats, hash: hex(0x73), name: 'Dogs' }), asWire(cats)]);
      fake.emit('document.changed');
      await expect.poll(() => testid('channel-card-name').allTextContents()).toEqual(['Dogs', 'Cats']);

      await testid('channels-continue').click();
      await expect.poll(() => page.evaluate(() => (window as any).harness.state().asideStack)).toBe(1);
      await page.evaluate(() => (window as any).harness.view.getState().aside.closeAll());

      const { hash: _, ...withoutHash } = cats;
      fake.answer('subscription.list', [
        { hash: bytes(0xd0), channelHash: bytes(CHANNEL) },
        { hash: bytes(0xd1), channelHash: bytes(0x7f) },
      ]);
      fake.method('document.get', (call) => call.ack(plain((call.args as any[])[0]) === hex(CHANNEL) ? asWire(withoutHash) : null));
      await testid('channels-subscriptions').click();
      await page.locator('[data-testid="subscriptions"]').waitFor();
      await expect.poll(() => page.locator('[data-testid="subscriptions"] [data-testid="channel-card-name"]').allTextContents()).toEqual(['Cats']);
      expect(frames('document.get').map((a) => a[0]).sort()).toEqual([hex(CHANNEL), hex(0x7f)]);

      await testid('channel-create').click();
      await testid('channel-composer').waitFor();
    });
  });
});
