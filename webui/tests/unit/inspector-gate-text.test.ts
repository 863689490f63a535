// The derived texts of the document inspector and the gate page: display
// names, access labels, signature states, edit summaries, the parent walk,
// and the short forms, kinds and counts of sandbox rules.
import { describe, expect, it } from 'vitest';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { t } from '../../src/i18n';
import {
  accessLabel,
  claimText,
  displayName,
  editSummary,
  parentChain,
  signatureState,
  verdictsOf,
} from '../../src/components/inspector-text';
import { bySubject, kindCounts, resourceKind, resourcePath, subjectShort } from '../../src/pages/gate-text';

const hex = (fill: number) => fill.toString(16).padStart(2, '0').repeat(32);
const id = (fill: number) => Identifier.fromHex(hex(fill));

describe('display name', () => {
  const long = 'x'.repeat(80);
  const cases: [string, Record<string, unknown> | null, string][] = [
    ['name first', { name: 'N', title: 'T' }, 'N'],
    ['blank name skipped for the title', { name: '  \t', title: 'T' }, 'T'],
    ['alias before text and comment', { alias: 'A', text: 'X', comment: 'C' }, 'A'],
    ['text before comment', { text: 'X', comment: 'C' }, 'X'],
    ['comment last', { comment: 'C' }, 'C'],
    ['a non-text name skipped', { name: 5, comment: 'C' }, 'C'],
    ['cut to 60', { name: long }, 'x'.repeat(60)],
    ['none: 16 hex characters', { body: 'b' }, hex(0xab).slice(0, 16)],
    ['no document', null, hex(0xab).slice(0, 16)],
  ];
  it.each(cases)('%s', (_, doc, want) => expect(displayName(doc, hex(0xab))).toBe(want));
});

describe('access label', () => {
  const cases: [string, Record<string, unknown> | null, string, string][] = [
    ['no share', null, 'Owner only', 'owner'],
    ['an empty share', {}, 'Owner only', 'owner'],
    ['a public entry', { public: { license: 'SRL' }, users: { a: {} } }, 'Public', 'public'],
    ['two users and one token', { users: { a: {}, b: {} }, tokens: { t: 'x' } }, 'Owner + 2 users, 1 token', 'group'],
    ['one user', { users: { a: {} } }, 'Owner + 1 user', 'group'],
    ['as parent', { ref: 'parent' }, 'Owner + as parent', 'group'],
    ['own devices alone', { self: true }, 'Own devices', 'self'],
    ['own devices and a user', { self: true, users: { a: {} } }, 'Owner + 1 user', 'group'],
  ];
  it.each(cases)('%s', (_, share, text, icon) => expect(accessLabel(share)).toEqual({ text, icon }));
});

describe('signature state', () => {
  const cases: [string, number, boolean[] | null, string][] = [
    ['none', 0, null, 'Unsigned'],
    ['none, with verdicts', 0, [], 'Unsigned'],
    ['one false verdict', 2, [true, false], 'Invalid'],
    ['all true', 2, [true, true], 'Signed'],
    ['no verdicts', 1, null, 'Signed?'],
    ['an empty verdict list', 1, [], 'Signed?'],
  ];
  it.each(cases)('%s', (_, count, verdicts, want) => expect(signatureState(count, verdicts)).toBe(want));

  const answers: [string, unknown, boolean[] | null][] = [
    ['a list', { valid: false, signatures: [{ valid: true }, { valid: false }, {}] }, [true, false, false]],
    ['no list', { valid: true }, null],
    ['a list of another shape', { signatures: 'yes' }, null],
    ['nothing', null, null],
  ];
  it.each(answers)('verdicts of %s', (_, answer, want) => expect(verdictsOf(answer)).toEqual(want));
});

describe('edit summary', () => {
  const cases: [string, unknown, string][] = [
    ['a set of two keys', { $set: { name: 'n', description: 'd' } }, 'set name, description'],
    ['set and unset', { $set: { a: 1 }, $unset: { b: '' } }, 'set a · unset b'],
    ['an empty update', {}, 'edit'],
    ['no update', undefined, 'edit'],
    ['an operator over a list', { $push: [1, 2] }, 'push'],
  ];
  it.each(cases)('%s', (_, update, want) => expect(editSummary(update)).toBe(want));
});

describe('claim text', () => {
  it('shows text as it is and bytes as UTF-8 with replacement characters', () => {
    expect(claimText('a claim')).toBe('a claim');
    expect(claimText(new Uint8Array([0x6f, 0x6b, 0xff, 0xfe]))).toBe('ok\ufffd\ufffd');
    expect(claimText(undefined)).toBeNull();
  });
});

