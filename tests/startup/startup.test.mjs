// The start-up road end to end, with real processes in a temporary home:
// the core (local socket only), `quorin` serving its page without opening a
// browser, the dashboard that approves it and grants it an identity on its
// first start, and the page in headless Chromium. The tests run in order and share the
// processes: first start, second start, restart, a core that goes away and
// comes back, `quorin` without a core, and what the page's gate lets in.
// What the page shows on the way (the splash, the connection banner) runs
// next, in a home of its own, since it ends by replacing its core; then the
// first run as a newcomer sees it: help and version, the window's layout in
// both languages, and the page once `quorin` has stopped and started again.
//
// Every wait is bounded and waits on a condition; the suite stops only the
// processes it started, by their ids.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync,
  writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Proc, STEP, bounded, procs, waitFor } from '../support/processes.mjs';
import { ok, probe } from '../support/page_probe.mjs';

// The shell's browser tests pin the browser driver; this suite uses theirs.
const require = createRequire(join(process.env.BROWSER_DRIVER_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const QUORIN = process.env.QUORIN_BINARY;
const CORE = process.env.SORV_CORE_BINARY;
const DASHBOARD = process.env.SORV_DASHBOARD_BINARY;
const RUN_SCRIPT = fileURLToPath(new URL('../../scripts/run.sh', import.meta.url));
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Bounds for a loaded machine (two cores in CI, sanitizers on).
const START = 180000;  // a program's start, the core's login included

const NAME = 'Alice Example';
const WAITING = '[sorv] Quorin: waiting for approval in the Sorv dashboard';
const started = Date.now();

let dir;
let home;
let data;
let coreDir;
let sock;
let state;      // quorin's state folder
let toolState;  // the dashboard's folder (its vault, its start URL)
let browser;
let context;
let page;
const secrets = new Set();  // start tokens and cookies seen

// ---- processes -------------------------------------------------------------

function env(extra = {}) {
  const keep = {};
  for (const k of ['PATH', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k] !== undefined) keep[k] = process.env[k];
  }
  return { ...keep, HOME: home, XDG_DATA_HOME: data, SORV_SOCKET: sock, SORV_KEYSTORE: 'off',
    QUORIN_SHELL_OPEN: 'none', QUORIN_SHELL_PORT: '0', SORV_DASHBOARD_OPEN: 'none', SORV_DASHBOARD_PORT: '0',
    QUORIN_IDENTITY_NAME: NAME, ...extra };
}

// The folders of one home; the core's working folder holds its socket.
function useHome(root) {
  home = join(root, 'home');
  data = join(root, 'data');
  coreDir = join(home, '.sorv');
  sock = join(coreDir, 'core.sock');
  state = join(data, 'org.quorin.desktop');
  toolState = join(data, 'org.quorin.desktop-setup');
  mkdirSync(coreDir, { recursive: true, mode: 0o700 });
}

async function startCore(extra = []) {
  const core = new Proc('core', CORE, ['-b', '-l', '-n', '-p', '0', '-t', `unix:${sock}`, ...extra],
    { cwd: coreDir, env: env() });
  await waitFor(() => core.out.includes(`App transport: unix:${sock} `) || !core.running,
    'the core listening', START);
  assert.ok(core.running, `the core ended:\n${core.out}`);
  return core;
}

function startQuorin(extra = {}) {
  return new Proc('quorin', QUORIN, [], { env: env(extra) });
}

// Whether a dashboard has said "ready" and serves its page. Its first-run
// work says "ready" on a thread of its own, which can come before the shell
// has written the start URL and taken over SIGTERM: a stop or a read of the
// URL file between the two would meet a dashboard still starting.
const dashboardServing = (dashboard) => dashboard.out.includes('sorv-dashboard: ready\n') &&
  existsSync(join(toolState, 'dashboard-url'));

// The dashboard's first start, to its "ready" line and start URL (or its
// end); it stays.
async function startDashboard() {
  const dashboard = new Proc('dashboard', DASHBOARD, [], { env: env() });
  await waitFor(() => dashboardServing(dashboard) || !dashboard.running, 'the dashboard ready', START);
  return dashboard;
}

// The dashboard's first-run work, then a clean stop: what the setup tool
// before it did in one run.
async function runTool() {
  const tool = await startDashboard();
  await tool.stop();
  assert.ok(tool.out.split('\n').includes('stopped'), tool.out);
  return tool;
}

// The start URL once `quorin` serves the page.
async function startUrl(quorin) {
  const file = join(state, 'shell-url');
  await waitFor(() => (quorin.out.includes(`its address is in ${file}`) && existsSync(file)) || !quorin.running,
    'the start URL', START);
  assert.ok(quorin.running, `quorin ended:\n${quorin.out}`);
  const url = readFileSync(file, 'utf8').trim();
  secrets.add(new URL(url).searchParams.get('token') ?? url.split('=').pop());
  return url;
}

// What under `folder` (itself included) another user of the machine could
// read or list: each file whose mode is not 0600 and each folder whose mode
// is not 0700, as "path mode".
function notPrivate(folder) {
  const out = [];
  const look = (p, want) => {
    const mode = statSync(p).mode & 0o777;
    if (mode !== want) out.push(`${p} ${mode.toString(8)}`);
  };
  const walk = (d) => {
    look(d, 0o700);
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) look(p, 0o600);
    }
  };
  walk(folder);
  return out;
}

async function rememberCookies() {
  for (const c of await context.cookies()) secrets.add(c.value);
}

