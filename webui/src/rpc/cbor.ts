// CBOR for the frames of the page's RPC channel.
//
// Encoding is not canonical (the backend needs no order): records become
// definite maps in the order their keys were built, integers take the
// shortest head, every other number the shortest IEEE float that holds it
// exactly, and a missing value is dropped from a record but kept in an array
// as `undefined`. An identifier is written as its 32-byte string.
//
// Decoding takes any well-formed item: indefinite lengths, half floats and
// tags (read as their content). Text-keyed maps become records, byte strings
// Uint8Arrays (copies, so a kept value never pins the whole message), and
// integers beyond 2^53 - 1 bigints. Input is the backend's, so it is checked
// before it is trusted: a truncated item, a length past the end, nesting
// deeper than 256 or bytes left over fail with a CborError before anything
// is allocated for them.
import { Identifier } from './identifier';

export class CborError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CborError';
  }
}

/** Containers (arrays, maps, tags) deeper than this are refused. */
export const MAX_DEPTH = 256;

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder('utf-8', { fatal: true });

// ---------------------------------------------------------------- encoding

class Writer {
  buf = new Uint8Array(256);
  view = new DataView(this.buf.buffer);
  len = 0;

  reserve(n: number): void {
    if (this.len + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.len + n) size *= 2;
    const next = new Uint8Array(size);
    next.set(this.buf.subarray(0, this.len));
    this.buf = next;
    this.view = new DataView(next.buffer);
  }

  byte(b: number): void {
    this.reserve(1);
    this.buf[this.len++] = b;
  }

  /** A head of major type `major` carrying `n` (0 <= n <= 2^53 - 1). */
  head(major: number, n: number): void {
    const m = major << 5;
    if (n < 24) {
      this.byte(m | n);
    } else if (n < 0x100) {
      this.reserve(2);
      this.buf[this.len++] = m | 24;
      this.buf[this.len++] = n;
    } else if (n < 0x10000) {
      this.reserve(3);
      this.buf[this.len++] = m | 25;
      this.view.setUint16(this.len, n);
      this.len += 2;
    } else if (n < 0x100000000) {
      this.reserve(5);
      this.buf[this.len++] = m | 26;
      this.view.setUint32(this.len, n);
      this.len += 4;
    } else {
      this.reserve(9);
      this.buf[this.len++] = m | 27;
      this.view.setUint32(this.len, Math.floor(n / 0x100000000));
      this.view.setUint32(this.len + 4, n >>> 0);
      this.len += 8;
    }
  }

  bigHead(major: number, n: bigint): void {
    this.reserve(9);
    this.buf[this.len++] = (major << 5) | 27;
    this.view.setBigUint64(this.len, n);
    this.len += 8;
  }

  bytes(b: Uint8Array): void {
    this.reserve(b.length);
    this.buf.set(b, this.len);
    this.len += b.length;
  }

  text(s: string): void {
    // ASCII is the common case for keys and method names.
    if (s.length < 64) {
      let ascii = true;
      for (let i = 0; i < s.length; i++) {
        if (s.charCodeAt(i) > 0x7f) {
          ascii = false;
          break;
        }
      }
      if (ascii) {
        this.head(3, s.length);
        this.reserve(s.length);
        for (let i = 0; i < s.length; i++) this.buf[this.len++] = s.charCodeAt(i);
        return;
      }
    }
    // At most 3 bytes per UTF-16 unit; write, then put the real length in front.
    const max = s.length * 3;
    const headSize = max < 24 ? 1 : max < 0x100 ? 2 : max < 0x10000 ? 3 : 5;
    this.reserve(headSize + max);
    const start = this.len;
    const { written } = utf8Encoder.encodeInto(s, this.buf.subarray(start + headSize));
    const actual = written < 24 ? 1 : written < 0x100 ? 2 : written < 0x10000 ? 3 : 5;
    if (actual !== headSize) this.buf.copyWithin(start + actual, start + headSize, start + headSize + written);
    this.head(3, written);
    this.len += written;
  }

  result(): Uint8Array {
    return this.buf.slice(0, this.len);
  }
}

const MAX_SAFE = Number.MAX_SAFE_INTEGER;
const f32 = new Float32Array(1);

