// Alice and Bob chatting, each in a browser context of their own, on two
// cores linked over loopback: the launcher stands both programs and both
// Sorv dashboards up and hands over their start URLs. Alice and Bob start as
// strangers and become contacts as people do, through their dashboards by
// identity document; then the scenarios run in order on that one run, each
// going on from where the one before left both users.
//
// Where a user's program is called directly (standing in for a step the
// pages cannot take yet, or reading what the backend holds), the call goes
// out on the page's own RPC channel, beside the page's calls.
//
// Every wait is bounded and waits on a condition; the suite stops only the
// processes it started, by their ids.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { Proc, STEP, bounded, eventually, waitFor } from '../support/processes.mjs';
import { ok, tapPageChannel } from '../support/page_probe.mjs';
import {
  acceptRequest, exportDocument, openDashboard, openPeople, peopleLists, requestByDocument, says, shows,
} from '../support/dashboard_steps.mjs';
import { backupAtAContact } from './backup.scenario.mjs';
import { discoverScenario } from './discover.scenario.mjs';
import { forumsScenario } from './forums.scenario.mjs';
import { statementsScenario } from './statements.scenario.mjs';
import { invitesScenario } from './invites.scenario.mjs';
import { deliveryScenario } from './delivery.scenario.mjs';
import { pictureScenario } from './picture.scenario.mjs';
import { workspacesScenario } from './workspaces.scenario.mjs';

