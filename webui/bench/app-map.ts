// Generating the app map over the page's sources against a plain parse of
// the same files with `ts.createSourceFile`, in Node where the build runs
// it. The map's own parse is part of its time, so the ratio is what the
// reading of states, controls and values costs on top. Run by hand:
// `npm run bench:app-map`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { appMapJson, englishMessages, generateAppMap } from '../app-map';

const srcDir = join(dirname(fileURLToPath(import.meta.url)), '../src');
const rounds = Math.max(1, Number(process.env.QUORIN_BENCH_ROUNDS) || 7);

function sources(dir: string): string[] {
  return readdirSync(dir)
    .sort()
    .flatMap((name) => {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) return sources(path);
      return /\.tsx?$/.test(name) && !name.endsWith('.d.ts') ? [path] : [];
    });
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function time(run: () => void): number {
  const start = performance.now();
  run();
  return performance.now() - start;
}

const files = sources(srcDir);
const messages = englishMessages();
const parse = () => {
  for (const path of files) {
    const kind = path.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    ts.createSourceFile(path, readFileSync(path, 'utf8'), ts.ScriptTarget.ES2022, true, kind);
  }
};
let bytes = 0;
const generate = () => {
  bytes = appMapJson(generateAppMap({ srcDir, messages })).length;
};

// One of each first, so neither pays for loading the compiler.
parse();
generate();
const parsed: number[] = [];
const generated: number[] = [];
for (let i = 0; i < rounds; i++) {
  parsed.push(time(parse));
  generated.push(time(generate));
}
const p = median(parsed);
const g = median(generated);
console.log(`${files.length} files, map ${bytes} bytes; ${rounds} rounds, medians`);
console.log(`generate ${g.toFixed(1)} ms vs createSourceFile ${p.toFixed(1)} ms: ratio ${(g / p).toFixed(2)}`);
