// The measuring half of bench/rpc-codec.ts, run inside Chromium: the page's
// codec where the page runs it. Bundled by the runner; `rpcCodecBench(rounds)`
// returns the medians.
import { decode, encode } from '../src/rpc/cbor';
import { fromWire } from '../src/rpc/identifier';

const ROWS = 2000;
const TARGET = 1 << 20;

let seed = 7;
const next = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff);
const hash = () => new Uint8Array(32).map(() => next() & 0xff);
const HEX = Array.from({ length: 256 }, (_, i) => i.toString(16).padStart(2, '0'));
const hex = (b: Uint8Array) => Array.from(b, (x) => HEX[x]).join('');

function rows(bodyLength: number) {
  return Array.from({ length: ROWS }, (_, i) => ({
    hash: hash(),
    root: hash(),
    parent: hash(),
    uid: hash(),
    type: 'comment',
    createdAt: 1_765_000_000_000 + i * 1000,
    text: `message ${i} `.padEnd(bodyLength, 'lorem ipsum dolor sit amet '),
    files: i % 4 === 0 ? [{ hash: hash(), name: `photo-${i}.jpg`, type: 'image/jpeg', size: 123_456 + i }] : [],
    members: [
      { userId: hash(), role: 'admin' },
      { userId: hash(), role: 'member' },
    ],
    score: i / 7,
  }));
}

/** The rows as JSON would carry them: every byte string as hexadecimal text. */
function asJson(value: unknown): unknown {
  if (value instanceof Uint8Array) return hex(value);
  if (Array.isArray(value)) return value.map(asJson);
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = asJson(v);
    return out;
  }
  return value;
}

function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function time(fn: () => void): number {
  const t0 = performance.now();
  fn();
  return performance.now() - t0;
}

export interface Result {
  cborBytes: number;
  jsonBytes: number;
  encode: number;
  stringify: number;
  decode: number;
  parse: number;
  fromWire: number;
}

function rpcCodecBench(rounds: number): Result {
  // Size the text so the CBOR answer is about 1 MiB.
  let bodyLength = 100;
  let frame = { ack: 1, data: rows(bodyLength) };
  bodyLength += Math.round((TARGET - encode(frame).length) / ROWS);
  frame = { ack: 1, data: rows(bodyLength) };
  const bytes = encode(frame);
  const json = asJson(frame);
  const text = JSON.stringify(json);

  const t = { encode: [] as number[], stringify: [] as number[], decode: [] as number[], parse: [] as number[], fromWire: [] as number[] };
  for (let i = 0; i < 5; i++) {
    // warm-up
    fromWire(decode(encode(frame)));
    JSON.parse(JSON.stringify(json));
  }
  for (let i = 0; i < rounds; i++) {
    t.encode.push(time(() => encode(frame)));
    t.stringify.push(time(() => JSON.stringify(json)));
    t.decode.push(time(() => decode(bytes)));
    t.parse.push(time(() => JSON.parse(text)));
    const fresh = (decode(bytes) as { data: unknown }).data;
    t.fromWire.push(time(() => fromWire(fresh)));
  }
  const m = (v: number[]) => median(v);
  return {
    cborBytes: bytes.length,
    jsonBytes: new TextEncoder().encode(text).length,
    encode: m(t.encode),
    stringify: m(t.stringify),
    decode: m(t.decode),
    parse: m(t.parse),
    fromWire: m(t.fromWire),
  };
}

(globalThis as unknown as { rpcCodecBench: typeof rpcCodecBench }).rpcCodecBench = rpcCodecBench;
