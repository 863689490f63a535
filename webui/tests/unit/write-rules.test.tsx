// What the page offers before it draws a button: the write rules read on the
// page, and the page-wide caches of what the backend says about each type.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { FakeBackend } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { Identifier } from '../../src/rpc/identifier';
import { RpcService } from '../../src/rpc/service';
import { useMainStore } from '../../src/store/main-store';
import {
  actionsFor,
  canCreate,
  canDelete,
  canDoAction,
  canWriteField,
  isAllowed,
  mergeChildRules,
  type Doc,
} from '../../src/schema/write-rules';
import { clearTypeCaches, useAllTypeSpecs, useTypeDefaults, useTypeSpec } from '../../src/schema/type-spec';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const AUTHOR = id(1);
const ADMIN = id(2);
const OTHER = id(3);
const hex = (i: Identifier) => i.toString();

const doc = (write: unknown, extra: Doc = {}): Doc => ({
  uid: AUTHOR,
  members: [
    { uid: ADMIN, role: 'admin', permissions: { x: true } },
    { userId: OTHER, role: 'member', permissions: { x: false } },
  ],
  ...extra,
  ...(write === undefined ? {} : { write }),
});

describe('write rules on the page', () => {
  it('allow nothing on a document without write rules', () => {
    const d = doc(undefined);
    expect([canWriteField(d, 'title', AUTHOR), canDelete(d, AUTHOR), canCreate(d, 'comment', AUTHOR), canDoAction(d, 'members.add', AUTHOR)]).toEqual([
      false,
      false,
      false,
      false,
    ]);
  });

  const cases: [string, unknown, string, Identifier, boolean][] = [
    // what, write rules, action key, uid, allowed
    ['"*" "uid": the author edits any field', { '*': 'uid' }, 'title', AUTHOR, true],
    ['"*" "uid": another uid edits none', { '*': 'uid' }, 'body', OTHER, false],
    ['"title" "none" forbids the title', { title: 'none', '*': 'any' }, 'title', AUTHOR, false],
    ['"title" "none" leaves the other fields open', { title: 'none', '*': 'any' }, 'body', OTHER, true],
    ['a parent reference beside a role lets admins delete', { $delete: ['^uid', { role: 'admin' }] }, '$delete', ADMIN, true],
    ['a parent reference beside a role: a member may not', { $delete: ['^uid', { role: 'admin' }] }, '$delete', OTHER, false],
    ['a parent reference alone allows nobody', { $delete: ['^uid'] }, '$delete', AUTHOR, false],
    ['members.add with add "any" allows everyone', { members: { allow: [ADMIN], add: 'any' } }, 'members.add', OTHER, true],
    ['members.add without a members rule: no "*" fallback', { '*': 'any' }, 'members.add', OTHER, false],
    ['members.remove reads its own entry', { members: { allow: 'any', remove: { role: 'admin' } } }, 'members.remove', OTHER, false],
    ['"uid" as a field rule', { title: 'uid' }, 'title', AUTHOR, true],
    ['{allow: "uid"} as a field rule', { title: { allow: 'uid' } }, 'title', AUTHOR, true],
    ['a field rule without allow allows nobody', { title: { immutable: true } }, 'title', AUTHOR, false],
    ['{require} takes members with the permission', { title: { require: 'x' } }, 'title', ADMIN, true],
    ['{require} leaves out those without it', { title: { require: 'x' } }, 'title', OTHER, false],
    ['{role} reads userId as the id', { title: { role: 'member' } }, 'title', OTHER, true],
    ['a list of uids', { title: [ADMIN, OTHER] }, 'title', OTHER, true],
    ['a field that is no uid fails', { title: 'members' }, 'title', ADMIN, false],
    ['an unknown expression fails', { title: 42 }, 'title', AUTHOR, false],
    ['a "$" key is not a field', { $secret: 'any' }, '$secret', AUTHOR, false],
    ['$child.comment.$create', { $child: { comment: { $create: 'any' } } }, '$child.comment.$create', OTHER, true],
    ['$child with two parts is no action', { $child: { comment: { $create: 'any' } } }, '$child.comment', OTHER, false],
  ];
  it.each(cases)('%s', (_, write, key, uid, allowed) => {
    expect(canDoAction(doc(write), key, uid)).toBe(allowed);
    expect(canDoAction(doc(write), key, hex(uid))).toBe(allowed);
  });

  it('"uid" equals {allow: "uid"} for every uid', () => {
    for (const uid of [AUTHOR, ADMIN, OTHER]) {
      expect(canWriteField(doc({ t: 'uid' }), 't', uid)).toBe(canWriteField(doc({ t: { allow: 'uid' } }), 't', uid));
    }
  });

  it('resolves field paths with list indexes', () => {
    const d = doc(undefined, { owners: [{ who: ADMIN }, { who: OTHER }] });
    expect(isAllowed('owners[1].who', hex(OTHER), d)).toBe(true);
    expect(isAllowed('owners[0].who', hex(OTHER), d)).toBe(false);
    expect(isAllowed('owners[5].who', hex(OTHER), d)).toBe(false);
  });

  it('a role without a members or signers list allows nobody', () => {
    expect(isAllowed({ role: 'admin' }, hex(ADMIN), { uid: AUTHOR })).toBe(false);
    expect(isAllowed({ role: 'admin' }, hex(ADMIN), { signers: [{ id: ADMIN, role: 'admin' }] })).toBe(true);
  });

  it('mergeChildRules keeps the document’s own $child', () => {
    const own = { '*': 'none', $child: { comment: { $create: 'any' } } };
    const parent = { $child: { post: { '*': 'uid', $child: { other: {} } } } };
    expect(mergeChildRules(own, parent, 'post')).toEqual({ '*': 'uid', $child: { comment: { $create: 'any' } } });
    expect(mergeChildRules({ '*': 'none' }, parent, 'post')).toEqual({ '*': 'uid', $child: {} });
    expect(mergeChildRules(own, parent, 'card')).toBe(own);
    expect(mergeChildRules(undefined, undefined, 'card')).toEqual({});
  });

  it('actionsFor lists the spec’s actions in order, and nothing without a uid', () => {
    const spec = {
      actions: [
        { key: 'title', label: { en: 'Rename' }, category: 'content' },
        { key: '$delete', description: { en: 'Gone for good' }, confirm: { en: 'Sure?' }, icon: 'trash', category: 'danger' },
      ],
    };
    const d = doc({ title: 'uid', $delete: 'none' });
    expect(actionsFor(d, spec, AUTHOR)).toEqual([
      { key: 'title', allowed: true, label: 'Rename', description: undefined, icon: undefined, category: 'content', confirm: undefined },
      { key: '$delete', allowed: false, label: '$delete', description: 'Gone for good', icon: 'trash', category: 'danger', confirm: 'Sure?' },
    ]);
    expect(actionsFor(d, spec, null)).toEqual([]);
    expect(actionsFor(d, spec, '')).toEqual([]);
  });
});

