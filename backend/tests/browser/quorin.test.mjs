// The program end to end: a core that approves every app, `quorin` without
// opening a browser, and the embedded page in headless Chromium.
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
const pageErrors = [];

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
  page.on('pageerror', (e) => pageErrors.push(e.message));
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

// The core holds no identity yet: once the subscription is confirmed, the
// core reported up and the identity list read empty, the splash asks for one.
test('the page subscribes to signals, sees the core connected and waits for an identity', async () => {
  await page.waitForFunction(() => window.signalSubscriptionStatus === 'connected', null, { timeout: 60000 });
  await page.waitForFunction(
    () => document.querySelector('[data-testid="splash-title"]')?.textContent === 'Waiting for identity',
    null, { timeout: 60000 });
  assert.equal(await page.textContent('[data-testid="splash-hint"]'), 'Grant an identity to Quorin in the Sorv app.');
  assert.equal(await page.locator('[data-testid="connection-banner"]').count(), 0);
  assert.deepEqual(pageErrors, []);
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

// A page of its own that loads only the shell's script, so nothing else
// answers on its channel; the main window's page is reloaded afterwards to
// take its channel back.
test('a file given as raw bytes is stored and the file method finds it', async () => {
  const origin = new URL(page.url()).origin;
  const own = await page.context().newPage();
  try {
    await own.goto(`${origin}/.shell/page.js`);
    await own.addScriptTag({ url: '/.shell/page.js' });
    const got = await own.evaluate(async () => {
      const enc = new TextEncoder();
      const head = (major, n) => (n < 24 ? [(major << 5) | n] : n < 256 ? [(major << 5) | 24, n]
        : [(major << 5) | 25, n >> 8, n & 255]);
      const encode = (v) => {
        if (typeof v === 'number') return head(0, v);
        if (typeof v === 'string') { const b = [...enc.encode(v)]; return [...head(3, b.length), ...b]; }
        if (Array.isArray(v)) return [...head(4, v.length), ...v.flatMap(encode)];
        const keys = Object.keys(v);
        return [...head(5, keys.length), ...keys.flatMap((k) => [...encode(k), ...encode(v[k])])];
      };
      const decode = (bytes) => {
        let at = 0;
        const item = () => {
          const first = bytes[at++];
          const major = first >> 5;
          let n = first & 31;
          if (n >= 24) {
            const size = 1 << (n - 24);
            n = 0;
            for (let i = 0; i < size; i++) n = n * 256 + bytes[at++];
          }
          if (major === 0) return n;
          if (major === 1) return -1 - n;
          if (major === 2) { const b = bytes.slice(at, at + n); at += n; return b; }
          if (major === 3) { const t = new TextDecoder().decode(bytes.slice(at, at + n)); at += n; return t; }
          if (major === 4) return Array.from({ length: n }, item);
          if (major === 5) { const m = {}; for (let i = 0; i < n; i++) { const k = item(); m[k] = item(); } return m; }
          return n === 20 ? false : n === 21 ? true : null;
        };
        return item();
      };
      const answers = [];
      let wake = () => {};
      const channel = new webshell.Channel((buf) => { answers.push(decode(new Uint8Array(buf))); wake(); });
      await webshell.invoke('rpc_init', { channel });
      const meta = await webshell.invoke('files_ingest_bytes', enc.encode('from the page'),
        { headers: { 'x-file-name': 'note.txt', 'x-file-type': 'text/plain' } });
      await webshell.invoke('rpc_send', new Uint8Array(encode({ op: 'file', args: [meta.hash], id: 1 })));
      const until = Date.now() + 30000;
      while (!answers.some((a) => a.ack === 1 || a.err === 1) && Date.now() < until) {
        await new Promise((resolve) => { wake = resolve; setTimeout(resolve, 200); });
      }
      return { meta, file: answers.find((a) => a.ack === 1 || a.err === 1) || null };
    });
    assert.equal(got.meta.name, 'note.txt');
    assert.equal(got.meta.type, 'text/plain');
    assert.equal(got.meta.size, 13);
    assert.match(got.meta.hash, /^[0-9a-f]{64}$/);
    assert.ok(got.file && got.file.ack === 1, JSON.stringify(got.file));
    assert.deepEqual(got.file.data, { ...got.meta, content: true });
  } finally {
    await own.close();
    await page.reload();
  }
});

// Stored files as the page shows them: pictures in <img>, videos by range,
// and a peer's SVG opened as a document, which must stay inert.
async function ingest(bytesOf, name, type) {
  return page.evaluate(async ({ bytesOf, name, type }) => {
    let bytes;
    if (bytesOf.picture) {
      const canvas = new OffscreenCanvas(bytesOf.picture[0], bytesOf.picture[1]);
      const ctx = canvas.getContext('2d');
      const g = ctx.createLinearGradient(0, 0, canvas.width, canvas.height);
      g.addColorStop(0, '#204080');
      g.addColorStop(1, '#f0c020');
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.8 })).arrayBuffer());
    } else {
      bytes = new TextEncoder().encode(bytesOf.text);
    }
    return webshell.invoke('files_ingest_bytes', bytes, { headers: { 'x-file-name': name, 'x-file-type': type } });
  }, { bytesOf, name, type });
}

test('media routes: sized pictures, video ranges, and an inert SVG', async () => {
  const picture = await ingest({ picture: [4000, 3000] }, 'big.jpg', 'image/jpeg');
  const size = await page.evaluate((h) => new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
    img.onerror = () => reject(new Error('the small picture did not load'));
    img.src = `/image/${h}/small`;
  }), picture.hash);
  assert.deepEqual(size, [360, 270]);

  const clip = await ingest({ text: 'not really a video, but bytes all the same' }, 'clip.mp4', 'video/mp4');
  const ranged = await page.evaluate(async (h) => {
    const r = await fetch(`/video/${h}`, { headers: { Range: 'bytes=0-1' } });
    return { status: r.status, range: r.headers.get('content-range'), length: (await r.arrayBuffer()).byteLength };
  }, clip.hash);
  assert.deepEqual(ranged, { status: 206, range: 'bytes 0-1/42', length: 2 });

  const svg = await ingest({ text: '<svg xmlns="http://www.w3.org/2000/svg"><script>' +
    'document.documentElement.setAttribute("data-ran", "1"); console.log("svg script ran");' +
    '</script><rect width="10" height="10"/></svg>' }, 'evil.svg', 'image/svg+xml');
  const url = `${new URL(page.url()).origin}/image/${svg.hash}/original`;
  const opened = await page.context().newPage();
  const said = [];
  opened.on('console', (m) => said.push(m.text()));
  try {
    const res = await opened.goto(url);
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['content-type'], 'image/svg+xml');
    assert.match(res.headers()['content-security-policy'], /^sandbox; default-src 'none'/);
    const ran = await opened.evaluate(() => document.documentElement.getAttribute('data-ran'));
    assert.equal(ran, null);
    assert.deepEqual(said.filter((t) => t.includes('svg script ran')), []);
  } finally {
    await opened.close();
  }

  const stranger = await browser.newContext();
  try {
    const res = await (await stranger.newPage()).goto(url);
    assert.equal(res.status(), 403);
  } finally {
    await stranger.close();
  }
  assert.deepEqual(pageErrors, []);
});
