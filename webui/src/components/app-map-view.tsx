// The app map: the page's generated map of its own states and controls
// ("/app-map.json", written by the build from the sources), drawn as a tree
// of how one state opens another, each state's controls grouped by the
// conditions under which they show. A developer tool: its texts are fixed
// English, like the other developer views.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import './app-map-view.css';

export interface MapGuard {
  kind: string;
  cond?: string;
  of?: string;
  name?: string;
  happy?: boolean;
  at?: string;
}

export interface MapAction {
  id: string | null;
  idSource?: string | null;
  label: string | null;
  element: string;
  presence: string;
  guards: MapGuard[];
  opens: { kind: string; target: string }[];
  via: string[];
  at: string;
}

export interface MapState {
  id: string;
  kind: string;
  root: string;
  actions: MapAction[];
  leadsTo: { to: string; by: string | null }[];
}

export interface AppMap {
  states: MapState[];
}

/** One action standing for all its duplicates. */
export interface Collapsed {
  action: MapAction;
  count: number;
}

export interface Filter {
  text: string;
  onlyNoId: boolean;
  hidePerItem: boolean;
  hideConditional: boolean;
}

const NO_FILTER: Filter = { text: '', onlyNoId: false, hidePerItem: false, hideConditional: false };

export const TEXT = {
  loading: 'Reading the source…',
  failed: 'Could not load the app map: ',
  intro: 'Every state of the UI and the actions in it, read from the source: ',
  states: ' states,',
  actions: ' actions, ',
  withoutId: ' without an id',
  chipsAre: '. Chips are',
  hover: '; hover one for its conditions and source.',
  filter: 'Filter: id, label, condition, file…',
  onlyNoId: ' only without id',
  hidePerItem: ' hide per item',
  hideConditional: ' hide conditional',
  expandAll: ' expand all',
  stillUsable: 'Still usable while this shows: ',
  alsoOpens: 'also opens',
  alsoOpenedFrom: 'also opened from',
  unreached: 'unreached',
} as const;

/** How long a state jumped to stays marked. */
export const FLASH_MS = 1200;
/** The pause before scrolling to a state jumped to, so that its opened ancestors are drawn first. */
const SCROLL_AFTER_MS = 50;

export type PresenceClass = 'each' | 'cond' | 'static';

export const presenceClass = (a: MapAction): PresenceClass =>
  a.presence === 'per item' ? 'each' : a.presence === 'conditional' ? 'cond' : 'static';

export const guardLabel = (g: MapGuard): string => (g.kind === 'each' ? `each ${g.of ?? ''}` : (g.name ?? g.cond ?? ''));
export const guardCond = (g: MapGuard): string => (g.kind === 'each' ? `each ${g.of ?? ''}` : (g.cond ?? ''));

/** Actions with the same location, id and element are one; the one with the fewest guards stands for them. */
export function collapse(actions: readonly MapAction[]): Collapsed[] {
  const byKey = new Map<string, Collapsed>();
  for (const a of actions) {
    const key = JSON.stringify([a.at, a.id, a.element]);
    const kept = byKey.get(key);
    if (!kept) byKey.set(key, { action: a, count: 1 });
    else {
      kept.count++;
      if (a.guards.length < kept.action.guards.length) kept.action = a;
    }
  }
  return [...byKey.values()];
}

export function passes(a: MapAction, f: Filter): boolean {
  if (f.onlyNoId && a.id !== null) return false;
  const cls = presenceClass(a);
  if (f.hidePerItem && cls === 'each') return false;
  if (f.hideConditional && cls === 'cond') return false;
  const text = f.text.trim().toLowerCase();
  if (!text) return true;
  const hay = [a.id ?? '', a.label ?? '', ...a.guards.flatMap((g) => [guardLabel(g), guardCond(g)]), a.at].join('').toLowerCase();
  return hay.includes(text);
}

export interface Group {
  labels: string[];
  names: string[];
  conds: string[];
  happy: boolean;
  kind: string;
  inner: Grouped;
}

export interface Grouped {
  leaves: Collapsed[];
  groups: Group[];
}

