// The shell in headless Chromium: the test host (tests/host/test_host.cpp)
// serves the fixture page; the page calls it through page.js.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const HOST = process.env.WEBSHELL_TEST_HOST;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

let host;
let hostLog = '';
let dataHome;
let browser;
let context;
let page;
let origin;

function waitForLine(child, pattern, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no line ${pattern} within ${ms} ms:\n${hostLog}`)), ms);
    const onData = (chunk) => {
      hostLog += chunk.toString();
      const m = hostLog.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stderr.on('data', onData);
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`test host ended with ${code}:\n${hostLog}`));
    });
  });
}

before(async () => {
  assert.ok(HOST, 'WEBSHELL_TEST_HOST names the test host');
  dataHome = mkdtempSync(join(tmpdir(), 'webshell-browser-'));
  host = spawn(HOST, [], {
    env: { ...process.env, QUORIN_SHELL_PORT: '0', QUORIN_SHELL_OPEN: 'none', XDG_DATA_HOME: dataHome },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const m = await waitForLine(host, /its address is in (\S+shell-url)/, 60000);
  const startUrl = readFileSync(m[1], 'utf8').trim();
  origin = new URL(startUrl).origin;
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, chromiumSandbox: false, args: FLAGS });
  context = await browser.newContext();
  page = await context.newPage();
  await page.goto(startUrl);
  // The token's answer moves on to "/" by script, after its own load.
  await page.waitForURL((url) => url.pathname === '/');
  await page.waitForFunction(() => document.getElementById('root').textContent === 'fixture page with shell');
});

after(async () => {
  if (browser) await browser.close();
  if (host && host.exitCode === null) {
    const ended = new Promise((resolve) => host.on('exit', resolve));
    host.kill('SIGTERM');
    // SIGTERM ends the shell normally, and the start URL goes with it.
    assert.equal(await ended, 0);
    assert.equal(existsSync(join(dataHome, 'webshell-test', 'shell-url')), false);
  }
  if (dataHome) rmSync(dataHome, { recursive: true, force: true });
});

test('invoke with JSON arguments and with raw bytes and headers', async () => {
  const json = await page.evaluate(() => webshell.invoke('echo', { a: 1, s: 'tä', list: [true, null] }));
  assert.deepEqual(json, { a: 1, s: 'tä', list: [true, null] });
  const bytes = await page.evaluate(() => webshell.invoke('echo_bytes', new Uint8Array([1, 2, 3, 250]),
    { headers: { 'x-file-name': 'a b.txt', 'x-file-type': 'text/plain' } }));
  assert.deepEqual(bytes, { length: 4, sum: ((1 * 31 + 2) * 31 + 3) * 31 + 250, first: [1, 2, 3, 250],
    name: 'a b.txt', type: 'text/plain', json: true });
  const empty = await page.evaluate(() => webshell.invoke('echo_bytes', new ArrayBuffer(0)));
  assert.equal(empty.length, 0);
});

test('an unclaimed command is refused by name', async () => {
  const err = await page.evaluate(() => webshell.invoke('nope', {}).then(() => 'resolved', (e) => e));
  assert.equal(err, 'unknown command: nope');
});

test('channel messages sent from another thread arrive in order and intact', async () => {
  const flood = await page.evaluate(() => new Promise((resolve) => {
    const seen = [];
    const ch = new webshell.Channel((buf) => {
      seen.push(new DataView(buf).getUint32(0));
      if (seen.length === 1000) resolve(seen);
    });
    webshell.invoke('flood', { channel: ch, count: 1000, size: 64 });
  }));
  assert.deepEqual(flood, Array.from({ length: 1000 }, (_, i) => i));

  const big = await page.evaluate(() => new Promise((resolve) => {
    const ch = new webshell.Channel((buf) => {
      const b = new Uint8Array(buf);
      let bad = -1;
      for (let i = 0; i < b.length; i++) if (b[i] !== i % 251) { bad = i; break; }
      resolve({ length: b.length, bad });
    });
    webshell.invoke('big', { channel: ch, size: 4 * 1024 * 1024 });
  }));
  assert.deepEqual(big, { length: 4 * 1024 * 1024, bad: -1 });
});

test('page.js refuses a body over 64 MiB before sending it', async () => {
  const err = await page.evaluate(() => webshell.invoke('echo_bytes', new Uint8Array(65 * 1024 * 1024))
    .then(() => 'resolved', (e) => String(e)));
  assert.match(err, /over the 64 MiB limit/);
  // The connection is still there.
  assert.deepEqual(await page.evaluate(() => webshell.invoke('echo', { ok: 1 })), { ok: 1 });
});

test('an outgoing queue over 64 MiB closes the connection with one log line; the page reconnects', async () => {
  await page.evaluate(() => {
    const ch = new webshell.Channel(() => {});
    return webshell.invoke('big', { channel: ch, size: 64 * 1024 * 1024 + 1 });
  });
  const line = /the outgoing queue of window 'main' is over 64 MiB; its connection is closed/g;
  const deadline = Date.now() + 30000;
  while (!line.test(hostLog) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.equal((hostLog.match(line) || []).length, 1);
  assert.deepEqual(await page.evaluate(async () => {
    for (;;) {
      try {
        return await webshell.invoke('echo', { again: 1 });
      } catch (e) {
        if (e !== 'shell connection closed') throw e;
      }
    }
  }), { again: 1 });
});

test('media routes reach the handler, whose answer from another thread reaches the page', async () => {
  const hash = 'ab'.repeat(32);
  const got = await page.evaluate(async (h) => {
    const r = await fetch(`/video/${h}`, { headers: { Range: 'bytes=0-99' } });
    return { status: r.status, body: await r.json() };
  }, hash);
  assert.equal(got.status, 206);
  assert.equal(got.body.uri, `${origin}/video/${hash}`);
  assert.equal(got.body.range, 'bytes=0-99');

  const calls = await page.evaluate(() => webshell.invoke('scheme_calls'));
  const cookieless = await fetch(`${origin}/video/${hash}`, { headers: { Range: 'bytes=0-99' } });
  assert.equal(cookieless.status, 403);
  assert.equal(await page.evaluate(() => webshell.invoke('scheme_calls')), calls);
});

test('set-up ran once before the first answer; the first object of a type is kept', async () => {
  assert.deepEqual(await page.evaluate(() => webshell.invoke('setup_runs')), { runs: 1, done: true });
  assert.equal(await page.evaluate(() => webshell.invoke('kept')), 'first');
});

test('a page opened with ?window=x calls as window "x"', async () => {
  assert.equal(await page.evaluate(() => webshell.invoke('window')), 'main');
  const other = await context.newPage();
  await other.goto(`${origin}/?window=x`);
  await other.waitForFunction(() => window.webshell);
  assert.equal(await other.evaluate(() => webshell.invoke('window')), 'x');
  await other.close();
});

test('window operations: isMaximized is false, the rest are unsupported', async () => {
  const r = await page.evaluate(async () => {
    const w = webshell.getCurrentWindow();
    const refused = async (p) => p.then(() => 'resolved', (e) => e);
    return {
      label: w.label,
      maximized: await w.isMaximized(),
      minimize: await refused(w.minimize()),
      drag: await refused(w.startDragging()),
      decorations: await refused(w.setDecorations(false)),
    };
  });
  assert.deepEqual(r, { label: 'main', maximized: false, minimize: 'unsupported on this platform',
    drag: 'unsupported on this platform', decorations: 'unsupported on this platform' });
});

test('the program can ask a window for the focus', async () => {
  const got = await page.evaluate(() => new Promise((resolve) => {
    webshell.listen('focus-requested', (e) => resolve(e.windowLabel)).then(() => webshell.invoke('focus_me'));
  }));
  assert.equal(got, 'main');
});

// Last: it ends the program. The page hears "closed" once the program is
// gone, after which it sends nothing and every call fails at once.
test('the program ending reaches the page as "closed"; nothing is sent after it', async () => {
  await page.evaluate(() => {
    window.__closed = 0;
    webshell.listen('closed', () => { window.__closed += 1; });
  });
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  const ended = new Promise((resolve) => host.on('exit', resolve));
  host.kill('SIGTERM');
  assert.equal(await ended, 0);
  await page.waitForFunction(() => window.__closed === 1, null, { timeout: 30000 });
  const opened = sockets.length;
  assert.equal(await page.evaluate(() => webshell.invoke('echo', {}).then(() => 'answered', (e) => e)),
    'the program has stopped');
  assert.equal(sockets.length, opened, 'a connection was opened after "closed"');
  assert.equal(await page.evaluate(() => window.__closed), 1);
});