// Every file under a folder with its bytes and modification time.
function snapshot(folder) {
  const out = {};
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) out[p] = `${statSync(p).mtimeMs}:${readFileSync(p).toString('hex')}`;
    }
  };
  walk(folder);
  return out;
}

// ---- the page ----------------------------------------------------------------

// Whichever page `quorin` embeds: the placeholder shows the identity's
// name, the real page its layout once an identity is known.
async function showsIdentity(p, name) {
  await p.waitForFunction((n) => {
    if (window.quorinPlaceholder) {
      const shown = document.getElementById('identities');
      return !!shown && shown.textContent.includes(n);
    }
    return !!document.getElementById('layout');
  }, name, { timeout: STEP });
}

function signalSeen(p, name, value) {
  return p.waitForFunction(([n, v]) => window.__probe.signals.some((s) => s[0] === n &&
    (v === undefined || JSON.stringify(s[1]) === JSON.stringify(v))), [name, value], { timeout: STEP });
}

// The connection banner's text, once it shows.
function bannerReads(p, text) {
  return p.waitForFunction(
    (t) => document.querySelector('[data-testid="connection-banner"]')?.textContent === t,
    text, { timeout: STEP });
}

// ---- the suite -----------------------------------------------------------------

let core;
let quorin;
let uid;
let docHash;

before(async () => {
  assert.ok(QUORIN && CORE && DASHBOARD, 'QUORIN_BINARY, SORV_CORE_BINARY and SORV_DASHBOARD_BINARY name the programs');
  dir = mkdtempSync(join(tmpdir(), 'quorin-startup-'));
  useHome(dir);
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, chromiumSandbox: false, args: FLAGS });
  context = await browser.newContext();
});

