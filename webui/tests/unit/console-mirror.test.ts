// The console mirror against the fake backend's webui_log: the buffer before
// the shell exists, what an entry carries, uncaught errors and rejections,
// and that the mirror never feeds on itself.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeBackend } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { installConsoleMirror, resetConsoleMirror } from '../../src/platform/console-mirror';

type Printed = [string, unknown[]];

/** A console of our own, so the test runner's stays untouched. */
function fakeConsole(printed: Printed[]) {
  const con = {} as Record<'log' | 'info' | 'warn' | 'error' | 'debug', (...args: unknown[]) => void>;
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    con[level] = (...args: unknown[]) => printed.push([level, args]);
  }
  return con;
}

let fake: FakeBackend;
let printed: Printed[];

const logged = () => fake.invocations.filter((i) => i.cmd === 'webui_log').map((i) => i.args);
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  fake = new FakeBackend();
  printed = [];
  useTransport(null);
  resetConsoleMirror();
});

afterEach(() => {
  useTransport(null);
});

describe('console mirror', () => {
  it('keeps the first 500 calls until the shell appears, then sends them in order', async () => {
    const con = fakeConsole(printed);
    installConsoleMirror(con, undefined);
    for (let i = 0; i < 501; i++) con.log(`line ${i}`);
    expect(printed).toHaveLength(501);
    useTransport(fake.transport());
    await settle();
    const sent = logged();
    expect(sent).toHaveLength(500);
    expect(sent.map((a) => (a as { msg: string }).msg)).toEqual(Array.from({ length: 500 }, (_, i) => `line ${i}`));
    con.info('after');
    await settle();
    expect(logged().at(-1)).toEqual({ level: 'info', msg: 'after' });
  });

  it('sends the level, the first argument as text and the others as JSON values', async () => {
    useTransport(fake.transport());
    const con = fakeConsole(printed);
    installConsoleMirror(con, undefined);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const err = new TypeError('bad');
    con.warn('x', 1, 'a', { k: true });
    con.error({ code: 7 }, err);
    con.debug(undefined);
    con.log(cyclic, cyclic);
    await settle();
    expect(logged()).toEqual([
      { level: 'warn', msg: 'x', args: [1, 'a', { k: true }] },
      { level: 'error', msg: '{"code":7}', args: [{ name: 'TypeError', message: 'bad', stack: err.stack }] },
      { level: 'debug', msg: 'undefined' },
      { level: 'log', msg: '[object Object]', args: ['[object Object]'] },
    ]);
    expect(fake.logs[0]).toBe('[webui:warn] x 1 a {"k":true}');
    // The console still prints the original arguments.
    expect(printed[0]).toEqual(['warn', ['x', 1, 'a', { k: true }]]);
  });

  it('mirrors once when installed twice, and drops a failing webui_log quietly', async () => {
    fake.commands.set('webui_log', () => {
      throw 'refused';
    });
    useTransport(fake.transport());
    const con = fakeConsole(printed);
    const target = new EventTarget() as unknown as Window;
    installConsoleMirror(con, target);
    installConsoleMirror(con, target);
    con.log('once');
    target.dispatchEvent(new ErrorEvent('error', { message: 'boom' }));
    await settle();
    expect(logged()).toHaveLength(2);
    expect(printed).toEqual([['log', ['once']]]);
  });

  it('sends uncaught errors and unhandled rejections at level error', async () => {
    useTransport(fake.transport());
    const target = new EventTarget() as unknown as Window;
    installConsoleMirror(fakeConsole(printed), target);
    const err = new Error('m');
    target.dispatchEvent(new ErrorEvent('error', { message: 'Uncaught Error: m', filename: 'app.js', lineno: 3, colno: 9, error: err }));
    const rejection = (reason: unknown) => Object.assign(new Event('unhandledrejection'), { reason });
    target.dispatchEvent(rejection(err));
    target.dispatchEvent(rejection({ message: 'plain' }));
    target.dispatchEvent(rejection('nope'));
    await settle();
    const record = { name: 'Error', message: 'm', stack: err.stack };
    expect(logged()).toEqual([
      {
        level: 'error',
        msg: 'uncaught: Uncaught Error: m',
        args: [{ filename: 'app.js', lineno: 3, colno: 9, error: record }],
      },
      { level: 'error', msg: `unhandledrejection: Error: m\n${err.stack}`, args: [record] },
      { level: 'error', msg: 'unhandledrejection: Error: plain', args: [{ message: 'plain' }] },
      { level: 'error', msg: 'unhandledrejection: "nope"', args: ['nope'] },
    ]);
  });

  it('waits for the shell script to set window.webshell', async () => {
    const con = fakeConsole(printed);
    installConsoleMirror(con, undefined);
    con.log('early');
    window.webshell = fake.transport();
    try {
      await settle();
      expect(logged()).toEqual([{ level: 'log', msg: 'early' }]);
    } finally {
      delete window.webshell;
    }
  });
});
