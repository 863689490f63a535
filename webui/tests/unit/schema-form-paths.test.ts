// Value paths of the schema-driven form: reading, writing into a copy, and
// the ids derived from a path.
import { describe, expect, it } from 'vitest';
import { controlId, controlTestId, readPath, writePath } from '../../src/components/schema-form/paths';
import { Identifier } from '../../src/rpc/identifier';

describe('readPath', () => {
  const values = { name: 'Plans', members: [{ role: 'admin' }], settings: { max: 0 } };
  it.each([
    ['name', 'Plans'],
    ['members.0.role', 'admin'],
    ['settings.max', 0],
    ['members.1.role', undefined],
    ['name.length', undefined],
    ['missing.deeper', undefined],
  ])('%s gives %j', (path, expected) => {
    expect(readPath(values, path)).toEqual(expected);
  });
});

describe('writePath', () => {
  it.each<[string, Record<string, unknown>, string, unknown, unknown]>([
    ['a top-level field', {}, 'name', 'x', { name: 'x' }],
    ['a list step made for an index', {}, 'a.0.b', 1, { a: [{ b: 1 }] }],
    ['a record step made for a name', {}, 'a.b.c', true, { a: { b: { c: true } } }],
    ['an element of an existing list', { m: [{ r: 'a' }, { r: 'b' }] }, 'm.1.r', 'c', { m: [{ r: 'a' }, { r: 'c' }] }],
    ['a text in the way replaced', { a: 'text' }, 'a.b', 2, { a: { b: 2 } }],
  ])('%s', (_name, values, path, value, expected) => {
    expect(writePath(values, path, value)).toEqual(expected);
  });

  it('leaves a key without a value when set to nothing', () => {
    const out = writePath({ n: 5 }, 'n', undefined);
    expect('n' in out).toBe(true);
    expect(out.n).toBeUndefined();
  });

  it('copies the whole tree, byte strings included, and changes nothing it was given', () => {
    const bytes = new Uint8Array([1, 2, 3]);
    const id = Identifier.fromHex('ab'.repeat(32));
    const before = { list: [{ file: bytes, who: id }], other: { x: 1 } };
    const out = writePath(before, 'list.0.name', 'n');
    expect(before.list[0]).not.toHaveProperty('name');
    expect(out.list).not.toBe(before.list);
    expect(out.other).not.toBe(before.other);
    const row = (out.list as Record<string, unknown>[])[0];
    expect(row.file).toEqual(bytes);
    expect(row.file).not.toBe(bytes);
    expect((row.who as Identifier).toString()).toBe(id.toString());
    expect(row.who).not.toBe(id);
  });
});

describe('control ids', () => {
  it.each([
    ['name', 'field-name', 'schema-form-name'],
    ['members.0.role', 'field-members-0-role', 'schema-form-members.0.role'],
  ])('%s', (path, id, testId) => {
    expect(controlId(path)).toBe(id);
    expect(controlTestId(path)).toBe(testId);
  });
});
