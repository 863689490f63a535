// Alice drops a file into "Trip" and sends it with a message; the line under
// her message says nobody has fetched it yet, then, once Bob opened the
// message and his device fetched the file, names his device; shown again
// later, the message has no line (its files were delivered).
//
// Runs on the suite's one launcher run after the earlier scenarios, on the
// discussion the first one made (both users are its members).
import assert from 'node:assert/strict';
import { byTestId, step } from './steps.mjs';
import { STEP } from '../support/processes.mjs';
import { ok } from '../support/page_probe.mjs';

const TEXT = 'the route, as a file';
const FILE = 'route.txt';

const detail = (user) => byTestId(user.page, 'discussion-page-main-content');
const card = (user, hash) => byTestId(user.page, `discussion-card-${hash}`);
const messageBox = (user, text) =>
  byTestId(detail(user), 'discussion-message').filter({ has: user.page.getByText(text, { exact: true }) });
const deliveryLines = (box) => box.locator('[data-testid^="delivery-"]');


async function openDiscussion(user, hash) {
  await byTestId(user.page, 'nav-discussions').click();
  await byTestId(card(user, hash), 'discussion-card-open').click({ timeout: STEP });
  await byTestId(detail(user), 'discussion-message-input').waitFor({ timeout: STEP });
}

// A file dropped on the open discussion, as the user drags one from their
// files onto the window.
async function dropFile(user, name, text) {
  const transfer = await user.page.evaluateHandle(([n, t]) => {
    const dt = new DataTransfer();
    dt.items.add(new File([t], n, { type: 'text/plain' }));
    return dt;
  }, [name, text]);
  const target = byTestId(detail(user), 'discussion-messages');
  await target.dispatchEvent('dragover', { dataTransfer: transfer });
  await target.dispatchEvent('drop', { dataTransfer: transfer });
  await transfer.dispose();
}

// What Alice's page calls Bob's device: the name of his one host as her
// contact record of him lists it, else his name.
async function deviceOfBob(alice, bob) {
  const identities = await ok(alice.page, 'identity.list');
  const record = identities.find((r) => r.uid?.hex === bob.uid);
  assert.ok(record, `Alice knows Bob: ${JSON.stringify(identities.map((r) => r.name))}`);
  const hosts = record.hosts ?? [];
  assert.equal(hosts.length, 1, JSON.stringify(hosts));
  return typeof hosts[0].name === 'string' && hosts[0].name !== '' ? hosts[0].name : record.name;
}

// Every state the line under the user's message of that text goes through,
// as the page draws them: a state may last a moment only (Bob's device
// fetches what a pull brings without waiting for him), so the page keeps
// the record itself from before the message is sent.
async function recordLine(user, text) {
  await user.page.evaluate((wanted) => {
    const seen = [];
    const look = () => {
      const box = [...document.querySelectorAll('[data-testid="discussion-message"]')].find((m) =>
        [...m.querySelectorAll('.discussion-message-body')].some((b) => b.textContent.trim() === wanted));
      const line = box?.querySelector('[data-testid^="delivery-"]');
      if (!line) return;
      const state = [line.getAttribute('data-testid'), line.textContent];
      const last = seen[seen.length - 1];
      if (!last || last[0] !== state[0] || last[1] !== state[1]) seen.push(state);
    };
    const observer = new MutationObserver(look);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    window.__deliveryLine = seen;
    window.__deliveryLineStop = () => observer.disconnect();
  }, text);
}

const lineStates = (user) => user.page.evaluate(() => window.__deliveryLine);

export async function deliveryScenario({ alice, bob }, { trip }) {
  const body = `Lake, then the pass, then the hut.\n`.repeat(2048);
  let hash;

  await step('Alice sends a message with a file and her line says nobody fetched it yet', async () => {
    await openDiscussion(alice, trip);
    await dropFile(alice, FILE, body);
    await byTestId(detail(alice), 'message-attachment').filter({ hasText: FILE }).waitFor({ timeout: STEP });
    await recordLine(alice, TEXT);
    await byTestId(detail(alice), 'discussion-message-input').fill(TEXT);
    await byTestId(detail(alice), 'discussion-send-button').click();
    const box = messageBox(alice, TEXT);
    await box.waitFor({ timeout: STEP });
    await alice.page.waitForFunction(() => window.__deliveryLine.length > 0, null, { timeout: STEP });
    assert.deepEqual((await lineStates(alice))[0], ['delivery-waiting', 'Not fetched yet — keep Quorin open']);
    const attachment = box.locator('[data-testid^="file-attachment-"]');
    hash = (await attachment.getAttribute('data-testid')).slice('file-attachment-'.length);
  });

  await step('Bob opens the message and his device fetches the file', async () => {
    await openDiscussion(bob, trip);
    const box = messageBox(bob, TEXT);
    await box.waitFor({ timeout: STEP });
    await byTestId(box, `file-attachment-${hash}`).locator('[data-testid="file-detail"]', { hasText: /available$/ })
      .waitFor({ timeout: STEP });
    assert.equal(await deliveryLines(box).count(), 0, 'the line is under one\'s own messages only');
  });

  await step('Alice\'s line names Bob\'s device', async () => {
    const fetched = byTestId(messageBox(alice, TEXT), 'delivery-fetched');
    await fetched.waitFor({ timeout: STEP });
    assert.equal(await fetched.textContent(), `Fetched by ${await deviceOfBob(alice, bob)}`);
    // Waiting, perhaps sending for a while, then fetched, and nothing after.
    const states = await lineStates(alice);
    assert.deepEqual(states[states.length - 1], ['delivery-fetched', await fetched.textContent()], JSON.stringify(states));
    assert.ok(states.slice(1, -1).every(([id]) => id === 'delivery-sending'), JSON.stringify(states));
    await alice.page.evaluate(() => window.__deliveryLineStop());
  });

  await step('shown again later, the message has no line', async () => {
    await byTestId(alice.page, 'nav-people').click();
    await byTestId(alice.page, 'discussion-page-main-content').waitFor({ state: 'detached', timeout: STEP });
    await openDiscussion(alice, trip);
    const box = messageBox(alice, TEXT);
    await box.locator('[data-testid^="file-attachment-"]').waitFor({ timeout: STEP });
    assert.equal(await deliveryLines(box).count(), 0);
  });

  for (const user of [alice, bob]) assert.deepEqual(user.errors, [], user.name);
}