/** The half-precision bits of `v` when a half float holds it exactly, else -1. */
function halfBits(v: number): number {
  if (Number.isNaN(v)) return 0x7e00;
  if (v === Infinity) return 0x7c00;
  if (v === -Infinity) return 0xfc00;
  const sign = v < 0 || Object.is(v, -0) ? 0x8000 : 0;
  const a = Math.abs(v);
  if (a === 0) return sign;
  // Subnormals: multiples of 2^-24 below 2^-14.
  if (a < 2 ** -14) {
    const m = a * 2 ** 24;
    return Number.isInteger(m) ? sign | m : -1;
  }
  if (a > 65504) return -1;
  const e = Math.floor(Math.log2(a));
  // log2 may be off by one near powers of two.
  const exp = a >= 2 ** (e + 1) ? e + 1 : a < 2 ** e ? e - 1 : e;
  const m = (a / 2 ** exp - 1) * 1024;
  if (!Number.isInteger(m)) return -1;
  return sign | ((exp + 15) << 10) | m;
}

function writeNumber(w: Writer, v: number): void {
  if (Number.isInteger(v) && !Object.is(v, -0) && Math.abs(v) <= MAX_SAFE) {
    if (v >= 0) w.head(0, v);
    else w.head(1, -1 - v);
    return;
  }
  const half = halfBits(v);
  if (half >= 0) {
    w.reserve(3);
    w.buf[w.len++] = 0xf9;
    w.view.setUint16(w.len, half);
    w.len += 2;
    return;
  }
  f32[0] = v;
  if (f32[0] === v) {
    w.reserve(5);
    w.buf[w.len++] = 0xfa;
    w.view.setFloat32(w.len, v);
    w.len += 4;
    return;
  }
  w.reserve(9);
  w.buf[w.len++] = 0xfb;
  w.view.setFloat64(w.len, v);
  w.len += 8;
}

function writeValue(w: Writer, v: unknown, depth: number): void {
  if (depth > MAX_DEPTH) throw new CborError(`nesting deeper than ${MAX_DEPTH}`);
  switch (typeof v) {
    case 'number':
      writeNumber(w, v);
      return;
    case 'string':
      w.text(v);
      return;
    case 'boolean':
      w.byte(v ? 0xf5 : 0xf4);
      return;
    case 'undefined':
      w.byte(0xf7);
      return;
    case 'bigint':
      if (v >= 0n) {
        if (v > 0xffffffffffffffffn) throw new CborError('integer too large');
        if (v <= BigInt(MAX_SAFE)) w.head(0, Number(v));
        else w.bigHead(0, v);
      } else {
        const n = -1n - v;
        if (n > 0xffffffffffffffffn) throw new CborError('integer too large');
        if (n <= BigInt(MAX_SAFE)) w.head(1, Number(n));
        else w.bigHead(1, n);
      }
      return;
    case 'object':
      break;
    default:
      throw new CborError(`cannot encode a ${typeof v}`);
  }
  if (v === null) {
    w.byte(0xf6);
    return;
  }
  if (v instanceof Identifier) {
    w.head(2, v.bytes.length);
    w.bytes(v.bytes);
    return;
  }
  if (v instanceof Uint8Array) {
    w.head(2, v.length);
    w.bytes(v);
    return;
  }
  if (ArrayBuffer.isView(v)) {
    const b = new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    w.head(2, b.length);
    w.bytes(b);
    return;
  }
  if (v instanceof ArrayBuffer) {
    w.head(2, v.byteLength);
    w.bytes(new Uint8Array(v));
    return;
  }
  if (Array.isArray(v)) {
    w.head(4, v.length);
    // Holes and undefined alike become `undefined`.
    for (let i = 0; i < v.length; i++) writeValue(w, v[i], depth + 1);
    return;
  }
  if (v instanceof Map) {
    let count = 0;
    for (const value of v.values()) if (value !== undefined) count++;
    w.head(5, count);
    for (const [key, value] of v) {
      if (value === undefined) continue;
      writeValue(w, key, depth + 1);
      writeValue(w, value, depth + 1);
    }
    return;
  }
  // A record: its own enumerable keys, in the order they were built.
  const rec = v as Record<string, unknown>;
  const keys = Object.keys(rec);
  let count = 0;
  for (const k of keys) if (rec[k] !== undefined) count++;
  w.head(5, count);
  for (const k of keys) {
    const value = rec[k];
    if (value === undefined) continue;
    w.text(k);
    writeValue(w, value, depth + 1);
  }
}

export function encode(value: unknown): Uint8Array {
  const w = new Writer();
  writeValue(w, value, 0);
  return w.result();
}

// ---------------------------------------------------------------- decoding

