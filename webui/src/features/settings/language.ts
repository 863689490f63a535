// The backend follows the page's language: the connection's service is told
// the chosen tag when it is attached and after every change of the language.
// Failures are only logged; the page keeps its language either way.
import { currentTag, useLanguageStore } from '../../i18n/texts';
import type { RpcService } from '../../rpc/service';
import { setLocale } from './api';

let service: RpcService | null = null;

function tellBackend(): void {
  const to = service;
  // A destroyed service waits for its successor, which is told on attaching.
  if (!to || to.destroyed) return;
  setLocale(to, currentTag()).then(
    ([err]) => {
      if (err) console.error('locale.set failed:', err);
    },
    (e: unknown) => console.error('locale.set failed:', e),
  );
}

useLanguageStore.subscribe(tellBackend);

/** Remembers the connection's service and tells the backend the language at once. */
export function attachLanguageService(rpc: RpcService): void {
  service = rpc;
  tellBackend();
}
