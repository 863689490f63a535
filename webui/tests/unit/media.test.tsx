// Media addresses per agent, the Markdown link rewrite with its two mends
// (sizeless image links, pictures from other hosts), the download status
// texts and the transfers panel's rows and buttons against the fake backend.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { FakeBackend } from '../support/fake-backend';
import { useTransport } from '../../src/platform/shell';
import { Identifier } from '../../src/rpc/identifier';
import { RpcService } from '../../src/rpc/service';
import { setLanguage } from '../../src/i18n';
import { useMainStore } from '../../src/store/main-store';
import { mediaBaseFor, mediaUrls } from '../../src/media/media-url';
import { downloadStatusText } from '../../src/media/download-status';
import { Markdown } from '../../src/components/markdown';
import { Transfer, TransferItem } from '../../src/components/transfer';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const HEX = 'ab'.repeat(32);
const BASE = 'http://127.0.0.1:5555/';

describe('media addresses', () => {
  const agents: [string, string, string][] = [
    ['Linux', 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120', `${BASE}`],
    ['Android', 'Mozilla/5.0 (Linux; Android 14) Chrome/120', 'http://127.0.0.1:9123/'],
    ['Windows', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120', 'http://quorin.localhost/'],
    ['a Mac', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'quorin://'],
    ['an iPhone', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'quorin://'],
  ];
  it.each(agents)('%s loads from its own base', (_, ua, base) => {
    const urls = mediaUrls(mediaBaseFor(ua, 'http://127.0.0.1:5555'));
    expect(urls.imgSrc(HEX)).toBe(`${base}image/${HEX}/square100`);
    expect(urls.videoSrc(HEX)).toBe(`${base}video/${HEX}`);
  });

  it('gives one address for an identifier, its 32 bytes and its hex text', () => {
    const urls = mediaUrls(BASE);
    const bytes = new Uint8Array(32).fill(0xab);
    const forms = [new Identifier(bytes), bytes, HEX, HEX.toUpperCase()].map((h) => urls.imgSrc(h, { size: '720p' }));
    expect(new Set(forms)).toEqual(new Set([`${BASE}image/${HEX}/720p`]));
  });

  it('gives image links a size the route knows, and keeps one that names a size', () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const urls = mediaUrls(BASE);
    expect(urls.transformImageUri(`/image/${HEX}`)).toBe(`${BASE}image/${HEX}/720p`);
    expect(urls.transformImageUri(`/image/${HEX}/2k`, 'src', {})).toBe(`${BASE}image/${HEX}/2k`);
    expect(urls.transformImageUri(`/image/abc`)).toBe(`${BASE}image/abc`);
    expect(urls.transformImageUri('http://a')).toBe('http://a');
    expect(console.log).toHaveBeenCalledWith('Transform', `/image/${HEX}/2k`, 'src', {});
    vi.restoreAllMocks();
  });
});

describe('Markdown', () => {
  let container: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    useMainStore.setState({ backend: mediaUrls(BASE) });
    container = document.createElement('div');
    document.body.appendChild(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    vi.restoreAllMocks();
  });
  const show = (text: string) => {
    act(() => root.render(<Markdown text={text} />));
    return container;
  };

  const links: [string, string][] = [
    ['javascript:alert(1)', ''],
    ['JaVaScRiPt:x', ''],
    ['data:text/html,x', ''],
    ['vbscript:x', ''],
    ['http://a', 'http://a'],
    ['mailto:b', 'mailto:b'],
    ['/p?x:y', '/p?x:y'],
    ['#a', '#a'],
  ];
  it.each(links)('a link to %j keeps %j, in a new window', (href, kept) => {
    const a = show(`[x](${href})`).querySelector('a')!;
    expect(a.getAttribute('href') ?? '').toBe(kept);
    expect(a.getAttribute('target')).toBe('_blank');
    expect(a.getAttribute('rel')).toBe('noopener noreferrer');
  });

  it('loads held pictures at a size', () => {
    expect(show(`![c](/image/${HEX})`).querySelector('img')!.getAttribute('src')).toBe(`${BASE}image/${HEX}/720p`);
    expect(show(`![c](/image/${HEX}/2k)`).querySelector('img')!.getAttribute('src')).toBe(`${BASE}image/${HEX}/2k`);
  });

  it('draws a picture from another host as a link reading its address', () => {
    const out = show('![c](https://h/a.png)');
    expect(out.querySelector('img')).toBeNull();
    const a = out.querySelector('a')!;
    expect(a.textContent).toBe('https://h/a.png');
    expect(a.getAttribute('href')).toBe('https://h/a.png');
    expect(show('![c](javascript:x)').querySelector('img')).toBeNull();
  });

  it('shows raw HTML as text and knows no extensions', () => {
    const out = show('<b>x</b>');
    expect(out.querySelector('b')).toBeNull();
    expect(out.textContent).toContain('<b>x</b>');
    const plain = show('| a | b |\n|---|---|\n| 1 | 2 |\n\n~~x~~');
    expect(plain.querySelector('table')).toBeNull();
    expect(plain.querySelector('del')).toBeNull();
    expect(plain.textContent).toContain('~~x~~');
  });
});