describe('type caches', () => {
  let fake: FakeBackend;
  let container: HTMLDivElement;
  let root: Root;
  let rpc: RpcService;
  const seen: Record<string, unknown> = {};

  const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
  const asked = (op: string) => fake.frames.filter((f) => f.op === op).length;

  function Probe({ type, hook }: { type: string; hook: 'spec' | 'defaults' | 'all' }) {
    if (hook === 'spec') seen.spec = useTypeSpec(type);
    else if (hook === 'defaults') seen.defaults = useTypeDefaults(type);
    else seen.all = useAllTypeSpecs();
    return null;
  }

  const mount = async (type: string, hook: 'spec' | 'defaults' | 'all') => {
    await act(async () => root.render(<Probe key={Math.random()} type={type} hook={hook} />));
    await fake.until(() => !(seen[hook] as { loading: boolean }).loading);
    await settle();
    return seen[hook];
  };

  beforeEach(async () => {
    clearTypeCaches();
    fake = new FakeBackend();
    useTransport(fake.transport());
    rpc = new RpcService();
    await rpc.connect();
    useMainStore.setState({ rpc });
    container = document.createElement('div');
    document.body.appendChild(container);
    root = createRoot(container);
  });

  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    useMainStore.setState({ rpc: null });
    rpc.destroy();
    useTransport(null);
  });

  it('a failing spec gives its text, caches nothing, and the next use asks again', async () => {
    fake.method('schema.capabilities', (call) => call.err(404, 'unknown type'));
    expect(await mount('post', 'spec')).toEqual({ spec: null, loading: false, error: 'unknown type' });
    fake.method('schema.capabilities', (call) => call.err(500, ''));
    expect(await mount('post', 'spec')).toEqual({ spec: null, loading: false, error: 'Failed to fetch schema' });
    fake.answer('schema.capabilities', { type: 'post', actions: [] });
    expect(await mount('post', 'spec')).toEqual({ spec: { type: 'post', actions: [] }, loading: false, error: null });
    expect(asked('schema.capabilities')).toBe(3);
    // Cached now: given at once, not asked again.
    expect(await mount('post', 'spec')).toEqual({ spec: { type: 'post', actions: [] }, loading: false, error: null });
    expect(asked('schema.capabilities')).toBe(3);
  });

  it('defaults fail with the write rules, and lose only the share default with the capabilities', async () => {
    fake.method('schema.writeRules', (call) => call.err(500, '')).answer('schema.capabilities', { share: { public: { license: 'SRL' } } });
    expect(await mount('post', 'defaults')).toEqual({ defaults: null, loading: false, error: 'Failed to fetch write rules' });
    fake.answer('schema.writeRules', { '*': 'uid' }).method('schema.capabilities', (call) => call.err(404, 'unknown type'));
    expect(await mount('post', 'defaults')).toEqual({ defaults: { write: { '*': 'uid' } }, loading: false, error: null });
    expect(await mount('card', 'defaults')).toEqual({ defaults: { write: { '*': 'uid' } }, loading: false, error: null });
    fake.answer('schema.capabilities', { share: { public: { license: 'SRL' } } });
    expect(await mount('album', 'defaults')).toEqual({
      defaults: { write: { '*': 'uid' }, share: { public: { license: 'SRL' } } },
      loading: false,
      error: null,
    });
  });

  it('all specs merge into the cache that single types read', async () => {
    fake.answer('schema.allCapabilities', { post: { type: 'post' }, card: { type: 'card' } });
    expect(await mount('', 'all')).toEqual({ specs: { post: { type: 'post' }, card: { type: 'card' } }, loading: false, error: null });
    expect(await mount('card', 'spec')).toEqual({ spec: { type: 'card' }, loading: false, error: null });
    expect(asked('schema.capabilities')).toBe(0);
  });
});
