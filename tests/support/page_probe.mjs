// A small RPC client of a test's own inside a page the shell serves, for
// the suites written for Node, with ids far above the page's. Answers come
// back as [err, data] with bytes as {hex}. It either registers a channel of
// its own (a new `rpc_init`, with its own `signals` subscription), which
// takes the window's answers from the page's client; or, where the page must
// go on working, it sends through the page's own channel and takes only the
// answers to its own ids out of it (installed before the page's scripts run,
// see tapPageChannel).
import assert from 'node:assert/strict';
import { STEP, bounded } from './processes.mjs';

export function installProbe(mode = 'own channel') {
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  function encode(value) {
    const out = [];
    const head = (major, n) => {
      if (n < 24) out.push((major << 5) | n);
      else if (n < 0x100) out.push((major << 5) | 24, n);
      else if (n < 0x10000) out.push((major << 5) | 25, n >> 8, n & 0xff);
      else if (n < 0x100000000) out.push((major << 5) | 26, (n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
      else throw new Error('too large');
    };
    const item = (v) => {
      if (v === null || v === undefined) out.push(0xf6);
      else if (v === true) out.push(0xf5);
      else if (v === false) out.push(0xf4);
      else if (typeof v === 'number') { if (v >= 0) head(0, v); else head(1, -1 - v); }
      else if (typeof v === 'string') { const b = enc.encode(v); head(3, b.length); out.push(...b); }
      else if (v instanceof Uint8Array) { head(2, v.length); out.push(...v); }
      else if (typeof v === 'object' && typeof v.hex === 'string') {
        const b = Uint8Array.from(v.hex.match(/../g) || [], (h) => parseInt(h, 16));
        head(2, b.length); out.push(...b);
      } else if (Array.isArray(v)) { head(4, v.length); v.forEach(item); }
      else { const keys = Object.keys(v); head(5, keys.length); for (const k of keys) { item(k); item(v[k]); } }
    };
    item(value);
    return new Uint8Array(out);
  }
  function decode(bytes) {
    let pos = 0;
    const arg = (info) => {
      if (info < 24) return info;
      let n = 0;
      const len = { 24: 1, 25: 2, 26: 4, 27: 8 }[info];
      if (!len) throw new Error(`bad additional info ${info}`);
      for (let i = 0; i < len; i++) n = n * 256 + bytes[pos++];
      return n;
    };
    const item = () => {
      const b = bytes[pos++];
      const major = b >> 5;
      const info = b & 31;
      if (info === 31) {  // indefinite length
        const items = [];
        while (bytes[pos] !== 0xff) items.push(item());
        pos++;
        if (major === 4) return items;
        if (major === 5) { const m = {}; for (let i = 0; i < items.length; i += 2) m[items[i]] = items[i + 1]; return m; }
        if (major === 2) return { hex: items.map((x) => x.hex).join('') };
        return items.join('');
      }
      if (major === 7) {
        if (info === 20) return false;
        if (info === 21) return true;
        if (info === 22 || info === 23) return null;
        const view = new DataView(bytes.buffer, bytes.byteOffset + pos);
        const v = info === 25 ? NaN : info === 26 ? view.getFloat32(0) : view.getFloat64(0);
        pos += info === 25 ? 2 : info === 26 ? 4 : 8;
        return v;
      }
      const n = arg(info);
      if (major === 0) return n;
      if (major === 1) return -1 - n;
      if (major === 2) {
        const hex = Array.from(bytes.subarray(pos, pos + n), (x) => x.toString(16).padStart(2, '0')).join('');
        pos += n;
        return { hex };
      }
      if (major === 3) { const s = dec.decode(bytes.subarray(pos, pos + n)); pos += n; return s; }
      if (major === 4) { const a = []; for (let i = 0; i < n; i++) a.push(item()); return a; }
      if (major === 5) { const m = {}; for (let i = 0; i < n; i++) { const k = item(); m[k] = item(); } return m; }
      if (major === 6) return item();  // tags: the value alone
      throw new Error(`major ${major}`);
    };
    return item();
  }
  const probe = { signals: [], pending: new Map(), nextId: 1000000, subscription: 0 };
  // Whether the frame was an answer to the probe (or its signals).
  probe.onFrame = (buffer) => {
    const frame = decode(new Uint8Array(buffer));
    if (frame && 'sig' in frame) {
      if (frame.sig !== probe.subscription) return false;
      probe.signals.push(frame.data);
      return true;
    }
    const id = frame.ack ?? frame.err ?? frame.fin;
    const call = probe.pending.get(id);
    if (!call) return false;
    probe.pending.delete(id);
    call('err' in frame ? [frame.data, null] : [null, frame.data ?? null]);
    return true;
  };
  probe.call = (op, args = []) => new Promise((resolve) => {
    const id = probe.nextId++;
    probe.pending.set(id, resolve);
    window.webshell.invoke('rpc_send', encode({ op, args, id })).catch((e) => {
      probe.pending.delete(id);
      resolve([{ code: 0, msg: String(e) }, null]);
    });
  });
  window.__probe = probe;
  if (mode === 'page channel') {
    // The shell's script sets `webshell` once; every channel the page makes
    // through it hands the probe's answers to the probe and the rest on.
    // A frame the probe cannot read is not an answer of the RPC server.
    let shell;
    Object.defineProperty(window, 'webshell', {
      configurable: true,
      get: () => shell,
      set: (real) => {
        const taps = (handler) => (m) => {
          let mine = false;
          try { mine = probe.onFrame(m); } catch { /* not CBOR */ }
          if (!mine) handler(m);
        };
        const Channel = function Channel(handler) { return new real.Channel(taps(handler || (() => {}))); };
        shell = Object.freeze({ ...real, Channel });
      },
    });
    return undefined;
  }
  const channel = new webshell.Channel((m) => probe.onFrame(m));
  return webshell.invoke('rpc_init', { channel }).then(() => {
    probe.subscription = probe.nextId++;
    return webshell.invoke('rpc_send', encode({ op: 'signals', args: [], id: probe.subscription }));
  });
}

// The probe on every page the context opens from now on, sending through
// the page's own channel; `call` and `ok` work once the page has loaded.
export function tapPageChannel(context) {
  return context.addInitScript(installProbe, 'page channel');
}

export async function probe(p) {
  await bounded(p.evaluate(installProbe), STEP, 'the probe\'s channel');
  await p.waitForFunction(() => window.__probe.signals.some((s) => s[0] === 'ok'), null, { timeout: STEP });
}

export async function call(p, op, args = []) {
  return bounded(p.evaluate(([o, a]) => window.__probe.call(o, a), [op, args]), STEP, `answer to ${op}`);
}

export async function ok(p, op, args = []) {
  const [err, value] = await call(p, op, args);
  assert.equal(err, null, `${op}: ${JSON.stringify(err)}`);
  return value;
}
