// Page texts: choosing the language, formatting the catalogues' messages,
// the parser's errors, the pseudo-language, per-language maps, relative
// times, and telling the backend.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import en from 'locales/en.json';
import fi from 'locales/fi.json';
import {
  LANGUAGES,
  attachLanguageService,
  currentTag,
  languageCandidates,
  pickLocalized,
  relativeTime,
  setLanguage,
  systemLanguage,
  t,
  useLanguageStore,
} from '../../src/i18n';
import { formatMessage, parseMessage, renderNumber } from '../../src/i18n/message';
import { FakeBackend } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { RpcService } from '../../src/rpc/service';

function browserLanguages(langs: string[]) {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(langs);
}

beforeEach(() => {
  localStorage.clear();
  browserLanguages(['en-US']);
  setLanguage('');
});

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('catalogues', () => {
  it('are the shared files, with only what the page reads', () => {
    expect(Object.keys(en.messages).length).toBeGreaterThan(1000);
    expect(Object.keys(fi.messages).every((k) => k in en.messages)).toBe(true);
    expect(en.messages['common.close']).toEqual({ text: 'Close' });
    expect(LANGUAGES).toEqual([
      { tag: 'en', name: 'English' },
      { tag: 'fi', name: 'Suomi' },
    ]);
  });
});

describe('language choice', () => {
  it.each([
    [['sv-SE', 'fi'], 'fi'],
    [['sv-SE'], 'en'],
    [['en-GB', 'fi'], 'en'],
    [['fi-FI'], 'fi'],
    [[], 'en'],
  ])('browser languages %j choose %s', (langs, tag) => {
    expect(systemLanguage(langs)).toBe(tag);
    browserLanguages(langs);
    setLanguage('');
    expect(useLanguageStore.getState().tag).toBe(tag);
    expect(document.documentElement.lang).toBe(tag);
  });

  it.each([
    ['fi-FI', ['fi', 'en']],
    ['en_GB', ['en']],
    ['sv-SE', ['en']],
    ['FI', ['fi', 'en']],
  ])('candidates of %s are %j', (tag, candidates) => {
    expect(languageCandidates(tag)).toEqual(candidates);
  });

  it('keeps the preference, follows it over the browser, and takes "qps" as English for formatting', () => {
    browserLanguages(['fi']);
    setLanguage('en');
    expect(localStorage.getItem('quorin.locale')).toBe('en');
    expect(useLanguageStore.getState()).toMatchObject({ preference: 'en', tag: 'en' });
    setLanguage('qps');
    expect(useLanguageStore.getState()).toMatchObject({ preference: 'qps', tag: 'qps' });
    expect(document.documentElement.lang).toBe('en');
    expect(currentTag()).toBe('en');
  });
});

describe('t', () => {
  const cases: [string, string, Record<string, unknown>, string][] = [
    ['en', 'forums.commentCount', { n: 0 }, 'No comments'],
    ['en', 'forums.commentCount', { n: 1 }, '1 comment'],
    ['en', 'forums.commentCount', { n: '2' }, '2 comments'],
    ['en', 'forums.commentCount', {}, 'No comments'],
    ['en', 'albums.list.photoCount', { count: 1 }, '1 photo'],
    ['en', 'albums.list.photoCount', { count: 3 }, '3 photos'],
    ['en', 'members.remove.message', { type: 'channel', name: 'X' }, 'Remove X from this channel?'],
    ['en', 'members.remove.message', { type: 'spaceship', name: 'X' }, 'Remove X?'],
    ['en', 'members.remove.message', { name: 'X' }, 'Remove X?'],
    ['en', 'members.remove.message', { type: 'album' }, 'Remove {name} from this album?'],
    ['en', 'no.such.key', {}, 'no.such.key'],
    ['fi', 'albums.list.photoCount', { count: 3 }, '3 kuvaa'],
    ['fi', 'forums.commentCount', { n: 0 }, 'Ei kommentteja'],
    ['fi', 'forums.commentCount', { n: 1 }, '1 kommentti'],
    ['fi', 'forums.commentCount', { n: 5 }, '5 kommenttia'],
    ['fi', 'no.such.key', {}, 'no.such.key'],
    ['qps', 'common.close', {}, '[Çļöšé~~]'],
    ['qps', 'no.such.key', {}, 'no.such.key'],
  ];
  it.each(cases)('%s %s %j gives %j', (lang, key, args, text) => {
    setLanguage(lang);
    expect(t(key, args)).toBe(text);
  });

  it('keeps argument values and "#" out of the pseudo transform, but not case texts', () => {
    setLanguage('qps');
    const photos = t('albums.list.photoCount', { count: 3 });
    expect(photos).toMatch(/^\[3 þĥöţöš~+\]$/);
    expect(t('members.remove.message', { type: 'channel', name: 'abc' })).toMatch(/^\[Réɱövé abc ƒŕöɱ ţĥîš çĥáññéļ\?~+\]$/);
  });

  it('starts each language with a fresh cache', () => {
    setLanguage('fi');
    expect(t('common.close')).toBe('Sulje');
    setLanguage('en');
    expect(t('common.close')).toBe('Close');
  });
});

