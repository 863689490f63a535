// Alice drops a picture on "Trip" and sends it with a message; Bob's open
// discussion shows it once his device has fetched it from hers, drawn from
// the bytes she sent (its size says so), and it opens in the image viewer
// with her message as its caption.
//
// Runs on the suite's one launcher run after the chat scenario, on the
// discussion it made (both users are its members). Every step goes through
// the pages; what is checked is read from them, never from a screenshot.
import assert from 'node:assert/strict';
import { byTestId, step } from './steps.mjs';
import { STEP } from '../support/processes.mjs';

const TEXT = 'the lake this morning';
const NAME = 'lake.png';
// Its size, as a drawn picture tells it: no other picture in the run has it.
const WIDTH = 96;
const HEIGHT = 64;

const detail = (user) => byTestId(user.page, 'discussion-page-main-content');
const card = (user, hash) => byTestId(user.page, `discussion-card-${hash}`);
const messageBox = (user, text) =>
  byTestId(detail(user), 'discussion-message').filter({ has: user.page.getByText(text, { exact: true }) });

async function openDiscussion(user, hash) {
  await byTestId(user.page, 'nav-discussions').click();
  await byTestId(card(user, hash), 'discussion-card-open').click({ timeout: STEP });
  await byTestId(detail(user), 'discussion-message-input').waitFor({ timeout: STEP });
}

// A picture dropped on the open discussion, as the user drags one from
// their files onto the window: a PNG the page draws itself.
async function dropPicture(user) {
  const transfer = await user.page.evaluateHandle(async ([name, width, height]) => {
    const canvas = new OffscreenCanvas(width, height);
    const g = canvas.getContext('2d');
    g.fillStyle = '#3a7';
    g.fillRect(0, 0, width, height);
    g.fillStyle = '#fff';
    g.fillRect(width / 4, height / 4, width / 2, height / 2);
    const blob = await canvas.convertToBlob({ type: 'image/png' });
    const dt = new DataTransfer();
    dt.items.add(new File([blob], name, { type: 'image/png' }));
    return dt;
  }, [NAME, WIDTH, HEIGHT]);
  const target = byTestId(detail(user), 'discussion-messages');
  await target.dispatchEvent('dragover', { dataTransfer: transfer });
  await target.dispatchEvent('drop', { dataTransfer: transfer });
  await transfer.dispose();
}

// The natural size of the picture under the message of that text (or, with
// none, of the image viewer's picture), once one has loaded. Looked up anew
// at each try: a picture not yet fetched is drawn again once it arrives.
async function loadedSize(user, text, what) {
  const size = await user.page.waitForFunction((wanted) => {
    let img;
    if (wanted === null) {
      img = document.querySelector('[data-testid="image-viewer"] [data-testid="image-viewer-image"]');
    } else {
      const box = [...document.querySelectorAll('[data-testid="discussion-message"]')].find((m) =>
        [...m.querySelectorAll('.discussion-message-body')].some((b) => b.textContent.trim() === wanted));
      img = box?.querySelector('[data-testid="media-image"]');
    }
    return img && img.complete && img.naturalWidth > 0 ? [img.naturalWidth, img.naturalHeight] : null;
  }, text, { timeout: STEP }).catch((e) => { throw new Error(`${what}: ${e.message}`); });
  return size.jsonValue();
}

export async function pictureScenario({ alice, bob }, { trip }) {
  await step('Alice sends a message with a picture', async () => {
    await openDiscussion(alice, trip);
    await dropPicture(alice);
    await byTestId(detail(alice), 'message-attachment').waitFor({ timeout: STEP });
    await byTestId(detail(alice), 'discussion-message-input').fill(TEXT);
    await byTestId(detail(alice), 'discussion-send-button').click();
    const size = await loadedSize(alice, TEXT, 'her picture');
    assert.equal(size[0], size[1], `a square preview: ${size}`);
  });

  await step('Bob\'s open discussion shows the picture, fetched from Alice\'s device', async () => {
    await openDiscussion(bob, trip);
    const box = messageBox(bob, TEXT);
    await box.waitFor({ timeout: STEP });
    // A square preview, as under her message; the viewer shows the whole.
    const size = await loadedSize(bob, TEXT, 'the picture on Bob\'s page');
    assert.equal(size[0], size[1], `a square preview: ${size}`);
  });

  await step('Bob opens it in the image viewer at its own size, with the message as its caption', async () => {
    await messageBox(bob, TEXT).locator('[data-testid="media-image"]').click();
    const viewer = byTestId(bob.page, 'image-viewer');
    await viewer.waitFor({ timeout: STEP });
    // The message is the picture's caption; the picture keeps its name.
    assert.equal(await byTestId(viewer, 'image-viewer-name').textContent(), TEXT);
    assert.deepEqual(await loadedSize(bob, null, 'the viewer\'s picture'), [WIDTH, HEIGHT]);
    assert.equal(await byTestId(viewer, 'image-viewer-image').getAttribute('alt'), NAME);
    await byTestId(bob.page, 'modal-close').click();
    await viewer.waitFor({ state: 'detached', timeout: STEP });
  });

  for (const user of [alice, bob]) assert.deepEqual(user.errors, [], user.name);
}