const require = createRequire(join(process.env.BROWSER_DRIVER_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const LAUNCHER = process.env.TWO_USERS_CHAT;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// Two cores, two registrations, two program and two dashboard starts with
// sanitizers on a loaded machine.
const START = 600000;

let launcher;
let browser;
const users = {};

// The launcher's one line naming both programs, once it is whole.
function launched() {
  const line = launcher.out.split('\n').slice(0, -1).find((l) => l.startsWith('{"alice":'));
  return line ? JSON.parse(line) : null;
}

// A user's page on the start URL (its token signs the context in), with
// the probe on its channel, and their dashboard's page in a context of its
// own (the probe stays out of it).
async function openUser(name, { url, dashboard, uid }) {
  const context = await browser.newContext();
  await tapPageChannel(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  await page.locator('[data-testid="nav-discussions"]').waitFor({ timeout: STEP });
  const dashboardContext = await browser.newContext();
  return { name, uid, context, page, errors, dashboard: await openDashboard(dashboardContext, dashboard, name) };
}

// The launcher's answer to "link", once it is there.
function linked() {
  const line = launcher.out.split('\n').slice(0, -1).find((l) => l.startsWith('{"linked":'));
  return line ? JSON.parse(line) : null;
}

// Bob's dashboard exports his identity document as text; Alice pastes it
// into hers and sends a request, which reaches his core over loopback (the
// document names its address); he accepts. Both dashboards then list the
// other, and both `quorin` People pages, open all along, come to list the
// other too: the grant each program holds covers a contact made later. Then
// the launcher links the cores, as the network would once they are contacts.
async function becomeContacts({ alice, bob }) {
  for (const user of [alice, bob]) await openPeople(user.page);
  const document = await exportDocument(bob.dashboard, bob.name, 'sorv://127.0.0.1:');
  await requestByDocument(alice.dashboard, { text: document }, bob.name);
  await acceptRequest(bob.dashboard, alice.name);
  await says(alice.dashboard, `dashboard-sent-${bob.name}`, `${bob.name} accepted: you are now contacts`);
  for (const [user, other] of [[alice, bob], [bob, alice]]) {
    await shows(user.dashboard, `dashboard-contact-${other.name}`);
    await peopleLists(user.page, other.name);
    assert.deepEqual(user.dashboard.errors, [], `${user.name}'s dashboard`);
  }
  launcher.child.stdin.write('link\n');
  const answer = await waitFor(() => linked() || (!launcher.running && 'ended'), 'the cores linked');
  assert.deepEqual(answer, { linked: true }, launcher.out);
}

const byTestId = (p, id) => p.locator(`[data-testid="${id}"]`);
const detail = (user) => byTestId(user.page, 'discussion-page-main-content');
const card = (user, hash) => byTestId(user.page, `discussion-card-${hash}`);
// The discussions badge in the navigation; absent when nothing is unread.
const badge = (user) => user.page.locator('[data-testid="nav-discussions"] .nav-badge');
// A message's text as its Markdown renders it, exactly.
const message = (user, text) => byTestId(detail(user), 'discussion-messages').getByText(text, { exact: true });
// The message element around that text.
const messageBox = (user, text) =>
  byTestId(detail(user), 'discussion-message').filter({ has: user.page.getByText(text, { exact: true }) });

async function showChats(user) {
  await byTestId(user.page, 'nav-discussions').click();
  await byTestId(user.page, 'discussion-page-sidebar').waitFor({ timeout: STEP });
}

async function send(user, text) {
  const input = byTestId(detail(user), 'discussion-message-input');
  await input.fill(text);
  await byTestId(detail(user), 'discussion-send-button').click();
  await user.page.waitForFunction(
    () => document.querySelector('[data-testid="discussion-message-input"]')?.value === '', null, { timeout: STEP });
}

before(async () => {
  assert.ok(LAUNCHER, 'TWO_USERS_CHAT names the launcher');
  // Its standard input open is what keeps both programs; closing it ends them.
  launcher = new Proc('launcher', LAUNCHER, [], { env: process.env }, { stdin: 'pipe' });
  const world = await waitFor(() => launched() || (!launcher.running && 'ended'), 'both programs serving', START);
  assert.notEqual(world, 'ended', `the launcher ended:\n${launcher.out}`);
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, chromiumSandbox: false, args: FLAGS });
  users.alice = await openUser('Alice', world.alice);
  users.bob = await openUser('Bob', world.bob);
  await becomeContacts(users);
});

after(async () => {
  await browser?.close();
  if (launcher?.running) {
    launcher.child.stdin.end();
    // Each program gets a minute to end before it is killed.
    await bounded(launcher.ended, START, 'the launcher stopping both programs').catch(() => launcher.stop('SIGKILL'));
  }
});

// Each scenario goes on from where the one before left both users, so
// after a failure the rest would only wait out their bounds.
let broken = false;
function scenario(name, body) {
  test(name, async (t) => {
    if (broken) return t.skip('an earlier scenario failed');
    try {
      await body();
    } catch (e) {
      broken = true;
      throw e;
    }
  });
}

scenario('each user\'s page reaches their own program, signed in as them', async () => {
  for (const user of [users.alice, users.bob]) {
    const [me] = await ok(user.page, 'identity.list');
    assert.equal(me.uid.hex, user.uid, user.name);
    assert.deepEqual(user.errors, [], user.name);
  }
});

// Set by the first scenario: Trip's hash in hexadecimal.
let trip;

scenario('Alice creates "Trip" and makes Bob a member; the card reaches his Chats', async () => {
  const { alice, bob } = users;
  for (const user of [alice, bob]) await showChats(user);
  await byTestId(alice.page, 'discussion-create').click();
  await byTestId(alice.page, 'discussion-name-input').fill('Trip');
  await byTestId(alice.page, 'discussion-submit-button').click();
  const created = byTestId(alice.page, 'discussion-page-feed').locator('[data-testid^="discussion-card-"]',
    { has: alice.page.locator('[data-testid="discussion-card-open"]'), hasText: 'Trip' });
  await created.waitFor({ timeout: STEP });
  trip = (await created.getAttribute('data-testid')).slice('discussion-card-'.length);
  assert.match(trip, /^[0-9a-f]{64}$/);

  // Standing in for the invitation: Alice's program adds Bob and shares
  // the discussion with him.
  await ok(alice.page, 'document.edit', [{ hex: alice.uid }, { hash: { hex: trip } }, {
    $push: { members: { userId: { hex: bob.uid }, role: 'member' } },
    $set: { share: { users: { [bob.uid]: { license: 'SRL' } } } },
  }]);
  await card(bob, trip).waitFor({ timeout: STEP });
});

scenario('Alice says "hello"; Bob sees it unread, opens it, and it is read', async () => {
  const { alice, bob } = users;
  await byTestId(card(alice, trip), 'discussion-card-open').click();
  await byTestId(detail(alice), 'discussion-message-input').waitFor({ timeout: STEP });
  await send(alice, 'hello');
  await message(alice, 'hello').waitFor({ timeout: STEP });

  await byTestId(card(bob, trip), 'discussion-card-unread').waitFor({ timeout: STEP });
  await bob.page.waitForFunction(
    () => document.querySelector('[data-testid="nav-discussions"] .nav-badge')?.textContent === '1', null, { timeout: STEP });

  await byTestId(card(bob, trip), 'discussion-card-open').click();
  await message(bob, 'hello').waitFor({ timeout: STEP });
  await byTestId(card(bob, trip), 'discussion-card-unread').waitFor({ state: 'detached', timeout: STEP });
  await badge(bob).waitFor({ state: 'detached', timeout: STEP });
  const [held] = await ok(bob.page, 'comment.tree', [{ hex: trip }, { depth: 1, limit: 10, skip: 0 }]);
  assert.equal(held.comment, 'hello');
  const cursor = await ok(bob.page, 'readCursor.get', [{ hex: bob.uid }, { hex: trip }]);
  assert.equal(cursor.lastReadTime, held.createdAt, JSON.stringify(cursor));
});

scenario('Bob answers "hi" and Alice\'s open detail shows it; her edit and her delete reach Bob', async () => {
  const { alice, bob } = users;
  await send(bob, 'hi');
  await message(alice, 'hi').waitFor({ timeout: STEP });
  // Her chat is open and on screen, so his answer is read as it arrives:
  // her read position reaches it, and the dot and the badge go without a
  // click.
  const [answer] = (await ok(alice.page, 'comment.tree', [{ hex: trip }, { depth: 1, limit: 10, skip: 0 }]))
    .filter((c) => c.comment === 'hi');
  await eventually(async () => (await ok(alice.page, 'readCursor.get', [{ hex: alice.uid }, { hex: trip }])).lastReadTime
    >= answer.createdAt, 'Alice\'s read position at Bob\'s answer');
  await byTestId(card(alice, trip), 'discussion-card-unread').waitFor({ state: 'detached', timeout: STEP });
  await badge(alice).waitFor({ state: 'detached', timeout: STEP });

  // Her only message is the one she may edit.
  await byTestId(detail(alice), 'message-edit').click();
  await alice.page.waitForFunction(
    () => document.querySelector('[data-testid="discussion-message-input"]')?.value === 'hello', null, { timeout: STEP });
  await send(alice, 'hello again');
  await message(alice, 'hello again').waitFor({ timeout: STEP });
  await message(bob, 'hello again').waitFor({ timeout: STEP });
  await message(bob, 'hello').waitFor({ state: 'detached', timeout: STEP });

  // The discussion is hers, so its rules let her delete Bob's message too;
  // the detail offers deleting on one's own messages only, so her program
  // gets the edit its delete button sends.
  const hi = await messageBox(alice, 'hi').getAttribute('data-msg');
  assert.equal(await byTestId(messageBox(alice, 'hi'), 'message-delete').count(), 0);
  await ok(alice.page, 'document.edit', [{ hex: alice.uid }, { hash: { hex: hi } }, { $delete: true }]);
  await message(alice, 'hi').waitFor({ state: 'detached', timeout: STEP });
  await message(bob, 'hi').waitFor({ state: 'detached', timeout: STEP });
  await message(bob, 'hello again').waitFor({ timeout: STEP });
  for (const user of [alice, bob]) assert.deepEqual(user.errors, [], user.name);
});

scenario('picture: Alice sends a picture in "Trip"; Bob\'s page shows it from her device and opens it in the viewer', () => pictureScenario(users, { trip }));
scenario('Alice lends Bob storage; Bob backs up to her and restores from there', async () => {
  await backupAtAContact(users, { byTestId, step: STEP });
});
scenario('Alice publishes a channel, a video post and a forum; Bob discovers, fetches, searches and follows', () => discoverScenario(users));
scenario('forums: a forum, a post, a comment, a withdrawal and a link between Alice and Bob', () => forumsScenario(users));
scenario('forum statements: a score from each, a label, a private note and an undo between Alice and Bob', () => statementsScenario(users));
scenario('invitations: Alice invites Bob from the members panel, he accepts on his People page and her device admits him', () => invitesScenario(users));
scenario('delivery: the line under Alice\'s message with a file waits, then names Bob\'s device once his has fetched it, then is gone', () => deliveryScenario(users, { trip }));
scenario('workspaces: Alice invites Bob into "Team", Bob joins "Plans" only through her, and his comment reaches her', () => workspacesScenario(users));
