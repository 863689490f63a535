// The system's Chromium, driven over its debugging protocol. Nothing is
// downloaded and the browser reaches out to no service of its own.
import { chromium, type Browser } from 'playwright-core';

export const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.QUORIN_CHROMIUM ?? '/usr/bin/chromium',
    args: chromiumFlags,
    headless: true,
    timeout: 30_000,
  });
}
