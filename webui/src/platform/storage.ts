// The page's preferences in local storage. A storage that refuses reads or
// writes (private modes, a full disk, a web view without it) must never
// break the page: a failed read gives the caller's default, a failed write is
// dropped and the value lives on in memory for this page load.

/** Every key the page keeps; values are always text. */
export const STORAGE_KEYS = {
  locale: 'quorin.locale',
  theme: 'quorin-theme',
  stayConnected: 'quorin.stayConnected',
  devMode: 'quorin.devMode',
  featurePrefix: 'quorin.feature.',
  gettingStartedDismissed: 'quorin-getting-started-dismissed',
  backupLast: 'quorin.backup.last',
  pendingDelivery: 'quorin.pendingDelivery',
  rpcLog: 'rpc',
  debugLog: 'debug',
} as const;

/** The stored text, or null when the key is missing or storage cannot be read. */
export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores `value`; a refusal is ignored. */
export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // The value still holds in memory for this page load.
  }
}
