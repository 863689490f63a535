// English left on a page shown in Finnish: the phrases of the English
// catalogue's texts (what a reader sees of them: the words around the
// arguments and the words of each choice) looked for in everything the page
// shows under an element, its titles, labels and placeholders included.
// The texts a view shows in English on purpose are listed by its test,
// passed over here and checked to be there.
import en from 'locales/en.json';
import fi from 'locales/fi.json';
import type { Locator } from 'playwright-core';

type Messages = Record<string, { text: string }>;
const english = en.messages as Messages;
const finnish = fi.messages as Messages;

/** The literal runs a reader sees of a message: outside the braces, and inside each arm of a choice. */
export function shownRuns(text: string): string[] {
  const runs: string[] = [];
  let depth = 0;
  let run = '';
  const end = () => {
    if (run.trim()) runs.push(run.trim());
    run = '';
  };
  for (const c of text) {
    if (c === '{' || c === '}') {
      end();
      depth += c === '{' ? 1 : -1;
    } else if (depth % 2 === 0) run += c;
  }
  end();
  return runs;
}

/**
 * The English phrases of every key under the given prefixes: runs of at
 * least four characters with a letter, leaving out those the Finnish text
 * has too (names, units).
 */
export function englishPhrases(prefixes: readonly string[]): string[] {
  const phrases = new Set<string>();
  for (const [key, { text }] of Object.entries(english)) {
    if (!prefixes.some((p) => key === p || key.startsWith(p))) continue;
    const kept = finnish[key]?.text ?? '';
    for (const run of shownRuns(text)) if (run.length >= 4 && /[A-Za-z]/.test(run) && !kept.includes(run)) phrases.add(run);
  }
  return [...phrases];
}

/**
 * Every text a reader meets under `root`: each shown element's own words
 * (its text children joined, so that "Downloads (" 5 ")" reads as one),
 * option texts, titles, accessible labels and placeholders.
 */
export function shownTexts(root: Locator): Promise<string[]> {
  return root.evaluate((el) => {
    const out: string[] = [];
    for (const e of [el, ...el.querySelectorAll('*')]) {
      if (e.closest('option') || e.getClientRects().length > 0) {
        const own = [...e.childNodes]
          .filter((n) => n.nodeType === Node.TEXT_NODE)
          .map((n) => n.textContent ?? '')
          .join('')
          .replace(/\s+/g, ' ')
          .trim();
        if (own) out.push(own);
      }
      for (const name of ['title', 'aria-label', 'placeholder']) {
        const v = e.getAttribute(name);
        if (v) out.push(v);
      }
    }
    return out;
  });
}

/** A text shown in English on purpose: the whole text, or a pattern for one with numbers in it. */
export type Kept = string | RegExp;

const isKept = (text: string, kept: readonly Kept[]) => kept.some((k) => (typeof k === 'string' ? k === text : k.test(text)));

/** The shown texts that hold one of the phrases, each with the phrase; the kept texts are passed over. */
export function englishLeft(texts: readonly string[], phrases: readonly string[], kept: readonly Kept[] = []): string[] {
  return texts
    .filter((t) => !isKept(t, kept))
    .flatMap((t) => phrases.filter((p) => t.includes(p)).map((p) => `${JSON.stringify(t)} holds ${JSON.stringify(p)}`));
}

/** The kept texts that none of the shown texts is: a list of them must stay true to the page. */
export function keptUnseen(texts: readonly string[], kept: readonly Kept[]): string[] {
  return kept.filter((k) => !texts.some((t) => isKept(t, [k]))).map(String);
}
