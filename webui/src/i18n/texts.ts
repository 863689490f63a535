// Page texts in the user's language. The catalogues are the backend's own
// files; the language follows the stored preference or, without one, the
// browser's languages, and every key falls back to English. This module knows
// nothing of the connection: whoever tells the backend the language follows
// `useLanguageStore`.
//
// Screens subscribe (`useT`, `useLanguage`) so they render again when the
// language changes; stores and helpers call `t` without subscribing.
import { create } from 'zustand';
import en from 'locales/en.json';
import fi from 'locales/fi.json';
import { formatMessage, parseMessage, pseudoMessage, pseudoText, pseudoWrap, type Args, type Message, type PluralRule } from './message';
import { STORAGE_KEYS, readStored, writeStored } from '../platform/storage';

interface Catalogue {
  name: string;
  messages: Record<string, { text: string }>;
}

/** The catalogues by language tag (the file name). */
export const CATALOGUES: Readonly<Record<string, Catalogue>> = { en, fi };

const TAGS = Object.keys(CATALOGUES);

/** The pseudo-language, for checking layouts with longer, accented texts. */
export const PSEUDO = 'qps';

/** The language selector's entries, sorted by their own names. */
export const LANGUAGES: readonly { tag: string; name: string }[] = TAGS.map((tag) => ({ tag, name: CATALOGUES[tag].name })).sort(
  (a, b) => a.name.localeCompare(b.name),
);

/** The catalogue tags a language tag can use, best first, always ending in "en". */
export function languageCandidates(tag: string): string[] {
  const out: string[] = [];
  const parts = tag.replace(/_/g, '-').split('-');
  while (parts.length > 0) {
    const joined = parts.join('-').toLowerCase();
    const match = TAGS.find((c) => c.toLowerCase() === joined);
    if (match && !out.includes(match)) out.push(match);
    parts.pop();
  }
  if (!out.includes('en')) out.push('en');
  return out;
}

/**
 * The first browser language a catalogue serves. English is chosen only for
 * an English browser language or as the last resort, so an unsupported first
 * language does not hide a supported second one.
 */
export function systemLanguage(browserLanguages: readonly string[]): string {
  for (const lang of browserLanguages) {
    const first = languageCandidates(lang)[0];
    if (first !== 'en' || lang.toLowerCase().startsWith('en')) return first;
  }
  return 'en';
}

function browserLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  if (navigator.languages && navigator.languages.length > 0) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}

const pluralRules = new Map<string, PluralRule>();

/** One plural-rule object per language, made on first use. */
function pluralRule(tag: string): PluralRule {
  let rule = pluralRules.get(tag);
  if (!rule) {
    const rules = new Intl.PluralRules(tag);
    rule = (n) => rules.select(n);
    pluralRules.set(tag, rule);
  }
  return rule;
}

export type Translate = (key: string, args?: Args) => string;

interface Parsed {
  message: Message;
  plural: PluralRule;
  /** The finished text of a message without arguments (most of them). */
  fixed?: string;
}

function makeTranslate(tag: string, chain: readonly string[]): Translate {
  const pseudo = tag === PSEUDO;
  // Parsed once per key; null marks a key that no catalogue has.
  const cache = new Map<string, Parsed | null>();
  const lookup = (key: string): Parsed | null => {
    let entry = cache.get(key);
    if (entry !== undefined) return entry;
    entry = null;
    for (const lang of chain) {
      const text = CATALOGUES[lang].messages[key]?.text;
      if (text === undefined) continue;
      let message: Message;
      try {
        message = parseMessage(text);
      } catch (e) {
        console.warn(`message ${key} does not parse, shown as it is:`, (e as Error).message);
        message = [text];
      }
      // Plural categories follow the language that supplied the text.
      entry = { message: pseudo ? pseudoMessage(message) : message, plural: pluralRule(lang) };
      if (entry.message.every((part) => typeof part === 'string')) {
        const text = entry.message.join('');
        entry.fixed = pseudo ? pseudoWrap(text) : text;
      }
      break;
    }
    cache.set(key, entry);
    return entry;
  };
  return (key, args = {}) => {
    const entry = lookup(key);
    if (!entry) return key;
    if (entry.fixed !== undefined) return entry.fixed;
    const text = formatMessage(entry.message, args, entry.plural);
    return pseudo ? pseudoWrap(text) : text;
  };
}