after(async () => {
  if (browser) await browser.close();
  for (const p of procs) {
    if (p.running) await p.stop('SIGKILL').catch(() => {});
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
  console.log(`# start-up suite: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

test('first start: quorin waits, the tool approves and grants, then the page serves the identity', async () => {
  core = await startCore();
  quorin = startQuorin();
  await waitFor(() => quorin.out.includes(WAITING), 'the waiting line', START);
  assert.ok(!existsSync(join(state, 'shell-url')), 'the page is served before the approval');
  const appId = readFileSync(join(state, 'app-id'), 'utf8');
  assert.match(appId, /^[0-9a-f]{64}\n$/);
  assert.equal(statSync(join(state, 'app-id')).mode & 0o777, 0o600);

  const tool = await runTool();
  assert.equal(tool.code, 0, tool.out);
  assert.match(tool.out, new RegExp(`sorv-dashboard: created the identity "${NAME}"`));
  assert.match(tool.out, new RegExp(`sorv-dashboard: approved Quorin \\(app ${appId.slice(0, 8)}\\)`));
  assert.match(tool.out, new RegExp(`sorv-dashboard: granted the identity "${NAME}" to Quorin, with all its contacts`));

  const url = await startUrl(quorin);
  page = await context.newPage();
  await page.goto(url);
  await rememberCookies();
  await showsIdentity(page, NAME);

  await probe(page);
  assert.deepEqual(await ok(page, 'core.status'), { connected: true, login: 'normal' });
  const ids = await ok(page, 'identity.list');
  assert.equal(ids.length, 1, JSON.stringify(ids));
  assert.equal(ids[0].privkey, true);
  assert.equal(ids[0].name, NAME);
  assert.equal(ids[0].uid.hex.length, 64);
  uid = ids[0].uid;
  const host = await ok(page, 'host.get');
  assert.equal(host.hid.hex.length, 64, JSON.stringify(host));
  assert.equal(await ok(page, 'locale.set', ['fi']), 'fi');
  await ok(page, 'sync.stopped');
});

test('the gate: another browser without the cookie gets 403 and no WebSocket', async () => {
  const origin = new URL(page.url()).origin;
  const stranger = await browser.newContext();
  try {
    const other = await stranger.newPage();
    const res = await other.goto(`${origin}/`);
    assert.equal(res.status(), 403);
    // From the page's own origin, so only the missing cookie refuses it.
    const opened = await other.evaluate((o) => new Promise((resolve) => {
      const ws = new WebSocket(`${o.replace('http', 'ws')}/.shell/ws?window=main`);
      ws.onopen = () => resolve('opened');
      ws.onerror = () => resolve('refused');
      ws.onclose = () => resolve('refused');
    }), origin);
    assert.equal(opened, 'refused');
  } finally {
    await stranger.close();
  }
});

test('restart: a second start needs no approval, keeps the identity and the documents', async () => {
  docHash = await ok(page, 'document.add', [uid, 'profile', { alias: 'written before the restart' }]);
  assert.equal(docHash.hex.length, 64);
  assert.equal((await ok(page, 'document.get', [docHash])).alias, 'written before the restart');
  await page.close();
  assert.equal(await quorin.stop(), 0, 'quorin ends normally on SIGTERM');
  // Everything quorin and the dashboard made of the user's data, its
  // databases and their files' folders among it, is the user's alone.
  assert.deepEqual(notPrivate(data), []);
  await core.stop();

  core = await startCore();
  quorin = startQuorin();
  const url = await startUrl(quorin);
  assert.ok(!quorin.out.includes(WAITING), 'the core forgot the approval');
  const toolFiles = snapshot(toolState);
  const tool = await runTool();
  assert.equal(tool.code, 0, tool.out);
  assert.deepEqual(tool.out.split('\n').filter((l) => l.startsWith('sorv-dashboard: ')),
    ['sorv-dashboard: nothing to change', 'sorv-dashboard: ready'], tool.out);
  assert.deepEqual(snapshot(toolState), toolFiles, 'the tool wrote a file');

  page = await context.newPage();
  await page.goto(url);
  await rememberCookies();
  await showsIdentity(page, NAME);
  await probe(page);
  const ids = await ok(page, 'identity.list');
  assert.deepEqual(ids.map((i) => i.uid.hex), [uid.hex]);
  assert.equal((await ok(page, 'document.get', [docHash])).alias, 'written before the restart');
});

test('reloading the page keeps answers and signals flowing', async () => {
  await page.reload();
  await showsIdentity(page, NAME);
  await probe(page);
  assert.deepEqual(await ok(page, 'core.status'), { connected: true, login: 'normal' });
  const hash = await ok(page, 'document.add', [uid, 'profile', { alias: 'after the reload' }]);
  await signalSeen(page, 'document.changed');
  assert.equal((await ok(page, 'document.get', [hash])).alias, 'after the reload');
});

test('the core going away and coming back reaches the page without restarting quorin', async () => {
  const pid = quorin.pid;
  await core.stop();
  await signalSeen(page, 'core.connected', false);
  core = await startCore();
  await signalSeen(page, 'core.connected', true);
  assert.ok(quorin.running && quorin.pid === pid);
  assert.deepEqual(await ok(page, 'core.status'), { connected: true, login: 'normal' });
});

test('without a core quorin says why in one line, ends with 1 and opens no browser', async () => {
  // quorin waiting to reconnect when it is stopped still ends normally.
  await page.evaluate(() => { window.__probe.signals.length = 0; });
  await core.stop();
  await signalSeen(page, 'core.connected', false);
  await page.close();
  assert.equal(await quorin.stop(), 0, quorin.out);
  // A browser first on the path that would leave a mark, on a display
  // that seems present.
  const mark = join(dir, 'browser-started');
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'chromium'), `#!/bin/sh\ntouch '${mark}'\n`);
  chmodSync(join(bin, 'chromium'), 0o755);
  const alone = startQuorin({ QUORIN_SHELL_OPEN: 'chromium', DISPLAY: ':99',
    PATH: `${bin}:${process.env.PATH}` });
  assert.equal(await bounded(alone.ended, START, 'quorin ending without a core'), 1, alone.out);
  const fatal = alone.out.split('\n').filter((l) => l.startsWith('[fatal] '));
  assert.equal(fatal.length, 1, alone.out);
  assert.ok(fatal[0].startsWith('[fatal] Quorin failed to start: services init (unix): '), fatal[0]);
  assert.ok(!existsSync(mark), 'a browser was started');
  assert.ok(!existsSync(join(state, 'shell-url')));
});

// A core that approves every app: `quorin` is approved at once and holds no
// identity until the tool grants it one.
test('an approved quorin without an identity waits on the splash until the tool grants one', async () => {
  useHome(join(dir, 'approved'));
  core = await startCore(['-Q']);
  quorin = startQuorin();
  const url = await startUrl(quorin);
  page = await context.newPage();
  await page.goto(url);
  await rememberCookies();
  await page.waitForFunction(
    () => document.querySelector('[data-testid="splash"]')?.textContent.includes('Waiting for identity'),
    null, { timeout: STEP });
  assert.equal(await page.textContent('[data-testid="splash-title"]'), 'Waiting for identity');
  assert.equal(await page.locator('[data-testid="layout"]').count(), 0);

  const tool = await runTool();
  assert.equal(tool.code, 0, tool.out);
  assert.ok(!tool.out.includes('sorv-dashboard: approved Quorin'), tool.out);
  assert.match(tool.out, new RegExp(`sorv-dashboard: granted the identity "${NAME}" to Quorin`));
  await page.locator('[data-testid="layout"]').waitFor({ timeout: STEP });
  assert.equal(await page.locator('[data-testid="splash"]').count(), 0);
  assert.equal(await page.locator('[data-testid="connection-banner"]').count(), 0);
});

test('a killed core shows the lost-connection banner; the same quorin drops it once the core is back', async () => {
  const pid = quorin.pid;
  await core.stop('SIGKILL');
  await bannerReads(page, 'Lost connection to Sorv — reconnecting…');
  assert.ok(await page.locator('[data-testid="layout"]').isVisible(), 'the layout stays under the banner');
  core = await startCore(['-Q']);
  await page.locator('[data-testid="connection-banner"]').waitFor({ state: 'detached', timeout: STEP });
  assert.ok(quorin.running && quorin.pid === pid, quorin.out);
  assert.ok(await page.locator('[data-testid="layout"]').isVisible());
});

test('a core started again without its configuration is refused with the reset banner', async () => {
  const conf = join(coreDir, 'sorv.conf');
  assert.ok(existsSync(conf), 'the core keeps its configuration in its working folder');
  await core.stop();
  await bannerReads(page, 'Lost connection to Sorv — reconnecting…');
  rmSync(conf);
  core = await startCore(['-Q']);
  await bannerReads(page, 'Sorv was reset or replaced — Quorin will not connect to it.');
  assert.ok(quorin.running, quorin.out);
  await page.close();
  assert.equal(await quorin.stop(), 0, quorin.out);
  await core.stop();
});

// ---- the first run as a newcomer sees it ----------------------------------------

// Runs a program to its end with the given environment; stdout and stderr apart.
function runToEnd(file, args, environment, cwd) {
  return new Promise((resolve) => {
    const child = spawn(file, args, { env: environment, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c.toString(); });
    child.stderr.on('data', (c) => { stderr += c.toString(); });
    child.on('exit', (code, signal) => resolve({ code: code === null ? `signal ${signal}` : code, stdout, stderr }));
  });
}

test('help, version and unknown options: answered before any folder is touched', async () => {
  const fresh = mkdtempSync(join(tmpdir(), 'quorin-fresh-home-'));
  try {
    const bare = { PATH: process.env.PATH, HOME: fresh, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? '' };
    const cases = [
      // program, arguments, status, a text the output holds
      [QUORIN, ['--help'], 0, 'Usage: quorin'],
      [QUORIN, ['-h'], 0, 'Usage: quorin'],
      [QUORIN, ['--version'], 0, 'Quorin '],
      [QUORIN, ['--bogus'], 2, "quorin: unknown option '--bogus'"],
      [QUORIN, ['extra'], 2, "quorin: unexpected argument 'extra'"],
      [DASHBOARD, ['--help'], 0, 'Usage: sorv-dashboard'],
      [DASHBOARD, ['--version'], 0, 'sorv-dashboard '],
      [DASHBOARD, ['--bogus'], 2, "sorv-dashboard: unknown option '--bogus'"],
      [CORE, ['--help'], 0, 'Usage: '],
      [CORE, ['--version'], 0, 'Sorv Core v'],
    ];
    for (const [file, args, status, text] of cases) {
      const what = `${file.split('/').pop()} ${args.join(' ')}`;
      const r = await bounded(runToEnd(file, args, bare, fresh), START, what);
      assert.equal(r.code, status, `${what}: ${r.stdout}${r.stderr}`);
      assert.ok((r.stdout + r.stderr).includes(text), `${what}: ${r.stdout}${r.stderr}`);
      assert.ok(!(r.stdout + r.stderr).includes('illegal option'), `${what}: ${r.stdout}${r.stderr}`);
      // Help goes where a pager reads it; refusals to standard error.
      if (status === 0) assert.equal(r.stderr, '', `${what}: ${r.stderr}`);
    }
    const help = (await runToEnd(QUORIN, ['--help'], bare, fresh)).stdout;
    for (const name of ['QUORIN_SHELL_OPEN', 'QUORIN_SHELL_PORT', 'QUORIN_IDENTITY_NAME', 'SORV_KEYSTORE', 'XDG_DATA_HOME']) {
      assert.ok(help.includes(name), `--help names ${name}:\n${help}`);
    }
    assert.deepEqual(readdirSync(fresh), [], 'a folder appeared in the fresh home');
  } finally {
    rmSync(fresh, { recursive: true, force: true });
  }
});

// The page as the user sees it: the real program, its core and the tool in
// a home of their own, every feature switched on so that every rail item
// shows.
const FEATURES = ['forums', 'channels', 'discover', 'music', 'presentations', 'backup', 'gate'];
const SIZES = [[1280, 800], [800, 600], [360, 740]];
let firstRunUrl;

async function useLanguage(p, tag) {
  await p.evaluate(([t, features]) => {
    localStorage.setItem('quorin.locale', t);
    for (const f of features) localStorage.setItem(`quorin.feature.${f}`, '1');
  }, [tag, FEATURES]);
  await p.reload();
  await p.locator('#layout').waitFor({ timeout: STEP });
}

// The root's and the layout's widths against the viewport's, and every
// rail label that is cut or overflows its item.
function measure(p) {
  return p.evaluate(() => {
    const width = (sel) => document.querySelector(sel)?.getBoundingClientRect().width;
    const labels = [...document.querySelectorAll('#nav .nav-label')].map((el) => ({
      text: el.textContent,
      whole: el.textContent.trim() !== '' && !el.textContent.endsWith('…'),
      fits: el.scrollWidth <= el.clientWidth && el.getBoundingClientRect().width <= el.closest('button').getBoundingClientRect().width + 0.5,
      ellipsis: getComputedStyle(el).textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth,
    }));
    return { viewport: window.innerWidth, root: width('#root'), layout: width('#layout'),
      overflowX: document.documentElement.scrollWidth > window.innerWidth, labels };
  });
}

test('the window: the application fills the viewport and the rail keeps its labels whole, in both languages', async () => {
  useHome(join(dir, 'first-run'));
  core = await startCore(['-Q']);
  quorin = startQuorin();
  firstRunUrl = await startUrl(quorin);
  const tool = await runTool();
  assert.equal(tool.code, 0, tool.out);
  page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(firstRunUrl);
  await rememberCookies();
  await page.locator('#layout').waitFor({ timeout: STEP });
  for (const tag of ['en', 'fi']) {
    await useLanguage(page, tag);
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await page.waitForFunction((w) => window.innerWidth === w, width, { timeout: STEP });
      const m = await measure(page);
      const where = `${tag} ${width}x${height}`;
      assert.equal(m.root, width, `${where}: the root is ${m.root} px wide`);
      assert.equal(m.layout, width, `${where}: the layout is ${m.layout} px wide`);
      assert.equal(m.overflowX, false, `${where}: the page scrolls sideways`);
      assert.ok(m.labels.length >= 4, `${where}: ${JSON.stringify(m.labels)}`);
      for (const l of m.labels) {
        assert.ok(l.whole && l.fits && !l.ellipsis, `${where}: rail label ${JSON.stringify(l)}`);
      }
    }
  }
});

test('the window: going to settings moves nothing', async () => {
  await useLanguage(page, 'en');
  await page.setViewportSize({ width: 1280, height: 800 });
  const place = () => page.evaluate(() => ({
    layout: document.getElementById('layout').getBoundingClientRect().toJSON(),
    nav: document.getElementById('nav').scrollTop,
    page: document.scrollingElement.scrollTop,
  }));
  const before = await place();
  await page.click('#nav [data-action="nav.settings"]');
  await page.waitForFunction(() => document.querySelector('#nav [data-action="nav.settings"]').classList.contains('active'),
    null, { timeout: STEP });
  assert.deepEqual(await place(), before);
  assert.deepEqual(before.layout.y, 0);
});

test('the program gone: the page says so, stops sending, and a reload after a new start gets the page in the catalogue\'s words', async () => {
  const port = new URL(firstRunUrl).port;
  // A second start on the same port says why it cannot and ends with 1.
  const second = startQuorin({ QUORIN_SHELL_PORT: port });
  assert.equal(await bounded(second.ended, START, 'the second quorin ending'), 1, second.out);
  const fatal = second.out.split('\n').filter((l) => l.startsWith('[fatal] '));
  assert.equal(fatal.length, 1, second.out);
  assert.ok(fatal[0].startsWith(`[fatal] Quorin failed to start: cannot listen on 127.0.0.1:${port}: `), fatal[0]);
  assert.ok(fatal[0].includes('QUORIN_SHELL_PORT'), fatal[0]);
  assert.ok(quorin.running, 'the first quorin still runs');

  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  const stopped = Date.now();
  assert.equal(await quorin.stop(), 0, quorin.out);
  await page.waitForFunction(
    () => document.querySelector('[data-testid="quorin-stopped-banner"]')?.textContent ===
      'Quorin has stopped. Start it again and use the window it opens: this one cannot reconnect.',
    null, { timeout: STEP });
  console.log(`# the stopped banner showed ${Date.now() - stopped} ms after SIGTERM`);
  assert.equal(await page.locator('[data-testid="connection-banner"]').count(), 0);
  const before = sockets.length;
  const refused = await page.evaluate(() => window.webshell.invoke('rpc_send', new Uint8Array([0xa0])).then(
    () => 'sent', (e) => String(e)));
  assert.equal(refused, 'the program has stopped');
  assert.equal(sockets.length, before, 'the page opened a connection after the banner');

  // A clean stop leaves no write-ahead log and says so.
  assert.ok(quorin.out.split('\n').includes('stopped'), quorin.out);
  const left = readdirSync(state).filter((f) => f.endsWith('-wal') || f.endsWith('-shm'));
  assert.deepEqual(left, [], `left in ${state}`);

  quorin = startQuorin({ QUORIN_SHELL_PORT: port });
  await startUrl(quorin);
  for (const [tag, text] of [['en', 'This window belongs to an earlier start of Quorin; close it.'],
    ['fi', 'Tämä ikkuna kuuluu Quorinin aiempaan käynnistykseen; sulje se.']]) {
    await page.evaluate((t) => localStorage.setItem('quorin.locale', t), tag);
    const res = await page.reload();
    assert.equal(res.status(), 403);
    assert.equal(await page.textContent('#text'), text, tag);
  }
  await page.close();
  // Ctrl-C ends it as cleanly as SIGTERM.
  assert.equal(await quorin.stop('SIGINT'), 0, quorin.out);
  assert.ok(quorin.out.split('\n').includes('stopped'), quorin.out);
  assert.deepEqual(readdirSync(state).filter((f) => f.endsWith('-wal') || f.endsWith('-shm')), []);
  await core.stop();
});

// Every write-ahead log or shared-memory file under the given folders.
function leftLogs(...folders) {
  const left = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('-wal') || e.name.endsWith('-shm')) left.push(p);
    }
  };
  folders.filter((f) => existsSync(f)).forEach(walk);
  return left;
}

