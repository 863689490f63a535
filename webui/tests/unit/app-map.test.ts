// @vitest-environment node
// The generated map of the page: states, controls, their guards and what
// they open, read from small sources written for each case and from the
// page's own sources.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { appMapJson, appMapPlugin, englishMessages, generateAppMap, type Action, type AppMap, type State } from '../../app-map';
import { collapse, groupByGuards, type MapAction, type MapGuard } from '../../src/components/app-map-view';

const scale = Math.min(20, Math.max(1, Math.trunc(Number(process.env.SORV_TEST_DEADLINE_SCALE)) || 1));
const READ_ALL_MS = 60_000 * scale;

const webuiSrc = join(dirname(fileURLToPath(import.meta.url)), '../../src');

const made: string[] = [];
afterAll(() => {
  for (const dir of made) rmSync(dir, { recursive: true, force: true });
});

/** A source folder holding the given files. */
function sources(files: Record<string, string>): string {
  const dir = mkdtempSync(join(tmpdir(), 'app-map-'));
  made.push(dir);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  return dir;
}

const state = (map: AppMap, id: string): State => {
  const s = map.states.find((x) => x.id === id);
  if (!s) throw new Error(`no state ${id} in ${map.states.map((x) => x.id).join(', ')}`);
  return s;
};
const actions = (s: State, id: string): Action[] => s.actions.filter((a) => a.id === id);

// A view store as the page has it, enough for the reader to recognise its calls.
const STORE = `
export const useViewStore = Object.assign(<T,>(sel: (s: any) => T): T => sel(null), { getState: () => ({} as any) });
`;

const ACTIONS = `export const actionAttributes = (id: string) => ({ 'data-action': id });`;

const APP = `
import { useViewStore } from './store';
import { Home } from './home';
import { Lists } from './lists';
export const VIEWS = { home: Home, lists: Lists };
export function App() {
  const ready = useViewStore((s) => s.ready);
  const setView = useViewStore((s) => s.setView);
  return (
    <div>
      {ready && (
        <button data-testid="to-lists" onClick={() => setView('lists')}>Lists</button>
      )}
    </div>
  );
}
`;

const HOME = `
import { useViewStore } from './store';
import { actionAttributes } from './actions';
import { Pane } from './pane';
import { Dialog } from './dialog';
export function Home({ rows, cond, mode }: { rows: string[]; cond: boolean; mode: string }) {
  const { modal } = useViewStore.getState();
  const openDialog = () => modal.open(<Dialog />);
  return (
    <section>
      <button data-testid="open-dialog" onClick={openDialog}>Open</button>
      {rows.map((row) => (
        <button key={row} data-testid="row-pick" onClick={() => {}}>{row}</button>
      ))}
      {cond && <button {...actionAttributes('home.extra')} onClick={() => {}} />}
      <Body mode={mode} />
      <Pane />
      <span data-testid="plain">static</span>
    </section>
  );
}
function Body({ mode }: { mode: string }) {
  switch (mode) {
    case 'a':
      return <button data-testid="case-a" onClick={() => {}}>A</button>;
    default:
      return <Pane />;
  }
}
`;

const PANE = `
export function Pane() {
  return <button data-testid="pane-button" onClick={() => {}}>Pane</button>;
}
`;

const DIALOG = `
import { useViewStore } from './store';
import { Side } from './side';
export function Dialog() {
  return <button data-testid="dialog-side" onClick={() => useViewStore.getState().aside.push(<Side />)}>Side</button>;
}
`;

const SIDE = `export function Side() { return <p data-testid="side">side</p>; }`;

const LISTS = `
import { useViewStore } from './store';
import { Dialog } from './dialog';
export function Lists() {
  const open = useViewStore((s) => s.modal.open);
  return <button data-testid="lists-dialog" onClick={() => open(<Dialog />)}>Dialog</button>;
}
`;

const FIXTURE = {
  'app.tsx': APP,
  'store.ts': STORE,
  'actions.ts': ACTIONS,
  'home.tsx': HOME,
  'pane.tsx': PANE,
  'dialog.tsx': DIALOG,
  'side.tsx': SIDE,
  'lists.tsx': LISTS,
};

