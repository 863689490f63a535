// Reading the page's own sources for the checks on where page methods are
// named: the backend's list of page methods, the string literals and request
// calls of a source file, and the graph of the page's imports.
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

export const webuiDir = join(dirname(fileURLToPath(import.meta.url)), '../..');
export const srcDir = join(webuiDir, 'src');
const repoDir = join(webuiDir, '..');

/** Every .ts and .tsx file under `dir`. */
export function sources(dir: string = srcDir): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

/**
 * The typed API modules, the one place allowed to name page methods:
 * `features/<family>/api.ts`, and the dashboard page's `dashboard/api.ts`
 * (the core's admin methods, some of which share a backend method's name).
 */
export const isApiModule = (file: string): boolean =>
  /^(features\/[^/]+|dashboard)\/api\.ts$/.test(relative(srcDir, file).split('\\').join('/'));

const INVENTORY = 'kPageInventory';

function cppFiles(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === 'build' || name.startsWith('.') ? [] : cppFiles(path);
    return name.endsWith('.cpp') ? [path] : [];
  });
}

/**
 * The names of every page method the backend and the app base register, as
 * the backend's inventory test lists them. Throws when that list is not found,
 * so the checks built on it cannot pass empty.
 */
export function pageMethodInventory(): { file: string; names: string[] } {
  for (const dir of ['backend/tests', 'sorv-app-base/tests', 'tests']) {
    for (const file of cppFiles(join(repoDir, dir))) {
      const text = readFileSync(file, 'utf8');
      const start = text.search(new RegExp(`\\b${INVENTORY}\\s*=\\s*\\{`));
      if (start < 0) continue;
      const end = text.indexOf('};', start);
      const names = [...text.slice(start, end).matchAll(/"([^"\\]+)"/g)].map((m) => m[1]);
      if (names.length > 0) return { file: relative(repoDir, file), names };
    }
  }
  throw new Error(`the backend's page-method inventory (${INVENTORY}) was not found under ${repoDir}`);
}

export interface Finding {
  file: string;
  line: number;
  text: string;
}

function parse(file: string, text: string): ts.SourceFile {
  const kind = file.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  return ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
}

function walk(node: ts.Node, visit: (n: ts.Node) => void): void {
  visit(node);
  node.forEachChild((child) => walk(child, visit));
}

function at(source: ts.SourceFile, node: ts.Node, text: string): Finding {
  return { file: source.fileName, line: source.getLineAndCharacterOfPosition(node.getStart(source)).line + 1, text };
}

const COMPARISONS = new Set([
  ts.SyntaxKind.EqualsEqualsEqualsToken,
  ts.SyntaxKind.ExclamationEqualsEqualsToken,
  ts.SyntaxKind.EqualsEqualsToken,
  ts.SyntaxKind.ExclamationEqualsToken,
]);

/**
 * A literal that is compared with a received value (a `case` label, either
 * side of `===`): a signal's name or a field's value the page reacts to, never
 * a name the page calls.
 */
function isMatched(node: ts.Node): boolean {
  const parent = node.parent;
  if (ts.isCaseClause(parent) && parent.expression === node) return true;
  return ts.isBinaryExpression(parent) && COMPARISONS.has(parent.operatorToken.kind);
}

/**
 * The string literals of a source that spell a page method's name. Only
 * dotted names count ("family.verb"): the undotted ones ("search", "file",
 * "signals") are ordinary words, kept in the API modules by the request-call
 * check instead. Compared literals (signal names) and the names of the page's
 * other dotted vocabularies that happen to equal a method (`otherNames`, the
 * action ids) are not method names.
 */
export function methodNameLiterals(
  file: string,
  text: string,
  methods: ReadonlySet<string>,
  otherNames: ReadonlySet<string> = new Set(),
): Finding[] {
  const source = parse(file, text);
  const found: Finding[] = [];
  walk(source, (node) => {
    if (!ts.isStringLiteral(node) && !ts.isNoSubstitutionTemplateLiteral(node)) return;
    const value = node.text;
    if (!value.includes('.') || !methods.has(value) || otherNames.has(value) || isMatched(node)) return;
    found.push(at(source, node, value));
  });
  return found;
}

const REQUESTS = new Set(['request', 'requestCallback', 'requestAsync']);

/** The calls of a service's or client's `request…` in a source, with their first argument's text. */
export function requestCalls(file: string, text: string): Finding[] {
  const source = parse(file, text);
  const found: Finding[] = [];
  walk(source, (node) => {
    if (!ts.isCallExpression(node)) return;
    const callee = node.expression;
    const name = ts.isPropertyAccessExpression(callee) ? callee.name.text : undefined;
    if (!name || !REQUESTS.has(name)) return;
    const first = node.arguments[0];
    const spelled = first && (ts.isStringLiteral(first) || ts.isNoSubstitutionTemplateLiteral(first)) ? first.text : null;
    found.push(at(source, node, spelled ?? `<${first ? first.getText(source) : 'no argument'}>`));
  });
  return found;
}

/** The page files a source imports (values and types alike), resolved to paths under `src`. */
export function importsOf(file: string, text: string): string[] {
  const source = parse(file, text);
  const out: string[] = [];
  const add = (spec: ts.Expression | undefined) => {
    if (!spec || !ts.isStringLiteral(spec) || !spec.text.startsWith('.')) return;
    const base = resolve(dirname(file), spec.text);
    const hit = [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')].find(
      (p) => /\.tsx?$/.test(p) && existsSync(p),
    );
    if (hit) out.push(hit);
  };
  for (const statement of source.statements) {
    if (ts.isImportDeclaration(statement) || ts.isExportDeclaration(statement)) add(statement.moduleSpecifier);
  }
  return out;
}

/** The import cycles among `files`, each as the list of its files from where it was first entered. */
export function importCycles(files: readonly string[]): string[][] {
  const edges = new Map(files.map((f) => [f, importsOf(f, readFileSync(f, 'utf8'))]));
  const cycles: string[][] = [];
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (f: string) => {
    state.set(f, 'open');
    path.push(f);
    for (const next of edges.get(f) ?? []) {
      if (state.get(next) === 'open') cycles.push(path.slice(path.indexOf(next)));
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(f, 'done');
  };
  for (const f of files) if (!state.has(f)) visit(f);
  return cycles;
}
