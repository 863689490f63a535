// The action registry: its entries against the catalogue, the attributes a
// control carries, and labels for ids it does not know.
import { afterEach, describe, expect, it } from 'vitest';
import en from 'locales/en.json';
import fi from 'locales/fi.json';
import { ACTIONS, actionAttributes, describeAction, descriptionKeyOf, labelKeyOf } from '../../src/actions';
import { setLanguage } from '../../src/i18n';

afterEach(() => setLanguage('en'));

describe('registry', () => {
  it('has 124 entries whose texts are all in the English catalogue', () => {
    expect(ACTIONS.size).toBe(124);
    const entries = [...ACTIONS];
    expect(entries.filter(([, e]) => e.described)).toHaveLength(123);
    expect(entries.filter(([, e]) => e.shortcut)).toHaveLength(23);
    expect(new Set(entries.map(([, e]) => e.categoryKey).filter(Boolean)).size).toBe(16);
    const missing = entries.flatMap(([id, e]) =>
      [labelKeyOf(id), ...(e.described ? [descriptionKeyOf(id)] : []), ...(e.categoryKey ? [e.categoryKey] : [])].filter(
        (k) => !(k in en.messages),
      ),
    );
    expect(missing).toEqual([]);
    // Nothing in the catalogue's action texts lacks an entry.
    const known = new Set(entries.flatMap(([id, e]) => [labelKeyOf(id), descriptionKeyOf(id), e.categoryKey]));
    expect(Object.keys(en.messages).filter((k) => k.startsWith('action.') && !known.has(k))).toEqual([]);
  });

  it('records categories and shortcuts', () => {
    expect(ACTIONS.get('nav.forums')).toEqual({ described: true, shortcut: 'g f' });
    expect(ACTIONS.get('nav.manage')).toMatchObject({ categoryKey: 'action.category.navigation', shortcut: 'g m' });
    expect(ACTIONS.get('form.submit')?.shortcut).toBe('Ctrl+Enter');
    expect(ACTIONS.get('app.inspect')?.categoryKey).toBe('action.category.debug');
  });
});

describe('actionAttributes', () => {
  it('gives a control its action, test id, label and tooltip', () => {
    setLanguage('en');
    expect(actionAttributes('forum.sheet.note.save')).toEqual({
      'data-action': 'forum.sheet.note.save',
      'data-testid': 'forum-sheet-note-save',
      'aria-label': 'Save note',
      title: en.messages['action.forum.sheet.note.save.description'].text,
    });
    expect(actionAttributes('nav.gettingStarted')['data-testid']).toBe('nav-gettingStarted');
    expect(actionAttributes('workspace.alwaysOn.save')).toEqual({
      'data-action': 'workspace.alwaysOn.save',
      'data-testid': 'workspace-alwaysOn-save',
      'aria-label': 'Save always-on devices',
    });
  });

  it.each([
    ['channel.transfer', 'Transfer channel'],
    ['foo', 'Foo '],
    ['a.b.cee', 'Cee a b'],
  ])('labels the unregistered %s as %j in every language', (id, label) => {
    for (const lang of ['en', 'fi']) {
      setLanguage(lang);
      expect(describeAction(id)).toEqual({ label });
      expect(actionAttributes(id)).toEqual({ 'data-action': id, 'data-testid': id.replace(/\./g, '-'), 'aria-label': label });
    }
  });

  // The navigation's tooltips, word for word.
  const NAV_TOOLTIPS: [string, string][] = [
    ['nav.gettingStarted', 'Onboarding checklist: find people, add a device, start a discussion'],
    ['nav.discussions', 'Your discussions and the posts in them'],
    ['nav.channels', 'Browse video channels'],
    ['nav.forums', 'Public forums you follow'],
    ['nav.discover', 'Public channels, videos and forums, passed along from anyone'],
    ['nav.music', 'Music playlists and audio'],
    ['nav.albums', 'Photo albums'],
    ['nav.presentations', 'Canvas-based presentations'],
    ['nav.gate', 'Sandbox rules, recordings and daemon status'],
    ['nav.people', 'View contacts and friend requests'],
    ['nav.workspaces', 'Your workspaces: private organisations with members and shared documents'],
    ['nav.settings', 'App settings and preferences'],
  ];
  it.each(NAV_TOOLTIPS)('titles the navigation item %s with its description, in Finnish its translation', (id, english) => {
    setLanguage('en');
    expect(actionAttributes(id).title).toBe(english);
    setLanguage('fi');
    const finnish = fi.messages[descriptionKeyOf(id) as keyof typeof fi.messages].text;
    expect(finnish).not.toBe(english);
    expect(actionAttributes(id).title).toBe(finnish);
  });

  it('in Finnish, every action has its Finnish label', () => {
    setLanguage('fi');
    const missing = [...ACTIONS.keys()].filter((id) => !(labelKeyOf(id) in fi.messages));
    expect(missing).toEqual([]);
    for (const id of ACTIONS.keys()) {
      expect(describeAction(id).label).toBe(fi.messages[labelKeyOf(id) as keyof typeof fi.messages].text);
    }
  });
});