describe('the map of small sources', () => {
  let map: AppMap;
  beforeAll(() => {
    map = generateAppMap({ srcDir: sources(FIXTURE), messages: {} });
  });

  it('has the shell, each view, each opened modal and aside, in that order', () => {
    expect(map.states.map((s) => [s.id, s.kind, s.root])).toEqual([
      ['shell', 'shell', 'App'],
      ['view:home', 'view', 'Home'],
      ['view:lists', 'view', 'Lists'],
      ['modal:Dialog', 'modal', 'Dialog'],
      ['aside:Side', 'aside', 'Side'],
    ]);
  });

  it('tells static, conditional and per-item controls with their guards outermost first', () => {
    const home = state(map, 'view:home');
    const [row] = actions(home, 'row-pick');
    expect(row).toMatchObject({ presence: 'per item', idSource: 'testid', element: 'button', at: 'webui/src/home.tsx:13' });
    expect(row.guards).toEqual([{ kind: 'each', cond: 'row', of: 'rows', at: 'webui/src/home.tsx:12' }]);

    const [extra] = actions(home, 'home.extra');
    expect(extra).toMatchObject({ presence: 'conditional', idSource: 'action', label: null });
    expect(extra.guards.map((g) => [g.kind, g.cond])).toEqual([['if', 'cond']]);

    const [caseA] = actions(home, 'case-a');
    expect(caseA).toMatchObject({ presence: 'conditional', label: 'A', via: ['Home', 'Body'] });
    expect(caseA.guards).toEqual([{ kind: 'case', cond: "mode === 'a'", name: 'a', at: 'webui/src/home.tsx:24' }]);

    expect(actions(home, 'plain')).toMatchObject([{ presence: 'static', guards: [], label: 'static', element: 'span', via: ['Home'] }]);
    expect(actions(home, 'open-dialog')).toMatchObject([{ presence: 'static', guards: [], label: 'Open' }]);
  });

  it('notes what each control opens and which state leads to which', () => {
    expect(actions(state(map, 'view:home'), 'open-dialog')[0].opens).toEqual([{ kind: 'modal', target: 'Dialog' }]);
    expect(state(map, 'view:home').leadsTo).toEqual([{ to: 'modal:Dialog', by: 'open-dialog' }]);
    expect(state(map, 'view:lists').leadsTo).toEqual([{ to: 'modal:Dialog', by: 'lists-dialog' }]);
    expect(state(map, 'modal:Dialog').leadsTo).toEqual([{ to: 'aside:Side', by: 'dialog-side' }]);
    const shell = state(map, 'shell');
    expect(shell.leadsTo).toEqual([{ to: 'view:lists', by: 'to-lists' }]);
    // The guard of the page's usual path (an identity, a connection) is marked.
    expect(actions(shell, 'to-lists')[0].guards).toEqual([{ kind: 'if', cond: 'ready', happy: true, at: 'webui/src/app.tsx:11' }]);
  });

  it('lists a control reached through two components twice, with its two paths and one location', () => {
    const panes = actions(state(map, 'view:home'), 'pane-button');
    expect(panes.map((a) => a.via)).toEqual([
      ['Home', 'Body', 'Pane'],
      ['Home', 'Pane'],
    ]);
    expect(new Set(panes.map((a) => a.at))).toEqual(new Set(['webui/src/pane.tsx:3']));
    // The one under the switch's default carries that guard; the direct one none.
    expect(panes.map((a) => a.guards.length)).toEqual([1, 0]);
  });
});