/** Actions grouped by their guards from `depth` on; a chain of single groups is one group. */
export function groupByGuards(items: readonly Collapsed[], depth = 0): Grouped {
  const leaves: Collapsed[] = [];
  const byCond = new Map<string, { guard: MapGuard; items: Collapsed[] }>();
  for (const c of items) {
    const g = c.action.guards;
    if (g.length <= depth) {
      leaves.push(c);
      continue;
    }
    const cond = guardCond(g[depth]);
    const entry = byCond.get(cond);
    if (entry) entry.items.push(c);
    else byCond.set(cond, { guard: g[depth], items: [c] });
  }
  const groups = [...byCond.values()].map(({ guard, items: members }): Group => {
    const group: Group = {
      labels: [guardLabel(guard)],
      names: guard.name ? [guard.name] : [],
      conds: [guard.cond ?? guardCond(guard)],
      happy: !!guard.happy,
      kind: guard.kind,
      inner: groupByGuards(members, depth + 1),
    };
    while (group.inner.leaves.length === 0 && group.inner.groups.length === 1) {
      const only = group.inner.groups[0];
      group.labels.push(...only.labels);
      group.names.push(...only.names);
      group.conds.push(...only.conds);
      group.happy ||= only.happy;
      if (only.kind === 'each') group.kind = 'each';
      group.inner = only.inner;
    }
    return group;
  });
  return { leaves, groups };
}

function groupedActions(g: Grouped): Collapsed[] {
  return [...g.leaves, ...g.groups.flatMap((x) => groupedActions(x.inner))];
}

export interface Layer {
  id: string;
  actions: Collapsed[];
}

export interface MapNode {
  state: MapState;
  by: string | null;
  actions: Collapsed[];
  layers: Layer[];
  openedFrom: string[];
  also: { to: string; by: string | null }[];
  children: MapNode[];
}

/** The tree of states: the shell and the views as roots, what they open below them, what nothing reaches at the end. */
export function buildTree(map: AppMap): MapNode[] {
  const states = new Map(map.states.map((s) => [s.id, s]));
  const openers = new Map<string, string[]>();
  for (const s of map.states) {
    for (const l of s.leadsTo) {
      if (l.to === s.id) continue;
      const list = openers.get(l.to) ?? [];
      if (!list.includes(s.id)) list.push(s.id);
      openers.set(l.to, list);
    }
  }
  const shell = states.get('shell');
  const shellActions = shell ? collapse(shell.actions) : [];
  const happyShell = shellActions.filter((c) => c.action.guards.some((g) => g.happy));
  const shellLayer: Layer = { id: 'shell', actions: happyShell.length > 0 ? happyShell : shellActions };

  const seen = new Set<string>(['shell', ...map.states.filter((s) => s.kind === 'view').map((s) => s.id)]);
  const build = (state: MapState, by: string | null, path: MapNode[]): MapNode => {
    const actions = collapse(state.actions);
    const layers: Layer[] = [];
    if (state.kind === 'view' || state.kind === 'aside') {
      if (shellLayer.actions.length > 0) layers.push(shellLayer);
      if (state.kind === 'aside') {
        const view = [...path].reverse().find((n) => n.state.kind === 'view');
        if (view) layers.push({ id: view.state.id, actions: view.actions });
      }
    }
    const parent = path[path.length - 1]?.state.id;
    const node: MapNode = {
      state,
      by,
      actions,
      layers,
      openedFrom: (openers.get(state.id) ?? []).filter((id) => id !== parent),
      also: [],
      children: [],
    };
    const targets = new Map<string, { to: string; by: string | null }>();
    for (const l of state.leadsTo) if (l.to !== state.id && states.has(l.to) && !targets.has(l.to)) targets.set(l.to, l);
    for (const t of targets.values()) {
      if (seen.has(t.to)) node.also.push(t);
      else {
        seen.add(t.to);
        node.children.push(build(states.get(t.to)!, t.by, [...path, node]));
      }
    }
    return node;
  };
  const roots: MapNode[] = [];
  if (shell) roots.push(build(shell, null, []));
  for (const s of map.states) if (s.kind === 'view') roots.push(build(s, null, []));
  for (const s of map.states) {
    if (seen.has(s.id)) continue;
    seen.add(s.id);
    roots.push(build(s, TEXT.unreached, []));
  }
  return roots;
}

