// Alice publishes a channel and a video post through the Channels page,
// with a clip recorded in her browser, and starts a forum on the Forums
// page; Bob finds their cards in his Discover view, fetches the post alone
// from her, watches it in his viewer, searches for it and follows the
// forum. Both users act through their pages; their programs are only read,
// for the hashes that name the entries.
import assert from 'node:assert/strict';
import { byTestId, step } from './steps.mjs';
import { STEP } from '../support/processes.mjs';
import { ok } from '../support/page_probe.mjs';

const byAction = (p, id) => p.locator(`[data-action="${id}"]`);
const within = (box, id) => box.locator(`[data-testid="${id}"]`);
const CHANNEL = 'Harbour';
const TITLE = 'Harbour sunrise';
const CLIP = 'sunrise.webm';
const FORUM = 'T';


// Beta features are turned on in the settings' General section (the
// settings reopen at the section an earlier scenario left open).
async function turnOn(user, features) {
  await byTestId(user.page, 'nav-settings').click();
  await byTestId(user.page, 'settings-general').click();
  for (const feature of features) await byTestId(user.page, `feature-${feature}`).check({ timeout: STEP });
}

// About a second of WebM recorded from a canvas the page draws on every
// frame, dropped on the window as a file from the desktop would be.
async function dropRecordedClip(page, name) {
  await page.evaluate(async (fileName) => {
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
    const data = new DataTransfer();
    data.items.add(new File(parts, fileName, { type: 'video/webm' }));
    window.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, name);
}

// The first 8 hexadecimal characters name a card's or a forum's entry.
const short = (hex) => hex.slice(0, 8);

async function waitForCard(page, hex) {
  await byTestId(page, `card-${short(hex)}`).waitFor({ timeout: STEP });
}

export async function discoverScenario({ alice, bob }) {
  let channelCard;
  let postCard;
  let forumKey;

  await step('Alice creates a public channel on the Channels page', async () => {
    await turnOn(alice, ['channels', 'forums']);
    await byTestId(alice.page, 'nav-channels').click();
    await byTestId(alice.page, 'channel-create').click();
    const composer = byTestId(alice.page, 'channel-composer');
    await within(composer, 'channel-name-input').fill(CHANNEL);
    await within(composer, 'channel-description-input').fill('Mornings at the harbour');
    // A new channel is public unless the owner narrows it.
    assert.equal(await within(composer, 'share-summary').textContent(), 'Public - visible to all connected peers');
    await within(composer, 'channel-submit-button').click();
    await composer.waitFor({ state: 'detached', timeout: STEP });
  });

  await step('Alice posts a clip recorded in her browser to the channel', async () => {
    await byTestId(alice.page, 'channels-grid').locator('[data-testid="channel-card"]', { hasText: CHANNEL }).click();
    await byTestId(alice.page, 'channel-addVideo').click();
    const composer = byTestId(alice.page, 'video-post-composer');
    await within(composer, 'video-title-input').fill(TITLE);
    await within(composer, 'video-description-input').fill('The light comes up over the water');
    await dropRecordedClip(alice.page, CLIP);
    await alice.page.waitForFunction(
      (name) => document.querySelector('[data-testid="video-file-area-name"]')?.textContent === name, CLIP, { timeout: STEP });
    await within(composer, 'video-submit-button').click();
    await composer.waitFor({ state: 'detached', timeout: STEP });
    await byTestId(alice.page, 'channel-videos').getByText(TITLE).waitFor({ timeout: STEP });
    await byTestId(alice.page, 'aside-close').click();
  });

  await step('Alice starts forum "T" on the Forums page', async () => {
    await byTestId(alice.page, 'nav-forums').click();
    await byAction(alice.page, 'forum.create').click();
    const dialog = byTestId(alice.page, 'forum-create-dialog');
    await within(dialog, 'forum-title-input').fill(FORUM);
    await byAction(dialog, 'form.submit').click();
    await byTestId(alice.page, 'toast-success').filter({ hasText: `Forum “${FORUM}” created` }).waitFor({ timeout: STEP });
    await dialog.waitFor({ state: 'detached', timeout: STEP });
  });

  // The hashes that name the entries on Bob's page, as Alice's program holds them.
  const cards = await ok(alice.page, 'card.list', [{ limit: 50 }]);
  const mine = (type, title) => cards.find((c) => c.uid.hex === alice.uid && c.refType === type && c.title === title);
  channelCard = mine('channel', CHANNEL);
  postCard = mine('videoPost', TITLE);
  assert.ok(channelCard && postCard, JSON.stringify(cards.map((c) => [c.refType, c.title])));
  ({ key: { hex: forumKey } } = await ok(alice.page, 'forum.key', [{ title: FORUM, description: '' }]));

  const postBox = byTestId(bob.page, `card-${short(postCard.hash.hex)}`);
  const forumEntry = byTestId(bob.page, `discover-forum-${short(forumKey)}`);
  await step('Bob\'s Discover shows both cards and one forum announced by Alice', async () => {
    await turnOn(bob, ['discover', 'forums']);
    await byTestId(bob.page, 'nav-discover').click();
    await waitForCard(bob.page, postCard.hash.hex);
    await waitForCard(bob.page, channelCard.hash.hex);
    await forumEntry.waitFor({ timeout: STEP });
    assert.equal(await byTestId(bob.page, 'discover-forums').locator('li').count(), 1);
    assert.match(await within(forumEntry, 'discover-forum-meta').textContent(), /^Forum announced by Alice · /);
  });

  await step('Bob fetches the post alone and it shows in his Chats', async () => {
    await within(postBox, 'card-open').click();
    await bob.page.getByText(`Fetching "${TITLE}" from Alice…`, { exact: true }).waitFor({ timeout: STEP });
    assert.equal(await within(postBox, 'card-open').textContent(), 'Requested');
    assert.equal(await within(byTestId(bob.page, `card-${short(channelCard.hash.hex)}`), 'card-open').textContent(), 'Fetch');
    await byTestId(bob.page, 'nav-discussions').click();
    await byTestId(bob.page, 'discussion-page-feed').locator('[data-testid="feed-video-post"]', { hasText: TITLE })
      .waitFor({ timeout: STEP });
  });

  await step('the post plays in Bob\'s viewer once its file has come from Alice', async () => {
    const row = byTestId(bob.page, 'discussion-page-feed').locator('[data-testid="feed-video-post"]', { hasText: TITLE });
    await within(row, 'video-post-open').click();
    await within(byTestId(bob.page, 'aside'), 'video-play').click();
    const player = byTestId(bob.page, 'video-viewer-player');
    await player.waitFor({ timeout: STEP });
    await player.evaluate((v) => {
      v.muted = true;
      v.play().catch((e) => (v.dataset.refused = String(e)));
    });
    await bob.page.waitForFunction(() => {
      const v = document.querySelector('[data-testid="video-viewer-player"]');
      return !!v && (v.currentTime > 0 || v.dataset.refused !== undefined || v.error !== null);
    }, null, { timeout: STEP });
    const played = await player.evaluate((v) => ({ at: v.currentTime, refused: v.dataset.refused, error: v.error?.message }));
    assert.ok(played.at > 0, JSON.stringify(played));
    await byTestId(bob.page, 'modal-close').click();
    await player.waitFor({ state: 'detached', timeout: STEP });
    await byTestId(bob.page, 'aside-close').click();
  });

  await step('a word of the title finds that card alone', async () => {
    await byTestId(bob.page, 'nav-discover').click();
    await byTestId(bob.page, 'discover-search-input').fill('sunrise');
    await bob.page.waitForFunction((id) => {
      const grid = document.querySelector('[data-testid="discover-grid"]');
      return !!grid && grid.children.length === 1 && !!grid.querySelector(`[data-testid="${id}"]`) &&
        !document.querySelector('[data-testid="discover-forums"]');
    }, `card-${short(postCard.hash.hex)}`, { timeout: STEP });
  });

  await step('Bob follows "T" and it appears in his Forums list', async () => {
    await byTestId(bob.page, 'discover-search-input').fill('');
    await forumEntry.waitFor({ timeout: STEP });
    await within(forumEntry, 'forum-follow').click();
    await bob.page.waitForFunction(
      (id) => document.querySelector(`[data-testid="${id}"] [data-testid="forum-follow"]`)?.textContent === 'Following',
      `discover-forum-${short(forumKey)}`, { timeout: STEP });
    await byTestId(bob.page, 'nav-forums').click();
    await byTestId(byTestId(bob.page, 'forum-list'), `forum-${short(forumKey)}`).filter({ hasText: FORUM })
      .waitFor({ timeout: STEP });
  });
  for (const user of [alice, bob]) assert.deepEqual(user.errors, [], user.name);
}
