// Identifiers: the 32-byte values (identities, hosts, documents, hashes) that
// every screen keys its maps by. Each carries its lowercase hexadecimal text,
// computed once on first use, because screens read it on every render.
//
// The backend sends byte strings; `fromWire` turns every 32-byte one of a
// successful answer into an Identifier, and `toWire` turns them back into raw
// bytes, so an identifier always travels as a 32-byte byte string.

const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));

function bytesToHex(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += HEX[bytes[i]];
  return s;
}

function hexDigit(c: number): number {
  if (c >= 48 && c <= 57) return c - 48; // 0-9
  if (c >= 97 && c <= 102) return c - 87; // a-f
  if (c >= 65 && c <= 70) return c - 55; // A-F
  return -1;
}

export class Identifier {
  readonly bytes: Uint8Array;
  #hex: string | undefined;

  constructor(bytes: Uint8Array) {
    this.bytes = bytes;
  }

  /** The value itself when it already is an identifier, else one over its bytes. */
  static from(value: Identifier | Uint8Array): Identifier {
    return value instanceof Identifier ? value : new Identifier(value);
  }

  /**
   * Reads the text two characters at a time from the start. No validation: a
   * pair that is not hexadecimal gives byte 0, and an odd last character is
   * read alone ("abc" is ab 0c).
   */
  static fromHex(text: string): Identifier {
    const out = new Uint8Array(Math.ceil(text.length / 2));
    for (let i = 0, j = 0; i < text.length; i += 2, j++) {
      const hi = hexDigit(text.charCodeAt(i));
      if (i + 1 >= text.length) {
        out[j] = hi < 0 ? 0 : hi;
      } else {
        const lo = hexDigit(text.charCodeAt(i + 1));
        out[j] = hi < 0 || lo < 0 ? 0 : (hi << 4) | lo;
      }
    }
    return new Identifier(out);
  }

  toString(): string {
    if (this.#hex === undefined) this.#hex = bytesToHex(this.bytes);
    return this.#hex;
  }

  /** What JSON (logs, local storage) writes: the hexadecimal text. */
  toJSON(): string {
    return this.toString();
  }

  /** The first `n` characters of the text; unknown identities are shown by these. */
  short(n = 8): string {
    return this.toString().slice(0, n);
  }

  /** Same bytes as another identifier or a byte array; false for anything else. */
  equals(other: unknown): boolean {
    if (other === undefined || other === null) return false;
    if (other instanceof Identifier) return sameBytes(this.bytes, other.bytes);
    if (other instanceof Uint8Array) return sameBytes(this.bytes, other);
    return false;
  }
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/**
 * The key screens use for maps and comparisons. A text is taken to be
 * hexadecimal already; missing stays missing.
 */
export function toHex(value: Identifier | Uint8Array | string): string;
export function toHex(value: Identifier | Uint8Array | string | null | undefined): string | null | undefined;
export function toHex(value: Identifier | Uint8Array | string | null | undefined): string | null | undefined {
  if (value === undefined || value === null) return value;
  if (typeof value === 'string') return value;
  if (value instanceof Identifier) return value.toString();
  return bytesToHex(value);
}

/** The raw bytes of an identifier; anything else is returned as it is. */
export function toBytes<T>(value: Identifier | T): Uint8Array | T {
  return value instanceof Identifier ? value.bytes : value;
}

/** Identifiers and byte arrays (mixed) compared byte by byte. */
export function binEquals(a: Identifier | Uint8Array, b: Identifier | Uint8Array): boolean {
  return sameBytes(a instanceof Identifier ? a.bytes : a, b instanceof Identifier ? b.bytes : b);
}

function isRecord(value: object): boolean {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/** A received value for the page: every 32-byte byte string becomes an Identifier. */
export function fromWire(value: unknown): unknown {
  if (value === null || typeof value !== 'object') return value;
  if (value instanceof Uint8Array) return value.length === 32 ? new Identifier(value) : value;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) value[i] = fromWire(value[i]);
    return value;
  }
  if (value instanceof Map) {
    for (const [k, v] of value) value.set(k, fromWire(v));
    return value;
  }
  if (isRecord(value)) {
    const rec = value as Record<string, unknown>;
    for (const k in rec) {
      const v = rec[k];
      if (v !== null && typeof v === 'object') rec[k] = fromWire(v);
    }
  }
  return value;
}

/**
 * A value to send: identifiers become their raw bytes, records lose keys
 * whose value is missing, a missing array element stays (sent as undefined).
 */
export function toWire(value: unknown): unknown {
  if (value === null || typeof value !== 'object') return value;
  if (value instanceof Identifier) return value.bytes;
  if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) return value;
  if (Array.isArray(value)) {
    const out = new Array(value.length);
    for (let i = 0; i < value.length; i++) out[i] = toWire(value[i]);
    return out;
  }
  if (value instanceof Map) {
    const out = new Map();
    for (const [k, v] of value) if (v !== undefined) out.set(k, toWire(v));
    return out;
  }
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    if (v === undefined) continue;
    if (k === '__proto__') Object.defineProperty(out, k, { value: toWire(v), enumerable: true, writable: true, configurable: true });
    else out[k] = toWire(v);
  }
  return out;
}
