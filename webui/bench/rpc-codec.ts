// The channel's codec on a large answer: encode, decode and fromWire of a
// 1 MiB answer of 2,000 document rows with hashes, against JSON.stringify
// and JSON.parse of the same rows (hashes as hexadecimal text, as JSON would
// carry them), in the system's Chromium, where the page runs them. Run by
// hand: `npm run bench:rpc`; QUORIN_BENCH_ROUNDS sets the rounds (medians).
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/support/browser';
import { bundleScript } from '../tests/support/probe';
import type { Result } from './rpc-codec.page';

const rounds = Number(process.env.QUORIN_BENCH_ROUNDS ?? 40);

async function main() {
  const script = await bundleScript(join(dirname(fileURLToPath(import.meta.url)), 'rpc-codec.page.ts'));
  const browser = await launchChromium();
  try {
    const page = await browser.newPage();
    await page.setContent('<!doctype html><title>bench</title>');
    await page.addScriptTag({ content: script });
    const r: Result = await page.evaluate(
      (n) => (globalThis as unknown as { rpcCodecBench(n: number): Result }).rpcCodecBench(n),
      rounds,
    );
    const ms = (v: number) => `${v.toFixed(2)} ms`;
    console.log(`answer: 2000 rows, CBOR ${r.cborBytes} bytes, JSON ${r.jsonBytes} bytes; ${rounds} rounds, medians`);
    console.log(`encode ${ms(r.encode)} vs JSON.stringify ${ms(r.stringify)}: ratio ${(r.encode / r.stringify).toFixed(2)}`);
    console.log(`decode ${ms(r.decode)} vs JSON.parse ${ms(r.parse)}: ratio ${(r.decode / r.parse).toFixed(2)}`);
    console.log(`fromWire ${ms(r.fromWire)}: ${(r.fromWire / r.parse).toFixed(2)} of JSON.parse`);
    console.log(`decode + fromWire vs JSON.parse: ratio ${((r.decode + r.fromWire) / r.parse).toFixed(2)}`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