describe('reading values through the code', () => {
  it.each([
    [
      'a prop handed to a child names the test id, the label and the view it opens',
      `import { useViewStore } from './store';
       const ITEM = { view: 'b', testid: 'go-b', label: 'nav.b' };
       export const VIEWS = { a: A, b: B };
       function B() { return null; }
       function A() {
         const setView = useViewStore((s) => s.setView);
         const pick = (v: string) => setView(v);
         return <Item item={ITEM} onPick={pick} />;
       }
       function Item({ item, onPick }: any) {
         return <button data-testid={item.testid} onClick={() => onPick(item.view)}>{t(item.label)}</button>;
       }
       declare function t(key: string): string;
       export function App() { return null; }`,
      'view:a',
      { id: 'go-b', label: 'To B', opens: [{ kind: 'view', target: 'b' }], via: ['A', 'Item'] },
    ],
    [
      'a test id built from a value the map cannot know keeps the expression',
      `export const VIEWS = { a: A };
       function A({ rows }: { rows: { id: string }[] }) {
         return <ul>{rows.map((r) => <li key={r.id} data-testid={\`row-\${r.id}\`} aria-label="Row" />)}</ul>;
       }
       export function App() { return null; }`,
      'view:a',
      { id: 'row-${r.id}', label: 'Row', presence: 'per item' },
    ],
    [
      'an early return guards what follows with the condition that failed',
      `export const VIEWS = { a: A };
       function A({ busy }: { busy: boolean }) {
         if (busy) return <p data-testid="busy" />;
         return <button data-testid="go" onClick={() => {}}>Go</button>;
       }
       export function App() { return null; }`,
      'view:a',
      { id: 'go', presence: 'conditional', guards: [{ kind: 'if', cond: '!busy', at: 'webui/src/app.tsx:3' }] },
    ],
    [
      'the settings opened from a handler lead to the settings view',
      `import { useViewStore } from './store';
       export const VIEWS = { a: A, settings: S };
       function S() { return null; }
       function A() {
         return <button data-testid="to-sync" onClick={() => useViewStore.getState().openSettings('sync')} />;
       }
       export function App() { return null; }`,
      'view:a',
      { id: 'to-sync', opens: [{ kind: 'settings', target: 'sync' }] },
    ],
  ])('%s', (_name, app, stateId, expected) => {
    const map = generateAppMap({ srcDir: sources({ 'app.tsx': app, 'store.ts': STORE }), messages: { 'nav.b': 'To B' } });
    const found = state(map, stateId).actions.filter((a) => a.id === expected.id);
    expect(found).toHaveLength(1);
    expect(found[0]).toMatchObject(expected);
  });

  it('a state opened from nowhere is still a state', () => {
    const map = generateAppMap({
      srcDir: sources({
        'app.tsx': `import { useViewStore } from './store';
          export const VIEWS = {};
          function Lonely() { return <p data-testid="lonely" />; }
          export function App() { useViewStore.getState().modal.open(<Lonely />); return null; }`,
        'store.ts': STORE,
      }),
    });
    expect(map.states.map((s) => s.id)).toEqual(['shell', 'modal:Lonely']);
    expect(state(map, 'shell').leadsTo).toEqual([]);
  });
});

describe('sources the map cannot be read from', () => {
  const broken = { ...FIXTURE, 'pane.tsx': 'export function Pane() {\n  return <button data-testid="x">;\n}\n' };

  it('stop the generation at the file and line of the fault', () => {
    const dir = sources(broken);
    expect(() => generateAppMap({ srcDir: dir })).toThrow(new RegExp(`^${join(dir, 'pane.tsx')}:\\d+:\\d+: `));
  });

  it('fail the build instead of emitting a map', () => {
    const plugin = appMapPlugin(sources(broken));
    const emitFile = vi.fn();
    const context = {
      emitFile,
      error(message: string): never {
        throw new Error(message);
      },
    };
    expect(() => (plugin.generateBundle as (this: unknown) => void).call(context)).toThrow(/pane\.tsx:\d+:\d+: /);
    expect(emitFile).not.toHaveBeenCalled();
  });

  it('need a VIEWS table in app.tsx', () => {
    expect(() => generateAppMap({ srcDir: sources({ 'app.tsx': 'export function App() { return null; }' }) })).toThrow(/no object literal VIEWS/);
  });
});