describe('downloadStatusText', () => {
  beforeEach(() => setLanguage('en'));
  const record = (status: string, extra: { progress?: number; retryCount?: number; errorReason?: string } = {}) => ({
    status,
    progress: extra.progress ?? 0,
    retryCount: extra.retryCount ?? 0,
    errorReason: extra.errorReason,
  });
  const cases: [string, ReturnType<typeof record>, ReturnType<typeof downloadStatusText>][] = [
    ['unknown', record('unknown'), { text: 'Checking…' }],
    ['available', record('available'), { text: 'Available' }],
    ['queued', record('queued'), { text: 'Queued', details: 'Waiting to start' }],
    ['queued, retried', record('queued', { retryCount: 2 }), { text: 'Queued', details: 'Retry #2' }],
    ['active', record('active', { progress: 0.426 }), { text: '43', showProgress: true }],
    ['nopeer', record('nopeer'), { text: 'No peers', details: 'Looking for peers…' }],
    ['nopeer with a reason', record('nopeer', { errorReason: 'x', retryCount: 3 }), { text: 'No peers', details: 'x' }],
    ['nopeer, retried', record('nopeer', { retryCount: 3 }), { text: 'No peers', details: 'Retry #3' }],
    ['completed', record('completed'), { text: 'Complete' }],
    ['failed', record('failed'), { text: 'Failed' }],
    ['failed after 2', record('failed', { retryCount: 2 }), { text: 'Failed', details: 'After 2 retries' }],
    ['failed after 1', record('failed', { retryCount: 1 }), { text: 'Failed', details: 'After 1 retry' }],
    ['failed with a reason', record('failed', { errorReason: 'gone', retryCount: 1 }), { text: 'Failed', details: 'gone' }],
    ['an unknown status', record('weird'), { text: 'weird' }],
    ['an empty status', record(''), { text: 'Unknown' }],
  ];
  it.each(cases)('%s', (_, r, text) => expect(downloadStatusText(r)).toEqual(text));
});

