// Runs inside Chromium: `t` over every English key with arguments that reach
// its placeholders, plurals and selections, cold (a fresh language state, so
// each key is parsed, then formatted) and warm (formatted only), against a
// plain lookup of the same keys' texts.
import en from 'locales/en.json';
import { setLanguage, t } from '../src/i18n';
import { parseMessage, type Message } from '../src/i18n/message';

export interface Result {
  keys: number;
  cold: number;
  warm: number;
  lookup: number;
}

type Args = Record<string, unknown>;

function argsFor(message: Message, args: Args): Args {
  for (const part of message) {
    if (typeof part === 'string' || part.kind === 'hash') continue;
    if (part.kind === 'arg') args[part.name] ??= 'Ann';
    else {
      args[part.name] ??= part.kind === 'plural' ? 3 : [...part.cases.keys()][0];
      for (const c of part.cases.values()) argsFor(c, args);
    }
  }
  return args;
}

const PASSES = 200;

function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function run(rounds: number): Result {
  const messages = en.messages as Record<string, { text: string }>;
  const keys = Object.keys(messages);
  const args = keys.map((k) => {
    try {
      return argsFor(parseMessage(messages[k].text), {});
    } catch {
      return {};
    }
  });
  let sink = 0;
  const cold: number[] = [];
  const warm: number[] = [];
  const lookup: number[] = [];
  for (let r = 0; r < rounds; r++) {
    setLanguage('en');
    let start = performance.now();
    for (let i = 0; i < keys.length; i++) sink += t(keys[i], args[i]).length;
    cold.push(performance.now() - start);
    // The browser's clock is coarse: the fast passes are timed in batches.
    start = performance.now();
    for (let p = 0; p < PASSES; p++) for (let i = 0; i < keys.length; i++) sink += t(keys[i], args[i]).length;
    warm.push((performance.now() - start) / PASSES);
    start = performance.now();
    for (let p = 0; p < PASSES; p++) for (let i = 0; i < keys.length; i++) sink += messages[keys[i]].text.length;
    lookup.push((performance.now() - start) / PASSES);
  }
  if (sink === 0) throw new Error('nothing formatted');
  return { keys: keys.length, cold: median(cold), warm: median(warm), lookup: median(lookup) };
}

(globalThis as unknown as { i18nBench(n: number): Result }).i18nBench = run;
