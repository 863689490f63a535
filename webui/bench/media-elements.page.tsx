// The measuring half of bench/media-elements.ts, run inside Chromium: 2,000
// "download.progress" signals through the main store's handler while 200
// LoadingImages on 20 missing files are mounted, against the same signals
// with nothing mounted. Signals go in batches, each followed by a yield
// that lets React commit, the same in both rounds.
// `mediaElementsBench(rounds)` returns the medians.
import { createRoot } from 'react-dom/client';
import { signalHandler, useMainStore } from '../src/store/main-store';
import { LoadingImage } from '../src/components/loading-image';

export const SIGNALS = 2_000;
export const FILES = 20;
export const ELEMENTS = 200;
const BATCH = 20;

export interface Result {
  mounted: number;
  bare: number;
}

const hashes = Array.from({ length: FILES }, (_, i) => (i + 1).toString(16).padStart(64, '0'));
const signals = Array.from({ length: SIGNALS }, (_, i) => [
  'download.progress',
  { hash: hashes[i % FILES], status: 'active', progress: i / SIGNALS, bytesTransferred: i * 1024 },
]);

const channel = new MessageChannel();
const waiting: (() => void)[] = [];
channel.port1.onmessage = () => waiting.shift()?.();
/** A task boundary without the clamping of nested timers. */
const yieldTask = () =>
  new Promise<void>((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(null);
  });

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const reset = () =>
  useMainStore.setState((s) => ({ transfer: { ...s.transfer, download: { ...s.transfer.download, active: {} } } }));

async function feed(): Promise<number> {
  const handle = signalHandler(useMainStore);
  const t0 = performance.now();
  for (let i = 0; i < SIGNALS; i += BATCH) {
    for (let j = i; j < i + BATCH; j++) handle(null, signals[j]);
    await yieldTask();
  }
  return performance.now() - t0;
}

async function round(mount: boolean): Promise<number> {
  reset();
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  if (mount) {
    root.render(
      <>
        {Array.from({ length: ELEMENTS }, (_, i) => (
          <LoadingImage key={i} hash={hashes[i % FILES]} />
        ))}
      </>,
    );
    // Let the images fail (nothing serves them) and settle.
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 5));
  }
  const t = await feed();
  root.unmount();
  host.remove();
  return t;
}

(globalThis as unknown as { mediaElementsBench(rounds: number): Promise<Result> }).mediaElementsBench = async (rounds) => {
  // Nothing connected: the downloads the images ask for are only logged.
  console.error = () => {};
  for (let i = 0; i < 2; i++) {
    await round(true);
    await round(false);
  }
  const mounted: number[] = [];
  const bare: number[] = [];
  for (let i = 0; i < rounds; i++) {
    mounted.push(await round(true));
    bare.push(await round(false));
  }
  return { mounted: median(mounted), bare: median(bare) };
};