describe('the transfers panel', () => {
  let fake: FakeBackend;
  let rpc: RpcService;
  let container: HTMLDivElement;
  let root: Root;
  const h = (c: string) => c.repeat(64);
  const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));
  const names = () => [...container.querySelectorAll('[data-testid^="transfer-download-"] .transfer-name')].map((e) => e.textContent);
  const listed = () => fake.frames.filter((f) => f.op === 'transfer.list').length;

  beforeEach(async () => {
    fake = new FakeBackend();
    useTransport(fake.transport());
    rpc = new RpcService();
    await rpc.connect();
    useMainStore.setState((s) => ({
      rpc,
      contactMap: {},
      transfer: {
        ...s.transfer,
        download: {
          ...s.transfer.download,
          active: {
            [h('1')]: { status: 'completed', name: 'done.txt' },
            [h('2')]: { status: 'active', name: 'active.txt', progress: 0.5 },
            [h('3')]: { status: 'queued', name: 'queued.txt' },
            [h('4')]: { status: 'failed', name: 'failed.txt', log: [{ time: 1, event: 'queued' }, { time: 2, event: 'failed', message: 'late' }] },
            [h('5')]: { status: 'nopeer', filename: 'nopeer.txt' },
          },
        },
        upload: { ...s.transfer.upload, active: {} },
      },
    }));
    container = document.createElement('div');
    document.body.appendChild(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    useMainStore.setState({ rpc: null });
    rpc.destroy();
    useTransport(null);
    vi.restoreAllMocks();
  });

  it('lists active, queued, nopeer, failed, completed', () => {
    act(() => root.render(<Transfer />));
    expect(names()).toEqual(['active.txt', 'queued.txt', 'nopeer.txt', 'failed.txt', 'done.txt']);
    expect(container.textContent).toContain('Downloads (5)');
    expect(container.textContent).toContain('No active uploads');
  });

  it('puts the focused download first, highlighted, under its short hash', () => {
    act(() => root.render(<Transfer filterHash={h('1')} />));
    expect(names()).toEqual(['done.txt', 'active.txt', 'queued.txt', 'nopeer.txt', 'failed.txt']);
    expect(container.querySelector('.highlighted .transfer-name')!.textContent).toBe('done.txt');
    expect(container.querySelector('[data-testid="transfer-filter"]')!.textContent).toBe(`Showing transfer: 11111111...11111111`);
    act(() => root.render(<Transfer filterHash={h('9')} />));
    expect(container.querySelector('[data-testid="transfer-filter"]')!.textContent).toBe(
      'Showing transfer: 99999999...99999999 (not in queue)',
    );
  });

  it('gives one upload row per peer, and names a nameless hashless download', () => {
    const peer = (n: string) => ({ luid: h('a'), ruid: h(n), rhid: h(n), rsid: h(n) });
    useMainStore.getState().transfer.upload.event({ hash: h('1'), ...peer('b'), sent: 1, total: 2, done: false });
    useMainStore.getState().transfer.upload.event({ hash: h('1'), ...peer('c'), sent: 2, total: 2, done: true });
    useMainStore.setState((s) => ({ transfer: { ...s.transfer, download: { ...s.transfer.download, active: {} } } }));
    act(() => root.render(<Transfer />));
    expect(container.textContent).toContain('Uploads (2)');
    expect(container.textContent).toContain('No active downloads');
    act(() => root.render(<TransferItemProbe />));
    expect(container.textContent).toContain('Unknown file');
  });

  it('asks the list again after a retry or cancel the backend took', async () => {
    fake.answer('transfer.retry', true).answer('transfer.cancel', true).answer('transfer.list', {});
    act(() => root.render(<Transfer />));
    await act(async () => container.querySelector<HTMLButtonElement>(`[data-testid="transfer-retry-${h('4').slice(0, 8)}"]`)!.click());
    await fake.until(() => listed() === 1);
    await settle();
    expect(fake.frames.find((f) => f.op === 'transfer.retry')!.args).toEqual([h('4')]);
    useMainStore.setState((s) => ({ transfer: { ...s.transfer, download: { ...s.transfer.download, active: { [h('3')]: { status: 'queued' } } } } }));
    await settle();
    await act(async () => container.querySelector<HTMLButtonElement>(`[data-testid="transfer-cancel-${h('3').slice(0, 8)}"]`)!.click());
    await fake.until(() => listed() === 2);
    await settle();
    expect(fake.frames.find((f) => f.op === 'transfer.cancel')!.args).toEqual([h('3')]);
  });

  it.each([
    ['retry', '4', 'Failed to retry transfer:'],
    ['cancel', '2', 'Failed to cancel transfer:'],
  ])('only logs a refused %s and changes nothing', async (what, row, text) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    fake.method(`transfer.${what}`, (call) => call.err(404, 'no such download'));
    act(() => root.render(<Transfer />));
    const before = useMainStore.getState().transfer.download.active;
    await act(async () => container.querySelector<HTMLButtonElement>(`[data-testid="transfer-${what}-${h(row).slice(0, 8)}"]`)!.click());
    await fake.until(() => logged.mock.calls.length > 0);
    expect(logged).toHaveBeenCalledWith(text, { code: 404, msg: 'no such download' });
    expect(listed()).toBe(0);
    expect(useMainStore.getState().transfer.download.active).toBe(before);
  });

  it('shows the log newest first', async () => {
    act(() => root.render(<Transfer />));
    await act(async () => container.querySelector<HTMLButtonElement>(`[data-testid="transfer-log-${h('4').slice(0, 8)}"]`)!.click());
    const events = [...container.querySelectorAll('.transfer-event')].map((e) => e.textContent);
    expect(events).toEqual(['failed', 'queued']);
  });
});

function TransferItemProbe() {
  return <TransferItem row={{ status: 'queued' }} type="download" />;
}
