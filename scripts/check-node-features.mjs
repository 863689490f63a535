// Keeps the scripts that run in Node.js (the page's build configurations,
// its development server and benchmarks, every test runner and its support
// files, the page's own modules that the unit tests load) within what the
// oldest Node.js we run on has: Debian 12's 18.20. Newer machines carry a
// newer Node.js, on which a call that 18 lacks works until a user on a fresh
// Debian 12 meets it. Two ways in are checked:
//   - a call from the table below, which names what 18 lacks and what to
//     write instead (a table of known ones: extend it when one gets through);
//   - a locked package (every package-lock.json) whose declared engines leave
//     Node.js 18.20 out.
// Prints one line per finding (file:line: what) and exits 1; exits 0 when
// none is found.
//
// Usage: node check-node-features.mjs [<folder>]   (default: the repository)
import { readFileSync, readdirSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

if (process.argv.includes('--help')) {
  console.log('usage: node check-node-features.mjs [<folder>]\n' +
    'Lists each use of a Node.js feature that Node.js 18.20 lacks, and each locked package that needs a newer ' +
    'Node.js, in the scripts and package locks under <folder> (default: this repository). Exits 1 if any.');
  process.exit(0);
}

const FLOOR = [18, 20, 4];
const FLOOR_TEXT = FLOOR.join('.');
const root = process.argv[2] ?? fileURLToPath(new URL('..', import.meta.url));

// pattern | what Node.js 18 lacks | what to write instead
const FEATURES = [
  [/\bimport\.meta\.dirname\b/, 'import.meta.dirname', "dirname(fileURLToPath(import.meta.url)) ('node:path', 'node:url')"],
  [/\bimport\.meta\.filename\b/, 'import.meta.filename', "fileURLToPath(import.meta.url) ('node:url')"],
  [/\bimport\.meta\.main\b/, 'import.meta.main', 'a comparison of process.argv[1] with fileURLToPath(import.meta.url)'],
  [/\.(toSorted|toReversed|toSpliced)\s*\(/, 'Array.prototype.$1', 'a copy first ([...list].sort(), .reverse(), .splice())'],
  [/\b(Object|Map)\.groupBy\s*\(/, '$1.groupBy', 'a loop that fills the object or map'],
  [/\bPromise\.(withResolvers|try)\b/, 'Promise.$1', 'new Promise((resolve, reject) => ...)'],
  [/\bArray\.fromAsync\s*\(/, 'Array.fromAsync', 'a for await loop'],
  [/\.(isWellFormed|toWellFormed)\s*\(/, 'String.prototype.$1', 'a check for lone surrogates with a regular expression'],
  [/\.(symmetricDifference|isSubsetOf|isSupersetOf|isDisjointFrom)\s*\(|(?:\bnew Set\([^)]*\)|\b\w*[sS]et)\.(union|intersection|difference)\s*\(/,
    'Set.prototype.$1', 'a loop over one set testing has() on the other'],
  [/\bIterator\.from\s*\(/, 'Iterator.from', 'Array.from(iterable)'],
  [/\.(?:values|keys|entries)\(\)\s*\.(map|filter|take|drop|flatMap|reduce|toArray|some|every|find|forEach)\s*\(/,
    'Iterator.prototype.$1', 'Array.from(iterator) first, then the array method'],
  [/\bprocess\.(getBuiltinModule|loadEnvFile)\b/, 'process.$1', 'an import, or reading the file'],
  [/\b(?:fs|fsp|promises)\.glob(?:Sync)?\s*\(|\bimport\s*\{[^}]*\bglob(?:Sync)?\b[^}]*\}\s*from\s*['"](?:node:)?fs(?:\/promises)?['"]/,
    'fs.glob', 'readdirSync(folder, { recursive: true }) and a filter'],
  [/\butil\.(styleText|parseEnv)\b|\bimport\s*\{[^}]*\b(styleText|parseEnv)\b[^}]*\}\s*from\s*['"](?:node:)?util['"]/,
    'util.$1', 'plain text (no colours), or parsing the lines'],
  [/\bcrypto\.hash\s*\(/, 'crypto.hash', 'crypto.createHash(name).update(data).digest()'],
  [/\bURL\.parse\s*\(/, 'URL.parse', 'URL.canParse(text) ? new URL(text) : null'],
  [/\bRegExp\.escape\s*\(/, 'RegExp.escape', "text.replace(/[.*+?^${}()|[\\]\\\\]/g, '\\\\$&')"],
  [/\bError\.isError\s*\(/, 'Error.isError', 'value instanceof Error'],
  [/\bFloat16Array\b/, 'Float16Array', 'Float32Array'],
  [/\bopenAsBlob\b/, 'fs.openAsBlob', 'new Blob([readFileSync(path)])'],
  [/\bmock\.module\s*\(/, "node:test's mock.module", 'passing the fake in as an argument'],
  [/\bimport\s*\{[^}]*\bsuite\b[^}]*\}\s*from\s*['"]node:test['"]/, "node:test's suite", 'describe'],
  [/['"]node:sqlite['"]/, 'node:sqlite', 'the sqlite3 program'],
];

const SCRIPT = /\.(?:m|c)?[jt]sx?$/;
const SKIP = new Set(['node_modules', 'build', 'dist', 'out', '.git', '.cache']);
// This file names every feature in its table.
const SELF = fileURLToPath(import.meta.url);

function walk(dir, found) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (SKIP.has(entry.name) || entry.name.startsWith('.')) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) walk(path, found);
    else if (SCRIPT.test(entry.name) && !entry.name.endsWith('.d.ts') && path !== SELF) found.scripts.push(path);
    else if (entry.name === 'package-lock.json') found.locks.push(path);
  }
  return found;
}

// A line that is a comment as a whole says nothing Node.js runs.
const COMMENT = /^\s*(?:\/\/|\/\*|\*)/;

function checkScript(path, report) {
  const lines = readFileSync(path, 'utf8').split('\n');
  lines.forEach((line, i) => {
    if (COMMENT.test(line)) return;
    for (const [pattern, what, instead] of FEATURES) {
      const m = line.match(pattern);
      if (m) {
        const name = what.replace('$1', m.slice(1).find((g) => g !== undefined) ?? '');
        report(`${relative(root, path)}:${i + 1}: Node.js ${FLOOR_TEXT} lacks ${name}; use ${instead}`);
      }
    }
  });
}

// The subset of npm's version ranges that engines fields use: alternatives
// (||), each a list of comparators (>=, >, <=, <, =, ^, ~, x-ranges, a - b).
function parts(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?/.exec(text.trim());
  if (!m) return null;
  return [m[1], m[2], m[3]].map((p) => (p === undefined || /[xX*]/.test(p) ? null : Number(p)));
}
function compare(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}
// Bounds [lowest admitted, first excluded] of a partial version: 18 -> [18.0.0, 19.0.0).
function span(p) {
  const known = p.findIndex((n) => n === null);
  const low = p.map((n) => n ?? 0);
  if (known === -1) return [low, null, true];
  if (known === 0) return [[0, 0, 0], null, false];
  const high = [...low];
  high[known - 1] += 1;
  for (let i = known; i < 3; i++) high[i] = 0;
  return [low, high, false];
}
function comparator(op, text, v) {
  const p = parts(text);
  if (!p) return false;
  const [low, high, exact] = span(p);
  switch (op) {
    case '>=': return compare(v, low) >= 0;
    case '>': return exact ? compare(v, low) > 0 : high === null ? false : compare(v, high) >= 0;
    case '<': return compare(v, low) < 0;
    case '<=': return exact ? compare(v, low) <= 0 : high === null || compare(v, high) < 0;
    case '^': {
      const top = p[0] !== 0 || p[1] === null ? [low[0] + 1, 0, 0]
        : p[1] !== 0 || p[2] === null ? [0, low[1] + 1, 0] : [0, 0, low[2] + 1];
      return compare(v, low) >= 0 && compare(v, top) < 0;
    }
    case '~': {
      const top = p[1] === null ? [low[0] + 1, 0, 0] : [low[0], low[1] + 1, 0];
      return compare(v, low) >= 0 && compare(v, top) < 0;
    }
    default:
      return exact ? compare(v, low) === 0 : compare(v, low) >= 0 && (high === null || compare(v, high) < 0);
  }
}
function admits(range, v) {
  return range.split('||').some((alt) => {
    const text = alt.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, '$1');
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    if (hyphen) return comparator('>=', hyphen[1], v) && comparator('<=', hyphen[2], v);
    if (text === '' || text === '*') return true;
    return text.split(/\s+/).every((c) => {
      const m = /^(>=|<=|>|<|=|\^|~)?(.*)$/.exec(c);
      return comparator(m[1] ?? '', m[2], v);
    });
  });
}

function checkLock(path, report) {
  const lock = JSON.parse(readFileSync(path, 'utf8'));
  for (const [name, entry] of Object.entries(lock.packages ?? {})) {
    const range = typeof entry.engines === 'object' ? entry.engines?.node : undefined;
    if (typeof range === 'string' && !admits(range, FLOOR)) {
      const pkg = name.replace(/^.*node_modules\//, '') || lock.name;
      report(`${relative(root, path)}: ${pkg} ${entry.version ?? ''} needs Node.js ${range}, which leaves out ${FLOOR_TEXT}`);
    }
  }
}

const found = walk(root, { scripts: [], locks: [] });
const findings = [];
const report = (line) => findings.push(line);
found.scripts.sort().forEach((p) => checkScript(p, report));
found.locks.sort().forEach((p) => checkLock(p, report));
if (findings.length) {
  console.log(findings.join('\n'));
  process.exit(1);
}
console.log(`${found.scripts.length} scripts and ${found.locks.length} package locks keep to Node.js ${FLOOR_TEXT}`);