export interface LanguageState {
  /** The stored choice: "" (follow the system), a catalogue tag, or "qps". */
  preference: string;
  /** The chosen language: a catalogue tag, or "qps". */
  tag: string;
  t: Translate;
}

function buildState(preference: string): LanguageState {
  let tag: string;
  if (preference === PSEUDO) tag = PSEUDO;
  else if (preference !== '') tag = languageCandidates(preference)[0];
  else tag = systemLanguage(browserLanguages());
  const chain = tag === PSEUDO ? ['en'] : languageCandidates(tag);
  return { preference, tag, t: makeTranslate(tag, chain) };
}

/** The tag for number, date and relative-time formatting (and for the backend). */
function formattingTag(tag: string): string {
  return tag === PSEUDO ? 'en' : tag;
}

function setRootLang(tag: string): void {
  if (typeof document !== 'undefined') document.documentElement.lang = formattingTag(tag);
}

export const useLanguageStore = create<LanguageState>(() => buildState(readStored(STORAGE_KEYS.locale) ?? ''));
setRootLang(useLanguageStore.getState().tag);

/** Translates with the current language, without subscribing. */
export const t: Translate = (key, args) => useLanguageStore.getState().t(key, args);

/** The current translate function; the caller renders again when the language changes. */
export function useT(): Translate {
  return useLanguageStore((s) => s.t);
}

/** The preference and the chosen tag, for the language selector. */
export function useLanguage(): { preference: string; tag: string } {
  const preference = useLanguageStore((s) => s.preference);
  const tag = useLanguageStore((s) => s.tag);
  return { preference, tag };
}

/** The chosen tag for formatting: "en" while the pseudo-language is chosen. */
export function currentTag(): string {
  return formattingTag(useLanguageStore.getState().tag);
}

/** Stores the preference and switches the page's language (the state changes even for the same choice). */
export function setLanguage(preference: string): void {
  writeStored(STORAGE_KEYS.locale, preference);
  const state = buildState(preference);
  setRootLang(state.tag);
  useLanguageStore.setState(state, true);
}

/**
 * The text for a language out of a per-language map the backend sends:
 * the tag's candidates first (so English before the map's other languages),
 * then whatever the map has, in its own order.
 */
export function pickLocalized(map: Record<string, string> | null | undefined, tag?: string): string | undefined {
  if (!map) return undefined;
  const want = tag ?? useLanguageStore.getState().tag;
  if (want === PSEUDO) {
    const text = map.en;
    return text === undefined ? undefined : pseudoWrap(pseudoText(text));
  }
  for (const c of languageCandidates(want)) {
    if (Object.prototype.hasOwnProperty.call(map, c)) return map[c];
  }
  for (const key of Object.keys(map)) return map[key];
  return undefined;
}

const relativeFormats = new Map<string, Intl.RelativeTimeFormat>();

/** "Just now", "5 minutes ago", "yesterday", "last year" ... in the current language. */
export function relativeTime(time: number, now: number = Date.now()): string {
  const s = Math.floor((now - time) / 1000);
  const m = Math.floor(s / 60);
  if (m < 1) return t('time.justNow');
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  const tag = currentTag();
  let format = relativeFormats.get(tag);
  if (!format) {
    format = new Intl.RelativeTimeFormat(tag, { numeric: 'auto' });
    relativeFormats.set(tag, format);
  }
  if (d >= 365) return format.format(-Math.floor(d / 365), 'year');
  if (d >= 30) return format.format(-Math.floor(d / 30), 'month');
  if (d >= 7) return format.format(-Math.floor(d / 7), 'week');
  if (d > 0) return format.format(-d, 'day');
  if (h > 0) return format.format(-h, 'hour');
  return format.format(-m, 'minute');
}

/**
 * A meta line's parts ("by Bob", "2 min", "a, b") joined by " · ", the empty
 * ones left out, so that no separator stands at either end or twice.
 */
export function metaLine(parts: readonly (string | null | undefined | false)[]): string {
  return parts.filter((p): p is string => typeof p === 'string' && p.trim() !== '').join(' · ');
}
