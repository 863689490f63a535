// Identifiers and the conversion of values at the channel's edge.
import { describe, expect, it } from 'vitest';
import { Identifier, binEquals, fromWire, toBytes, toHex, toWire } from '../../src/rpc/identifier';

const filled = (n: number, start = 0) => new Uint8Array(n).map((_, i) => (start + i * 7) & 0xff);
const hexOf = (b: Uint8Array) => Buffer.from(b).toString('hex');

describe('Identifier', () => {
  it('reads 64 upper-case characters as 32 bytes and writes them back in lower case', () => {
    const bytes = filled(32, 200);
    const upper = hexOf(bytes).toUpperCase();
    const id = Identifier.fromHex(upper);
    expect(id.bytes).toEqual(bytes);
    expect(id.toString()).toBe(upper.toLowerCase());
    expect(`${id}`).toBe(upper.toLowerCase());
    expect(id.short()).toBe(upper.toLowerCase().slice(0, 8));
    expect(id.short(4)).toBe(upper.toLowerCase().slice(0, 4));
    expect(JSON.stringify({ id })).toBe(`{"id":"${upper.toLowerCase()}"}`);
  });

  const loose: [string, number[]][] = [
    ['abc', [0xab, 0x0c]],
    ['zz', [0x00]],
    ['0g12', [0x00, 0x12]],
    ['', []],
    ['F', [0x0f]],
  ];
  it.each(loose)('fromHex(%j) reads pairs without validation', (text, want) => {
    expect([...Identifier.fromHex(text).bytes]).toEqual(want);
  });

  it('compares by bytes, never equal to nothing', () => {
    const a = new Identifier(filled(32));
    expect(a.equals(new Identifier(filled(32)))).toBe(true);
    expect(a.equals(filled(32))).toBe(true);
    expect(a.equals(filled(31))).toBe(false);
    expect(a.equals(filled(32, 1))).toBe(false);
    expect(a.equals(undefined)).toBe(false);
    expect(a.equals(null)).toBe(false);
    expect(a.equals(hexOf(filled(32)))).toBe(false);
    expect(binEquals(a, filled(32))).toBe(true);
    expect(binEquals(filled(32), a)).toBe(true);
    expect(binEquals(a, filled(33))).toBe(false);
  });

  it('from keeps an identifier and wraps bytes', () => {
    const a = new Identifier(filled(32));
    expect(Identifier.from(a)).toBe(a);
    expect(Identifier.from(filled(32)).equals(a)).toBe(true);
  });

  it('toHex and toBytes accept every form a screen holds', () => {
    const bytes = filled(32);
    const id = new Identifier(bytes);
    expect(toHex(id)).toBe(hexOf(bytes));
    expect(toHex(bytes)).toBe(hexOf(bytes));
    expect(toHex('AbC')).toBe('AbC');
    expect(toHex(undefined)).toBeUndefined();
    expect(toHex(null)).toBeNull();
    expect(toBytes(id)).toBe(bytes);
    expect(toBytes('x')).toBe('x');
  });
});

describe('fromWire', () => {
  it('makes identifiers of 32-byte values at any depth and leaves other lengths as bytes', () => {
    const data = fromWire({
      hash: filled(32),
      rows: [{ uid: filled(32, 1), short: filled(31), long: filled(64) }, [filled(32, 2)]],
      deep: { a: { b: { c: [[filled(32, 3)]] } } },
      text: 'x',
      n: 1,
      none: null,
    }) as Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any
    expect(data.hash).toBeInstanceOf(Identifier);
    expect(data.rows[0].uid).toBeInstanceOf(Identifier);
    expect(data.rows[0].uid.bytes).toEqual(filled(32, 1));
    expect(data.rows[0].short).toBeInstanceOf(Uint8Array);
    expect(data.rows[0].long).toBeInstanceOf(Uint8Array);
    expect(data.rows[1][0]).toBeInstanceOf(Identifier);
    expect(data.deep.a.b.c[0][0]).toBeInstanceOf(Identifier);
    expect([data.text, data.n, data.none]).toEqual(['x', 1, null]);
    expect(fromWire(filled(32))).toBeInstanceOf(Identifier);
    expect(fromWire(undefined)).toBeUndefined();
    expect(fromWire(null)).toBeNull();
  });
});

describe('toWire', () => {
  it('sends identifiers as their bytes and drops missing keys, keeping missing elements', () => {
    const id = new Identifier(filled(32));
    const out = toWire([id, { uid: id, gone: undefined, list: [1, undefined, id] }, null, undefined]) as unknown[];
    expect(out[0]).toBe(id.bytes);
    expect(out[1]).toEqual({ uid: id.bytes, list: [1, undefined, id.bytes] });
    expect(Object.keys(out[1] as object)).toEqual(['uid', 'list']);
    expect(out.slice(2)).toEqual([null, undefined]);
    expect(out).toHaveLength(4);
  });
});