describe('formatting', () => {
  const one = (n: number) => (n === 1 ? 'one' : 'other');
  const cases: [string, Record<string, unknown>, string][] = [
    ['a # b', {}, 'a # b'],
    ['{n, plural, other {# and {x, select, a {#!} other {-}}}}', { n: 4, x: 'a' }, '4 and 4!'],
    ['{n, plural, =2 {pair} one {one} other {#}}', { n: 2 }, 'pair'],
    ['{n, plural, one {one} other {#}}', { n: 'many' }, '0'],
    ['{ name }!', { name: 'Ann' }, 'Ann!'],
    ['{x, select, other {#}}', { x: 1 }, '#'],
  ];
  it.each(cases)('%j with %j gives %j', (text, args, out) => {
    expect(formatMessage(parseMessage(text), args, one)).toBe(out);
  });

  // The backend's formatter writes numbers this way too, so a text reads
  // the same on both sides, from 1e21 up as well.
  const numbers: [number, string][] = [
    [3, '3'],
    [-0, '-0'],
    [1e21, '1000000000000000000000'],
    [1e23, '100000000000000000000000'],
    [-1.5e22, '-15000000000000000000000'],
    [1.2345678901234568e20, '123456789012345680000'],
    [2 ** 60, '1152921504606847000'],
    [9007199254740992, '9007199254740992'],
    [0.1, '0.1'],
    [2.5, '2.5'],
    [1e-7, '0.0000001'],
    [-1.25e-9, '-0.00000000125'],
    [NaN, 'NaN'],
    [Infinity, 'inf'],
    [-Infinity, '-inf'],
  ];
  it.each(numbers)('renders %d as %j wherever a number is shown', (n, text) => {
    expect(renderNumber(n)).toBe(text);
    expect(formatMessage(parseMessage('{v}'), { v: n }, one)).toBe(text);
    expect(formatMessage(parseMessage('{v, plural, other {#}}'), { v: n }, one)).toBe(text);
    expect(formatMessage(parseMessage('{v, select, other {x}}'), { v: n }, one)).toBe('x');
  });
  it('chooses an exact case by the rendered number', () => {
    expect(formatMessage(parseMessage('{v, plural, =1000000000000000000000 {many zeros} other {#}}'), { v: 1e21 }, one)).toBe(
      'many zeros',
    );
  });
});