// The run command as a user starts it, on the programs this tree built, and
// stopped as a user stops it: SIGTERM to the script, or Ctrl-C, which the
// terminal sends to the script's whole process group.
for (const [how, signal, group] of [['SIGTERM', 'SIGTERM', false], ['Ctrl-C', 'SIGINT', true]]) {
  test(`scripts/run.sh stopped by ${how}: every program says it stopped and leaves no write-ahead log`, async () => {
    useHome(join(dir, `run-${signal}`));
    const run = new Proc(`run.sh (${how})`, 'bash', [RUN_SCRIPT], { env: env({
      SORV_CORE_BINARY: CORE, QUORIN_BINARY: QUORIN, SORV_DASHBOARD_BINARY: DASHBOARD,
      SORV_CORE_ARGS: '-b -l -n -p 0' }) });
    try {
      await waitFor(() => run.out.includes('[dashboard] sorv-dashboard: ready') || !run.running,
        'the dashboard granting the identity', START);
      assert.ok(run.out.includes('[dashboard] sorv-dashboard: granted the identity'), run.out);
      await startUrl(run);
      process.kill(group ? -run.pid : run.pid, signal);
      await bounded(run.closed, STEP, `run.sh ending after ${how}`);
      assert.equal(run.code, 130, run.out);
      const lines = run.out.split('\n');
      for (const line of ['[quorin] stopped', '[dashboard] stopped', '[core] stopped']) {
        assert.ok(lines.includes(line), `${line}\n${run.out}`);
      }
      assert.deepEqual(leftLogs(home, data), [], run.out);
    } finally {
      if (run.running) await run.stop('SIGTERM').catch(() => {});
    }
  });
}

