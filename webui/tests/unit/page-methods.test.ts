// Where the page names the backend's methods: only the typed API modules
// (`features/<family>/api.ts`) spell a method's name or build its argument
// array, every name they spell is one the backend registers, and the page's
// modules import one another without a cycle (the RPC service and the texts
// once did).
import { readFileSync } from 'node:fs';
import { relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { ACTIONS } from '../../src/actions';
import {
  importCycles,
  isApiModule,
  methodNameLiterals,
  pageMethodInventory,
  requestCalls,
  sources,
  srcDir,
  type Finding,
} from '../support/page-sources';

const inventory = pageMethodInventory();
const methods = new Set(inventory.names);
// The gate's methods belong to a daemon outside this program: the page calls
// them and shows the unknown-method error that comes back where none answers.
const outside = new Set(['gate.ping', 'gate.rules.list', 'gate.rules.revoke', 'gate.records.list', 'gate.records.summary', 'gate.ask.answer']);
const actionIds = new Set(ACTIONS.keys());
const files = sources();
const apiModules = files.filter(isApiModule);

const show = (found: Finding[]) => found.map((f) => `${relative(srcDir, f.file)}:${f.line}: ${f.text}`);

describe('the checks read the sources as the page writes them', () => {
  const sample = new Set(['identity.list', 'card.open', 'sync.stopped', 'search', 'signals']);
  const cases: [string, string, string[], string[]][] = [
    // what, source, method-name literals, request calls
    ['a call with a literal name', `rpc.request('identity.list', [])`, ['identity.list'], ['identity.list']],
    ['a name kept in a table', `for (const m of ["identity.list"]) await rpc.request(m, [x]);`, ['identity.list'], ['<m>']],
    ['a template without substitutions', 'const m = `identity.list`;', ['identity.list'], []],
    ['a subscription', `rpc.requestCallback('signals', [], cb)`, [], ['signals']],
    ['a client call', `client.requestAsync('search', [q])`, [], ['search']],
    ['a signal name in a switch', `switch (name) { case 'sync.stopped': break; }`, [], []],
    ['a compared name', `if (name === 'sync.stopped' || 'sync.stopped' !== other) go();`, [], []],
    ['an action id with the same spelling', `actionAttributes('card.open')`, [], []],
    ['an ordinary word', `<input type="search" />`, [], []],
    ['a comment or a longer text', `// 'identity.list'\nconsole.error('identity.list failed:', e);`, [], []],
  ];
  it.each(cases)('%s', (_, source, literals, calls) => {
    expect(methodNameLiterals('sample.tsx', source, sample, new Set(['card.open'])).map((f) => f.text)).toEqual(literals);
    expect(requestCalls('sample.tsx', source).map((f) => f.text)).toEqual(calls);
  });
});

describe('page methods in the page', () => {
  it('reads the backend inventory', () => {
    expect(inventory.names.length, inventory.file).toBeGreaterThan(0);
    for (const first of ['locale.set', 'signals', 'core.status', 'identity.list', 'document.add']) expect(methods, inventory.file).toContain(first);
  });

  it('spells no method name outside the API modules', () => {
    const found = files
      .filter((f) => !isApiModule(f))
      .flatMap((f) => methodNameLiterals(f, readFileSync(f, 'utf8'), methods, actionIds));
    expect(show(found)).toEqual([]);
  });

  it('sends requests only from the API modules (and the RPC layer that carries them)', () => {
    const found = files
      .filter((f) => !isApiModule(f) && !relative(srcDir, f).startsWith('rpc'))
      .flatMap((f) => requestCalls(f, readFileSync(f, 'utf8')));
    expect(show(found)).toEqual([]);
  });

  it('calls each method of the API modules by a literal name the backend registers', () => {
    expect(apiModules.length).toBeGreaterThan(0);
    const calls = apiModules.flatMap((f) => requestCalls(f, readFileSync(f, 'utf8')));
    expect(calls.length).toBeGreaterThan(0);
    expect(show(calls.filter((c) => !methods.has(c.text) && !outside.has(c.text)))).toEqual([]);
  });
});

describe('the page modules', () => {
  it('import one another without a cycle', () => {
    expect(importCycles(files).map((cycle) => cycle.map((f) => relative(srcDir, f)).join(' -> '))).toEqual([]);
  });
});
