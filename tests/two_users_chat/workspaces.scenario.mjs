// Alice and Bob in one workspace: Alice creates "Team" inviting Bob; Bob
// accepts on his People page and, once Alice's program has admitted him,
// sees "Team"; Alice adds the discussion "Plans"; Bob, a workspace member
// outside the discussion, can neither make himself its admin nor join it;
// Alice adds him through the discussion's members, and his comment reaches
// her open discussion.
//
// Runs on the suite's one launcher run after the other scenarios; it opens
// every view it needs itself. Each step names itself in its failure.
import assert from 'node:assert/strict';
import { byTestId, step } from './steps.mjs';
import { STEP } from '../support/processes.mjs';
import { call, ok } from '../support/page_probe.mjs';

const short = (hex) => hex.slice(0, 8);


async function showWorkspaces(user) {
  await byTestId(user.page, 'nav-workspaces').click();
  await byTestId(user.page, 'workspaces-page').waitFor({ timeout: STEP });
}

// The workspace's detail in the user's aside, opened from the page's row.
async function openTeam(user, team) {
  await showWorkspaces(user);
  await byTestId(user.page, `workspace-row-${short(team)}`).click({ timeout: STEP });
  await byTestId(user.page, 'workspace-detail-name').filter({ hasText: 'Team' }).waitFor({ timeout: STEP });
}

const discussionRow = (user, hash) => byTestId(user.page, `workspace-discussion-${short(hash)}`);

export async function workspacesScenario({ alice, bob }) {
  let team;
  let plans;

  await step('Alice creates "Team" inviting Bob', async () => {
    await showWorkspaces(alice);
    await byTestId(alice.page, 'workspace-create').click();
    const dialog = byTestId(alice.page, 'workspace-composer');
    await byTestId(dialog, 'workspace-name-input').fill('Team');
    await byTestId(dialog, `contact-picker-row-${short(bob.uid)}`).click({ timeout: STEP });
    await byTestId(dialog, 'workspace-submit-button').click();
    await byTestId(alice.page, 'toast-success').filter({ hasText: '1 invite sent' }).waitFor({ timeout: STEP });
    await dialog.waitFor({ state: 'detached', timeout: STEP });
    const rows = await ok(alice.page, 'workspace.list', [{ hex: alice.uid }, { limit: 50, skip: 0 }]);
    const found = rows.find((w) => w.name === 'Team');
    assert.ok(found, JSON.stringify(rows.map((w) => w.name)));
    team = found.hash.hex;
    await byTestId(alice.page, `workspace-row-${short(team)}`).waitFor({ timeout: STEP });
  });

  await step('Bob accepts on his People page and, once admitted, sees "Team"', async () => {
    await byTestId(bob.page, 'nav-people').click();
    const invite = bob.page.locator('[data-testid^="invite-item-"]', { hasText: 'Team' });
    await invite.waitFor({ timeout: STEP });
    await invite.locator('[data-testid^="invite-accept-"]').click();
    await invite.waitFor({ state: 'detached', timeout: STEP });
    await showWorkspaces(bob);
    await byTestId(bob.page, `workspace-row-${short(team)}`).filter({ hasText: '2 members' }).waitFor({ timeout: STEP });
  });

  await step('Alice adds the discussion "Plans"', async () => {
    await openTeam(alice, team);
    await byTestId(alice.page, 'workspace-discussion-name-input').fill('Plans');
    await byTestId(alice.page, 'workspace-discussion-create-button').click();
    // The detail lists it once the add has gone through and it has reloaded.
    await byTestId(alice.page, 'workspace-discussions').locator('.workspace-section-row', { hasText: 'Plans' }).waitFor({ timeout: STEP });
    const listed = await ok(alice.page, 'discussion.list', [{ hex: alice.uid }, { limit: 100, skip: 0, parent: { hex: team } }]);
    const found = listed.find((d) => d.name === 'Plans');
    assert.ok(found, JSON.stringify(listed.map((d) => d.name)));
    plans = found.hash.hex;
    await discussionRow(alice, plans).filter({ hasText: 'Plans' }).waitFor({ timeout: STEP });
  });

  await step('Bob cannot make himself an admin of "Plans" and is offered no "Join"', async () => {
    await openTeam(bob, team);
    const row = discussionRow(bob, plans);
    await row.filter({ hasText: '1 participant' }).waitFor({ timeout: STEP });
    // The add field shows once the workspace's capabilities are known.
    await byTestId(bob.page, 'workspace-discussion-name-input').waitFor({ timeout: STEP });
    const [err] = await call(bob.page, 'document.edit', [
      { hex: bob.uid },
      { hash: { hex: plans } },
      { $push: { members: { userId: { hex: bob.uid }, role: 'admin' } } },
    ]);
    assert.ok(err, 'the store refuses the push');
    assert.match(String(err.msg), /not allowed/i, JSON.stringify(err));
    assert.equal(await byTestId(row, 'workspace-joinDiscussion').count(), 0);
    assert.equal(await byTestId(row, 'workspace-leaveDiscussion').count(), 0);
    const held = await ok(bob.page, 'discussion.get', [{ hex: plans }]);
    assert.deepEqual(held.members.map((m) => m.userId.hex), [alice.uid], 'only Alice is a member');
  });

  await step('Alice adds Bob through the discussion\'s members', async () => {
    await byTestId(discussionRow(alice, plans), 'workspace-openDiscussion').click();
    const detail = byTestId(alice.page, 'discussion-detail');
    await byTestId(detail, 'discussion-detail-name').filter({ hasText: 'Plans' }).waitFor({ timeout: STEP });
    await byTestId(detail, 'discussion-menu').click();
    await byTestId(detail, 'discussion-members').click();
    await byTestId(alice.page, 'members-panel-invite').click({ timeout: STEP });
    const add = byTestId(alice.page, 'members-direct-add');
    await byTestId(add, `contact-picker-row-${short(bob.uid)}`).click({ timeout: STEP });
    await byTestId(add, 'members-direct-add-confirm').click();
    await byTestId(alice.page, `member-${short(bob.uid)}`).waitFor({ timeout: STEP });
    await byTestId(alice.page, 'modal-close').click();
    await byTestId(alice.page, 'members-panel').waitFor({ state: 'detached', timeout: STEP });
  });

  await step('Bob\'s comment reaches Alice\'s discussion detail', async () => {
    const row = discussionRow(bob, plans);
    await row.filter({ hasText: '2 participants' }).waitFor({ timeout: STEP });
    await byTestId(row, 'workspace-openDiscussion').click();
    const detail = byTestId(bob.page, 'discussion-detail');
    const input = byTestId(detail, 'discussion-message-input');
    await input.fill('Count me in', { timeout: STEP });
    await byTestId(detail, 'discussion-send-button').click();
    await bob.page.waitForFunction(
      () => document.querySelector('[data-testid="discussion-message-input"]')?.value === '', null, { timeout: STEP });
    const aliceDetail = byTestId(alice.page, 'discussion-detail');
    await byTestId(aliceDetail, 'discussion-messages').getByText('Count me in', { exact: true }).waitFor({ timeout: STEP });
  });

  for (const user of [alice, bob]) assert.deepEqual(user.errors, [], user.name);
}