describe('parser errors', () => {
  const cases: [string, string][] = [
    ['{a b}', "expected ',' at 3"],
    ['{n, plural x}', "expected ',' at 11"],
    ['{n, plural, other x}', "expected '{' at 18"],
    ['{n, plural, other {x', "expected '}' at 20"],
    ['{}', 'expected an argument name at 1'],
    ['äö{ }', 'expected an argument name at 4'],
    ['{n, number, other {x}}', "unknown argument type 'number' (only plural, select)"],
    ['{n, plural, other {x}', 'unclosed {n, plural, …}'],
    ['{n, plural, = {a} other {b}}', "expected digits after '=' at 13"],
    ['{n, plural, =1x {a} other {b}}', "expected digits after '=' at 15"],
    ['{n, plural, {a}}', 'expected a selector at 12'],
    ['{n, select, a {x} a {y} other {z}}', "duplicate selector 'a'"],
    ['{n, plural, one {x}}', "{n, plural, …} needs an 'other' case"],
    ['ab}c', "unexpected '}' at 2"],
  ];
  it.each(cases)('%j: %s', (text, error) => {
    expect(() => parseMessage(text)).toThrow(error);
    expect(() => parseMessage(text)).toThrow(new RegExp(`^${error.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
  });

  it('shows a message that does not parse as its raw text', () => {
    const broken = '{n, plural, one {# comment}}';
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    (en.messages as Record<string, { text: string }>)['test.broken'] = { text: broken };
    try {
      setLanguage('en');
      expect(t('test.broken', { n: 1 })).toBe(broken);
    } finally {
      delete (en.messages as Record<string, unknown>)['test.broken'];
    }
  });
});

describe('pickLocalized', () => {
  const cases: [Record<string, string> | undefined, string, string | undefined][] = [
    [{ fi: 'Kanava', en: 'Channel' }, 'fi', 'Kanava'],
    [{ fi: 'Kanava', en: 'Channel' }, 'sv', 'Channel'],
    [{ fi: 'Kanava' }, 'sv', 'Kanava'],
    [{ fi: 'Kanava', en: 'Channel' }, 'fi-FI', 'Kanava'],
    [{}, 'fi', undefined],
    [undefined, 'fi', undefined],
    [{ en: 'Close' }, 'qps', '[Çļöšé~~]'],
    [{ fi: 'Sulje' }, 'qps', undefined],
  ];
  it.each(cases)('%j for %s gives %j', (map, tag, text) => {
    expect(pickLocalized(map, tag)).toBe(text);
  });

  it('defaults to the current language', () => {
    setLanguage('fi');
    expect(pickLocalized({ en: 'Channel', fi: 'Kanava' })).toBe('Kanava');
  });
});

describe('relativeTime', () => {
  const now = Date.UTC(2026, 5, 1, 12);
  const sec = 1000;
  const min = 60 * sec;
  const cases: [string, number, string][] = [
    ['59 s', 59 * sec, 'Just now'],
    ['the future', -10 * min, 'Just now'],
    ['61 s', 61 * sec, '1 minute ago'],
    ['90 min', 90 * min, '1 hour ago'],
    ['1 day', 24 * 60 * min, 'yesterday'],
    ['8 days', 8 * 24 * 60 * min, 'last week'],
    ['45 days', 45 * 24 * 60 * min, 'last month'],
    ['400 days', 400 * 24 * 60 * min, 'last year'],
  ];
  it.each(cases)('%s ago gives %j', (_what, ago, text) => {
    expect(relativeTime(now - ago, now)).toBe(text);
  });

  it('speaks the current language', () => {
    setLanguage('fi');
    expect(relativeTime(now - 30 * sec, now)).toBe('Juuri nyt');
    expect(relativeTime(now - 24 * 60 * min, now)).toBe('eilen');
  });
});

describe('telling the backend', () => {
  let fake: FakeBackend;
  const services: RpcService[] = [];
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const sentTags = () => fake.frames.filter((f) => f.op === 'locale.set').map((f) => f.args);

  beforeEach(() => {
    fake = new FakeBackend();
    fake.answer('locale.set', null);
    useTransport(fake.transport());
  });

  afterEach(() => {
    for (const s of services.splice(0)) s.destroy();
    useTransport(null);
  });

  async function connected(): Promise<RpcService> {
    const s = new RpcService();
    services.push(s);
    await s.connect();
    return s;
  }

  it('sends the chosen tag once per attached service and on every change', async () => {
    browserLanguages(['fi-FI']);
    setLanguage('');
    attachLanguageService(await connected());
    await settle();
    expect(sentTags()).toEqual([['fi']]);
    setLanguage('qps');
    setLanguage('en');
    attachLanguageService(await connected());
    await settle();
    expect(sentTags()).toEqual([['fi'], ['en'], ['en'], ['en']]);
  });

  it('gives the not-connected answer in the current language', async () => {
    setLanguage('fi');
    const s = new RpcService();
    services.push(s);
    const [err] = await s.request('core.status');
    expect(err?.msg).toBe('Yhteyttä ei ole vielä muodostettu.');
  });

  it('only logs an error answer', async () => {
    fake.method('locale.set', (call) => call.err(400, 'expected [tag]'));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    attachLanguageService(await connected());
    await fake.until(() => error.mock.calls.length > 0);
    expect(error.mock.calls).toEqual([['locale.set failed:', { code: 400, msg: 'expected [tag]' }]]);
    expect(useLanguageStore.getState().tag).toBe('en');
  });
});
