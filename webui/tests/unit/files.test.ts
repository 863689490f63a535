// Byte sizes as every screen reads them, file ingest through the shell's raw
// body, and the pending-delivery marks in local storage.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { setLanguage } from '../../src/i18n';
import { formatBytes } from '../../src/files/bytes';
import { ingestBrowserFile } from '../../src/files/ingest';
import { clearPendingDelivery, isPendingDelivery, markPendingDelivery } from '../../src/files/pending-delivery';
import { STORAGE_KEYS } from '../../src/platform/storage';

describe('formatBytes', () => {
  afterEach(() => setLanguage('en'));

  const english: [number | null | undefined, string | undefined][] = [
    [null, undefined],
    [undefined, undefined],
    [0, '0 B'],
    [1023, '1,023 B'],
    [1024, '1 kB'],
    [1536, '2 kB'],
    [1_048_575, '1,024 kB'],
    [1_572_864, '1.5 MB'],
    [1_073_741_824, '1.0 GB'],
  ];
  it.each(english)('%s bytes read %s in English', (n, text) => {
    setLanguage('en');
    expect(formatBytes(n)).toBe(text);
  });

  it('takes the decimal sign of the language, not its unit letters', () => {
    setLanguage('fi');
    expect(formatBytes(1_572_864)).toBe('1,5 MB');
  });
});

// jsdom's File cannot be read; a browser's can, the same way.
const browserFile = (bytes: number[], name: string, type = '') => ({
  name,
  type,
  arrayBuffer: async () => new Uint8Array(bytes).buffer,
});

describe('ingestBrowserFile', () => {
  let fake: FakeBackend;
  beforeEach(() => {
    fake = new FakeBackend();
    useTransport(fake.transport());
  });
  afterEach(() => useTransport(null));

  it('sends an empty file with an empty body and both headers', async () => {
    let seen: { body: number[] | null; headers: Record<string, string> } | null = null;
    fake.commands.set('files_ingest_bytes', (inv) => {
      seen = { body: inv.body && [...inv.body], headers: inv.headers };
      return { hash: 'h', name: 'e.txt', type: 'text/plain', size: 0 };
    });
    const answer = await ingestBrowserFile(browserFile([], 'e.txt', 'text/plain'));
    expect(answer).toEqual({ hash: 'h', name: 'e.txt', type: 'text/plain', size: 0 });
    expect(seen).toEqual({ body: [], headers: { 'x-file-name': 'e.txt', 'x-file-type': 'text/plain' } });
  });

  it('passes a failing command on to the caller', async () => {
    fake.commands.set('files_ingest_bytes', () => {
      throw 'files_ingest_bytes expects raw bytes or a byte array';
    });
    await expect(ingestBrowserFile(browserFile([1, 2, 3], 'a.bin'))).rejects.toBe(
      'files_ingest_bytes expects raw bytes or a byte array',
    );
  });
});

describe('pending deliveries', () => {
  const HOUR = 3_600_000;
  const stored = () => JSON.parse(localStorage.getItem(STORAGE_KEYS.pendingDelivery) ?? 'null');

  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_000_000_000_000);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it('drops a mark older than a day, from reads and from the next write', () => {
    markPendingDelivery('old');
    expect(isPendingDelivery('old')).toBe(true);
    vi.setSystemTime(1_000_000_000_000 + 25 * HOUR);
    expect(isPendingDelivery('old')).toBe(false);
    // Reading alone writes nothing back.
    expect(stored()).toEqual({ old: 1_000_000_000_000 });
    markPendingDelivery('new');
    expect(stored()).toEqual({ new: 1_000_000_000_000 + 25 * HOUR });
  });

  it('clears the given files and keeps the others', () => {
    markPendingDelivery('a');
    markPendingDelivery('b');
    markPendingDelivery('c');
    clearPendingDelivery(['a', 'c', 'unknown']);
    expect(Object.keys(stored())).toEqual(['b']);
  });

  it.each(['{not json', '[1,2]', '"text"', 'null'])('reads %j as empty', (text) => {
    localStorage.setItem(STORAGE_KEYS.pendingDelivery, text);
    expect(isPendingDelivery('a')).toBe(false);
    markPendingDelivery('a');
    expect(Object.keys(stored())).toEqual(['a']);
  });

  it('lives on when storage refuses writes', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(() => markPendingDelivery('a')).not.toThrow();
    expect(() => clearPendingDelivery(['a'])).not.toThrow();
    expect(isPendingDelivery('a')).toBe(false);
  });
});