// ---- the Sorv dashboard -----------------------------------------------------------

// The dashboard beside `quorin` on one core: its page behind the same gate
// as quorin's, `--open`, one dashboard at a time, an app's request answered
// from its page, and input the page refuses.
let dashboard;
let dashUrl;
let dashContext;
let dashPage;

// One HTTP request with exactly the given headers; an upgrade that succeeds
// resolves with 101.
function rawRequest(url, headers) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: u.port, path: u.pathname + u.search, setHost: false, headers });
    req.on('response', (res) => {
      res.resume();
      resolve({ status: res.statusCode, cookie: res.headers['set-cookie'] });
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: 101 });
    });
    req.on('error', reject);
    req.end();
  });
}

const upgrade = (origin) => ({ Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', ...(origin ? { Origin: origin } : {}) });

function readDashboardUrl() {
  const url = readFileSync(join(toolState, 'dashboard-url'), 'utf8').trim();
  secrets.add(new URL(url).searchParams.get('token'));
  return url;
}

async function dashboardShows(testid) {
  await dashPage.locator(`[data-testid="${testid}"]`).waitFor({ timeout: STEP });
}

test('the dashboard: its page only through the start token and the cookie, and a foreign Origin gets no WebSocket', async () => {
  useHome(join(dir, 'dashboard'));
  // No -Q: the dashboard approves Quorin, and other logins wait for the user.
  core = await startCore();
  quorin = startQuorin();
  dashboard = await startDashboard();
  assert.ok(dashboard.running, dashboard.out);
  assert.match(dashboard.out, new RegExp(`sorv-dashboard: granted the identity "${NAME}" to Quorin`));
  const file = join(toolState, 'dashboard-url');
  assert.ok(dashboard.out.includes(`its address is in ${file}`), dashboard.out);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  dashUrl = readDashboardUrl();
  const origin = new URL(dashUrl).origin;
  const host = new URL(dashUrl).host;
  for (const [what, path, headers, status] of [
    ['the page without the cookie', '/', { Host: host }, 403],
    ['a WebSocket without the cookie', '/.shell/ws?window=main', { Host: host, ...upgrade(origin) }, 403],
    ['another host name', '/', { Host: `example.com:${new URL(dashUrl).port}` }, 421],
    ['a wrong token', '/.shell/auth?token=00000000000000000000000000000000', { Host: host }, 403],
  ]) {
    assert.equal((await rawRequest(`${origin}${path}`, headers)).status, status, what);
  }
  // quorin's cookie is not the dashboard's: the two share 127.0.0.1.
  dashContext = await browser.newContext();
  dashPage = await dashContext.newPage();
  await dashPage.goto(dashUrl);
  await dashboardShows(`dashboard-identity-${NAME}`);
  const cookies = await dashContext.cookies();
  assert.deepEqual(cookies.map((c) => [c.name, c.httpOnly]), [['sorv_dashboard', true]]);
  for (const c of cookies) secrets.add(c.value);
  const cookie = `sorv_dashboard=${cookies[0].value}`;
  assert.equal((await rawRequest(`${origin}/`, { Host: host, Cookie: cookie })).status, 200);
  assert.equal((await rawRequest(`${origin}/.shell/ws?window=main`,
    { Host: host, Cookie: cookie, ...upgrade('http://evil.example') })).status, 403, 'a foreign Origin');
  assert.equal((await rawRequest(`${origin}/.shell/ws?window=main`,
    { Host: host, Cookie: cookie, ...upgrade(origin) })).status, 101, 'the page\'s own Origin');
  // The used token signs nobody in again.
  assert.equal((await rawRequest(dashUrl, { Host: host })).status, 403);
});

test('the dashboard: --open hands out a new start URL, and a second dashboard is refused', async () => {
  const asked = await bounded(runToEnd(DASHBOARD, ['--open'], env()), STEP, 'sorv-dashboard --open');
  assert.equal(asked.code, 0, asked.stdout + asked.stderr);
  await waitFor(() => readDashboardUrl() !== dashUrl, 'a new start URL', STEP);
  const fresh = readDashboardUrl();
  const signedIn = await rawRequest(fresh, { Host: new URL(fresh).host });
  assert.equal(signedIn.status, 200);
  assert.ok(String(signedIn.cookie).startsWith('sorv_dashboard='), String(signedIn.cookie));
  secrets.add(String(signedIn.cookie).split(';')[0].split('=')[1]);

  const second = new Proc('second dashboard', DASHBOARD, [], { env: env() });
  assert.equal(await bounded(second.ended, START, 'the second dashboard ending'), 1, second.out);
  assert.ok(second.out.includes('sorv-dashboard: a dashboard already runs'), second.out);
  assert.ok(dashboard.running, dashboard.out);

  const none = await runToEnd(DASHBOARD, ['--open'], env({ XDG_DATA_HOME: join(dir, 'nowhere') }));
  assert.equal(none.code, 1, none.stderr);
  assert.ok(none.stderr.startsWith('sorv-dashboard: no dashboard runs'), none.stderr);
});

test('the dashboard: an app\'s request opens the right section, and finishing or dismissing it answers the app', async () => {
  page = await context.newPage();
  await page.goto(await startUrl(quorin));
  await rememberCookies();
  await showsIdentity(page, NAME);
  await probe(page);
  const [me] = await ok(page, 'identity.list');
  const answered = (success) => page.waitForFunction((want) => window.__probe.signals.some(
    (s) => s[0] === 'admin.response' && s[1].success === want), success, { timeout: STEP });

  await ok(page, 'admin.request', ['identity.contact', { uid: me.uid }]);
  await dashboardShows('dashboard-active-request');
  await dashboardShows('dashboard-contacts');
  assert.ok(await dashPage.locator('[data-testid="dashboard-tab-people"]').evaluate((b) => b.classList.contains('active')));
  await dashPage.click('[data-testid="dashboard-request-done"]');
  await answered(true);
  await dashPage.locator('[data-testid="dashboard-active-request"]').waitFor({ state: 'detached', timeout: STEP });

  await ok(page, 'admin.request', ['identity.join', { uid: me.uid }]);
  await dashboardShows('dashboard-join');
  await dashPage.click('[data-testid="dashboard-request-dismiss"]');
  await answered(false);
  const dismissed = await page.evaluate(() => window.__probe.signals.find((s) => s[0] === 'admin.response' && !s[1].success)[1]);
  assert.equal(dismissed.requestType, 'identity.join');
  assert.equal(dismissed.message, 'Dismissed by the user');
});

// Another `quorin` with a folder of its own is another app to the core: it
// waits for the user, and the dashboard's first-run work leaves it alone.
async function waitingQuorin(name) {
  const xdg = join(dir, 'dashboard', name);
  const app = startQuorin({ XDG_DATA_HOME: xdg });
  await waitFor(() => app.out.includes(WAITING) || !app.running, `${name} waiting for approval`, START);
  assert.ok(app.running, app.out);
  const appId = readFileSync(join(xdg, 'org.quorin.desktop', 'app-id'), 'utf8').trim();
  return { app, appId, shellUrl: join(xdg, 'org.quorin.desktop', 'shell-url') };
}

test('the dashboard: Apps approves and denies waiting logins, shows what each app sees, and grants, revokes and removes', async () => {
  await dashPage.click('[data-testid="dashboard-tab-apps"]');
  const pending = (id) => dashPage.locator(`[data-testid="dashboard-pending"] li[data-app-id="${id}"]`);
  const known = (id) => dashPage.locator(`[data-testid="dashboard-apps"] > ul > li[data-app-id="${id}"]`);
  const knownIds = () => dashPage.locator('[data-testid="dashboard-apps"] > ul > li').evaluateAll(
    (items) => items.map((li) => li.dataset.appId));
  // The one app listed now that was not before.
  const newcomer = async (before) => {
    await dashPage.waitForFunction((n) => document.querySelectorAll('[data-testid="dashboard-apps"] > ul > li').length > n,
      before.length, { timeout: STEP });
    const added = (await knownIds()).filter((id) => !before.includes(id));
    assert.equal(added.length, 1, String(added));
    return added[0];
  };
  const sharing = (id) => known(id).locator(`[data-testid="dashboard-app-identity-${NAME}"] [data-testid="dashboard-app-sharing"]`);
  const reads = (locator, text) => dashPage.waitForFunction(([sel, t]) => document.querySelector(sel)?.textContent === t,
    [locator, text], { timeout: STEP });
  const sharingOf = (id) => `[data-testid="dashboard-apps"] > ul > li[data-app-id="${id}"] ` +
    `[data-testid="dashboard-app-identity-${NAME}"] [data-testid="dashboard-app-sharing"]`;

  // The first Quorin holds the identity with all its contacts, as its page
  // asks on a first start; the dashboard, an admin app, cannot be removed
  // from its own page.
  const first = dashPage.locator('[data-testid="dashboard-apps"] > ul > li', { hasText: 'Uses: quorin' });
  await first.waitFor({ timeout: STEP });
  const firstId = await first.getAttribute('data-app-id');
  await reads(sharingOf(firstId), 'Sees all contacts');
  const self = dashPage.locator('[data-testid="dashboard-apps"] > ul > li', { hasText: '(admin)' });
  await self.waitFor({ timeout: STEP });
  assert.equal(await self.locator('[data-testid="dashboard-app-remove"]').count(), 0);

  const b = await waitingQuorin('second-quorin');
  const c = await waitingQuorin('third-quorin');
  for (const x of [b, c]) await pending(x.appId).waitFor({ timeout: STEP });
  let before = await knownIds();
  await pending(b.appId).locator('[data-testid="dashboard-app-approve"]').click();
  await waitFor(() => existsSync(b.shellUrl) || !b.app.running, 'the approved Quorin serving its page', START);
  assert.ok(b.app.running, b.app.out);
  await pending(b.appId).waitFor({ state: 'detached', timeout: STEP });
  const bId = await newcomer(before);
  before = await knownIds();
  await pending(c.appId).locator('[data-testid="dashboard-app-deny"]').click();
  const cId = await newcomer(before);
  assert.equal(await known(cId).getAttribute('data-denied'), 'true');
  assert.equal(await pending(c.appId).count(), 0);
  assert.ok(!existsSync(c.shellUrl), 'a denied app serves its page');

  // The approved one starts with no identity; granted, it sees no contacts
  // until the user shares them.
  await known(bId).locator(`[data-testid="dashboard-app-grant-${NAME}"]`).click();
  await reads(sharingOf(bId), 'Sees no contacts');
  await known(bId).locator('[data-testid="dashboard-app-share-all"]').click();
  await reads(sharingOf(bId), 'Sees all contacts');
  await known(bId).locator('[data-testid="dashboard-app-share-none"]').click();
  await reads(sharingOf(bId), 'Sees no contacts');
  await known(bId).locator('[data-testid="dashboard-app-revoke"]').click();
  await sharing(bId).waitFor({ state: 'detached', timeout: STEP });
  await known(bId).locator(`[data-testid="dashboard-app-grant-${NAME}"]`).waitFor({ timeout: STEP });
  // The first Quorin kept what it had.
  await reads(sharingOf(firstId), 'Sees all contacts');

  for (const id of [cId, bId]) {
    await known(id).locator('[data-testid="dashboard-app-remove"]').click();
    await known(id).waitFor({ state: 'detached', timeout: STEP });
  }
  assert.deepEqual(await dashPage.locator('[data-testid="dashboard-message"][role="alert"]').allTextContents(), []);
  for (const x of [b, c]) await x.app.stop();
});

test('the dashboard: a core that restarts; the page says so while it is away, and its calls and signals work again', async () => {
  const [me] = await ok(page, 'identity.list');
  const connectedSignals = () => page.evaluate(() => window.__probe.signals.filter(
    (s) => s[0] === 'core.connected' && s[1] === true).length);
  const quorinBefore = await connectedSignals();
  await dashPage.click('[data-testid="dashboard-tab-device"]');
  const message = '[data-testid="dashboard-message"]';
  await core.stop();
  await dashPage.waitForFunction((m) => document.querySelector(m)?.textContent ===
    'Sorv is not running. The dashboard connects again when it starts.', message, { timeout: STEP });
  core = await startCore();
  await dashPage.locator(message).waitFor({ state: 'detached', timeout: STEP });
  assert.ok(dashboard.running, dashboard.out);
  // A call: the page reads the core again.
  await dashboardShows(`dashboard-identity-${NAME}`);
  // A signal: Quorin, back too, asks; the dashboard shows the request.
  await page.waitForFunction((n) => window.__probe.signals.filter(
    (s) => s[0] === 'core.connected' && s[1] === true).length > n, quorinBefore, { timeout: STEP });
  await ok(page, 'admin.request', ['identity.manage', { uid: me.uid }]);
  await dashboardShows('dashboard-active-request');
  await dashPage.click('[data-testid="dashboard-request-dismiss"]');
  await page.waitForFunction(() => window.__probe.signals.some((s) => s[0] === 'admin.response' &&
    s[1].requestType === 'identity.manage'), null, { timeout: STEP });
});

test('the dashboard: a join window, and input it refuses with a clear message without changing anything', async () => {
  await dashPage.click('[data-testid="dashboard-tab-device"]');
  await dashPage.click(`[data-testid="dashboard-join-enable-${NAME}"]`);
  const code = await dashPage.locator(`[data-testid="dashboard-join-code-${NAME}"]`).textContent({ timeout: STEP });
  assert.match(code, /^[0-9]{6}$/);
  await dashPage.click(`[data-testid="dashboard-export-${NAME}"]`);
  const exported = await dashPage.locator(`[data-testid="dashboard-export-text-${NAME}"]`).inputValue({ timeout: STEP });
  assert.ok(exported.length > 40, exported);

  const note = async (where, text) => {
    await dashPage.waitForFunction(([w, t]) => document.querySelector(`[data-testid="${w}"]`)?.textContent === t,
      [where, text], { timeout: STEP });
  };
  // The owner's document is our own here: only the page's checks are meant.
  for (const [doc, digits, text] of [
    [exported, '12345', 'The join code is six digits.'],
    [exported, '12a456', 'The join code is six digits.'],
    ['not a document', '123456', 'This is not an identity document, or it is too large.'],
    [Buffer.alloc(20000, 1).toString('base64'), '123456', 'This is not an identity document, or it is too large.'],
  ]) {
    await dashPage.fill('[data-testid="dashboard-join-document"]', doc);
    await dashPage.fill('[data-testid="dashboard-join-code"]', digits);
    await dashPage.click('[data-testid="dashboard-join-send"]');
    await note('dashboard-join-note', text);
  }
  await dashPage.click('[data-testid="dashboard-tab-people"]');
  await dashPage.fill('[data-testid="dashboard-document-text"]', 'bm90IGEgZG9jdW1lbnQ=');
  await dashPage.click('[data-testid="dashboard-document-request"]');
  await note('dashboard-document-note', 'This is not an identity document, or it is too large.');
  // Our own document names no one to add.
  await dashPage.fill('[data-testid="dashboard-document-text"]', exported);
  await dashPage.click('[data-testid="dashboard-document-add"]');
  await note('dashboard-document-note', 'This is your own identity.');
  assert.equal(await dashPage.locator('[data-testid="dashboard-contacts"] li').count(), 0, 'a contact was added');

  await page.close();
  assert.equal(await dashboard.stop(), 0, dashboard.out);
  assert.ok(dashboard.out.split('\n').includes('stopped'), dashboard.out);
  assert.ok(!existsSync(join(toolState, 'dashboard-url')));

  // A tab of that start, reloaded once the dashboard runs again on its
  // port, gets the dashboard's refusal in the tab's language.
  dashboard = new Proc('dashboard again', DASHBOARD, [], { env: env({ SORV_DASHBOARD_PORT: new URL(dashUrl).port }) });
  await waitFor(() => dashboardServing(dashboard) || !dashboard.running, 'the dashboard again', START);
  assert.ok(dashboard.running, dashboard.out);
  readDashboardUrl();
  for (const [tag, text] of [['en', 'This window belongs to an earlier start of the Sorv dashboard; close it.'],
    ['fi', 'Tämä ikkuna kuuluu Sorv-hallintapaneelin aiempaan käynnistykseen; sulje se.']]) {
    await dashPage.evaluate((t) => localStorage.setItem('quorin.locale', t), tag);
    const res = await dashPage.reload();
    assert.equal(res.status(), 403);
    assert.equal(await dashPage.textContent('#text'), text, tag);
  }
  assert.equal(await dashPage.title(), 'Sorv dashboard');
  await dashPage.close();
  await dashContext.close();
  assert.equal(await dashboard.stop(), 0, dashboard.out);
  assert.equal(await quorin.stop(), 0, quorin.out);
  await core.stop();
});

test('no line of any program holds the start token or the cookie', () => {
  assert.ok(secrets.size >= 4, 'two start tokens and two cookies');
  for (const p of procs) {
    for (const s of secrets) assert.ok(!p.out.includes(s), `${p.name} wrote a secret`);
  }
});