/** The ids of a state's ancestors in the tree (empty for a root), or undefined when it is not in it. */
export function findNode(roots: readonly MapNode[], id: string): string[] | undefined {
  const search = (nodes: readonly MapNode[], path: string[]): string[] | undefined => {
    for (const n of nodes) {
      if (n.state.id === id) return path;
      const found = search(n.children, [...path, n.state.id]);
      if (found) return found;
    }
    return undefined;
  };
  return search(roots, []);
}

export function chipText(a: MapAction): string {
  if (a.id !== null) return a.idSource === 'testid' ? `#${a.id}` : a.id;
  return a.label ?? '(no id)';
}

export function chipTooltip(a: MapAction): string {
  const text = chipText(a) + (a.id !== null && a.label ? ` — ${a.label}` : '');
  const when = a.guards.length ? a.guards.map(guardCond).join(' · ') : 'always';
  return [text, `when: ${when}`, `in: ${a.via.join(' › ')}`, a.at].join('\n');
}

/** The intro's counts: states, distinct (location, id) pairs, distinct locations without an id. */
export function mapCounts(map: AppMap): { states: number; pairs: number; noId: number } {
  const pairs = new Set<string>();
  const noId = new Set<string>();
  for (const s of map.states) {
    for (const { action } of collapse(s.actions)) {
      pairs.add(JSON.stringify([action.at, action.id]));
      if (action.id === null) noId.add(action.at);
    }
  }
  return { states: map.states.length, pairs: pairs.size, noId: noId.size };
}

function isMap(v: unknown): v is AppMap {
  return !!v && typeof v === 'object' && Array.isArray((v as AppMap).states);
}

