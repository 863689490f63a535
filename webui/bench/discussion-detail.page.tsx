// The measuring half of bench/discussion-detail.ts, run inside Chromium: the
// discussion detail opening on 80 messages of about 1 KB of Markdown each and
// then taking a refresh that brings 110 (30 newer ones arrived), against the
// same texts drawn as plain paragraphs, the same counts in the same steps.
// The backend is an in-page stand-in that answers at once.
// `discussionDetailBench(rounds)` returns the medians.
import { createRoot, type Root } from 'react-dom/client';
import { DiscussionDetail } from '../src/components/discussion-detail';
import { Identifier } from '../src/rpc/identifier';
import type { RpcService } from '../src/rpc/service';
import { useMainStore } from '../src/store/main-store';

export const OPENING = 80;
export const REFRESH = 110;

export interface Result {
  detail: number;
  plain: number;
  /** Messages the detail shows after the refresh (the window keeps at most 80 at the bottom). */
  shownAfterRefresh: number;
}

const id = (n: number) => {
  const bytes = new Uint8Array(32);
  new DataView(bytes.buffer).setUint32(28, n);
  return new Identifier(bytes);
};
const ME = id(0xffff_fff0);
const AUTHOR = id(0xffff_fff1);
const DISCUSSION = id(0xffff_fff2);

/** About 1 KB of the Markdown people write: emphasis, code, links, a list, a quote. */
function markdown(n: number): string {
  const parts = [
    `**Message ${n}**: we met at the _station_ and took the \`08:15\` train north; [the timetable](https://example.org/t/${n}) was right.`,
    '',
    '- tickets bought, seats in car 4',
    '- bags: two each, the tent on top',
    `- budget left: ${n * 7} of 2000`,
    '',
    '> Remember to book the ferry before Friday, the late one fills up.',
    '',
  ];
  let text = parts.join('\n');
  while (text.length < 1000) text += `Then ${n} more words about the *plan*, with \`code ${text.length}\` and a [link](https://example.org/${text.length}). `;
  return text.slice(0, 1024);
}

interface Row {
  hash: Identifier;
  uid: Identifier;
  comment: string;
  createdAt: number;
  parent: Identifier;
  replyTo: Identifier;
}
const all: Row[] = Array.from({ length: REFRESH }, (_, i) => ({
  hash: id(i + 1),
  uid: i % 3 === 0 ? ME : AUTHOR,
  comment: markdown(i + 1),
  createdAt: (i + 1) * 1000,
  parent: DISCUSSION,
  replyTo: DISCUSSION,
}));
let held = OPENING;

interface Slice {
  sortOrder?: 'asc' | 'desc';
  before?: number;
  after?: number;
  limit?: number;
}
function slice(o: Slice): Row[] {
  let list = all.slice(0, held).filter((r) => (o.before === undefined || r.createdAt < o.before) && (o.after === undefined || r.createdAt > o.after));
  if (o.sortOrder === 'desc') list = list.reverse();
  // Every answer brings new objects, as decoded frames do.
  return list.slice(0, o.limit ?? list.length).map((r) => ({ ...r }));
}

const SPEC = { actions: ['*', 'members', 'members.remove', '$delete', '$child.comment.$create'].map((key) => ({ key })) };
const answers: Record<string, (args: unknown[]) => unknown> = {
  'comment.tree': (args) => slice(args[1] as Slice),
  'readCursor.get': () => null,
  'readCursor.mark': () => null,
  'discussion.get': () => null,
  'schema.capabilities': (args) => (args[0] === 'discussion' ? SPEC : {}),
  'schema.writeRules': () => ({ '*': 'uid' }),
};
const rpc = {
  request: async (op: string, args: unknown[]) => [null, answers[op]?.(args) ?? null],
} as unknown as RpcService;

const channel = new MessageChannel();
const waiting: (() => void)[] = [];
channel.port1.onmessage = () => waiting.shift()?.();
/** A task boundary without the clamping of nested timers. */
const yieldTask = () =>
  new Promise<void>((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(null);
  });

async function until(pred: () => boolean): Promise<void> {
  const end = performance.now() + 30_000;
  while (!pred()) {
    if (performance.now() > end) throw new Error('bench: the screen never showed what was expected');
    await yieldTask();
  }
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function mountHost(): { host: HTMLDivElement; root: Root } {
  const host = document.createElement('div');
  host.style.cssText = 'position:fixed;top:0;left:0;width:640px;height:700px;overflow:hidden';
  document.body.appendChild(host);
  return { host, root: createRoot(host) };
}

const newestShown = (host: HTMLElement, n: number) => host.querySelector(`[data-msg="${id(n).toString()}"]`) !== null;

async function detailRound(): Promise<{ ms: number; shown: number }> {
  held = OPENING;
  const { host, root } = mountHost();
  const t0 = performance.now();
  root.render(<DiscussionDetail discussion={{ hash: DISCUSSION, name: 'Trip', members: [{ userId: ME, role: 'member' }], share: { ref: 'parent' } }} />);
  await until(() => host.querySelectorAll('[data-msg]').length === OPENING);
  held = REFRESH;
  useMainStore.getState().document.change();
  await until(() => newestShown(host, REFRESH));
  const ms = performance.now() - t0;
  const shown = host.querySelectorAll('[data-msg]').length;
  root.unmount();
  host.remove();
  return { ms, shown };
}

function Plain({ rows }: { rows: Row[] }) {
  return (
    <div style={{ height: '100%', overflowY: 'auto' }}>
      {rows.map((r) => (
        <p key={r.hash.toString()} data-msg={r.hash.toString()}>
          {r.comment}
        </p>
      ))}
    </div>
  );
}

async function plainRound(shownAfterRefresh: number): Promise<number> {
  const { host, root } = mountHost();
  const t0 = performance.now();
  root.render(<Plain rows={all.slice(0, OPENING)} />);
  await until(() => host.querySelectorAll('[data-msg]').length === OPENING);
  root.render(<Plain rows={all.slice(REFRESH - shownAfterRefresh, REFRESH)} />);
  await until(() => newestShown(host, REFRESH));
  const ms = performance.now() - t0;
  root.unmount();
  host.remove();
  return ms;
}

(globalThis as unknown as { discussionDetailBench(rounds: number): Promise<Result> }).discussionDetailBench = async (rounds) => {
  useMainStore.setState({ rpc, identity: { uid: ME, name: 'Me' }, contacts: [], contactMap: {} });
  let shown = 0;
  for (let i = 0; i < 2; i++) {
    shown = (await detailRound()).shown;
    await plainRound(shown);
  }
  const detail: number[] = [];
  const plain: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const r = await detailRound();
    detail.push(r.ms);
    shown = r.shown;
    plain.push(await plainRound(shown));
  }
  return { detail: median(detail), plain: median(plain), shownAfterRefresh: shown };
};
