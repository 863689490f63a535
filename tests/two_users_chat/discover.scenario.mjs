// Alice publishes a channel, a video post recorded in her browser and a
// forum; Bob finds their cards in his Discover view, fetches the post from
// her, searches for it and follows the forum. The pages offer no channel or
// post composer yet, so Alice's program gets the documents those would
// send, and the page's own ingest command takes the recording; Bob's steps
// all go through his page, and what arrives is read both on the page and
// from his program.
import assert from 'node:assert/strict';
import { STEP } from '../support/processes.mjs';
import { ok } from '../support/page_probe.mjs';

const byTestId = (p, id) => p.locator(`[data-testid="${id}"]`);
const within = (box, id) => box.locator(`[data-testid="${id}"]`);
const PUBLIC = { public: { license: 'SRL' } };
const TITLE = 'Harbour sunrise';
const FORUM = 'T';

// About a second of WebM from a canvas the page draws on every frame, as
// the page's own ingest command stores a dropped file.
async function recordClip(page) {
  return page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 48;
    const g = canvas.getContext('2d');
    const stream = canvas.captureStream(24);
    const recorder = new MediaRecorder(stream, { mimeType: 'video/webm' });
    const parts = [];
    recorder.ondataavailable = (e) => parts.push(e.data);
    const stopped = new Promise((resolve) => (recorder.onstop = resolve));
    recorder.start();
    // Frames, not a clock: the recording ends after 24 of them.
    await new Promise((resolve) => {
      let frame = 0;
      const draw = () => {
        g.fillStyle = `hsl(${frame * 15}, 80%, 50%)`;
        g.fillRect(0, 0, 64, 48);
        if (++frame >= 24) resolve();
        else requestAnimationFrame(draw);
      };
      requestAnimationFrame(draw);
    });
    recorder.stop();
    await stopped;
    const bytes = new Uint8Array(await new Blob(parts, { type: 'video/webm' }).arrayBuffer());
    return window.webshell.invoke('files_ingest_bytes', bytes, { headers: { 'x-file-name': 'sunrise.webm', 'x-file-type': 'video/webm' } });
  });
}

// The first 8 hexadecimal characters name a card's or a forum's entry.
const short = (hex) => hex.slice(0, 8);

async function waitForCard(page, hex) {
  await byTestId(page, `card-${short(hex)}`).waitFor({ timeout: STEP });
}

export async function discoverScenario({ alice, bob }) {
  // Alice's channel and video post, public, each with its card; adding answers the new hash.
  const channel = await ok(alice.page, 'document.add', [{ hex: alice.uid }, 'channel', {
    name: 'Harbour', description: 'Mornings at the harbour', share: PUBLIC,
    write: { '*': 'uid', $delete: 'uid', $child: { videoPost: { $create: 'uid', '*': 'uid' } } },
  }]);
  const clip = await recordClip(alice.page);
  assert.match(clip.hash, /^[0-9a-f]{64}$/, JSON.stringify(clip));
  const post = await ok(alice.page, 'document.add', [{ hex: alice.uid }, 'videoPost', {
    parent: channel,
    title: TITLE,
    description: 'The light comes up over the water',
    videoFile: { hash: { hex: clip.hash }, name: clip.name, type: clip.type, size: clip.size, duration: 1 },
    share: { ref: 'parent' },
    write: { '*': 'uid', $delete: 'uid' },
  }]);
  const channelCard = await ok(alice.page, 'card.ensure', [{ hex: alice.uid }, channel]);
  const postCard = await ok(alice.page, 'card.ensure', [{ hex: alice.uid }, post]);
  assert.equal(channelCard.outcome, 'created', JSON.stringify(channelCard));
  assert.equal(postCard.outcome, 'created', JSON.stringify(postCard));
  const forum = await ok(alice.page, 'forum.announce', [{ uid: { hex: alice.uid }, title: FORUM, description: '' }]);

  // Bob turns the view on and finds both cards and the one forum.
  await byTestId(bob.page, 'nav-settings').click();
  await byTestId(bob.page, 'settings-general').click();
  await byTestId(bob.page, 'feature-discover').check();
  await byTestId(bob.page, 'nav-discover').click();
  await waitForCard(bob.page, postCard.card.hex);
  await waitForCard(bob.page, channelCard.card.hex);
  const forumEntry = byTestId(bob.page, `discover-forum-${short(forum.key.hex)}`);
  await forumEntry.waitFor({ timeout: STEP });
  assert.equal(await byTestId(bob.page, 'discover-forums').locator('li').count(), 1);
  assert.match(await within(forumEntry, 'discover-forum-meta').textContent(), /^Forum announced by Alice · /);

  // Fetch: the post comes from Alice, shows in his Chats and its file plays.
  const postBox = byTestId(bob.page, `card-${short(postCard.card.hex)}`);
  await within(postBox, 'card-open').click();
  await bob.page.getByText(`Fetching "${TITLE}" from Alice…`, { exact: true }).waitFor({ timeout: STEP });
  assert.equal(await within(postBox, 'card-open').textContent(), 'Requested');
  // His store takes the post only under its channel's rules for its
  // children, and the pull brings the root alone: the channel is fetched too.
  const channelBox = byTestId(bob.page, `card-${short(channelCard.card.hex)}`);
  await within(channelBox, 'card-open').click();
  await bob.page.getByText('Fetching "Harbour" from Alice…', { exact: true }).waitFor({ timeout: STEP });
  await byTestId(bob.page, 'nav-discussions').click();
  await byTestId(bob.page, 'discussion-page-feed').locator('[data-testid="feed-video-post"]', { hasText: TITLE })
    .waitFor({ timeout: STEP });
  // The feed's post opens no player yet: his program is asked for the file
  // as the viewer asks, and a video on the media route the viewer plays
  // stands in for it.
  await ok(bob.page, 'transfer.add', [[clip.hash], 1]);
  await bob.page.waitForFunction(async (hex) => {
    const v = document.createElement('video');
    v.muted = true;
    v.src = `/video/${hex}`;
    const played = await new Promise((resolve) => {
      v.ontimeupdate = () => v.currentTime > 0 && resolve(true);
      v.onerror = () => resolve(false);
      v.play().catch(() => resolve(false));
    });
    v.pause();
    v.removeAttribute('src');
    return played;
  }, clip.hash, { timeout: STEP, polling: 500 });

  // A word of the title finds that card alone.
  await byTestId(bob.page, 'nav-discover').click();
  await byTestId(bob.page, 'discover-search-input').fill('sunrise');
  await bob.page.waitForFunction((id) => {
    const grid = document.querySelector('[data-testid="discover-grid"]');
    return !!grid && grid.children.length === 1 && !!grid.querySelector(`[data-testid="${id}"]`) &&
      !document.querySelector('[data-testid="discover-forums"]');
  }, `card-${short(postCard.card.hex)}`, { timeout: STEP });

  // Following "T": the button says so, and his program lists it.
  await byTestId(bob.page, 'discover-search-input').fill('');
  await forumEntry.waitFor({ timeout: STEP });
  await within(forumEntry, 'forum-follow').click();
  await bob.page.waitForFunction(
    (id) => document.querySelector(`[data-testid="${id}"] [data-testid="forum-follow"]`)?.textContent === 'Following',
    `discover-forum-${short(forum.key.hex)}`, { timeout: STEP });
  const followed = await ok(bob.page, 'forum.list', [{ uid: { hex: bob.uid } }]);
  assert.deepEqual(followed.map((f) => [f.key.hex, f.title]), [[forum.key.hex, FORUM]]);
  for (const user of [alice, bob]) assert.deepEqual(user.errors, [], user.name);
}