/** The map, for every state its controls and how it is reached. `focus` names a state to jump to once drawn. */
export function AppMapView({ focus }: { focus?: string }) {
  const [map, setMap] = useState<AppMap | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState<Filter>(NO_FILTER);
  const [expandAll, setExpandAll] = useState(false);
  const [opened, setOpened] = useState<ReadonlySet<string>>(new Set());
  const [flash, setFlash] = useState<string | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => {
    let stale = false;
    void (async () => {
      try {
        const res = await fetch('/app-map.json');
        if (!res.ok) throw new Error(`HTTP ${res.status}`);
        const parsed: unknown = JSON.parse(await res.text());
        if (!isMap(parsed)) throw new Error('no list of states');
        if (!stale) setMap(parsed);
      } catch (e) {
        if (!stale) setError(String(e));
      }
    })();
    return () => {
      stale = true;
      for (const t of timers.current) clearTimeout(t);
    };
  }, []);

  const roots = useMemo(() => (map ? buildTree(map) : []), [map]);
  const counts = useMemo(() => (map ? mapCounts(map) : null), [map]);

  const jump = (id: string) => {
    const ancestors = findNode(roots, id);
    if (ancestors === undefined) return;
    setOpened((o) => new Set([...o, ...ancestors, id]));
    timers.current.push(
      setTimeout(() => {
        document.getElementById(`app-map-${id}`)?.scrollIntoView({ behavior: 'smooth', block: 'start' });
        setFlash(id);
        timers.current.push(setTimeout(() => setFlash((f) => (f === id ? null : f)), FLASH_MS));
      }, SCROLL_AFTER_MS),
    );
  };

  const focused = useRef(false);
  useEffect(() => {
    if (!focus || focused.current || roots.length === 0) return;
    focused.current = true;
    jump(focus);
    // Once, when the tree is first built.
  }, [roots, focus]);

  if (error !== null) {
    return (
      <div className="app-map" data-testid="app-map">
        <p className="app-map-error" role="alert" data-testid="app-map-error">
          {TEXT.failed + error}
        </p>
      </div>
    );
  }
  if (!map || !counts) {
    return (
      <div className="app-map" data-testid="app-map">
        <p className="app-map-loading" data-testid="app-map-loading">
          {TEXT.loading}
        </p>
      </div>
    );
  }

  const toggle = (id: string) =>
    setOpened((o) => {
      const next = new Set(o);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const searching = filter.text.trim() !== '' || filter.onlyNoId;
  const draw: Draw = { filter, expandAll, searching, opened, flash, toggle, jump };

  const check = (key: keyof Omit<Filter, 'text'>, label: string, testid: string) => (
    <label className="app-map-check">
      <input type="checkbox" checked={filter[key]} onChange={(e) => setFilter((f) => ({ ...f, [key]: e.target.checked }))} data-testid={testid} />
      {label}
    </label>
  );

  return (
    <div className="app-map" data-testid="app-map">
      <p className="app-map-intro" data-testid="app-map-intro">
        {TEXT.intro}
        {counts.states}
        {TEXT.states} {counts.pairs}
        {TEXT.actions}
        {counts.noId}
        {TEXT.withoutId}
        {TEXT.chipsAre} <span className="app-map-chip static">static</span> <span className="app-map-chip cond">conditional</span>{' '}
        <span className="app-map-chip each">per item</span> <span className="app-map-chip noid">no id</span>
        {TEXT.hover}
      </p>
      <div className="app-map-tools">
        <input
          type="search"
          className="app-map-filter"
          placeholder={TEXT.filter}
          value={filter.text}
          onChange={(e) => setFilter((f) => ({ ...f, text: e.target.value }))}
          data-testid="app-map-filter"
        />
        {check('onlyNoId', TEXT.onlyNoId, 'app-map-only-noid')}
        {check('hidePerItem', TEXT.hidePerItem, 'app-map-hide-each')}
        {check('hideConditional', TEXT.hideConditional, 'app-map-hide-cond')}
        <label className="app-map-check">
          <input type="checkbox" checked={expandAll} onChange={(e) => setExpandAll(e.target.checked)} data-testid="app-map-expand-all" />
          {TEXT.expandAll}
        </label>
      </div>
      <div className="app-map-roots" data-testid="app-map-roots">
        {roots.map((n) => (
          <NodeView key={n.state.id} node={n} draw={draw} />
        ))}
      </div>
    </div>
  );
}

interface Draw {
  filter: Filter;
  expandAll: boolean;
  /** The filter text is set or "only without id" is on. */
  searching: boolean;
  opened: ReadonlySet<string>;
  flash: string | null;
  toggle(id: string): void;
  jump(id: string): void;
}

const arrow = (open: boolean) => (open ? '▾' : '▸');

function NodeView({ node, draw }: { node: MapNode; draw: Draw }) {
  const { state } = node;
  const withId = node.actions.filter((c) => c.action.id !== null);
  const count = (cls: PresenceClass) => withId.filter((c) => presenceClass(c.action) === cls).length;
  const noId = node.actions.length - withId.length;
  const around = node.layers.reduce((n, l) => n + l.actions.length, 0);
  const open =
    draw.expandAll || draw.opened.has(state.id) || (draw.searching && node.actions.some((c) => passes(c.action, draw.filter)));
  const grouped = useMemo(() => groupByGuards(node.actions), [node.actions]);
  return (
    <section
      id={`app-map-${state.id}`}
      className={['app-map-node', `kind-${state.kind}`, draw.flash === state.id ? 'flash' : null].filter(Boolean).join(' ')}
      data-testid={`app-map-node-${state.id}`}
      data-flash={draw.flash === state.id ? 'true' : undefined}
    >
      <button
        type="button"
        className="app-map-node-head"
        aria-expanded={open}
        onClick={() => draw.toggle(state.id)}
        data-testid={`app-map-toggle-${state.id}`}
      >
        <span className="app-map-arrow" aria-hidden="true">
          {arrow(open)}
        </span>
        <span className="app-map-kind">{state.kind}</span>
        <span className="app-map-root">{state.root}</span>
        <span className="app-map-id">{state.id}</span>
        {node.by !== null && <span className="app-map-via">{`via ${node.by}`}</span>}
        <span className="app-map-counts" data-testid="app-map-counts">
          {`${count('static')} static · ${count('cond')} cond · ${count('each')} per item`}
          {noId > 0 && ` · ${noId} no id`}
          {around > 0 && ` · +${around} around`}
        </span>
      </button>
      {open && (
        <div className="app-map-node-body">
          <LayersBar node={node} draw={draw} />
          <GroupedView grouped={grouped} filter={draw.filter} forceOpen={draw.expandAll || draw.searching} />
          {node.also.length > 0 && (
            <div className="app-map-also" data-testid="app-map-also">
              <span>{TEXT.alsoOpens}</span>
              {node.also.map((l) => (
                <JumpButton key={l.to} to={l.to} draw={draw} />
              ))}
            </div>
          )}
          {node.children.map((c) => (
            <NodeView key={c.state.id} node={c} draw={draw} />
          ))}
        </div>
      )}
    </section>
  );
}

function JumpButton({ to, draw }: { to: string; draw: Draw }) {
  return (
    <button type="button" className="app-map-jump link" onClick={() => draw.jump(to)} data-testid={`app-map-jump-${to}`}>
      {`→ ${to}`}
    </button>
  );
}

function LayersBar({ node, draw }: { node: MapNode; draw: Draw }) {
  const [shown, setShown] = useState<string | null>(null);
  if (node.layers.length === 0 && node.openedFrom.length === 0) return null;
  const layer = node.layers.find((l) => l.id === shown);
  return (
    <div className="app-map-layers" data-testid="app-map-layers">
      {node.layers.map((l) => (
        <button
          key={l.id}
          type="button"
          className={shown === l.id ? 'app-map-layer on' : 'app-map-layer'}
          aria-pressed={shown === l.id}
          title={TEXT.stillUsable + l.id}
          onClick={() => setShown((s) => (s === l.id ? null : l.id))}
          data-testid={`app-map-layer-${l.id}`}
        >
          {`${l.id} ${l.actions.length}`}
        </button>
      ))}
      {node.openedFrom.length > 0 && (
        <span className="app-map-opened-from">
          <span>{TEXT.alsoOpenedFrom}</span>
          {node.openedFrom.map((id) => (
            <JumpButton key={id} to={id} draw={draw} />
          ))}
        </span>
      )}
      {layer && (
        <div className="app-map-layer-actions" data-testid={`app-map-layer-actions-${layer.id}`}>
          <GroupedView grouped={groupByGuards(layer.actions)} filter={NO_FILTER} forceOpen={false} />
        </div>
      )}
    </div>
  );
}

function GroupedView({ grouped, filter, forceOpen }: { grouped: Grouped; filter: Filter; forceOpen: boolean }) {
  const leaves = grouped.leaves.filter((c) => passes(c.action, filter));
  return (
    <div className="app-map-grouped">
      {leaves.length > 0 && (
        <div className="app-map-chips">
          {leaves.map((c) => (
            <Chip key={`${c.action.at}\n${c.action.id}\n${c.action.element}`} item={c} />
          ))}
        </div>
      )}
      {grouped.groups.map((g, i) => (
        <GroupView key={`${i}\n${g.conds.join('\n')}`} group={g} filter={filter} forceOpen={forceOpen} />
      ))}
    </div>
  );
}

function GroupView({ group, filter, forceOpen }: { group: Group; filter: Filter; forceOpen: boolean }) {
  const [toggled, setToggled] = useState(group.happy);
  const passing = groupedActions(group.inner).filter((c) => passes(c.action, filter)).length;
  if (passing === 0) return null;
  const open = toggled || forceOpen;
  const title: ReactNode = (group.names.length > 0 ? group.names : group.labels).join(' · ');
  return (
    <div className={['app-map-group', `kind-${group.kind}`, group.happy ? 'happy' : null].filter(Boolean).join(' ')} data-testid="app-map-group">
      <button
        type="button"
        className="app-map-group-head"
        aria-expanded={open}
        title={group.conds.join('\n')}
        onClick={() => setToggled((t) => !t)}
      >
        <span className="app-map-arrow" aria-hidden="true">
          {arrow(open)}
        </span>
        <span className="app-map-group-title">{title}</span>
        <span className="app-map-group-count">{passing}</span>
      </button>
      {open && (
        <div className="app-map-group-body">
          <GroupedView grouped={group.inner} filter={filter} forceOpen={forceOpen} />
        </div>
      )}
    </div>
  );
}

function Chip({ item }: { item: Collapsed }) {
  const a = item.action;
  const text = chipText(a);
  const cls = a.id === null ? 'noid' : presenceClass(a);
  return (
    <span className={`app-map-chip ${cls}`} title={chipTooltip(a)} data-testid="app-map-chip">
      <span className="app-map-chip-text">{text}</span>
      {a.id !== null && a.label && a.label !== a.id && <span className="app-map-chip-label">{a.label}</span>}
      <span className="app-map-chip-element">{`<${a.element}>`}</span>
      {item.count > 1 && <span className="app-map-chip-count">{` ×${item.count}`}</span>}
      {a.opens.map((o) => (
        <span key={`${o.kind}:${o.target}`} className="app-map-chip-opens">{`→ ${o.kind}:${o.target}`}</span>
      ))}
    </span>
  );
}