describe('parent chain', () => {
  const asParent = { ref: 'parent' };
  const store = (docs: Record<string, Record<string, unknown>>) => {
    const asked: string[] = [];
    const fetch = async (h: Identifier) => {
      asked.push(toHex(h));
      return docs[toHex(h)] ?? null;
    };
    return { asked, fetch };
  };

  it('lists both ancestors that say {ref: "parent"}, nearest first, and stops at one that does not', async () => {
    const { fetch } = store({
      [hex(2)]: { _type: 'folder', share: asParent, parent: id(3) },
      [hex(3)]: { _type: 'workspace', share: { users: {} } , parent: id(4) },
    });
    const chain = await parentChain({ hash: hex(1), doc: { share: asParent, parent: id(2) } }, fetch);
    expect(chain.map((e) => [e.hash, e.type])).toEqual([
      [hex(2), 'folder'],
      [hex(3), 'workspace'],
    ]);
  });

  it('stops at the first repeat of a cycle', async () => {
    const { asked, fetch } = store({
      [hex(2)]: { share: asParent, parent: id(3) },
      [hex(3)]: { share: asParent, parent: id(2) },
    });
    const chain = await parentChain({ hash: hex(1), doc: { share: asParent, parent: id(2) } }, fetch);
    expect(chain.map((e) => [e.hash, e.type])).toEqual([
      [hex(2), '?'],
      [hex(3), '?'],
    ]);
    expect(asked).toEqual([hex(2), hex(3)]);
  });

  it('ends silently on a failed or missing fetch', async () => {
    const failing = async (h: Identifier) => {
      if (toHex(h) === hex(3)) throw new Error('refused');
      return { share: asParent, parent: id(3) };
    };
    expect((await parentChain({ hash: hex(1), doc: { share: asParent, parent: id(2) } }, failing)).map((e) => e.hash)).toEqual([hex(2)]);
    expect(await parentChain({ hash: hex(1), doc: { share: asParent, parent: id(9) } }, store({}).fetch)).toEqual([]);
  });

  it('walks nothing without {ref: "parent"} or without a parent, and drops the result once the caller is gone', async () => {
    const { asked, fetch } = store({ [hex(2)]: { share: asParent, parent: id(3) } });
    expect(await parentChain({ hash: hex(1), doc: { parent: id(2) } }, fetch)).toEqual([]);
    expect(await parentChain({ hash: hex(1), doc: { share: asParent } }, fetch)).toEqual([]);
    expect(asked).toEqual([]);
    expect(await parentChain({ hash: hex(1), doc: { share: asParent, parent: id(2) } }, fetch, () => true)).toEqual([]);
  });
});

describe('gate texts', () => {
  const rows: [string, () => unknown, unknown][] = [
    ['a measured subject', () => subjectShort('digest:ima:0a1b2c3d4e'), 'ima:0a1b2c…'],
    ['a measured subject of fewer than 6 digits', () => subjectShort('digest:ima:0a1b'), 'digest:ima:0a1b'],
    ['a 30-character subject', () => subjectShort('abcdefghijklmnopqrstuvwxyz0123'), 'abcdefghijklmnopqrstuvwx…'],
    ['a 24-character subject', () => subjectShort('abcdefghijklmnopqrstuvwx'), 'abcdefghijklmnopqrstuvwx'],
    ['the path of a kind', () => resourcePath('net:/tcp/443'), '/tcp/443'],
    ['the kind', () => resourceKind('net:/tcp/443'), 'net'],
    ['a bare path', () => resourcePath('/etc/hosts'), '/etc/hosts'],
    ['the kind of a bare path', () => resourceKind('/etc/hosts'), 'file'],
    ['a kind not in lowercase', () => [resourceKind('Net:/x'), resourcePath('Net:/x')], ['file', 'Net:/x']],
    ['one rule', () => t('gate.rules.grants', { count: 1 }), '1 grant'],
    ['three rules', () => t('gate.rules.grants', { count: 3 }), '3 grants'],
    [
      'chips in order of first appearance',
      () => kindCounts([{ resource: '/etc/hosts' }, { resource: 'net:/tcp/443' }, { resource: '/tmp' }, { resource: 'net:/udp/53' }, { resource: 'dbus:/x' }]),
      [
        ['file', 2],
        ['net', 2],
        ['dbus', 1],
      ],
    ],
    [
      'subjects in order of first appearance',
      () => bySubject([{ subject: 'b', n: 1 }, { subject: 'a', n: 2 }, { subject: 'b', n: 3 }]).map(([s, rules]) => [s, rules.map((r) => r.n)]),
      [
        ['b', [1, 3]],
        ['a', [2]],
      ],
    ],
  ];
  it.each(rows)('%s', (_, got, want) => expect(got()).toEqual(want));
});
