// platform/shell with the fake backend as its transport: commands, window
// operations granted and refused, and the title bar's drag region.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBackend } from '../support/fake-backend';
import { Channel, DRAG_REGION, appWindow, installShell, invoke, useTransport } from '../../src/platform/shell';

let fake: FakeBackend;

beforeEach(() => {
  fake = new FakeBackend();
  useTransport(fake.transport());
});

afterEach(() => {
  useTransport(null);
  document.body.innerHTML = '';
});

describe('commands', () => {
  it('pass JSON arguments, raw bytes with headers, and the shell’s failure text', async () => {
    fake.commands.set('echo', (inv) => ({ args: inv.args, body: inv.body && [...inv.body], headers: inv.headers }));
    expect(await invoke('echo', { a: [1, 'x'] })).toEqual({ args: { a: [1, 'x'] }, body: null, headers: {} });
    expect(await invoke('echo', new Uint8Array([1, 2]), { headers: { 'x-file-name': 'a' } })).toEqual({
      args: null,
      body: [1, 2],
      headers: { 'x-file-name': 'a' },
    });
    await expect(invoke('nope')).rejects.toBe('unknown command: nope');
  });

  it('a channel travels in the arguments as the shell’s own', async () => {
    let ref: unknown;
    fake.commands.set('keep', (inv) => {
      ref = inv.args?.channel;
      inv.channel(ref)?.send(new Uint8Array([9]));
      return null;
    });
    const got: unknown[] = [];
    await invoke('keep', { channel: new Channel((m) => got.push(new Uint8Array(m as ArrayBuffer)[0])) });
    await new Promise((r) => setTimeout(r, 0));
    expect(ref).toEqual({ __channel: 1 });
    expect(got).toEqual([9]);
  });

  it('without a shell, commands fail and window operations stay quiet', async () => {
    useTransport(null);
    await expect(invoke('rpc_init', {})).rejects.toThrow('the desktop shell is not available');
    expect(await appWindow.minimize()).toBeUndefined();
    expect(await appWindow.isMaximized()).toBe(false);
  });
});

describe('window', () => {
  const ops: [string, () => Promise<unknown>, boolean, unknown][] = [
    ['minimize', () => appWindow.minimize(), true, undefined],
    ['toggleMaximize', () => appWindow.toggleMaximize(), false, undefined],
    ['isMaximized', () => appWindow.isMaximized(), false, true],
    ['close', () => appWindow.close(), true, undefined],
    ['startDragging', () => appWindow.startDragging(), true, undefined],
  ];
  it.each(ops)('%s reaches the shell; refused, it resolves quietly', async (op, run, refuse, granted) => {
    fake.maximized = true;
    fake.refusedWindowOps = new Set();
    expect(await run()).toBe(granted);
    if (refuse) {
      fake.refusedWindowOps = new Set([op as never]);
      await expect(run()).resolves.toBe(op === 'isMaximized' ? false : undefined);
    }
    expect(fake.windowCalls.every((c) => c === op)).toBe(true);
    expect(fake.windowCalls.length).toBe(refuse ? 2 : 1);
  });
});

describe('drag region', () => {
  it('pressing the region drags the window; its controls and other buttons do not', async () => {
    installShell();
    document.body.innerHTML = `<header ${DRAG_REGION}><span id="title">Quorin</span><button id="close">x</button></header><p id="other">text</p>`;
    const press = (id: string, button = 0) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button }));
    press('title');
    press('close');
    press('other');
    press('title', 2);
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.windowCalls).toEqual(['startDragging']);
  });
});
