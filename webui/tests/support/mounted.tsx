// A page component mounted under jsdom against the fake backend, with the
// main store's service connected to it: for the component checks that need
// no real browser.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { FakeBackend } from './fake-backend';
import { useTransport } from '../../src/platform/shell';
import { RpcService } from '../../src/rpc/service';
import { useMainStore } from '../../src/store/main-store';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const scale = Math.min(20, Math.max(1, Math.trunc(Number(process.env.SORV_TEST_DEADLINE_SCALE)) || 1));

export class Mounted {
  readonly fake = new FakeBackend();
  readonly container = document.createElement('div');
  rpc!: RpcService;
  #root: Root | null = null;

  async start(): Promise<this> {
    useTransport(this.fake.transport());
    this.rpc = new RpcService();
    await this.rpc.connect();
    useMainStore.setState({ rpc: this.rpc });
    document.body.appendChild(this.container);
    this.#root = createRoot(this.container);
    return this;
  }

  async render(node: ReactNode): Promise<void> {
    await act(async () => this.#root?.render(node));
  }

  /** Lets pending answers and effects run. */
  settle(): Promise<void> {
    return act(() => new Promise((r) => setTimeout(r, 0)));
  }

  /** Waits, with the deadline scaled for a loaded machine, until `pred` holds; React settles between looks. */
  async until(pred: () => boolean): Promise<void> {
    const end = Date.now() + 5000 * scale;
    await this.settle();
    while (!pred()) {
      if (Date.now() > end) throw new Error('mounted page: condition not reached in time');
      await act(() => new Promise((r) => setTimeout(r, 5)));
    }
    await this.settle();
  }

  /** The frames of the page's requests of one method, in order. */
  calls(op: string): { op: string; args: unknown[] }[] {
    return this.fake.frames.filter((f) => f.op === op) as { op: string; args: unknown[] }[];
  }

  q<E extends Element = HTMLElement>(selector: string): E | null {
    return this.container.querySelector<E>(selector);
  }
  all<E extends Element = HTMLElement>(selector: string): E[] {
    return Array.from(this.container.querySelectorAll<E>(selector));
  }
  byTestId<E extends Element = HTMLElement>(id: string): E | null {
    return this.q<E>(`[data-testid="${id}"]`);
  }

  async click(el: Element | null): Promise<void> {
    if (!el) throw new Error('nothing to click');
    await act(async () => (el as HTMLElement).click());
  }

  /** Types into an input or text box as a user does (React sees the change). */
  async type(el: HTMLInputElement | HTMLTextAreaElement | null, value: string): Promise<void> {
    if (!el) throw new Error('nothing to type into');
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    await act(async () => {
      Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  }

  async stop(): Promise<void> {
    await act(async () => this.#root?.unmount());
    this.container.remove();
    useMainStore.setState({ rpc: null });
    this.rpc.destroy();
    useTransport(null);
  }
}
