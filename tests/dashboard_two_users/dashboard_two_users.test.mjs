// Two users, each with a core of their own in a network namespace of its own
// on one LAN (the namespace fixture, held by sorv-netlab, with a test relay
// in a namespace of its own), and Alice's second device on a third; each core
// with its dashboard, every page driven in
// headless Chromium, Alice's and Bob's `quorin` pages too. Alice finds Bob
// among the people nearby, asks him, he accepts, and each dashboard and each
// `quorin` People page lists the other, and lists the other once among the
// people nearby, as a contact no request is offered to; her People page's
// "Find people" opens her dashboard on its People section; Bob's second
// identity reaches her as an exported file; her second device, with a
// contact request to Bob still unanswered, joins her identity with the code
// of her join window, after five wrong codes have locked one, each refusal
// shown with its reason on the join it answers; each dashboard has named
// its start URL's file once, whatever showed its window since. The checks
// run in order on one set-up. Making namespaces needs root, as CI runs.
//
// Every wait is bounded and waits on a condition; the suite stops only the
// processes it started, by their ids.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Proc, STEP, bounded, logs, procs, waitFor } from '../support/processes.mjs';
import {
  acceptRequest, exportDocument, openDashboard, peopleLists, requestByDocument, says, shows, until,
} from '../support/dashboard_steps.mjs';

