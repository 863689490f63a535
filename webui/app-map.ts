// The page's map of itself: every state of the interface (the shell, each
// view, modal and aside), every control in it and what it opens, read from
// the sources with the TypeScript parser. The map is never written by hand,
// so it cannot drift from the page: the build emits it as "/app-map.json"
// and the dev server answers it fresh on every request.
//
// The reading is syntactic, file by file, with no type checker: components
// are found by name (a capitalised function), JSX tags and identifiers are
// resolved through the file's own declarations and its relative imports,
// and the values a control's id, label or handler come from are followed
// through component props and local functions as far as they are literal.
// What cannot be read as a literal is written as "${expression}".
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import type { Plugin } from 'vite';
import { cataloguesDir } from './locales';

export interface Guard {
  kind: 'if' | 'case' | 'each';
  cond: string;
  of?: string;
  name?: string;
  happy?: true;
  at: string;
}

export interface Opens {
  kind: 'view' | 'settings' | 'modal' | 'aside';
  target: string;
}

export interface Action {
  id: string | null;
  idSource: 'testid' | 'action' | null;
  label: string | null;
  element: string;
  presence: 'static' | 'conditional' | 'per item';
  guards: Guard[];
  opens: Opens[];
  via: string[];
  at: string;
}

export type StateKind = 'shell' | 'view' | 'modal' | 'aside';

export interface State {
  id: string;
  kind: StateKind;
  root: string;
  at: string;
  actions: Action[];
  leadsTo: { to: string; by: string | null }[];
}

export interface AppMap {
  states: State[];
}

export interface AppMapOptions {
  /** The folder of the page's sources (webui/src). */
  srcDir: string;
  /** What locations start with instead of the folder; default "webui/src". */
  prefix?: string;
  /** English message texts by key, for labels written as `t('key')`. */
  messages?: Readonly<Record<string, string>>;
}

/** A source the parser refuses; the message names the file and line. */
export class AppMapSourceError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'AppMapSourceError';
  }
}

// --- Sources ------------------------------------------------------------------

interface SourceInfo {
  path: string;
  sf: ts.SourceFile;
}

function sourcePaths(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourcePaths(path));
    else if (/\.tsx?$/.test(name) && !name.endsWith('.d.ts')) out.push(path);
  }
  return out;
}

function parseSources(paths: readonly string[]): Map<string, SourceInfo> {
  const files = new Map<string, SourceInfo>();
  for (const path of paths) {
    const kind = path.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    const sf = ts.createSourceFile(path, readFileSync(path, 'utf8'), ts.ScriptTarget.ES2022, true, kind);
    files.set(path, { path, sf });
  }
  // The parser's own findings, as a program would report them as its syntactic diagnostics.
  for (const { sf } of files.values()) {
    const [first] = (sf as unknown as { parseDiagnostics: readonly ts.DiagnosticWithLocation[] }).parseDiagnostics;
    if (!first) continue;
    const { line, character } = sf.getLineAndCharacterOfPosition(first.start);
    throw new AppMapSourceError(`${sf.fileName}:${line + 1}:${character + 1}: ${ts.flattenDiagnosticMessageText(first.messageText, '\n')}`);
  }
  return files;
}

// --- Generation ---------------------------------------------------------------

/** Reads the sources under `srcDir` and builds the map. */
export function generateAppMap(options: AppMapOptions): AppMap {
  const files = parseSources(sourcePaths(resolve(options.srcDir)));
  return new MapReader(files, resolve(options.srcDir), options.prefix ?? 'webui/src', options.messages ?? {}).read();
}

/** The map as the asset's bytes: keys sorted at every level, so the same sources give the same bytes. */
export function appMapJson(map: AppMap): string {
  const sortKeys = (v: unknown): unknown => {
    if (Array.isArray(v)) return v.map(sortKeys);
    if (v && typeof v === 'object') {
      return Object.fromEntries(
        Object.keys(v)
          .sort()
          .map((k) => [k, sortKeys((v as Record<string, unknown>)[k])]),
      );
    }
    return v;
  };
  return JSON.stringify(sortKeys(map));
}

/** The English texts of the catalogue, by key. */
export function englishMessages(): Record<string, string> {
  const cat = JSON.parse(readFileSync(join(cataloguesDir, 'en.json'), 'utf8')) as { messages?: Record<string, { text?: unknown }> };
  const out: Record<string, string> = {};
  for (const [key, entry] of Object.entries(cat.messages ?? {})) if (typeof entry?.text === 'string') out[key] = entry.text;
  return out;
}

// A value found where a name is used, with the bindings it is to be read in.
interface Bound {
  expr: ts.Expression;
  ctx: Ctx;
}

// What a component was given: its attributes by name, read in the caller's context.
interface Props {
  attrs: Map<string, Bound | null>;
}

// The bindings in force while reading a function: a component's props or a
// called function's arguments, keyed by the declaring node, and the
// context the function was written in.
interface Ctx {
  binds: Map<ts.Node, Bound | Props>;
  parent?: Ctx;
}

const EMPTY_CTX: Ctx = { binds: new Map() };

interface Walk {
  state: StateBuilder;
  via: string[];
  ctx: Ctx;
  guards: Guard[];
  // Functions being read, so recursion stops.
  stack: Set<ts.Node>;
}

interface StateBuilder {
  id: string;
  kind: StateKind;
  root: string;
  at: string;
  actions: Action[];
}

type Opener = Opens['kind'];

// Names whose value on the usual path (an identity, a connection, default
// switches) is known.
const USUAL: Readonly<Record<string, boolean>> = {
  identity: true,
  ready: true,
  coreConnected: true,
  connected: true,
  devMode: false,
  quorinStopped: false,
  stopped: false,
};

const isFunction = (n: ts.Node): n is ts.ArrowFunction | ts.FunctionExpression | ts.FunctionDeclaration =>
  ts.isArrowFunction(n) || ts.isFunctionExpression(n) || ts.isFunctionDeclaration(n);

const capitalised = (name: string) => /^[A-Z]/.test(name);