function halfToNumber(h: number): number {
  const sign = h & 0x8000 ? -1 : 1;
  const exp = (h >> 10) & 0x1f;
  const mant = h & 0x3ff;
  if (exp === 0) return sign * mant * 2 ** -24;
  if (exp === 31) return mant ? NaN : sign * Infinity;
  return sign * (1 + mant / 1024) * 2 ** (exp - 15);
}

const BREAK = Symbol('break');

const SHORT_TEXT = 23;
const TEXT_SLOTS = 1024;
const cachedBytes: (Uint8Array | undefined)[] = new Array(TEXT_SLOTS).fill(undefined);
const cachedText: string[] = new Array(TEXT_SLOTS).fill('');

class Reader {
  pos = 0;
  readonly view: DataView;

  constructor(readonly buf: Uint8Array) {
    this.view = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  }

  need(n: number): void {
    if (n > this.buf.length - this.pos) {
      throw new CborError(`truncated item: ${n} bytes needed at offset ${this.pos}, ${this.buf.length - this.pos} left`);
    }
  }

  /** The argument of a head with additional info `info`; -1 for indefinite. */
  argument(info: number): number | bigint {
    if (info < 24) return info;
    switch (info) {
      case 24:
        this.need(1);
        return this.buf[this.pos++];
      case 25: {
        this.need(2);
        const v = this.view.getUint16(this.pos);
        this.pos += 2;
        return v;
      }
      case 26: {
        this.need(4);
        const v = this.view.getUint32(this.pos);
        this.pos += 4;
        return v;
      }
      case 27: {
        this.need(8);
        const hi = this.view.getUint32(this.pos);
        const lo = this.view.getUint32(this.pos + 4);
        this.pos += 8;
        if (hi < 0x200000) return hi * 0x100000000 + lo;
        return (BigInt(hi) << 32n) | BigInt(lo);
      }
      case 31:
        return -1;
      default:
        throw new CborError(`reserved additional information ${info} at offset ${this.pos - 1}`);
    }
  }

  /** A length (of a string or container) that the rest of the input can hold. */
  length(info: number, minBytesEach: number): number {
    const n = this.argument(info);
    if (n === -1) return -1;
    const left = this.buf.length - this.pos;
    if (typeof n === 'bigint' || n * minBytesEach > left) {
      throw new CborError(`length ${n} past the end of the input (${left} bytes left)`);
    }
    return n;
  }

  chunks(major: number): Uint8Array {
    const parts: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      this.need(1);
      const ib = this.buf[this.pos++];
      if (ib === 0xff) break;
      if (ib >> 5 !== major || (ib & 0x1f) === 31) {
        throw new CborError(`bad chunk of an indefinite string at offset ${this.pos - 1}`);
      }
      const n = this.length(ib & 0x1f, 1);
      parts.push(this.buf.subarray(this.pos, this.pos + n));
      this.pos += n;
      total += n;
    }
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  text(n: number): string {
    const start = this.pos;
    this.pos += n;
    if (n <= SHORT_TEXT) return this.shortText(start, n);
    return this.utf8(this.buf.subarray(start, start + n));
  }

  /**
   * Short ASCII texts (the keys of every row) come from a small cache keyed by
   * their bytes, so a list of records does not build its keys again each row.
   */
  shortText(start: number, n: number): string {
    const buf = this.buf;
    let h = n;
    for (let i = start; i < start + n; i++) {
      const c = buf[i];
      if (c > 0x7f) return this.utf8(buf.subarray(start, start + n));
      h = (Math.imul(h, 31) + c) | 0;
    }
    const slot = h & (TEXT_SLOTS - 1);
    const known = cachedBytes[slot];
    if (known !== undefined && known.length === n) {
      let same = true;
      for (let j = 0; j < n; j++) {
        if (known[j] !== buf[start + j]) {
          same = false;
          break;
        }
      }
      if (same) return cachedText[slot];
    }
    const text = String.fromCharCode.apply(null, buf.subarray(start, start + n) as unknown as number[]);
    cachedBytes[slot] = buf.slice(start, start + n);
    cachedText[slot] = text;
    return text;
  }

  utf8(bytes: Uint8Array): string {
    try {
      return utf8Decoder.decode(bytes);
    } catch {
      throw new CborError(`text that is not UTF-8 before offset ${this.pos}`);
    }
  }

