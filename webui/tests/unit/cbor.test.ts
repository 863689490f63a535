// The channel's CBOR: exact bytes of what the page writes, and the decoder
// against well-formed and hostile input.
import { describe, expect, it } from 'vitest';
import { CborError, decode, encode } from '../../src/rpc/cbor';
import { Identifier } from '../../src/rpc/identifier';

const hex = (b: Uint8Array) => Buffer.from(b).toString('hex');
const bytes = (h: string) => new Uint8Array(Buffer.from(h.replace(/\s/g, ''), 'hex'));

const id32 = new Uint8Array(32).map((_, i) => i + 1);

describe('encode', () => {
  const cases: [string, unknown, string][] = [
    ['a request frame, keys in build order', { op: 'x', args: [], id: 1 }, 'a3626f70617864617267738062696401'],
    ['an end frame', { end: 5 }, 'a163656e6405'],
    ['a client signal with null data', { sig: 3, data: null }, 'a263736967036464617461f6'],
    ['NaN as the half 7e00', NaN, 'f97e00'],
    ['negative zero as a float', -0, 'f98000'],
    ['1.5 as a half', 1.5, 'f93e00'],
    ['0.5 as a half', 0.5, 'f93800'],
    ['1/3 as a double', 1 / 3, 'fb3fd5555555555555'],
    ['2^-24, the smallest half', 2 ** -24, 'f90001'],
    ['Infinity as a half', Infinity, 'f97c00'],
    ['-Infinity as a half', -Infinity, 'f9fc00'],
    ['2^53 as a single', 2 ** 53, 'fa5a000000'],
    ['2^53 - 1 as an integer', 2 ** 53 - 1, '1b001fffffffffffff'],
    ['-(2^53 - 1) as an integer', -(2 ** 53 - 1), '3b001ffffffffffffe'],
    ['0.1 as a double', 0.1, 'fb3fb999999999999a'],
    ['100000.5 as a single', 100000.5, 'fa47c35040'],
    ['23 in the head', 23, '17'],
    ['24 in one byte', 24, '1818'],
    ['256 in two bytes', 256, '190100'],
    ['2^32 in eight bytes', 2 ** 32, '1b0000000100000000'],
    ['-1', -1, '20'],
    ['-25', -25, '3818'],
    ['a missing array element as undefined', [1, undefined, 3], '8301f703'],
    ['a hole as undefined', [1, , 3], '8301f703'], // eslint-disable-line no-sparse-arrays
    ['a key whose value is missing is dropped', { a: 1, b: undefined, c: 2 }, 'a2616101616302'],
    ['an identifier as 32 bytes', new Identifier(id32), '5820' + hex(id32)],
    ['bytes', new Uint8Array([1, 2]), '420102'],
    ['non-ASCII text in UTF-8', 'ü€', '65c3bce282ac'],
    ['a long non-ASCII text', 'é'.repeat(100), '78c8' + 'c3a9'.repeat(100)],
    ['true, false, null', [true, false, null], '83f5f4f6'],
    ['a bigint past 2^53', 2n ** 60n, '1b1000000000000000'],
  ];
  it.each(cases)('%s', (_name, value, want) => {
    expect(hex(encode(value))).toBe(want);
  });

  it('refuses values it cannot write, and cycles', () => {
    expect(() => encode(() => 1)).toThrow(CborError);
    const loop: unknown[] = [];
    loop.push(loop);
    expect(() => encode(loop)).toThrow(CborError);
  });

  it('grows its buffer past the first allocation', () => {
    const big = new Uint8Array(70_000).map((_, i) => i & 0xff);
    const out = encode({ data: big, after: 'end' });
    expect(out.length).toBe(1 + 5 + 5 + 70_000 + 6 + 4);
    const back = decode(out) as { data: Uint8Array; after: string };
    expect(Buffer.from(back.data).equals(Buffer.from(big))).toBe(true);
    expect(back.after).toBe('end');
  });
});