describe("the map of the page's own sources", () => {
  let map: AppMap;
  let bytes: string;
  // Reading every page module takes seconds, many more on a loaded machine.
  beforeAll(() => {
    map = generateAppMap({ srcDir: webuiSrc, messages: englishMessages() });
    bytes = appMapJson(map);
  }, READ_ALL_MS);

  it('has every view of VIEWS as a state, after the shell, by id', () => {
    const app = readFileSync(join(webuiSrc, 'app.tsx'), 'utf8');
    const table = /export const VIEWS[^{]*{([^}]*)}/.exec(app)![1];
    const views = [...table.matchAll(/^\s*'?([\w-]+)'?:/gm)].map((m) => `view:${m[1]}`).sort();
    expect(views.length).toBeGreaterThan(5);
    expect(map.states[0].id).toBe('shell');
    expect(map.states.slice(1, 1 + views.length).map((s) => s.id)).toEqual(views);
  });

  it.each([
    ['discussion-send-button', 'view:discussion'],
    ['backup-check-confirm', 'view:settings'],
    ['settings-show-getting-started', 'view:settings'],
    ['dev-mode-toggle', 'view:settings'],
    ['aside-close', 'shell'],
    ['modal-close', 'shell'],
    ['gate-ask-dialog', 'modal:GateAskDialog'],
  ])('holds the test id %s in %s', (testid, stateId) => {
    expect(actions(state(map, stateId), testid).length).toBeGreaterThan(0);
  });

  it('holds the quick sheet in a modal, and the settings button of the navigation leading to the settings', () => {
    const sheets = map.states.filter((s) => actions(s, 'forum-quick-sheet').length > 0);
    expect(sheets.map((s) => s.kind)).toContain('modal');
    expect(state(map, 'shell').leadsTo).toContainEqual({ to: 'view:settings', by: 'nav.settings' });
  });

  it('writes the same bytes from the same sources', () => {
    expect(appMapJson(generateAppMap({ srcDir: webuiSrc, messages: englishMessages() }))).toBe(bytes);
  }, READ_ALL_MS);
});

describe('grouping a state\'s actions by their guards', () => {
  const g = (cond: string, extra: Partial<MapGuard> = {}): MapGuard => ({ kind: 'if', cond, ...extra });
  const act = (id: string, guards: MapGuard[]): MapAction => ({ id, label: null, element: 'button', presence: 'conditional', guards, opens: [], via: ['X'], at: `x.tsx:${id}` });
  const one = (a: MapAction) => ({ action: a, count: 1 });

  it('merges a chain of single groups into one, keeping names, the happy mark and an inner "each"', () => {
    const grouped = groupByGuards([
      one(act('a', [g('ready', { happy: true }), g('open', { name: 'menu' }), { kind: 'each', cond: 'r', of: 'rows' }])),
      one(act('b', [g('ready', { happy: true }), g('open', { name: 'menu' }), { kind: 'each', cond: 'r', of: 'rows' }])),
    ]);
    expect(grouped.leaves).toEqual([]);
    expect(grouped.groups).toHaveLength(1);
    const [only] = grouped.groups;
    expect(only).toMatchObject({ labels: ['ready', 'menu', 'each rows'], names: ['menu'], conds: ['ready', 'open', 'r'], happy: true, kind: 'each' });
    expect(only.inner.leaves.map((c) => c.action.id)).toEqual(['a', 'b']);
  });

  it('stops merging where a level has leaves or two groups', () => {
    const grouped = groupByGuards([one(act('a', [g('x')])), one(act('b', [g('x'), g('y')])), one(act('c', [g('z')]))]);
    expect(grouped.groups.map((x) => x.conds)).toEqual([['x'], ['z']]);
    expect(grouped.groups[0].inner.leaves.map((c) => c.action.id)).toEqual(['a']);
    expect(grouped.groups[0].inner.groups.map((x) => x.conds)).toEqual([['y']]);
  });

  it('keeps of duplicates the one with the fewest guards, a later one only when it has strictly fewer', () => {
    const first = act('d', [g('p')]);
    const same = { ...act('d', [g('q')]), via: ['Y'] };
    const fewer = { ...act('d', []), via: ['Z'] };
    expect(collapse([first, same])).toEqual([{ action: first, count: 2 }]);
    expect(collapse([first, same, fewer])).toEqual([{ action: fewer, count: 3 }]);
  });
});
