// The channel's codec on a large answer: encode, decode and fromWire of a
// 1 MiB answer of 2,000 document rows with hashes, against JSON.stringify
// and JSON.parse of the same rows (hashes as hexadecimal text, as JSON would
// carry them), in the system's Chromium, where the page runs them. Run by
// hand: `npm run bench:rpc`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { ms, runPageBench } from './page-bench';
import type { Result } from './rpc-codec.page';

runPageBench<Result>('rpc-codec.page.ts', 'rpcCodecBench', 40, (r, rounds) => [
  `answer: 2000 rows, CBOR ${r.cborBytes} bytes, JSON ${r.jsonBytes} bytes; ${rounds} rounds, medians`,
  `encode ${ms(r.encode)} vs JSON.stringify ${ms(r.stringify)}: ratio ${(r.encode / r.stringify).toFixed(2)}`,
  `decode ${ms(r.decode)} vs JSON.parse ${ms(r.parse)}: ratio ${(r.decode / r.parse).toFixed(2)}`,
  `fromWire ${ms(r.fromWire)}: ${(r.fromWire / r.parse).toFixed(2)} of JSON.parse`,
  `decode + fromWire vs JSON.parse: ratio ${((r.decode + r.fromWire) / r.parse).toFixed(2)}`,
]);