describe('decode', () => {
  const cases: [string, string, unknown][] = [
    ['an answer frame', 'a2 6361636b 01 64 64617461 82 01 f6', { ack: 1, data: [1, null] }],
    ['an indefinite array', '9f0102ff', [1, 2]],
    ['an indefinite map', 'bf616101ff', { a: 1 }],
    ['an indefinite byte string', '5f42010241 03ff', new Uint8Array([1, 2, 3])],
    ['an indefinite text string', '7f62686961 21ff', 'hi!'],
    ['nested indefinite items', '9f9fff bfff 5fff 7fffff', [[], {}, new Uint8Array(0), '']],
    ['a half 1.0', 'f93c00', 1],
    ['a subnormal half', 'f90001', 2 ** -24],
    ['a half infinity', 'f9fc00', -Infinity],
    ['a single', 'fa47c35000', 100000],
    ['a double', 'fb3fb999999999999a', 0.1],
    ['a tag read as its content', 'c11a5e0be100', 1577836800],
    ['a two-byte tag around bytes', 'd8184101', new Uint8Array([1])],
    ['nested tags', 'c1c2c301', 1],
    ['2^53 as a bigint', '1b0020000000000000', 2n ** 53n],
    ['-2^53 as a bigint', '3b001fffffffffffff', -(2n ** 53n)],
    ['-(2^53 - 1) as a number', '3b001ffffffffffffe', -(2 ** 53 - 1)],
    ['undefined', 'f7', undefined],
    ['an unassigned simple value', 'f820', undefined],
    ['a map with a number key as a Map', 'a20102616103', new Map<unknown, unknown>([[1, 2], ['a', 3]])],
    ['UTF-8 text', '65c3bce282ac', 'ü€'],
  ];
  it.each(cases)('%s', (_name, input, want) => {
    expect(decode(bytes(input))).toEqual(want);
  });

  it('keeps a "__proto__" key as a plain field, not a prototype', () => {
    const v = decode(bytes('a1 69 5f5f70726f746f5f5f a1 617801')) as Record<string, unknown>;
    expect(Object.getPrototypeOf(v)).toBe(Object.prototype);
    expect(Object.keys(v)).toEqual(['__proto__']);
    expect(Object.getOwnPropertyDescriptor(v, '__proto__')?.value).toEqual({ x: 1 });
  });

  it('reads every short key right, however many share a cache slot', () => {
    const rec: Record<string, number> = {};
    for (let i = 0; i < 3000; i++) rec[`k${i}`] = i;
    rec['é'] = -1;
    const back = decode(encode([rec, rec])) as Record<string, number>[];
    for (const r of back) {
      expect(Object.keys(r)).toEqual(Object.keys(rec));
      for (const [k, v] of Object.entries(r)) expect(rec[k]).toBe(v);
    }
  });

  it('copies byte strings out of the message', () => {
    const input = bytes('a1616142 0102');
    const v = decode(input) as { a: Uint8Array };
    expect(v.a.buffer).not.toBe(input.buffer);
    expect(v.a.byteLength).toBe(2);
  });

  it('takes 256 nested arrays', () => {
    let v = decode(bytes('81'.repeat(256) + '01'));
    for (let i = 0; i < 256; i++) v = (v as unknown[])[0];
    expect(v).toBe(1);
  });

  const bad: [string, string, RegExp][] = [
    ['empty input', '', /truncated/],
    ['a truncated head', '1a0000', /truncated/],
    ['a truncated text', '6261', /past the end/],
    ['an array longer than the input', '8201', /past the end/],
    ['a map missing its value', 'a16161', /truncated/],
    ['an unterminated indefinite array', '9f01', /truncated/],
    ['a byte string 4 GiB long in six bytes', '5affffffff00', /past the end/],
    ['an array of 2^32 items in six bytes', '9affffffff00', /past the end/],
    ['a map of 2^63 pairs', 'bb7fffffffffffffff00', /past the end/],
    ['257 nested arrays', '81'.repeat(257) + '01', /nesting deeper than 256/],
    ['257 nested indefinite maps', 'bf6161'.repeat(257) + '01' + 'ff'.repeat(257), /nesting deeper than 256/],
    ['257 nested tags', 'c1'.repeat(257) + '01', /nesting deeper than 256/],
    ['bytes after the item', '0102', /1 bytes after the item/],
    ['a break outside an indefinite item', 'ff', /break code outside/],
    ['reserved additional information', '1c', /reserved additional information/],
    ['an indefinite integer', '1f', /indefinite integer/],
    ['a chunk of the wrong type', '5f6161ff', /bad chunk/],
    ['a nested indefinite chunk', '5f5fffff', /bad chunk/],
    ['text that is not UTF-8', '62c328', /not UTF-8/],
    ['a reserved simple value', 'fc', /reserved simple value/],
  ];
  it.each(bad)('refuses %s', (_name, input, why) => {
    expect(() => decode(bytes(input))).toThrow(CborError);
    expect(() => decode(bytes(input))).toThrow(why);
  });

  it('fails only with CborError on damaged frames', () => {
    // Every prefix and a fixed set of byte flips of a realistic answer.
    const good = encode({
      ack: 7,
      data: [{ hash: id32, name: 'ü', n: -300, f: 0.1, list: [true, null, new Uint8Array(40)] }, 2 ** 40],
    });
    let seed = 12345;
    const rand = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff);
    const inputs: Uint8Array[] = [];
    for (let n = 0; n < good.length; n++) inputs.push(good.subarray(0, n));
    for (let i = 0; i < 3000; i++) {
      const b = good.slice();
      for (let k = 0; k <= i % 3; k++) b[rand() % b.length] = rand() & 0xff;
      inputs.push(b);
    }
    for (const input of inputs) {
      try {
        decode(input);
      } catch (e) {
        if (!(e instanceof CborError)) throw new Error(`${hex(input)}: ${e}`);
      }
    }
  });
});
