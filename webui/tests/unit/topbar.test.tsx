// The top bar's window buttons against the fake shell: the maximized state
// is read once on mount and again only after a toggle the shell carried out.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { FakeBackend } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { TopBar } from '../../src/components/topbar';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let fake: FakeBackend;
let container: HTMLDivElement;
let root: Root;

const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
const button = () => container.querySelector<HTMLButtonElement>('[data-testid="window-maximize"]')!;

beforeEach(async () => {
  fake = new FakeBackend();
  useTransport(fake.transport());
  document.documentElement.dataset.desktop = 'true';
  document.documentElement.dataset.platform = 'linux';
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete document.documentElement.dataset.desktop;
  delete document.documentElement.dataset.platform;
  useTransport(null);
});

describe('window-maximize', () => {
  it('changes nothing when the shell refuses the toggle', async () => {
    fake.refusedWindowOps.add('toggleMaximize');
    await act(async () => root.render(<TopBar />));
    await settle();
    expect(fake.windowCalls).toEqual(['isMaximized']);
    await act(async () => button().click());
    await settle();
    expect(fake.windowCalls).toEqual(['isMaximized', 'toggleMaximize']);
    expect(button().title).toBe('Maximize');
  });

  it('re-reads the state after a toggle the shell carried out', async () => {
    fake.refusedWindowOps.delete('toggleMaximize');
    await act(async () => root.render(<TopBar />));
    await settle();
    await act(async () => button().click());
    await settle();
    expect(fake.windowCalls).toEqual(['isMaximized', 'toggleMaximize', 'isMaximized']);
    expect(button().title).toBe('Restore down');
  });

  it('leaves the title and window buttons out on macOS and shows nothing on a phone', async () => {
    document.documentElement.dataset.platform = 'darwin';
    await act(async () => root.render(<TopBar />));
    expect(container.querySelector('.topbar-title')).toBeNull();
    expect(button()).toBeNull();
    delete document.documentElement.dataset.desktop;
    await act(async () => root.render(<TopBar minimal />));
    expect(container.innerHTML).toBe('');
  });
});
