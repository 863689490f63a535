// The page's one door to the desktop shell: its commands, its byte channel,
// the window controls, the title bar's drag region and dropped files. No
// other module touches the shell's script (`window.webshell`, loaded by the
// shell before the page); tests put a transport of their own in its place.
//
// Failures of commands reject with the shell's text. Window operations the
// shell refuses (a browser window cannot be minimized or dragged by the page)
// resolve quietly: the controls stay, and nothing is reported.

export interface InvokeOptions {
  headers?: Record<string, string>;
}

/** A byte channel as the shell makes it; it travels inside a command's arguments. */
export interface ShellChannel {
  toJSON(): unknown;
}

export interface ShellWindow {
  minimize(): Promise<unknown>;
  toggleMaximize(): Promise<unknown>;
  close(): Promise<unknown>;
  isMaximized(): Promise<boolean>;
  startDragging(): Promise<unknown>;
}

/** What the shell's script offers the page. */
export interface ShellTransport {
  invoke(cmd: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView, options?: InvokeOptions): Promise<unknown>;
  Channel: new (onmessage: (message: unknown) => void) => ShellChannel;
  getCurrentWindow(): ShellWindow;
  /** The shell's events; "closed" says the program behind the page is gone. */
  listen?(event: string, handler: () => void): Promise<() => void>;
}

declare global {
  interface Window {
    webshell?: ShellTransport;
  }
}

let override: ShellTransport | null = null;

/** Replaces the shell's script (tests); null goes back to it. */
export function useTransport(transport: ShellTransport | null): void {
  override = transport;
  announceAvailable();
}

/** Whether commands can be invoked now. */
export function shellAvailable(): boolean {
  return !!(override ?? (typeof window !== 'undefined' ? window.webshell : undefined));
}

const availableWaiters: (() => void)[] = [];

function announceAvailable(): void {
  if (!shellAvailable()) return;
  for (const waiter of availableWaiters.splice(0)) waiter();
}

/**
 * Calls `cb` once commands can be invoked: at once when they can, else when
 * the shell's script sets `window.webshell` (or a test puts a transport in).
 */
export function whenShellAvailable(cb: () => void): void {
  if (shellAvailable()) {
    cb();
    return;
  }
  availableWaiters.push(cb);
  if (typeof window === 'undefined' || Object.getOwnPropertyDescriptor(window, 'webshell')) return;
  // The shell's script assigns the property; catch that moment.
  Object.defineProperty(window, 'webshell', {
    configurable: true,
    enumerable: true,
    get: () => undefined,
    set(value: ShellTransport | undefined) {
      Object.defineProperty(window, 'webshell', { configurable: true, enumerable: true, writable: true, value });
      announceAvailable();
    },
  });
}

function transport(): ShellTransport {
  const t = override ?? (typeof window !== 'undefined' ? window.webshell : undefined);
  if (!t) throw new Error('the desktop shell is not available');
  return t;
}

/**
 * Runs a desktop command: `args` a JSON record, or a raw body (bytes) with
 * `options.headers`. Resolves with the command's answer.
 */
export function invoke(
  cmd: string,
  args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView,
  options?: InvokeOptions,
): Promise<unknown> {
  try {
    return transport().invoke(cmd, args, options);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The text of a failed command: the shell rejects with the failure's text, a page error with its message. */
export function failureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/** A new byte channel; `onmessage` gets every message, in the order sent. */
export class Channel implements ShellChannel {
  readonly #inner: ShellChannel;

  constructor(onmessage: (message: unknown) => void) {
    this.#inner = new (transport().Channel)(onmessage);
  }

  toJSON(): unknown {
    return this.#inner.toJSON();
  }
}

function quietly<T>(op: (w: ShellWindow) => Promise<T>, refused: T): Promise<T> {
  try {
    return op(transport().getCurrentWindow()).catch(() => refused);
  } catch {
    return Promise.resolve(refused);
  }
}

/** The window the page runs in; a refused operation resolves without effect. */
export const appWindow = {
  minimize: () => quietly((w) => w.minimize(), undefined),
  toggleMaximize: () => quietly((w) => w.toggleMaximize(), undefined),
  /** Toggles maximization; true only when the shell did it (the state is worth re-reading). */
  toggleMaximizeDone: () => quietly((w) => w.toggleMaximize().then(() => true), false),
  close: () => quietly((w) => w.close(), undefined),
  isMaximized: () => quietly((w) => w.isMaximized().then(Boolean), false),
  startDragging: () => quietly((w) => w.startDragging(), undefined),
};

/**
 * Calls `handler` once the program behind the page is gone: its connection
 * closed and a new one was refused. The shell then sends nothing more.
 * Returns the unsubscribe.
 */
export function onShellClosed(handler: () => void): () => void {
  let unlisten: (() => void) | null = null;
  let dropped = false;
  whenShellAvailable(() => {
    if (dropped) return;
    const listen = transport().listen;
    if (!listen) return;
    listen
      .call(transport(), 'closed', handler)
      .then((u) => {
        if (dropped) u();
        else unlisten = u;
      })
      .catch(() => {});
  });
  return () => {
    dropped = true;
    unlisten?.();
  };
}

/** Put on the title bar: pressing there (not on a control) drags the window. */
export const DRAG_REGION = 'data-drag-region';
export const dragRegion = { [DRAG_REGION]: '' } as const;

export interface DropEvent {
  type: 'drop';
  /** The dropped files; a browser gives no paths, so they are ingested by bytes. */
  files: File[];
}

const dropHandlers = new Set<(event: DropEvent) => void>();

/** Calls `handler` once per drop on the window; returns the unsubscribe. */
export function onDrop(handler: (event: DropEvent) => void): () => void {
  dropHandlers.add(handler);
  return () => {
    dropHandlers.delete(handler);
  };
}

let installed = false;

/**
 * Takes over the window's drag gestures: a drop anywhere never lets the
 * browser open the file and becomes one "drop" event, and pressing a drag
 * region starts moving the window. Called once at start-up.
 */
export function installShell(target: Window = window): void {
  if (installed) return;
  installed = true;
  const hasFiles = (e: DragEvent) => !!e.dataTransfer && [...e.dataTransfer.types].includes('Files');
  target.addEventListener('dragover', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  });
  target.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    const files = [...(e.dataTransfer?.files ?? [])];
    if (files.length === 0) return;
    const event: DropEvent = { type: 'drop', files };
    for (const handler of [...dropHandlers]) {
      try {
        handler(event);
      } catch (err) {
        console.error('drop handler failed:', err);
      }
    }
  });
  target.document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest(`[${DRAG_REGION}]`);
    // Controls inside the title bar keep their clicks.
    if (!region || e.target.closest('button, a, input, select, textarea, [role="button"]') !== null) return;
    void appWindow.startDragging();
  });
}
