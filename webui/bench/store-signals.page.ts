// The measuring half of bench/store-signals.ts, run inside Chromium: the
// main store's signal handler fed "download.progress" signals as the
// subscription hands them over, against Map.set of the same records.
// `storeSignalsBench(rounds)` returns the medians.
import { createMainStore, signalHandler } from '../src/store/main-store';

export const SIGNALS = 10_000;
/** Downloads in flight at once; the signals go round them. */
export const FILES = 20;

export interface Result {
  store: number;
  mapSet: number;
}

const hashes = Array.from({ length: FILES }, (_, i) => i.toString(16).padStart(64, '0'));
const signals = Array.from({ length: SIGNALS }, (_, i) => ['download.progress', { hash: hashes[i % FILES], progress: i / SIGNALS, bytesTransferred: i * 1024 }]);

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

let sink = 0;

function storeRound(): number {
  const store = createMainStore();
  const handle = signalHandler(store);
  // A subscriber, as every screen that shows transfers is.
  const unsubscribe = store.subscribe((s) => {
    sink += Object.keys(s.transfer.download.active).length;
  });
  const t0 = performance.now();
  for (const data of signals) handle(null, data);
  const t = performance.now() - t0;
  unsubscribe();
  return t;
}

function mapRound(): number {
  const map = new Map<string, Record<string, unknown>>();
  const t0 = performance.now();
  for (const [, record] of signals) {
    const r = record as { hash: string };
    map.set(r.hash, { ...map.get(r.hash), ...r });
  }
  const t = performance.now() - t0;
  sink += map.size;
  return t;
}

(globalThis as unknown as { storeSignalsBench(rounds: number): Result }).storeSignalsBench = (rounds) => {
  for (let i = 0; i < 3; i++) {
    storeRound();
    mapRound();
  }
  const store: number[] = [];
  const mapSet: number[] = [];
  for (let i = 0; i < rounds; i++) {
    store.push(storeRound());
    mapSet.push(mapRound());
  }
  if (sink < 0) console.log(sink);
  return { store: median(store), mapSet: median(mapSet) };
};
