// The view store: toast lifetimes, the shared RPC-error reporter, the
// confirm slot, the aside and modal stacks, the theme and `openSettings`.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createViewStore, type ViewStore } from '../../src/store/view-store';
import { reportRpcError } from '../../src/components/toast';
import { useViewStore } from '../../src/store/view-store';
import { nextTheme } from '../../src/components/topbar';

let store: ViewStore;

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  vi.useFakeTimers();
  store = createViewStore();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  useViewStore.setState({ toast: { ...useViewStore.getState().toast, items: [] } });
});

const types = () => store.getState().toast.items.map((t) => t.type);

describe('toasts', () => {
  it('success goes after 3,000 ms, info after 5,000, an error stays until dismissed', () => {
    const { toast } = store.getState();
    toast.success('saved');
    toast.error('broke');
    toast.show('note');
    expect(types()).toEqual(['success', 'error', 'info']);
    vi.advanceTimersByTime(2999);
    expect(types()).toEqual(['success', 'error', 'info']);
    vi.advanceTimersByTime(1);
    expect(types()).toEqual(['error', 'info']);
    vi.advanceTimersByTime(2000);
    expect(types()).toEqual(['error']);
    vi.advanceTimersByTime(60_000);
    expect(types()).toEqual(['error']);
    store.getState().toast.dismiss(store.getState().toast.items[0].id);
    expect(types()).toEqual([]);
  });

  it('show of type error closes itself after 5,000 ms', () => {
    store.getState().toast.show('oops', 'error');
    vi.advanceTimersByTime(4999);
    expect(types()).toEqual(['error']);
    vi.advanceTimersByTime(1);
    expect(types()).toEqual([]);
  });

  const detailCases: [string, (s: ViewStore) => void, boolean][] = [
    ['show without details', (s) => s.getState().toast.show('m'), false],
    ['show with null details', (s) => s.getState().toast.show('m', 'info', null), true],
    ['error with details', (s) => s.getState().toast.error('m', { code: 1 }), true],
    ['error without details', (s) => s.getState().toast.error('m'), false],
    ['success', (s) => s.getState().toast.success('m'), false],
  ];
  it.each(detailCases)('%s: details present is %s', (_name, add, present) => {
    add(store);
    expect('details' in store.getState().toast.items[0]).toBe(present);
  });

  it('numbers every toast from 1, and a timer after a manual dismissal does nothing', () => {
    const { toast } = store.getState();
    toast.success('a');
    toast.show('b');
    expect(store.getState().toast.items.map((t) => t.id)).toEqual([1, 2]);
    store.getState().toast.dismiss(1);
    store.getState().toast.success('c');
    vi.advanceTimersByTime(3000);
    expect(store.getState().toast.items.map((t) => t.id)).toEqual([2]);
  });
});

describe('reportRpcError', () => {
  const errorToasts = () => useViewStore.getState().toast.items.filter((t) => t.type === 'error');

  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  const cases: [string, unknown, boolean, string | null][] = [
    ['an error with msg', { code: 500, msg: 'boom' }, true, "Couldn't create the forum: boom"],
    ['an error without msg', { code: 500 }, true, "Couldn't create the forum: unknown error"],
    ['no error', null, false, null],
    ['undefined', undefined, false, null],
  ];
  it.each(cases)('%s', (_name, error, reported, message) => {
    expect(reportRpcError('rpcError.createForum', error)).toBe(reported);
    if (message === null) {
      expect(errorToasts()).toEqual([]);
      expect(console.error).not.toHaveBeenCalled();
      return;
    }
    expect(errorToasts()).toEqual([{ id: expect.any(Number), type: 'error', message, details: error }]);
    expect(console.error).toHaveBeenCalledWith('rpcError.createForum:', error);
  });
});

describe('confirm', () => {
  it('resolves the caller with the answer and empties the slot', async () => {
    const answer = store.getState().confirm.show({ title: 'Delete?', message: 'Really?' });
    expect(store.getState().confirm.current?.title).toBe('Delete?');
    store.getState().confirm.answer(false);
    await expect(answer).resolves.toBe(false);
    expect(store.getState().confirm.current).toBeNull();
  });
});

describe('stacks, settings and theme', () => {
  it('the modal stack shows while it has entries and numbers them', () => {
    const { modal } = store.getState();
    modal.open('outer');
    modal.open('inner', { fullScreen: true });
    expect(store.getState().modal.stack.map((e) => [e.id, e.node, e.options])).toEqual([
      [1, 'outer', {}],
      [2, 'inner', { fullScreen: true }],
    ]);
    store.getState().modal.pop();
    expect(store.getState().modal).toMatchObject({ show: true, nextId: 3 });
    store.getState().modal.pop();
    expect(store.getState().modal.show).toBe(false);
  });

  it('openSettings shows the settings section with the aside closed, from any view', () => {
    store.getState().setView('people');
    store.getState().aside.push('panel');
    store.getState().openSettings('backup');
    expect(store.getState()).toMatchObject({ view: 'settings', settingsSection: 'backup', aside: { show: false, stack: [] } });
  });

  it('applies the stored theme at creation and stores every change', () => {
    localStorage.setItem('quorin-theme', 'dark');
    const s = createViewStore();
    expect(s.getState().theme.current).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    let theme = s.getState().theme.current;
    for (let i = 0; i < 3; i++) {
      theme = nextTheme(theme);
      s.getState().theme.set(theme);
    }
    expect(theme).toBe('dark');
    s.getState().theme.set('system');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    expect(localStorage.getItem('quorin-theme')).toBe('system');
  });

  it('reads an unknown stored theme as system', () => {
    localStorage.setItem('quorin-theme', 'purple');
    expect(createViewStore().getState().theme.current).toBe('system');
  });
});
