// Switches and preferences as loaded with the page: what storage holds, what
// a refusing storage gives, and that subscribers follow a change.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import en from 'locales/en.json';

type Switches = typeof import('../../src/switches');

/** The module as a fresh page load sees it. */
async function load(): Promise<Switches> {
  vi.resetModules();
  return import('../../src/switches');
}

function refuseStorage() {
  vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
    throw new DOMException('refused', 'SecurityError');
  });
  vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
    throw new DOMException('refused', 'QuotaExceededError');
  });
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('switches', () => {
  it('lists the beta features in order, with texts the catalogue has', async () => {
    const { FEATURES } = await load();
    expect(FEATURES.map((f) => f.id)).toEqual(['forums', 'channels', 'discover', 'music', 'presentations', 'backup', 'gate']);
    for (const f of FEATURES) {
      expect(en.messages).toHaveProperty([f.labelKey]);
      expect(en.messages).toHaveProperty([f.hintKey]);
    }
  });

  it.each([
    ['1', true],
    ['true', false],
    ['0', false],
    ['', false],
    [null, false],
  ])('reads a stored %j as %s', async (stored, on) => {
    if (stored !== null) {
      localStorage.setItem('quorin.devMode', stored);
      localStorage.setItem('quorin.feature.music', stored);
    }
    const s = await load();
    expect(s.devModeOn()).toBe(on);
    expect(s.featureOn('music')).toBe(on);
    expect(s.featureOn('forums')).toBe(false);
  });

  it('stores "1" and "0"', async () => {
    const s = await load();
    s.setDevMode(true);
    s.setFeature('backup', true);
    expect(localStorage.getItem('quorin.devMode')).toBe('1');
    expect(localStorage.getItem('quorin.feature.backup')).toBe('1');
    s.setFeature('backup', false);
    expect(localStorage.getItem('quorin.feature.backup')).toBe('0');
    expect(s.featureOn('backup')).toBe(false);
    expect(s.devModeOn()).toBe(true);
  });

  it('renders followers again on a change', async () => {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const s = await load();
    const seen: string[] = [];
    function Probe() {
      const backup = s.useFeature('backup');
      const dev = s.useDevMode();
      const all = s.useAllFeatures();
      seen.push(`${backup} ${dev} ${all.gate}`);
      return null;
    }
    const root = createRoot(document.createElement('div'));
    await act(async () => root.render(createElement(Probe)));
    await act(async () => s.setFeature('backup', true));
    await act(async () => s.setDevMode(true));
    await act(async () => s.setFeature('gate', true));
    await act(async () => root.unmount());
    expect(seen).toEqual(['false false false', 'true false false', 'true true false', 'true true true']);
  });
});

describe('a storage that refuses reads and writes', () => {
  it('leaves every preference at its default and lets switches change for the page load', async () => {
    refuseStorage();
    const s = await load();
    expect(s.devModeOn()).toBe(false);
    for (const f of s.FEATURES) expect(s.featureOn(f.id)).toBe(false);
    s.setDevMode(true);
    s.setFeature('gate', true);
    expect(s.devModeOn()).toBe(true);
    expect(s.featureOn('gate')).toBe(true);

    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['fi']);
    const i18n = await import('../../src/i18n');
    expect(i18n.useLanguageStore.getState()).toMatchObject({ preference: '', tag: 'fi' });
    i18n.setLanguage('en');
    expect(i18n.t('common.close')).toBe('Close');
  });
});