function unwrap(e: ts.Expression): ts.Expression {
  while (ts.isParenthesizedExpression(e) || ts.isAsExpression(e) || ts.isNonNullExpression(e) || ts.isSatisfiesExpression(e)) e = e.expression;
  return e;
}

class MapReader {
  private readonly exportsCache = new Map<string, Map<string, ts.Node | null>>();
  private readonly jsxCache = new Map<ts.Node, boolean>();
  private readonly drawCache = new Map<ts.Node, boolean>();
  private readonly scopes = new Map<ts.Node, Map<string, ts.Node> | null>();

  constructor(
    private readonly files: Map<string, SourceInfo>,
    private readonly srcDir: string,
    private readonly prefix: string,
    private readonly messages: Readonly<Record<string, string>>,
  ) {}

  read(): AppMap {
    const app = this.files.get(join(this.srcDir, 'app.tsx'));
    if (!app) throw new AppMapSourceError(`${join(this.srcDir, 'app.tsx')}: not found (the application root and VIEWS live there)`);
    const views = this.views(app.sf);
    const appRoot = this.resolveName('App', app.sf, app.sf);
    if (!appRoot || !this.fnOf(appRoot)) throw new AppMapSourceError(`${app.sf.fileName}: no component App`);

    const roots: { id: string; kind: StateKind; name: string; decl: ts.Node }[] = [{ id: 'shell', kind: 'shell', name: 'App', decl: appRoot }];
    // Each kind by id, so that moving an entry of VIEWS changes no byte.
    const byKey = <T,>(key: (x: T) => string) => (a: T, b: T) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0);
    for (const [view, decl, name] of [...views].sort(byKey(([v]) => v))) roots.push({ id: `view:${view}`, kind: 'view', name, decl });
    const opened = this.openedComponents();
    for (const kind of ['modal', 'aside'] as const) {
      for (const [name, decl] of [...opened[kind]].sort(byKey(([n]) => n))) {
        roots.push({ id: `${kind}:${name}`, kind, name, decl });
      }
    }