const require = createRequire(join(process.env.BROWSER_DRIVER_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const CORE = process.env.SORV_CORE_BINARY;
const DASHBOARD = process.env.SORV_DASHBOARD_BINARY;
const NETLAB = process.env.SORV_NETLAB_BINARY;
const QUORIN = process.env.QUORIN_BINARY;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const START = 180000;  // a program's start, the core's login included

let dir;
let lab;
let browser;
const users = {};

function labCores() {
  const cores = [];
  for (const line of lab.out.split('\n')) {
    const m = /^core (\d+) (\S+) (\S+)$/.exec(line);
    if (m) cores[Number(m[1])] = { ns: m[2], address: m[3] };
  }
  return cores;
}

// The lab's relay, "address:port".
const labRelay = () => /^relay (\S+)$/m.exec(lab.out)?.[1];

// A core's configuration naming only the lab's relay, so it never looks the
// default one up: the CBOR map {"relay": [address]}.
function relayConfig(address) {
  const text = (s) => {
    const b = Buffer.from(s, 'utf8');
    assert.ok(b.length < 256);
    return Buffer.concat([Buffer.from(b.length < 24 ? [0x60 + b.length] : [0x78, b.length]), b]);
  };
  return Buffer.concat([Buffer.from([0xa1]), text('relay'), Buffer.from([0x81]), text(address)]);
}

// One user: a home, a core in namespace `ns`, the dashboard beside it (in
// the test's own namespace: the core's socket crosses namespaces), and the
// dashboard's page in a browser context of its own (cookies do not tell
// ports apart). With `quorin`, the program too, which the dashboard's first
// run approves and grants the identity, and its page in the same context
// (the two programs' cookies have names of their own).
async function startUser(name, ns, { quorin = false } = {}) {
  const root = join(dir, name.replace(' ', '-').toLowerCase());
  const home = join(root, 'home');
  const data = join(root, 'data');
  const coreDir = join(home, '.sorv');
  const sock = join(coreDir, 'core.sock');
  mkdirSync(coreDir, { recursive: true, mode: 0o700 });
  const relay = labRelay();
  writeFileSync(join(coreDir, 'sorv.conf'), relayConfig(relay), { mode: 0o600 });
  const keep = {};
  for (const k of ['PATH', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k] !== undefined) keep[k] = process.env[k];
  }
  const env = { ...keep, HOME: home, XDG_DATA_HOME: data, SORV_SOCKET: sock, SORV_KEYSTORE: 'off',
    SORV_DASHBOARD_OPEN: 'none', SORV_DASHBOARD_PORT: '0', QUORIN_SHELL_OPEN: 'none', QUORIN_SHELL_PORT: '0',
    QUORIN_IDENTITY_NAME: name };
  // Nothing answers STUN in the lab: peers meet directly or through the relay.
  const stun = `${relay.split(':')[0]}:3478`;
  const core = new Proc(`${name}'s core`, 'ip', ['netns', 'exec', ns, CORE, '-p', '0', '-T', stun, '-t', `unix:${sock}`],
    { cwd: coreDir, env });
  await waitFor(() => core.out.includes(`App transport: unix:${sock} `) || !core.running, `${name}'s core listening`, START);
  assert.ok(core.running, core.out);
  const dashboard = new Proc(`${name}'s dashboard`, DASHBOARD, [], { env });
  // No `quorin` runs here: the dashboard's first run waits for it, its page
  // is served meanwhile.
  await waitFor(() => dashboard.out.includes(`sorv-dashboard: created the identity "${name}"`) || !dashboard.running,
    `${name}'s dashboard with an identity`, START);
  assert.ok(dashboard.running, dashboard.out);
  const url = readFileSync(join(data, 'org.quorin.desktop-setup', 'dashboard-url'), 'utf8').trim();
  const context = await browser.newContext();
  const { page, errors } = await openDashboard(context, url, name);
  const user = { name, core, dashboard, context, page, errors, data };
  if (quorin) await startQuorin(user, env);
  return user;
}

// How often the dashboard has been asked to show its window: the start URL
// is named once, at its start, and each later show says "opened".
const windowsAsked = (user) => user.dashboard.out.split('\n').filter((l) => l.startsWith('webshell: opened')).length;

// The user's `quorin`, once the dashboard's first run has approved it and
// granted the identity, and its page on the People view. Every call of the
// page's window.focus is counted: the page takes the focus when the
// dashboard answers one of its requests with success.
async function startQuorin(user, env) {
  const asked = windowsAsked(user);
  const program = new Proc(`${user.name}'s quorin`, QUORIN, [], { env });
  const file = join(user.data, 'org.quorin.desktop', 'shell-url');
  await waitFor(() => (program.out.includes(`its address is in ${file}`) && user.dashboard.out.includes('sorv-dashboard: ready\n'))
    || !program.running || !user.dashboard.running, `${user.name}'s quorin approved and serving its page`, START);
  assert.ok(program.running && user.dashboard.running, logs());
  assert.match(user.dashboard.out, new RegExp(`granted the identity "${user.name}" to Quorin, with all its contacts`));
  // A first start shows the dashboard once.
  await waitFor(() => windowsAsked(user) > asked, `${user.name}'s dashboard asking for its window on a first start`);
  const page = await user.context.newPage();
  await page.addInitScript(() => {
    window.__focusCalls = 0;
    const focus = window.focus.bind(window);
    window.focus = () => { window.__focusCalls += 1; focus(); };
  });
  page.on('pageerror', (e) => user.errors.push(String(e)));
  await page.goto(readFileSync(file, 'utf8').trim());
  await page.locator('[data-testid="nav-people"]').click({ timeout: STEP });
  await page.locator('[data-testid="people-page"]').waitFor({ timeout: STEP });
  Object.assign(user, { quorin: program, quorinPage: page });
}

before(async () => {
  for (const [k, v] of [['SORV_CORE_BINARY', CORE], ['SORV_DASHBOARD_BINARY', DASHBOARD], ['SORV_NETLAB_BINARY', NETLAB],
    ['QUORIN_BINARY', QUORIN]]) {
    assert.ok(v, `${k} names the program`);
  }
  dir = mkdtempSync(join(tmpdir(), 'dashboard-two-users-'));
  // Its standard input open is what keeps the lab; closing it removes the lab.
  lab = new Proc('netlab', NETLAB, ['3', 'relay'], {}, { stdin: 'pipe' });
  await waitFor(() => lab.out.includes('ready\n') || !lab.running, 'the namespaces', START);
  assert.ok(lab.running, `the namespaces could not be made:\n${lab.out}`);
  browser = await chromium.launch({ executablePath: CHROMIUM, args: FLAGS });
  const [a, b, c] = labCores();
  users.alice = await startUser('Alice Example', a.ns, { quorin: true });
  users.bob = await startUser('Bob Example', b.ns, { quorin: true });
  users.laptopNamespace = c.ns;
});

after(async () => {
  await browser?.close();
  for (const p of [...procs].reverse()) {
    if (p === lab) continue;
    await p.stop().catch(() => p.stop('SIGKILL', STEP));
  }
  if (lab?.running) {
    lab.child.stdin.end();
    await bounded(lab.ended, STEP, 'the namespaces removed').catch(() => lab.stop());
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('Alice finds Bob nearby and asks him; he accepts, and each dashboard and People page lists the other', async () => {
  const { alice, bob } = users;
  for (const u of [alice, bob]) await u.page.click('[data-testid="dashboard-tab-people"]');
  await shows(alice, `dashboard-nearby-request-${bob.name}`);
  await alice.page.click(`[data-testid="dashboard-nearby-request-${bob.name}"]`);
  await alice.page.waitForFunction(() => document.querySelector('[data-testid="dashboard-message"]')?.textContent,
    undefined, { timeout: STEP });
  assert.equal(await alice.page.locator('[data-testid="dashboard-message"]').getAttribute('role'), 'status',
    await alice.page.locator('[data-testid="dashboard-message"]').textContent());

  await acceptRequest(bob, alice.name);
  await shows(bob, `dashboard-contact-${alice.name}`);
  await shows(alice, `dashboard-contact-${bob.name}`);
  // Alice's page followed her request to its answer.
  await alice.page.waitForFunction((n) => document.querySelector(`[data-testid="dashboard-sent-${n}"]`)?.textContent
    === `${n} accepted: you are now contacts`, bob.name, { timeout: STEP });
  // Each `quorin` sees the new contact without being asked to.
  for (const [u, other] of [[alice, bob], [bob, alice]]) await peopleLists(u.quorinPage, other.name);
  // Among the people nearby each is now the other's contact, listed once
  // (Bob's core also keeps the record Alice's request left), with no
  // request offered.
  for (const [u, other] of [[alice, bob], [bob, alice]]) {
    await shows(u, `dashboard-nearby-contact-${other.name}`);
    assert.equal(await u.page.locator(`[data-testid="dashboard-nearby-${other.name}"]`).count(), 1,
      await u.page.locator('[data-testid="dashboard-nearby"]').innerText());
    assert.equal(await u.page.locator(`[data-testid="dashboard-nearby-request-${other.name}"]`).count(), 0);
    assert.equal(await u.page.locator(`[data-testid="dashboard-nearby-${other.name}"]`).getAttribute('data-standing'),
      'contact');
  }
});

test('Alice\'s People page asks for people: her dashboard opens on People, and finishing there answers her page', async () => {
  const { alice } = users;
  const quorin = alice.quorinPage;
  const asked = windowsAsked(alice);
  // A success toast closes itself: every one shown is recorded as it comes.
  await quorin.evaluate(() => {
    window.__successToasts = [];
    new MutationObserver(() => {
      for (const t of document.querySelectorAll('[data-testid="toast-success"]')) {
        if (!window.__successToasts.includes(t.textContent)) window.__successToasts.push(t.textContent);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await quorin.locator('[data-testid^="people-find-"]:not([data-testid^="people-find-empty-"])').click();
  await quorin.waitForFunction(() => window.__successToasts.includes('Continue in Sorv to find people'), null,
    { timeout: STEP });
  await waitFor(() => windowsAsked(alice) > asked, 'Alice\'s dashboard asking for its window');
  // The window it asks for is a new one: it starts on the request.
  await alice.page.goto(readFileSync(join(alice.data, 'org.quorin.desktop-setup', 'dashboard-url'), 'utf8').trim());
  await shows(alice, 'dashboard-active-request');
  assert.equal(await alice.page.locator('[data-testid="dashboard-active-request"] span').textContent(),
    'Quorin asked for this (identity.contact).');
  await shows(alice, 'dashboard-contacts');
  assert.ok(await alice.page.locator('[data-testid="dashboard-tab-people"]').evaluate((b) => b.classList.contains('active')));
  // A second window of her dashboard, already signed in, offers the same
  // request; answering in the first takes it away there too.
  const other = await alice.context.newPage();
  other.on('pageerror', (e) => alice.errors.push(String(e)));
  await other.goto(new URL(alice.page.url()).origin + '/');
  await other.locator('[data-testid="dashboard-active-request"]').waitFor({ timeout: STEP });
  const focused = await quorin.evaluate(() => window.__focusCalls);
  await alice.page.click('[data-testid="dashboard-request-done"]');
  await alice.page.locator('[data-testid="dashboard-active-request"]').waitFor({ state: 'detached', timeout: STEP });
  await other.locator('[data-testid="dashboard-active-request"]').waitFor({ state: 'detached', timeout: STEP });
  await other.close();
  await quorin.waitForFunction((n) => window.__focusCalls > n, focused, { timeout: STEP });
  await alice.page.click('[data-testid="dashboard-tab-requests"]');
  await shows(alice, 'dashboard-requests');
  await alice.page.waitForFunction(() => document.querySelector('[data-testid="dashboard-requests"]')?.textContent
    .endsWith('No requests.'), null, { timeout: STEP });
  // Back where the first check left her.
  await alice.page.click('[data-testid="dashboard-tab-people"]');
  await shows(alice, 'dashboard-contacts');
});

// The lab's documents lead to their identities through the relay, once
// the relay serves them (the text to copy holds the same bytes as the file).
const exportNamingRelay = (user, name) => exportDocument(user, name, 'relay://');

test('Bob exports his second identity to a file; Alice sends a request with it, and he accepts', async () => {
  const { alice, bob } = users;
  const work = 'Bob Work';
  await bob.page.click('[data-testid="dashboard-tab-device"]');
  await bob.page.fill('[data-testid="dashboard-new-identity"]', work);
  await bob.page.click('[data-testid="dashboard-create-identity"]');
  await shows(bob, `dashboard-identity-${work}`);
  await exportNamingRelay(bob, work);
  const [download] = await Promise.all([
    bob.page.waitForEvent('download', { timeout: STEP }),
    bob.page.click(`[data-testid="dashboard-export-${work}"]`),
  ]);
  assert.equal(download.suggestedFilename(), `${work}.sorv-identity`);
  const file = join(dir, download.suggestedFilename());
  await download.saveAs(file);

  await requestByDocument(alice, { file }, work);
  // The chooser is the page's own button, and it names the file chosen.
  await says(alice, 'dashboard-document-file-choose', 'Choose a file…');
  await says(alice, 'dashboard-document-file-name', `${work}.sorv-identity`);
  await acceptRequest(bob, alice.name);
  await says(alice, `dashboard-sent-${work}`, `${work} accepted: you are now contacts`);
  await shows(alice, `dashboard-contact-${work}`);
  // Alice is a contact of both of Bob's identities now.
  await bob.page.waitForFunction((n) => document.querySelectorAll(`[data-testid="dashboard-contact-${n}"]`).length === 2,
    alice.name, { timeout: STEP });
});

test('Alice\'s second device: five wrong codes lock her join window, each refusal shown on the join; with the right code it joins her identity', async () => {
  const { alice, bob } = users;
  const laptop = await startUser('Alice Laptop', users.laptopNamespace);
  // A contact request the laptop sent before, parked at Bob's and never
  // answered: the join's refusals are not its answers.
  await laptop.page.click('[data-testid="dashboard-tab-people"]');
  await shows(laptop, 'dashboard-join-requests');
  assert.equal(await laptop.page.locator('[data-testid="dashboard-join-requests"] p').textContent(),
    'No device is asking to join.');
  await requestByDocument(laptop, { text: await exportNamingRelay(bob, bob.name) }, bob.name);
  const document = await exportNamingRelay(alice, alice.name);
  const openWindow = async () => {
    await alice.page.click(`[data-testid="dashboard-join-enable-${alice.name}"]`);
    const code = await alice.page.locator(`[data-testid="dashboard-join-code-${alice.name}"]`).textContent({ timeout: STEP });
    assert.match(code, /^[0-9]{6}$/);
    return code;
  };
  const code = await openWindow();
  const wrong = String((Number(code) + 1) % 1000000).padStart(6, '0');

  await laptop.page.click('[data-testid="dashboard-tab-device"]');
  // The fields say what they are for.
  assert.equal(await laptop.page.locator('label:has([data-testid="dashboard-join-code"]) > span').textContent(), 'Join code');
  assert.equal(await laptop.page.getAttribute('[data-testid="dashboard-join-code"]', 'placeholder'), 'six digits');
  await laptop.page.fill('[data-testid="dashboard-join-document"]', document);
  const refused = (n) => until(laptop, (want) => document.querySelectorAll(
    '[data-testid="dashboard-sent-join"] li[data-status="rejected"]').length === want, n, `${n} refused`);
  for (let n = 1; n <= 5; n++) {
    await laptop.page.fill('[data-testid="dashboard-join-code"]', wrong);
    await laptop.page.click('[data-testid="dashboard-join-send"]');
    await refused(n);
  }
  const reason = `${alice.name}'s device refused: the code is wrong or its join window is closed (five wrong codes close it)`;
  assert.equal(await laptop.page.locator('[data-testid="dashboard-sent-join"] li').last().textContent(), reason);
  await says(laptop, 'dashboard-message', reason);
  // The request to Bob, on People, still waits for his answer.
  await laptop.page.click('[data-testid="dashboard-tab-people"]');
  await says(laptop, `dashboard-sent-${bob.name}`, `${bob.name}: waiting for their answer`);
  await laptop.page.click('[data-testid="dashboard-tab-device"]');
  await laptop.page.fill('[data-testid="dashboard-join-document"]', document);
  await says(alice, 'dashboard-message', 'The join window was closed after five wrong codes. Open a new one to try again.');
  await shows(alice, `dashboard-join-enable-${alice.name}`);
  // Even the right code finds the window closed now.
  await laptop.page.fill('[data-testid="dashboard-join-code"]', code);
  await laptop.page.click('[data-testid="dashboard-join-send"]');
  await refused(6);

  const fresh = await openWindow();
  await laptop.page.fill('[data-testid="dashboard-join-code"]', fresh);
  await laptop.page.click('[data-testid="dashboard-join-send"]');
  await alice.page.click('[data-testid="dashboard-tab-people"]');
  const accept = alice.page.locator('[data-testid^="dashboard-join-accept-"]');
  await accept.waitFor({ timeout: STEP });
  await accept.click();
  await laptop.page.locator('[data-testid="dashboard-sent-join"] li[data-status="accepted"]').waitFor({ timeout: STEP });
  assert.equal(await laptop.page.locator('[data-testid="dashboard-sent-join"] li[data-status="accepted"]').textContent(),
    `This device now belongs to ${alice.name}`);
  await shows(laptop, `dashboard-identity-${alice.name}`);
  await alice.page.click('[data-testid="dashboard-tab-device"]');
  await says(alice, `dashboard-signers-${alice.name}`, '2 devices');
});

test('Each dashboard named its start URL\'s file once, at its start, however often its window was shown since', () => {
  for (const u of [users.alice, users.bob]) {
    const lines = u.dashboard.out.split('\n');
    assert.equal(lines.filter((l) => l.startsWith('webshell: serving the page; its address is in ')).length, 1,
      u.dashboard.out);
    assert.ok(windowsAsked(u) >= 1, u.dashboard.out);
  }
  assert.ok(windowsAsked(users.alice) >= 2, users.alice.dashboard.out);
});

test('Bob\'s quorin, with Alice among its contacts, stops without an error line', async () => {
  const { bob } = users;
  const from = bob.quorin.out.length;
  assert.equal(await bob.quorin.stop(), 0, bob.quorin.out.slice(from));
  await bounded(bob.quorin.closed, STEP, 'Bob\'s quorin\'s last lines');
  const lines = bob.quorin.out.slice(from).split('\n').filter((l) => l);
  // Its peer links end on purpose: no call or subscription ended "with error".
  assert.deepEqual(lines.filter((l) => /rpc error|ended with error/.test(l)), [], lines.join('\n'));
  assert.equal(lines.at(-1), 'stopped', lines.join('\n'));
});
