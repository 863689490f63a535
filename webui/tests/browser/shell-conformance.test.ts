// What the page relies on from the program behind the shell, checked the same
// way against every target that can stand there: the shell's page.js, its
// commands with JSON and with raw bytes, the byte channel, and the RPC
// server's answers. The fake page server is the target here; the real
// program joins the table once it can be started by one command.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { fakePageServer, useSession, type LoggedTarget } from '../support/browser-setup';
import { addProbe } from '../support/probe';

const targets: [string, () => Promise<LoggedTarget>][] = [['fake page server', fakePageServer]];

describe.each(targets)('against the %s', (_name, start) => {
  let target: LoggedTarget;
  let page: Page;

  useSession(start, { load: 'probe' }, (session) => {
    ({ target, page } = session);
  });

  it('runs a command with JSON arguments and one with raw bytes and headers', async () => {
    const logged = await page.evaluate(() =>
      (window as any).webshell.invoke('webui_log', { level: 'info', msg: 'conformance check', args: [1, 'two'] }),
    );
    expect(logged ?? null).toBeNull();
    await expect.poll(() => target.logLines().some((l) => l.startsWith('[webui:info] conformance check')), { timeout: 5000 }).toBe(true);

    const content = [0, 1, 2, 250, 255, 0x7f, 13, 10];
    const stored = await page.evaluate(
      (bytes) =>
        (window as any).webshell.invoke('files_ingest_bytes', new Uint8Array(bytes), {
          headers: { 'x-file-name': 'notes ä.txt', 'x-file-type': 'text/plain' },
        }),
      content,
    );
    expect(stored).toEqual({
      hash: createHash('sha256').update(Uint8Array.from(content)).digest('hex'),
      name: 'notes ä.txt',
      type: 'text/plain',
      size: content.length,
    });

    const refused = await page.evaluate(() =>
      (window as any).webshell.invoke('webui_log', new Uint8Array([1])).then(
        () => 'accepted',
        (e: unknown) => String(e),
      ),
    );
    expect(refused).toBe('webui_log expects JSON payload, got raw bytes');
  });

  it('answers an unknown command with its name', async () => {
    const answer = await page.evaluate(() =>
      (window as any).webshell.invoke('nope', {}).then(
        () => 'accepted',
        (e: unknown) => String(e),
      ),
    );
    expect(answer).toBe('unknown command: nope');
  });

  it('delivers 1,000 channel messages in order', async () => {
    const ids = await page.evaluate(async () => {
      const service = new (window as any).probe.RpcService();
      await service.connect();
      const seen: number[] = [];
      await new Promise<void>((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`only ${seen.length} answers`)), 20_000);
        for (let i = 0; i < 1000; i++) {
          service.requestCallback('nope', [], function (this: { id: number }) {
            seen.push(this.id);
            if (seen.length === 1000) {
              clearTimeout(timer);
              resolve();
            }
          });
        }
      });
      service.destroy();
      return seen;
    });
    expect(ids).toEqual(Array.from({ length: 1000 }, (_, i) => i + 1));
  });

  it('answers a request for an unknown method with 300', async () => {
    const pair = await page.evaluate(async () => {
      const service = new (window as any).probe.RpcService();
      await service.connect();
      const answer = await service.request('nope');
      service.destroy();
      return answer;
    });
    const want = { code: 300, msg: 'No method found: nope' };
    expect(pair).toEqual([want, want]);
  });

  it('after a reload starts again at id 1 and gets its answers', async () => {
    await page.reload({ waitUntil: 'load' });
    await addProbe(page);
    const result = await page.evaluate(async () => {
      const service = new (window as any).probe.RpcService();
      await service.connect();
      let id = 0;
      const answer = await new Promise((resolve) => {
        id = service.requestCallback('nope', [], (err: unknown) => resolve(err));
      });
      service.destroy();
      return { id, answer };
    });
    expect(result).toEqual({ id: 1, answer: { code: 300, msg: 'No method found: nope' } });
  });
});
