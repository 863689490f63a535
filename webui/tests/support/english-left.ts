// English left on a page shown in Finnish: the phrases of the English
// catalogue's texts (what a reader sees of them: the words around the
// arguments and the words of each choice) looked for in everything the page
// shows under an element, its titles, labels and placeholders included.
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

/** Every text a reader meets under `root`: its rendered text, option texts, titles, accessible labels and placeholders. */
export function shownTexts(root: Locator): Promise<string[]> {
  return root.evaluate((el) => {
    const out: string[] = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const parent = n.parentElement;
      const text = n.textContent?.trim();
      if (!text || !parent) continue;
      if (parent.closest('option') || parent.getClientRects().length > 0) out.push(text);
    }
    for (const e of [el, ...el.querySelectorAll('*')]) {
      for (const name of ['title', 'aria-label', 'placeholder']) {
        const v = e.getAttribute(name);
        if (v) out.push(v);
      }
    }
    return out;
  });
}

/** The shown texts that hold one of the phrases, each with the phrase. */
export function englishLeft(texts: readonly string[], phrases: readonly string[]): string[] {
  return texts.flatMap((t) => phrases.filter((p) => t.includes(p)).map((p) => `${JSON.stringify(t)} holds ${JSON.stringify(p)}`));
}
