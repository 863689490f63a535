// A small CBOR codec for the placeholder page: definite lengths, integers
// (beyond 2^53 as BigInt), byte strings (Uint8Array), texts, arrays, maps
// (objects when every key is a text, Map otherwise), tags (their content),
// simple values and floats of every width.
(() => {
  'use strict';
  const utf8 = new TextEncoder();
  const fromUtf8 = new TextDecoder('utf-8', { fatal: true });

  function encode(value) {
    const out = [];
    const head = (major, n) => {
      const big = BigInt(n);
      if (big < 24n) out.push((major << 5) | Number(big));
      else if (big < 0x100n) out.push((major << 5) | 24, Number(big));
      else if (big < 0x10000n) out.push((major << 5) | 25, Number(big >> 8n), Number(big & 0xffn));
      else if (big < 0x100000000n) {
        out.push((major << 5) | 26);
        for (let s = 24n; s >= 0n; s -= 8n) out.push(Number((big >> s) & 0xffn));
      } else {
        out.push((major << 5) | 27);
        for (let s = 56n; s >= 0n; s -= 8n) out.push(Number((big >> s) & 0xffn));
      }
    };
    const put = (v) => {
      if (v === null || v === undefined) out.push(0xf6);
      else if (v === false) out.push(0xf4);
      else if (v === true) out.push(0xf5);
      else if (typeof v === 'bigint') v >= 0n ? head(0, v) : head(1, -1n - v);
      else if (typeof v === 'number') {
        if (Number.isInteger(v)) v >= 0 ? head(0, v) : head(1, -1 - v);
        else {
          const b = new DataView(new ArrayBuffer(8));
          b.setFloat64(0, v);
          out.push(0xfb, ...new Uint8Array(b.buffer));
        }
      } else if (typeof v === 'string') {
        const b = utf8.encode(v);
        head(3, b.length);
        out.push(...b);
      } else if (v instanceof Uint8Array) {
        head(2, v.length);
        out.push(...v);
      } else if (Array.isArray(v)) {
        head(4, v.length);
        v.forEach(put);
      } else if (v instanceof Map) {
        head(5, v.size);
        for (const [k, x] of v) { put(k); put(x); }
      } else {
        const keys = Object.keys(v);
        head(5, keys.length);
        for (const k of keys) { put(k); put(v[k]); }
      }
    };
    put(value);
    return new Uint8Array(out);
  }

  function decode(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let at = 0;
    const need = (n) => {
      if (at + n > bytes.length) throw new Error('cbor: truncated');
    };
    const arg = (info) => {
      if (info < 24) return info;
      const width = { 24: 1, 25: 2, 26: 4, 27: 8 }[info];
      if (!width) throw new Error('cbor: unsupported length ' + info);
      need(width);
      let n = 0n;
      for (let i = 0; i < width; i++) n = (n << 8n) | BigInt(bytes[at++]);
      return n <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(n) : n;
    };
    const half = (h) => {
      const exp = (h >> 10) & 0x1f;
      const frac = h & 0x3ff;
      const sign = h & 0x8000 ? -1 : 1;
      if (exp === 0) return sign * 2 ** -14 * (frac / 1024);
      if (exp === 31) return frac ? NaN : sign * Infinity;
      return sign * 2 ** (exp - 15) * (1 + frac / 1024);
    };
    const item = (depth) => {
      if (depth > 256) throw new Error('cbor: nested too deep');
      need(1);
      const first = bytes[at++];
      const major = first >> 5;
      const info = first & 31;
      if (major === 7) {
        if (info === 20) return false;
        if (info === 21) return true;
        if (info === 22 || info === 23) return null;
        if (info === 25) { need(2); const v = half(view.getUint16(at)); at += 2; return v; }
        if (info === 26) { need(4); const v = view.getFloat32(at); at += 4; return v; }
        if (info === 27) { need(8); const v = view.getFloat64(at); at += 8; return v; }
        throw new Error('cbor: unsupported simple value ' + info);
      }
      const n = arg(info);
      if (major === 0) return n;
      if (major === 1) return typeof n === 'bigint' ? -1n - n : -1 - n;
      if (major === 2 || major === 3) {
        need(Number(n));
        const b = bytes.slice(at, at + Number(n));
        at += Number(n);
        return major === 2 ? b : fromUtf8.decode(b);
      }
      if (major === 4) {
        const a = [];
        for (let i = 0; i < n; i++) a.push(item(depth + 1));
        return a;
      }
      if (major === 5) {
        const entries = [];
        for (let i = 0; i < n; i++) entries.push([item(depth + 1), item(depth + 1)]);
        if (entries.every(([k]) => typeof k === 'string')) return Object.fromEntries(entries);
        return new Map(entries);
      }
      return item(depth + 1);  // a tag: its content
    };
    return item(1);
  }

  window.placeholderCbor = Object.freeze({ encode, decode });
})();
