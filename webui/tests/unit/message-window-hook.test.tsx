// The message window inside a screen against the fake backend: when it loads,
// when it reloads, and what it renders.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, useRef } from 'react';
import { Mounted } from '../support/mounted';
import { FakeDiscussion, type SliceOptions } from '../support/fake-messages';
import { useMainStore } from '../../src/store/main-store';
import { useMessageWindow } from '../../src/message-window/use-message-window';
import { messageKey } from '../../src/message-window/window';
import type { Identifier } from '../../src/rpc/identifier';

function Messages({ discussion, lastRead }: { discussion: Identifier; lastRead: number | null }) {
  const rpc = useMainStore((s) => s.rpc);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const area = useRef<HTMLDivElement>(null);
  const w = useMessageWindow(rpc, discussion, lastRead, lastUpdate, area);
  return (
    <div ref={area} data-testid="area" data-loading={String(w.loading)} onScroll={w.onScroll}>
      {w.messages.map((m) => (
        <div key={messageKey(m)} data-msg={messageKey(m)}>
          {m.comment}
        </div>
      ))}
    </div>
  );
}

describe('useMessageWindow', () => {
  let page: Mounted;
  const a = new FakeDiscussion(1, 4);
  const b = new FakeDiscussion(2, 2);
  beforeEach(async () => {
    page = await new Mounted().start();
    page.fake.method('comment.tree', (c) => {
      const [parent, options] = c.args as [Uint8Array, SliceOptions];
      const d = parent[0] === 1 ? a : b;
      c.ack(d.slice(options).map((r) => ({ ...r, hash: (r.hash as Identifier).bytes, uid: (r.uid as Identifier).bytes })));
    });
  });
  afterEach(() => page.stop());

  const shown = () => page.all('[data-msg]').map((e) => e.textContent);
  const change = () => act(async () => useMainStore.getState().document.change());

  it('waits for the read position, opens once, refreshes on changes and starts over for another discussion', async () => {
    const hashA = a.rows[0].hash as Identifier;
    await page.render(<Messages discussion={hashA} lastRead={null} />);
    await page.settle();
    expect(page.calls('comment.tree').length).toBe(0);
    expect(page.byTestId('area')?.getAttribute('data-loading')).toBe('true');

    await page.render(<Messages discussion={hashA} lastRead={0} />);
    await page.until(() => shown().length === 4);
    expect(shown()).toEqual(['m1', 'm2', 'm3', 'm4']);
    // The read position moving while the user reads does not reopen the window.
    await page.render(<Messages discussion={hashA} lastRead={4000} />);
    await page.settle();
    expect(page.calls('comment.tree').length).toBe(1);

    a.add(1);
    await change();
    await page.until(() => shown().length === 5);
    expect(page.calls('comment.tree')[1].args[1]).toEqual({ depth: 1, sortOrder: 'asc', after: 999, limit: 110 });

    await page.render(<Messages discussion={b.rows[0].hash as Identifier} lastRead={0} />);
    await page.until(() => shown().join() === 'm1,m2');
    expect(page.calls('comment.tree').length).toBe(3);
  });
});