    const states: StateBuilder[] = roots.map((r) => {
      const state: StateBuilder = { id: r.id, kind: r.kind, root: r.name, at: this.at(r.decl), actions: [] };
      const fn = this.fnOf(r.decl)!;
      this.visitFunction(fn, { state, via: [r.name], ctx: EMPTY_CTX, guards: [], stack: new Set([fn]) });
      return state;
    });
    const ids = new Set(states.map((s) => s.id));
    return {
      states: states.map((s) => {
        const leadsTo: State['leadsTo'] = [];
        const seen = new Set<string>();
        for (const a of s.actions) {
          for (const o of a.opens) {
            const to = o.kind === 'settings' ? 'view:settings' : `${o.kind}:${o.target}`;
            const key = `${to}\n${a.id ?? ''}`;
            if (!ids.has(to) || seen.has(key)) continue;
            seen.add(key);
            leadsTo.push({ to, by: a.id });
          }
        }
        return { ...s, leadsTo };
      }),
    };
  }

  // --- States ---------------------------------------------------------------

  /** `VIEWS` in app.tsx: each entry's view id, component declaration and name. */
  private views(sf: ts.SourceFile): [string, ts.Node, string][] {
    let literal: ts.ObjectLiteralExpression | undefined;
    for (const st of sf.statements) {
      if (!ts.isVariableStatement(st)) continue;
      for (const d of st.declarationList.declarations) {
        if (ts.isIdentifier(d.name) && d.name.text === 'VIEWS' && d.initializer) {
          const init = unwrap(d.initializer);
          if (ts.isObjectLiteralExpression(init)) literal = init;
        }
      }
    }
    if (!literal) throw new AppMapSourceError(`${sf.fileName}: no object literal VIEWS`);
    const out: [string, ts.Node, string][] = [];
    for (const p of literal.properties) {
      if (!ts.isPropertyAssignment(p) && !ts.isShorthandPropertyAssignment(p)) continue;
      const key = ts.isIdentifier(p.name) || ts.isStringLiteral(p.name) ? p.name.text : p.name.getText();
      const value = ts.isPropertyAssignment(p) ? unwrap(p.initializer) : p.name;
      const name = ts.isIdentifier(value) ? value.text : value.getText();
      const decl = ts.isIdentifier(value) ? this.resolveName(value.text, value, sf) : undefined;
      if (!decl || !this.fnOf(decl)) {
        const { line } = sf.getLineAndCharacterOfPosition(p.getStart());
        throw new AppMapSourceError(`${sf.fileName}:${line + 1}: the view "${key}" names no component of the sources`);
      }
      out.push([key, decl, name]);
    }
    return out;
  }

  /** Every component passed to the view store's `modal.open` or `aside.push`, anywhere in the sources. */
  private openedComponents(): Record<'modal' | 'aside', Map<string, ts.Node>> {
    const found = { modal: new Map<string, ts.Node>(), aside: new Map<string, ts.Node>() };
    for (const { sf } of this.files.values()) {
      // Only a file that names either call can make one, directly or through a name it binds.
      if (!/\bmodal\.open\b|\baside\.push\b/.test(sf.text)) continue;
      const visit = (n: ts.Node): void => {
        if (ts.isCallExpression(n)) {
          const kind = this.openerKind(n.expression);
          if ((kind === 'modal' || kind === 'aside') && n.arguments[0]) {
            for (const tag of this.componentsIn(n.arguments[0])) {
              const decl = this.resolveName(tag.name, tag.node, sf);
              if (decl && this.fnOf(decl) && !found[kind].has(tag.name)) found[kind].set(tag.name, decl);
            }
          }
        }
        ts.forEachChild(n, visit);
      };
      visit(sf);
    }
    return found;
  }

  /** The component tags an opened node names: both sides of a choice, a constant's value. */
  private componentsIn(expr: ts.Expression, depth = 0): { name: string; node: ts.Node }[] {
    const e = unwrap(expr);
    if (ts.isJsxElement(e) || ts.isJsxSelfClosingElement(e)) {
      const tag = (ts.isJsxElement(e) ? e.openingElement : e).tagName.getText();
      return capitalised(tag) ? [{ name: tag, node: e }] : [];
    }
    if (ts.isConditionalExpression(e)) return [...this.componentsIn(e.whenTrue, depth), ...this.componentsIn(e.whenFalse, depth)];
    if (ts.isIdentifier(e) && depth < 4) {
      const decl = this.resolveName(e.text, e, e.getSourceFile());
      if (decl && ts.isVariableDeclaration(decl) && decl.initializer) return this.componentsIn(decl.initializer, depth + 1);
    }
    return [];
  }

  /** What a call's callee does to the view store, if anything. */
  private openerKind(callee: ts.Expression): Opener | null {
    const c = unwrap(callee);
    if (ts.isPropertyAccessExpression(c)) {
      const name = c.name.text;
      const owner = unwrap(c.expression);
      const ownerName = ts.isIdentifier(owner) ? owner.text : ts.isPropertyAccessExpression(owner) ? owner.name.text : '';
      if (name === 'open' && ownerName === 'modal') return 'modal';
      if (name === 'push' && ownerName === 'aside') return 'aside';
      if (name === 'setView' && /useViewStore|^s$|^state$/.test(owner.getText())) return 'view';
      if (name === 'openSettings') return 'settings';
      return null;
    }
    if (!ts.isIdentifier(c)) return null;
    const decl = this.resolveName(c.text, c, c.getSourceFile());
    if (!decl) return null;
    // `const open = useViewStore((s) => s.modal.open)`, `const { setView } = useViewStore.getState()`.
    let init: ts.Expression | undefined;
    if (ts.isVariableDeclaration(decl)) init = decl.initializer;
    else if (ts.isBindingElement(decl) && ts.isObjectBindingPattern(decl.parent) && ts.isVariableDeclaration(decl.parent.parent)) {
      init = decl.parent.parent.initializer;
      if (!init || !/useViewStore/.test(init.getText())) return null;
      const prop = (decl.propertyName ?? decl.name).getText();
      return prop === 'setView' ? 'view' : prop === 'openSettings' ? 'settings' : null;
    }
    if (!init || !/useViewStore/.test(init.getText())) return null;
    const text = init.getText();
    if (/\bmodal\.open\b/.test(text)) return 'modal';
    if (/\baside\.push\b/.test(text)) return 'aside';
    if (/\.setView\b/.test(text)) return 'view';
    if (/\.openSettings\b/.test(text)) return 'settings';
    return null;
  }

  // --- Names ----------------------------------------------------------------

  /** The node that declares `name` as seen from `from`, followed through relative imports. */
  private resolveName(name: string, from: ts.Node, sf: ts.SourceFile): ts.Node | undefined {
    const decl = this.findDecl(name, from);
    if (!decl) return undefined;
    if (ts.isImportSpecifier(decl) || ts.isImportClause(decl)) {
      const importDecl = ts.isImportSpecifier(decl) ? decl.parent.parent.parent : decl.parent;
      const target = this.moduleFile(sf.fileName, (importDecl.moduleSpecifier as ts.StringLiteral).text);
      if (!target) return undefined;
      const exported = ts.isImportSpecifier(decl) ? (decl.propertyName ?? decl.name).getText() : 'default';
      return this.exportOf(target, exported);
    }
    return decl;
  }

  private moduleFile(fromFile: string, spec: string): ts.SourceFile | undefined {
    if (!spec.startsWith('.')) return undefined;
    const base = resolve(dirname(fromFile), spec);
    for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')]) {
      const f = this.files.get(candidate);
      if (f) return f.sf;
    }
    return undefined;
  }

  private exportOf(sf: ts.SourceFile, name: string, depth = 0): ts.Node | undefined {
    let cache = this.exportsCache.get(sf.fileName);
    if (!cache) this.exportsCache.set(sf.fileName, (cache = new Map()));
    if (cache.has(name)) return cache.get(name) ?? undefined;
    cache.set(name, null);
    let found: ts.Node | undefined;
    const exported = (n: ts.Node) => ts.canHaveModifiers(n) && (ts.getModifiers(n) ?? []).some((m) => m.kind === ts.SyntaxKind.ExportKeyword);
    const isDefault = (n: ts.Node) => ts.canHaveModifiers(n) && (ts.getModifiers(n) ?? []).some((m) => m.kind === ts.SyntaxKind.DefaultKeyword);
    for (const st of sf.statements) {
      if (found) break;
      if ((ts.isFunctionDeclaration(st) || ts.isClassDeclaration(st)) && exported(st)) {
        if ((name === 'default' && isDefault(st)) || st.name?.text === name) found = st;
      } else if (ts.isVariableStatement(st) && exported(st)) {
        for (const d of st.declarationList.declarations) if (ts.isIdentifier(d.name) && d.name.text === name) found = d;
      } else if (ts.isExportDeclaration(st) && depth < 8) {
        const target = st.moduleSpecifier && ts.isStringLiteral(st.moduleSpecifier) ? this.moduleFile(sf.fileName, st.moduleSpecifier.text) : undefined;
        if (!st.exportClause && target) {
          found = this.exportOf(target, name, depth + 1);
        } else if (st.exportClause && ts.isNamedExports(st.exportClause)) {
          for (const el of st.exportClause.elements) {
            if (el.name.text !== name) continue;
            const local = (el.propertyName ?? el.name).getText();
            found = target ? this.exportOf(target, local, depth + 1) : this.resolveName(local, st, sf);
          }
        }
      } else if (ts.isExportAssignment(st) && name === 'default' && ts.isIdentifier(st.expression)) {
        found = this.resolveName(st.expression.text, st, sf);
      }
    }
    cache.set(name, found ?? null);
    return found;
  }

  /** The syntactic declaration of `name` in scope at `from`. */
  private findDecl(name: string, from: ts.Node): ts.Node | undefined {
    for (let n: ts.Node | undefined = from; n; n = n.parent) {
      const table = this.scopeTable(n);
      const hit = table?.get(name);
      if (hit) return hit;
    }
    return undefined;
  }

  /** The names a node declares for what is inside it (undefined when it opens no scope), built once per node. */
  private scopeTable(n: ts.Node): Map<string, ts.Node> | undefined {
    const cached = this.scopes.get(n);
    if (cached !== undefined) return cached ?? undefined;
    let table: Map<string, ts.Node> | null = null;
    const add = (key: string, decl: ts.Node) => {
      table ??= new Map();
      if (!table.has(key)) table.set(key, decl);
    };
    const addBinding = (b: ts.BindingName): void => {
      if (ts.isIdentifier(b)) add(b.text, b.parent);
      else for (const el of b.elements) if (!ts.isOmittedExpression(el)) addBinding(el.name);
    };
    const addStatements = (stmts: readonly ts.Statement[]) => {
      for (const st of stmts) {
        if (ts.isVariableStatement(st)) {
          for (const d of st.declarationList.declarations) addBinding(d.name);
        } else if ((ts.isFunctionDeclaration(st) || ts.isClassDeclaration(st)) && st.name) {
          add(st.name.text, st);
        } else if (ts.isImportDeclaration(st) && st.importClause) {
          const clause = st.importClause;
          if (clause.name) add(clause.name.text, clause);
          if (clause.namedBindings && ts.isNamedImports(clause.namedBindings)) {
            for (const el of clause.namedBindings.elements) add(el.name.text, el);
          }
        }
      }
    };
    let scope = true;
    if (ts.isFunctionLike(n)) {
      for (const p of n.parameters) addBinding(p.name);
      if ((ts.isFunctionExpression(n) || ts.isFunctionDeclaration(n)) && n.name) add(n.name.text, n);
    } else if (ts.isBlock(n) || ts.isSourceFile(n) || ts.isModuleBlock(n) || ts.isCaseClause(n) || ts.isDefaultClause(n)) {
      addStatements(n.statements);
    } else if ((ts.isForOfStatement(n) || ts.isForInStatement(n) || ts.isForStatement(n)) && n.initializer && ts.isVariableDeclarationList(n.initializer)) {
      for (const d of n.initializer.declarations) addBinding(d.name);
    } else if (ts.isCatchClause(n) && n.variableDeclaration) {
      addBinding(n.variableDeclaration.name);
    } else {
      scope = false;
    }
    this.scopes.set(n, scope ? table : null);
    return table ?? undefined;
  }

  /** The function a declaration stands for: a function, or a constant holding one (through `memo` and `forwardRef`). */
  private fnOf(decl: ts.Node): ts.ArrowFunction | ts.FunctionExpression | ts.FunctionDeclaration | undefined {
    if (ts.isFunctionDeclaration(decl)) return decl.body ? decl : undefined;
    if (!ts.isVariableDeclaration(decl) || !decl.initializer) return undefined;
    let init = unwrap(decl.initializer);
    if (ts.isCallExpression(init) && /^(React\.)?(memo|forwardRef)$/.test(init.expression.getText()) && init.arguments[0]) {
      init = unwrap(init.arguments[0]);
    }
    return ts.isArrowFunction(init) || ts.isFunctionExpression(init) ? init : undefined;
  }

  private declName(decl: ts.Node): string | undefined {
    if ((ts.isFunctionDeclaration(decl) || ts.isVariableDeclaration(decl)) && decl.name && ts.isIdentifier(decl.name)) return decl.name.text;
    return undefined;
  }

  /** The binding in force for a declaring node, if the context has one. */
  private bindingOf(decl: ts.Node, ctx: Ctx): Bound | Props | undefined {
    for (let c: Ctx | undefined = ctx; c; c = c.parent) {
      const b = c.binds.get(decl);
      if (b) return b;
    }
    return undefined;
  }

  /** The value an identifier stands for: a bound prop or argument, or a constant's initializer. */
  private valueOf(id: ts.Identifier, ctx: Ctx): Bound | Props | undefined {
    const decl = this.resolveName(id.text, id, id.getSourceFile());
    if (!decl) return undefined;
    const bound = this.bindingOf(decl, ctx);
    if (bound) return bound;
    if (ts.isVariableDeclaration(decl) && decl.initializer && ts.isVariableDeclarationList(decl.parent) && decl.parent.flags & ts.NodeFlags.Const) {
      return { expr: decl.initializer, ctx: decl.getSourceFile() === id.getSourceFile() ? ctx : EMPTY_CTX };
    }
    // A prop taken apart from the props object: `const { x } = props`.
    if (ts.isBindingElement(decl) && ts.isObjectBindingPattern(decl.parent) && ts.isVariableDeclaration(decl.parent.parent)) {
      const init = decl.parent.parent.initializer;
      if (init && ts.isIdentifier(unwrap(init))) {
        const whole = this.valueOf(unwrap(init) as ts.Identifier, ctx);
        if (whole && 'attrs' in whole) return whole.attrs.get((decl.propertyName ?? decl.name).getText()) ?? undefined;
      }
    }
    return undefined;
  }

  // --- Values ---------------------------------------------------------------

  /** A text value if the expression is literal as far as it can be followed; `exact` false where a part is not. */
  private evalString(expr: ts.Expression, ctx: Ctx, depth = 0): { value: string; exact: boolean } {
    const e = unwrap(expr);
    const unknown = { value: '${' + e.getText() + '}', exact: false };
    if (depth > 12) return unknown;
    if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) return { value: e.text, exact: true };
    if (ts.isTemplateExpression(e)) {
      let value = e.head.text;
      let exact = true;
      for (const span of e.templateSpans) {
        const part = this.evalString(span.expression, ctx, depth + 1);
        value += part.value + span.literal.text;
        exact &&= part.exact;
      }
      return { value, exact };
    }
    const found = this.follow(e, ctx, depth);
    if (found && !('attrs' in found)) {
      const inner = this.evalString(found.expr, found.ctx, depth + 1);
      return inner.exact ? inner : unknown;
    }
    return unknown;
  }

  /** The expression a name or a property of a known object stands for. */
  private follow(e: ts.Expression, ctx: Ctx, depth: number): Bound | Props | undefined {
    if (depth > 12) return undefined;
    if (ts.isIdentifier(e)) return this.valueOf(e, ctx);
    if (ts.isPropertyAccessExpression(e) || (ts.isElementAccessExpression(e) && ts.isStringLiteral(e.argumentExpression))) {
      const prop = ts.isPropertyAccessExpression(e) ? e.name.text : (e.argumentExpression as ts.StringLiteral).text;
      const owner = unwrap(e.expression);
      let obj = this.follow(owner, ctx, depth + 1);
      // Through names to the object they hold.
      for (let hops = 0; obj && !('attrs' in obj) && ts.isIdentifier(unwrap(obj.expr)) && hops < 8; hops++) {
        obj = this.follow(unwrap(obj.expr), obj.ctx, depth + 1);
      }
      if (!obj) return undefined;
      if ('attrs' in obj) return obj.attrs.get(prop) ?? undefined;
      const lit = unwrap(obj.expr);
      if (ts.isObjectLiteralExpression(lit)) {
        for (const p of lit.properties) {
          if (ts.isPropertyAssignment(p) && p.name.getText().replace(/^['"]|['"]$/g, '') === prop) return { expr: p.initializer, ctx: obj.ctx };
          if (ts.isShorthandPropertyAssignment(p) && p.name.text === prop) return { expr: p.name, ctx: obj.ctx };
        }
      }
      return undefined;
    }
    return undefined;
  }

  /** A text as the user reads it in English: literals, catalogue texts, action labels. */
  private evalText(expr: ts.Expression, ctx: Ctx, depth = 0): string | null {
    const e = unwrap(expr);
    if (depth > 12) return null;
    if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) return e.text;
    if (ts.isCallExpression(e)) {
      const callee = e.expression.getText();
      const arg = e.arguments[0];
      if (/^(t|tr)$|\.t$/.test(callee) && arg) {
        const key = this.evalString(arg, ctx);
        return key.exact ? (this.messages[key.value] ?? null) : null;
      }
      return null;
    }
    if ((ts.isElementAccessExpression(e) || ts.isPropertyAccessExpression(e)) && /aria-label/.test(e.getText())) {
      const owner = this.actionCall(unwrap(e.expression), ctx);
      if (owner) return this.actionLabel(owner);
    }
    const found = this.follow(e, ctx, depth);
    if (found && !('attrs' in found)) return this.evalText(found.expr, found.ctx, depth + 1);
    return null;
  }

  private actionLabel(action: { value: string; exact: boolean }): string | null {
    return action.exact ? (this.messages[`action.${action.value}.label`] ?? null) : null;
  }

  /** The action id of an `actionAttributes(id)` call, directly or through a constant. */
  private actionCall(e: ts.Expression, ctx: Ctx, depth = 0): { value: string; exact: boolean } | undefined {
    if (depth > 6) return undefined;
    if (ts.isCallExpression(e) && ts.isIdentifier(e.expression) && e.expression.text === 'actionAttributes' && e.arguments[0]) {
      return this.evalString(e.arguments[0], ctx);
    }
    if (ts.isIdentifier(e)) {
      const v = this.valueOf(e, ctx);
      if (v && !('attrs' in v)) return this.actionCall(unwrap(v.expr), v.ctx, depth + 1);
    }
    return undefined;
  }

  /** Whether a condition holds on the usual path; undefined when it cannot be told. */
  private usual(expr: ts.Expression, ctx: Ctx, depth = 0): boolean | undefined {
    const e = unwrap(expr);
    if (depth > 8) return undefined;
    if (ts.isPrefixUnaryExpression(e) && e.operator === ts.SyntaxKind.ExclamationToken) {
      const v = this.usual(e.operand, ctx, depth + 1);
      return v === undefined ? undefined : !v;
    }
    if (ts.isBinaryExpression(e)) {
      const op = e.operatorToken.kind;
      if (op === ts.SyntaxKind.AmpersandAmpersandToken || op === ts.SyntaxKind.BarBarToken) {
        const l = this.usual(e.left, ctx, depth + 1);
        const r = this.usual(e.right, ctx, depth + 1);
        if (op === ts.SyntaxKind.AmpersandAmpersandToken) return l === false || r === false ? false : l && r ? true : undefined;
        return l === true || r === true ? true : l === false && r === false ? false : undefined;
      }
      return undefined;
    }
    if (ts.isIdentifier(e) || ts.isPropertyAccessExpression(e)) {
      const name = ts.isIdentifier(e) ? e.text : e.name.text;
      if (name in USUAL) return USUAL[name];
      if (ts.isIdentifier(e)) {
        const v = this.valueOf(e, ctx);
        if (v && !('attrs' in v)) return this.usual(v.expr, v.ctx, depth + 1);
      }
      return undefined;
    }
    if (ts.isCallExpression(e)) {
      const callee = e.expression.getText();
      if (callee === 'useDevMode' || callee === 'useFeature' || callee === 'featureOn') return false;
      // A store selector: `useMainStore((s) => s.identity)`.
      const sel = e.arguments[0] && unwrap(e.arguments[0]);
      if (sel && ts.isArrowFunction(sel) && !ts.isBlock(sel.body)) return this.usual(sel.body, ctx, depth + 1);
    }
    return undefined;
  }

  // --- Walking the rendered tree ---------------------------------------------

  private at(node: ts.Node): string {
    const sf = node.getSourceFile();
    const { line } = sf.getLineAndCharacterOfPosition(node.getStart(sf));
    return `${this.prefix}/${relative(this.srcDir, sf.fileName).split(sep).join('/')}:${line + 1}`;
  }

  private guard(kind: Guard['kind'], cond: ts.Expression, negate: boolean, ctx: Ctx): Guard {
    const text = cond.getText();
    const simple = ts.isIdentifier(cond) || ts.isPropertyAccessExpression(cond) || ts.isCallExpression(cond);
    let shown = text;
    if (negate) {
      const inner = unwrap(cond);
      if (ts.isPrefixUnaryExpression(inner) && inner.operator === ts.SyntaxKind.ExclamationToken) shown = inner.operand.getText();
      else shown = simple ? `!${text}` : `!(${text})`;
    }
    const g: Guard = { kind, cond: shown, at: this.at(cond) };
    const holds = this.usual(cond, ctx);
    if (holds !== undefined && holds !== negate) g.happy = true;
    return g;
  }

  private containsJsx(fn: ts.Node): boolean {
    let known = this.jsxCache.get(fn);
    if (known !== undefined) return known;
    const look = (n: ts.Node): boolean => ts.isJsxElement(n) || ts.isJsxSelfClosingElement(n) || ts.isJsxFragment(n) || !!ts.forEachChild(n, look);
    known = look(fn);
    this.jsxCache.set(fn, known);
    return known;
  }

  private visitFunction(fn: ts.ArrowFunction | ts.FunctionExpression | ts.FunctionDeclaration, w: Walk): void {
    if (!fn.body) return;
    if (ts.isBlock(fn.body)) this.visitStatements(fn.body.statements, w);
    else this.visit(fn.body, w);
  }

  private visitStatements(stmts: readonly ts.Statement[], w: Walk): void {
    let guards = w.guards;
    for (const st of stmts) {
      const here = { ...w, guards };
      if (ts.isIfStatement(st) && !st.elseStatement && exits(st.thenStatement)) {
        // An early return: what follows shows only when the condition fails.
        this.visit(st.expression, here);
        this.visit(st.thenStatement, { ...here, guards: [...guards, this.guard('if', st.expression, false, w.ctx)] });
        guards = [...guards, this.guard('if', st.expression, true, w.ctx)];
        continue;
      }
      this.visit(st, here);
    }
  }

  /** Whether anything under a node can draw: JSX, or a call that may reach a helper that draws. */
  private mayDraw(n: ts.Node): boolean {
    let known = this.drawCache.get(n);
    if (known !== undefined) return known;
    known =
      ts.isJsxElement(n) ||
      ts.isJsxSelfClosingElement(n) ||
      ts.isJsxFragment(n) ||
      (ts.isCallExpression(n) && (ts.isIdentifier(n.expression) || (ts.isPropertyAccessExpression(n.expression) && /^(map|flatMap)$/.test(n.expression.name.text))));
    if (!known) known = !!ts.forEachChild(n, (c) => this.mayDraw(c) || undefined);
    else ts.forEachChild(n, (c) => void this.mayDraw(c));
    this.drawCache.set(n, known);
    return known;
  }

  private visit(node: ts.Node, w: Walk): void {
    if (!this.mayDraw(node)) return;
    if (ts.isJsxElement(node)) {
      this.visitJsx(node.openingElement, node.children, w);
      return;
    }
    if (ts.isJsxSelfClosingElement(node)) {
      this.visitJsx(node, undefined, w);
      return;
    }
    if (ts.isBlock(node)) {
      this.visitStatements(node.statements, w);
      return;
    }
    if (ts.isConditionalExpression(node)) {
      this.visit(node.condition, w);
      this.visit(node.whenTrue, { ...w, guards: [...w.guards, this.guard('if', node.condition, false, w.ctx)] });
      this.visit(node.whenFalse, { ...w, guards: [...w.guards, this.guard('if', node.condition, true, w.ctx)] });
      return;
    }
    if (ts.isIfStatement(node)) {
      this.visit(node.expression, w);
      this.visit(node.thenStatement, { ...w, guards: [...w.guards, this.guard('if', node.expression, false, w.ctx)] });
      if (node.elseStatement) this.visit(node.elseStatement, { ...w, guards: [...w.guards, this.guard('if', node.expression, true, w.ctx)] });
      return;
    }
    if (ts.isBinaryExpression(node)) {
      const op = node.operatorToken.kind;
      if (op === ts.SyntaxKind.AmpersandAmpersandToken || op === ts.SyntaxKind.BarBarToken) {
        this.visit(node.left, w);
        const g = this.guard('if', node.left, op === ts.SyntaxKind.BarBarToken, w.ctx);
        this.visit(node.right, { ...w, guards: [...w.guards, g] });
        return;
      }
    }
    if (ts.isSwitchStatement(node)) {
      this.visitSwitch(node, w);
      return;
    }
    if (ts.isCallExpression(node)) {
      this.visitCall(node, w);
      return;
    }
    // A named function is read where it is called, with the guards there.
    if (isFunction(node) && (ts.isFunctionDeclaration(node) || ts.isVariableDeclaration(node.parent))) return;
    ts.forEachChild(node, (c) => this.visit(c, w));
  }

  private visitSwitch(node: ts.SwitchStatement, w: Walk): void {
    this.visit(node.expression, w);
    const subject = node.expression.getText();
    let labels: ts.Expression[] = [];
    let hasDefault = false;
    for (const clause of node.caseBlock.clauses) {
      if (ts.isDefaultClause(clause)) hasDefault = true;
      else labels.push(clause.expression);
      if (clause.statements.length === 0) continue;
      let g: Guard;
      if (hasDefault) {
        g = { kind: 'case', cond: `default of ${subject}`, name: 'default', at: this.at(clause) };
      } else {
        g = {
          kind: 'case',
          cond: labels.map((l) => `${subject} === ${l.getText()}`).join(' || '),
          name: labels.map((l) => (ts.isStringLiteral(l) ? l.text : l.getText())).join(' | '),
          at: this.at(labels[0]),
        };
      }
      this.visitStatements(clause.statements, { ...w, guards: [...w.guards, g] });
      labels = [];
      hasDefault = false;
    }
  }

  private visitCall(node: ts.CallExpression, w: Walk): void {
    const kind = this.openerKind(node.expression);
    // What is opened is a state of its own, read from its own root.
    if (kind === 'modal' || kind === 'aside') return;
    const callee = unwrap(node.expression);
    if (ts.isPropertyAccessExpression(callee) && /^(map|flatMap)$/.test(callee.name.text) && node.arguments[0]) {
      this.visit(callee.expression, w);
      const fn = this.functionOf(node.arguments[0], w.ctx);
      const item = fn && fn.fn.parameters[0] ? fn.fn.parameters[0].name.getText() : 'item';
      const each: Guard = { kind: 'each', cond: item, of: callee.expression.getText(), at: this.at(node.arguments[0]) };
      if (fn && !w.stack.has(fn.fn)) {
        const stack = new Set(w.stack).add(fn.fn);
        this.visitFunction(fn.fn, { ...w, ctx: fn.ctx, guards: [...w.guards, each], stack });
      }
      for (const a of node.arguments.slice(1)) this.visit(a, w);
      return;
    }
    // A helper that draws part of the screen, read with the guards of the call.
    if (ts.isIdentifier(callee)) {
      const fn = this.functionOf(callee, w.ctx);
      if (fn && !w.stack.has(fn.fn) && this.containsJsx(fn.fn)) {
        const binds = new Map<ts.Node, Bound>();
        fn.fn.parameters.forEach((p, i) => {
          if (node.arguments[i]) binds.set(p, { expr: node.arguments[i], ctx: w.ctx });
        });
        const stack = new Set(w.stack).add(fn.fn);
        this.visitFunction(fn.fn, { ...w, ctx: { binds, parent: fn.ctx }, stack });
      }
    }
    ts.forEachChild(node, (c) => this.visit(c, w));
  }

  /** The function an expression stands for, and the context to read it in. */
  private functionOf(expr: ts.Expression, ctx: Ctx, depth = 0): { fn: ts.ArrowFunction | ts.FunctionExpression | ts.FunctionDeclaration; ctx: Ctx } | undefined {
    const e = unwrap(expr);
    if (depth > 8) return undefined;
    if (ts.isArrowFunction(e) || ts.isFunctionExpression(e)) return { fn: e, ctx };
    if (!ts.isIdentifier(e)) return undefined;
    const decl = this.resolveName(e.text, e, e.getSourceFile());
    if (!decl) return undefined;
    const bound = this.bindingOf(decl, ctx);
    if (bound) return 'attrs' in bound ? undefined : this.functionOf(bound.expr, bound.ctx, depth + 1);
    const fn = this.fnOf(decl);
    if (!fn) return undefined;
    return { fn, ctx: decl.getSourceFile() === e.getSourceFile() ? ctx : EMPTY_CTX };
  }

  private visitJsx(el: ts.JsxOpeningElement | ts.JsxSelfClosingElement, children: ts.NodeArray<ts.JsxChild> | undefined, w: Walk): void {
    const tag = el.tagName.getText();
    const intrinsic = /^[a-z]/.test(tag) || tag.includes('-');
    const decl = intrinsic ? undefined : ts.isIdentifier(el.tagName) ? this.resolveName(tag, el, el.getSourceFile()) : undefined;
    const bound = decl ? this.bindingOf(decl, w.ctx) : undefined;
    const fn = decl && !bound ? this.fnOf(decl) : undefined;
    if (fn) {
      if (!w.stack.has(fn)) {
        const name = this.declName(decl!) ?? tag;
        const stack = new Set(w.stack).add(fn);
        this.visitFunction(fn, { ...w, via: [...w.via, name], ctx: { binds: this.propsFor(fn, el, w.ctx) }, stack });
      }
    } else {
      this.control(el, tag, w);
    }
    for (const attr of el.attributes.properties) {
      if (ts.isJsxAttribute(attr) && attr.initializer && ts.isJsxExpression(attr.initializer) && attr.initializer.expression) {
        this.visit(attr.initializer.expression, w);
      }
    }
    for (const child of children ?? []) this.visit(child, w);
  }

  /** A component's parameter bound to the attributes it was given. */
  private propsFor(fn: ts.ArrowFunction | ts.FunctionExpression | ts.FunctionDeclaration, el: ts.JsxOpeningElement | ts.JsxSelfClosingElement, ctx: Ctx): Map<ts.Node, Bound | Props> {
    const binds = new Map<ts.Node, Bound | Props>();
    const param = fn.parameters[0];
    if (!param) return binds;
    const attrs = new Map<string, Bound | null>();
    for (const attr of el.attributes.properties) {
      if (!ts.isJsxAttribute(attr)) continue;
      const name = attr.name.getText();
      const init = attr.initializer;
      if (!init) attrs.set(name, { expr: ts.factory.createTrue(), ctx });
      else if (ts.isStringLiteral(init)) attrs.set(name, { expr: init, ctx });
      else if (ts.isJsxExpression(init) && init.expression) attrs.set(name, { expr: init.expression, ctx });
    }
    if (ts.isIdentifier(param.name)) {
      binds.set(param, { attrs });
    } else if (ts.isObjectBindingPattern(param.name)) {
      const rest = new Map(attrs);
      for (const el2 of param.name.elements) {
        if (el2.dotDotDotToken) {
          binds.set(el2, { attrs: rest });
          continue;
        }
        const key = (el2.propertyName ?? el2.name).getText();
        rest.delete(key);
        const v = attrs.get(key);
        if (v) binds.set(el2, v);
      }
    }
    return binds;
  }

  /** Records an element that is a control: one with a test id, an action's attributes or a click handler. */
  private control(el: ts.JsxOpeningElement | ts.JsxSelfClosingElement, tag: string, w: Walk): void {
    let testid: Bound | undefined;
    let action: Bound | { call: ts.Expression; ctx: Ctx } | undefined;
    let from = null as 'testid' | 'action' | null;
    let onClick: Bound | undefined;
    let ariaLabel: Bound | undefined;
    const take = (name: string, v: Bound) => {
      if (name === 'data-testid') {
        testid = v;
        from = 'testid';
      } else if (name === 'data-action') {
        action = v;
        if (from !== 'testid') from = 'action';
      } else if (name === 'onClick') onClick = v;
      else if (name === 'aria-label') ariaLabel = v;
    };
    for (const attr of el.attributes.properties) {
      if (ts.isJsxAttribute(attr)) {
        const init = attr.initializer;
        const expr = init && (ts.isStringLiteral(init) ? init : ts.isJsxExpression(init) ? init.expression : undefined);
        if (expr) take(attr.name.getText(), { expr, ctx: w.ctx });
        continue;
      }
      // A spread: an action's attributes, or props handed on.
      const spread = unwrap(attr.expression);
      const act = this.actionCall(spread, w.ctx);
      if (act) {
        action = { call: spread, ctx: w.ctx };
        testid = undefined;
        from = 'action';
        continue;
      }
      if (ts.isIdentifier(spread)) {
        const v = this.valueOf(spread, w.ctx);
        if (v && 'attrs' in v) for (const [name, b] of v.attrs) if (b) take(name, b);
      }
    }
    if (!testid && !action && !onClick) return;

    let id: string | null = null;
    let actionId: { value: string; exact: boolean } | undefined;
    if (action) actionId = 'call' in action ? this.actionCall(action.call, action.ctx) : this.evalString(action.expr, action.ctx);
    if (from === 'testid' && testid) id = this.evalString(testid.expr, testid.ctx).value;
    else if (actionId) id = actionId.value;
    const idSource = id === null ? null : from === 'testid' && testid ? 'testid' : 'action';

    let label: string | null = null;
    if (ariaLabel) label = this.evalText(ariaLabel.expr, ariaLabel.ctx);
    if (label === null && actionId) label = this.actionLabel(actionId);
    if (label === null) label = this.elementText(el, w.ctx);

    const opens: Opens[] = [];
    if (onClick) this.scanOpens(onClick.expr, onClick.ctx, opens, new Set(), 0);
    const guards = w.guards;
    const presence = guards.some((g) => g.kind === 'each') ? 'per item' : guards.length ? 'conditional' : 'static';
    w.state.actions.push({ id, idSource, label, element: tag, presence, guards, opens, via: w.via, at: this.at(el) });
  }

  private elementText(el: ts.JsxOpeningElement | ts.JsxSelfClosingElement, ctx: Ctx): string | null {
    if (!ts.isJsxOpeningElement(el)) return null;
    const parts: string[] = [];
    const collect = (children: ts.NodeArray<ts.JsxChild>) => {
      for (const c of children) {
        if (ts.isJsxText(c)) {
          const text = c.text.replace(/\s+/g, ' ').trim();
          if (text) parts.push(text);
        } else if (ts.isJsxExpression(c) && c.expression) {
          const text = this.evalText(c.expression, ctx);
          if (text) parts.push(text);
        } else if (ts.isJsxElement(c)) {
          // A control inside is labelled on its own.
          const inner = c.openingElement.attributes.properties;
          if (!inner.some((a) => ts.isJsxSpreadAttribute(a) || /^(data-testid|onClick)$/.test(a.name.getText()))) collect(c.children);
        } else if (ts.isJsxFragment(c)) {
          collect(c.children);
        }
      }
    };
    collect(el.parent.children);
    const text = parts.join(' ').trim();
    return text || null;
  }

  /** What a handler opens: the view store calls it makes, followed through the functions it calls. */
  private scanOpens(expr: ts.Expression, ctx: Ctx, out: Opens[], seen: Set<ts.Node>, depth: number): void {
    if (depth > 6) return;
    const fn = this.functionOf(expr, ctx);
    if (fn) {
      if (seen.has(fn.fn)) return;
      seen.add(fn.fn);
      if (fn.fn.body) this.scanBody(fn.fn.body, fn.ctx, out, seen, depth);
      return;
    }
    // `onClick={wrap(() => …)}`: the functions handed to the call.
    const e = unwrap(expr);
    if (ts.isCallExpression(e)) for (const a of e.arguments) this.scanOpens(a, ctx, out, seen, depth + 1);
  }

  private scanBody(body: ts.Node, ctx: Ctx, out: Opens[], seen: Set<ts.Node>, depth: number): void {
    const add = (o: Opens) => {
      if (!out.some((x) => x.kind === o.kind && x.target === o.target)) out.push(o);
    };
    const visit = (n: ts.Node): void => {
      if (ts.isCallExpression(n)) {
        const kind = this.openerKind(n.expression);
        const arg = n.arguments[0];
        if (kind === 'modal' || kind === 'aside') {
          if (arg) for (const c of this.componentsIn(arg)) add({ kind, target: c.name });
          return;
        }
        if (kind && arg) {
          add({ kind, target: this.evalString(arg, ctx).value });
        } else if (!kind) {
          const callee = unwrap(n.expression);
          const called = ts.isIdentifier(callee) ? this.functionOf(callee, ctx) : undefined;
          if (called && !seen.has(called.fn) && called.fn.body) {
            seen.add(called.fn);
            const binds = new Map<ts.Node, Bound>();
            called.fn.parameters.forEach((p, i) => {
              if (n.arguments[i]) binds.set(p, { expr: n.arguments[i], ctx });
            });
            this.scanBody(called.fn.body, { binds, parent: called.ctx }, out, seen, depth + 1);
          }
        }
      }
      ts.forEachChild(n, visit);
    };
    visit(body);
  }
}

/** Whether a statement always leaves the function (return or throw at its end). */
function exits(st: ts.Statement): boolean {
  if (ts.isReturnStatement(st) || ts.isThrowStatement(st)) return true;
  if (ts.isBlock(st)) {
    const last = st.statements[st.statements.length - 1];
    return !!last && exits(last);
  }
  return false;
}

// --- The build's plugin ----------------------------------------------------------

export const APP_MAP_ASSET = 'app-map.json';

/**
 * Emits "/app-map.json" from the page's sources in the build, and answers
 * it fresh from the dev server. A source the parser refuses fails the build
 * with its file and line.
 */
export function appMapPlugin(srcDir = join(dirname(fileURLToPath(import.meta.url)), 'src')): Plugin {
  const build = () => appMapJson(generateAppMap({ srcDir, messages: englishMessages() }));
  return {
    name: 'quorin-app-map',
    generateBundle() {
      let source: string;
      try {
        source = build();
      } catch (e) {
        this.error(e instanceof Error ? e.message : String(e));
      }
      this.emitFile({ type: 'asset', fileName: APP_MAP_ASSET, source });
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        if ((req.url ?? '').split('?')[0] !== `/${APP_MAP_ASSET}`) return next();
        try {
          const body = build();
          res.setHeader('Content-Type', 'application/json');
          res.end(body);
        } catch (e) {
          res.statusCode = 500;
          res.setHeader('Content-Type', 'text/plain; charset=utf-8');
          res.end(e instanceof Error ? e.message : String(e));
        }
      });
    },
  };
}