  value(depth: number): unknown {
    this.need(1);
    const ib = this.buf[this.pos++];
    const major = ib >> 5;
    const info = ib & 0x1f;
    switch (major) {
      case 0: {
        const n = this.argument(info);
        if (n === -1) throw new CborError(`indefinite integer at offset ${this.pos - 1}`);
        return n;
      }
      case 1: {
        const n = this.argument(info);
        if (n === -1) throw new CborError(`indefinite integer at offset ${this.pos - 1}`);
        if (typeof n === 'bigint') return -1n - n;
        return n >= MAX_SAFE ? -1n - BigInt(n) : -1 - n;
      }
      case 2: {
        const n = this.length(info, 1);
        if (n === -1) return this.chunks(2);
        // A fresh array rather than slice(): small ones then live on the heap, cheaper to make.
        const b = new Uint8Array(n);
        b.set(this.buf.subarray(this.pos, this.pos + n));
        this.pos += n;
        return b;
      }
      case 3: {
        const n = this.length(info, 1);
        if (n === -1) return this.utf8(this.chunks(3));
        return this.text(n);
      }
      case 4: {
        if (depth >= MAX_DEPTH) throw new CborError(`nesting deeper than ${MAX_DEPTH}`);
        const n = this.length(info, 1);
        const out: unknown[] = [];
        if (n === -1) {
          for (;;) {
            const v = this.item(depth + 1);
            if (v === BREAK) return out;
            out.push(v);
          }
        }
        for (let i = 0; i < n; i++) out.push(this.value(depth + 1));
        return out;
      }
      case 5: {
        if (depth >= MAX_DEPTH) throw new CborError(`nesting deeper than ${MAX_DEPTH}`);
        const n = this.length(info, 2);
        let rec: Record<string, unknown> | null = {};
        let map: Map<unknown, unknown> | null = null;
        for (let i = 0; n === -1 || i < n; i++) {
          // Keys are nearly always short texts: read those without the general path.
          const kb = this.pos < this.buf.length ? this.buf[this.pos] : 0;
          let key: unknown;
          if (kb >= 0x60 && kb < 0x78 && this.pos + 1 + (kb - 0x60) <= this.buf.length) {
            this.pos++;
            key = this.shortText(this.pos, kb - 0x60);
            this.pos += kb - 0x60;
          } else {
            key = n === -1 ? this.item(depth + 1) : this.value(depth + 1);
          }
          if (key === BREAK) break;
          const value = this.value(depth + 1);
          if (rec !== null && typeof key === 'string') {
            if (key === '__proto__') Object.defineProperty(rec, key, { value, enumerable: true, writable: true, configurable: true });
            else rec[key] = value;
          } else {
            // A key that is not text: the whole map stays a Map.
            if (map === null) map = new Map(rec === null ? [] : Object.entries(rec));
            rec = null;
            map.set(key, value);
          }
        }
        return rec ?? map;
      }
      case 6: {
        if (depth >= MAX_DEPTH) throw new CborError(`nesting deeper than ${MAX_DEPTH}`);
        const tag = this.argument(info);
        if (tag === -1) throw new CborError(`indefinite tag at offset ${this.pos - 1}`);
        return this.value(depth + 1);
      }
      default:
        return this.simple(info);
    }
  }

  /** Like value, but a break code (inside an indefinite container) gives BREAK. */
  item(depth: number): unknown {
    this.need(1);
    if (this.buf[this.pos] === 0xff) {
      this.pos++;
      return BREAK;
    }
    return this.value(depth);
  }

  simple(info: number): unknown {
    switch (info) {
      case 20:
        return false;
      case 21:
        return true;
      case 22:
        return null;
      case 23:
        return undefined;
      case 24: {
        this.need(1);
        this.pos++;
        return undefined; // an unassigned simple value
      }
      case 25: {
        this.need(2);
        const v = halfToNumber(this.view.getUint16(this.pos));
        this.pos += 2;
        return v;
      }
      case 26: {
        this.need(4);
        const v = this.view.getFloat32(this.pos);
        this.pos += 4;
        return v;
      }
      case 27: {
        this.need(8);
        const v = this.view.getFloat64(this.pos);
        this.pos += 8;
        return v;
      }
      case 31:
        throw new CborError(`break code outside an indefinite item at offset ${this.pos - 1}`);
      default:
        if (info < 20) return undefined; // an unassigned simple value
        throw new CborError(`reserved simple value ${info} at offset ${this.pos - 1}`);
    }
  }
}

/** Decodes exactly one item; anything but one well-formed item throws CborError. */
export function decode(input: Uint8Array | ArrayBuffer): unknown {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  const r = new Reader(bytes);
  const v = r.value(0);
  if (r.pos !== bytes.length) throw new CborError(`${bytes.length - r.pos} bytes after the item`);
  return v;
}
