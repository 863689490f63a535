// The program end to end: a core that approves every app, `quorin` without
// opening a browser, and the placeholder page in headless Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The shell's browser tests pin the browser driver; this test uses theirs.
const require = createRequire(join(process.env.BROWSER_DRIVER_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const QUORIN = process.env.QUORIN_BINARY;
const CORE = process.env.SORV_CORE_BINARY;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let dir;
let core;
let quorin;
let quorinLog = '';
let browser;
let page;

function collect(child) {
  child.stderr.on('data', (chunk) => { quorinLog += chunk.toString(); });
}

// The socket file appears at bind, a moment before the core listens; the
// kernel's table of unix sockets says when it accepts connections.
function listening(path) {
  const lines = readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1);
  return lines.some((line) => line.endsWith(` ${path}`) &&
    (parseInt(line.trim().split(/\s+/)[3], 16) & 0x10000) !== 0);
}

function waitFor(check, what, ms) {
  return new Promise((resolve, reject) => {
    const until = Date.now() + ms;
    const tick = () => {
      const v = check();
      if (v) return resolve(v);
      if (Date.now() > until) return reject(new Error(`${what} within ${ms} ms:\n${quorinLog}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

before(async () => {
  assert.ok(QUORIN && CORE, 'QUORIN_BINARY and SORV_CORE_BINARY name the programs');
  dir = mkdtempSync(join(tmpdir(), 'quorin-browser-'));
  const sock = join(dir, 'core.sock');
  // Local socket only: no broadcast, no listening, no ICE, any node port.
  core = spawn(CORE, ['-b', '-l', '-n', '-p', '0', '-t', `unix:${sock}`, '-Q'],
    { cwd: dir, stdio: ['ignore', 'ignore', 'ignore'] });
  await waitFor(() => listening(sock), 'the core listening', 20000);

  quorin = spawn(QUORIN, [], {
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: join(dir, 'data'), SORV_SOCKET: sock,
      SORV_KEYSTORE: 'off', QUORIN_SHELL_OPEN: 'none', QUORIN_SHELL_PORT: '0' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  collect(quorin);
  quorin.on('exit', (code) => { quorinLog += `\n[quorin ended with ${code}]`; });
  const m = await waitFor(() => quorinLog.match(/its address is in (\S+shell-url)/), 'the start URL', 120000);
  const startUrl = readFileSync(m[1], 'utf8').trim();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, chromiumSandbox: false, args: FLAGS });
  page = await (await browser.newContext()).newPage();
  await page.goto(startUrl);
});

after(async () => {
  if (browser) await browser.close();
  if (quorin && quorin.exitCode === null) {
    const ended = new Promise((resolve) => quorin.on('exit', resolve));
    quorin.kill('SIGTERM');
    // SIGTERM ends the program normally.
    assert.equal(await ended, 0, quorinLog);
  }
  if (core && core.exitCode === null) core.kill('SIGKILL');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the page subscribes to signals, sees the core connected and asks for identities', async () => {
  await page.waitForFunction(() => window.quorinPlaceholder && window.quorinPlaceholder.firstSignal !== null,
    null, { timeout: 30000 });
  assert.deepEqual(await page.evaluate(() => window.quorinPlaceholder.firstSignal), ['ok']);
  await page.waitForFunction(() => {
    const s = window.quorinPlaceholder.status;
    return s && s.connected === true && s.login === 'normal';
  }, null, { timeout: 30000 });
  await page.waitForFunction(() => window.quorinPlaceholder.identities !== null, null, { timeout: 30000 });
  assert.deepEqual(await page.evaluate(() => window.quorinPlaceholder.errors), []);
  assert.notEqual(await page.textContent('#identities'), '-');
});

test('desktop commands: dashboard_close, webui_log, exact names', async () => {
  assert.equal(await page.evaluate(() => webshell.invoke('dashboard_close')), null);
  assert.equal(await page.evaluate(() => webshell.invoke('webui_log',
    { level: 'warn', msg: 'from the page', args: [1, 'a', { k: true }] })), null);
  await waitFor(() => quorinLog.includes('[webui:warn] from the page 1 a {"k":true}\n'), 'the page log line', 10000);
  const raw = await page.evaluate(() => webshell.invoke('webui_log', new Uint8Array([1])).catch((e) => `rejected: ${e}`));
  assert.equal(raw, 'rejected: webui_log expects JSON payload, got raw bytes');
  const upper = await page.evaluate(() => webshell.invoke('RPC_SEND', [0]).catch((e) => `rejected: ${e}`));
  assert.equal(upper, 'rejected: unknown command: RPC_SEND');
  const bad = await page.evaluate(() => webshell.invoke('rpc_send', [256]).catch((e) => `rejected: ${e}`));
  assert.match(bad, /^rejected: rpc_send: body wasn't raw bytes or a JSON byte array: /);
});
