// Alice invites Bob into a discussion of hers from its members panel; the
// invitation reaches Bob's People page, he accepts it, Alice's device admits
// him, her panel shows who added him, and the discussion reaches his Chats.
//
// Runs on the suite's one launcher run after the earlier scenarios; it makes
// a discussion of its own (an earlier one already has Bob as a member) and
// leaves both users on their Chats. Every step goes through the pages.
import assert from 'node:assert/strict';
import { byTestId, step } from './steps.mjs';
import { STEP } from '../support/processes.mjs';

// The name is the run's only discussion of that name.
const NAME = 'Trip to the lakes';

const byAction = (scope, id) => scope.locator(`[data-action="${id}"]`);
const short = (hex) => hex.slice(0, 8);


async function showChats(user) {
  await byTestId(user.page, 'nav-discussions').click();
  await byTestId(user.page, 'discussion-page-sidebar').waitFor({ timeout: STEP });
}

// The card of the discussion of that name in the user's Chats feed.
const cardNamed = (user, name) =>
  byTestId(user.page, 'discussion-page-feed').locator('[data-testid^="discussion-card-"]', {
    has: user.page.locator('[data-testid="discussion-card-open"]'),
    hasText: name,
  });

export async function invitesScenario({ alice, bob }) {
  let hash;
  let invite;
  const panel = byTestId(alice.page, 'members-panel');

  await step(`Alice creates "${NAME}" and opens its members panel`, async () => {
    await showChats(alice);
    await byTestId(alice.page, 'discussion-create').click();
    await byTestId(alice.page, 'discussion-name-input').fill(NAME);
    await byTestId(alice.page, 'discussion-submit-button').click();
    const created = cardNamed(alice, NAME);
    await created.waitFor({ timeout: STEP });
    hash = (await created.getAttribute('data-testid')).slice('discussion-card-'.length);
    assert.match(hash, /^[0-9a-f]{64}$/);
    await byTestId(created, 'discussion-card-open').click();
    await byTestId(alice.page, 'discussion-detail-name').filter({ hasText: NAME }).waitFor({ timeout: STEP });
    await byAction(alice.page, 'discussion.menu').click();
    await byAction(alice.page, 'discussion.members').click();
    await byTestId(panel, `member-${short(alice.uid)}`).waitFor({ timeout: STEP });
  });

  await step('Alice invites Bob from the panel', async () => {
    await byTestId(panel, 'members-panel-invite').click();
    const dialog = byTestId(alice.page, 'invite-modal');
    await byTestId(dialog, `invite-send-${short(bob.uid)}`).click({ timeout: STEP });
    await byTestId(dialog, `invite-sent-${short(bob.uid)}`).waitFor({ timeout: STEP });
    await byTestId(alice.page, 'toast-success').filter({ hasText: 'Invite sent to Bob' }).first().waitFor({ timeout: STEP });
    await byTestId(dialog, 'invite-done').click();
    await dialog.waitFor({ state: 'detached', timeout: STEP });
    // Bob is not a member before he accepts.
    assert.equal(await byTestId(panel, `member-${short(bob.uid)}`).count(), 0);
  });

  await step('Bob\'s People badge counts the invitation; Alice\'s does not count the one she sent', async () => {
    await bob.page.waitForFunction(
      () => document.querySelector('[data-testid="nav-people"] .nav-badge')?.textContent === '1', null, { timeout: STEP });
    // Hers has long counted again since she sent it (her members panel
    // stays open over the page meanwhile).
    assert.equal(await alice.page.locator('[data-testid="nav-people"] .nav-badge').count(), 0);
  });

  await step('Bob\'s People page shows the invitation', async () => {
    await byTestId(bob.page, 'nav-people').click();
    const row = bob.page.locator('[data-testid^="invite-item-"]', { hasText: NAME });
    await row.waitFor({ timeout: STEP });
    invite = (await row.getAttribute('data-testid')).slice('invite-item-'.length);
    assert.match(invite, /^[0-9a-f]{64}$/);
    // Listed under Bob's own identity, the one it invites.
    await byTestId(byTestId(bob.page, `people-section-${bob.uid}`), `invite-item-${invite}`).waitFor({ timeout: STEP });
    assert.equal(await row.locator('.people-invite-context').textContent(), NAME);
    assert.equal(await row.locator('.people-invite-from').textContent(), 'Discussion · from Alice');
  });

  await step('Bob accepts', async () => {
    await byTestId(bob.page, `invite-accept-${invite}`).click();
    await byTestId(bob.page, 'toast-success').filter({ hasText: `Joined "${NAME}"` }).first().waitFor({ timeout: STEP });
    await byTestId(bob.page, `invite-item-${invite}`).waitFor({ state: 'detached', timeout: STEP });
  });

  await step('Alice\'s device admits Bob and her panel shows that she added him', async () => {
    const joined = byTestId(byTestId(panel, `member-${short(bob.uid)}`), 'member-joined');
    await joined.waitFor({ timeout: STEP });
    assert.match(await joined.textContent(), /^Joined [A-Z][a-z]{2} \d{1,2}, \d{4} · added by Alice$/);
    assert.equal(await panel.locator('.members-panel-count').textContent(), '2 members');
    // Her own row: she added herself when she created it.
    assert.match(await byTestId(byTestId(panel, `member-${short(alice.uid)}`), 'member-joined').textContent(),
      /^Joined [A-Z][a-z]{2} \d{1,2}, \d{4}$/);
    await byTestId(alice.page, 'modal-close').click();
    await panel.waitFor({ state: 'detached', timeout: STEP });
  });

  await step(`"${NAME}" reaches Bob's Chats`, async () => {
    await showChats(bob);
    await byTestId(bob.page, `discussion-card-${hash}`).filter({ hasText: NAME }).waitFor({ timeout: STEP });
  });

  for (const user of [alice, bob]) assert.deepEqual(user.errors, [], user.name);
}
