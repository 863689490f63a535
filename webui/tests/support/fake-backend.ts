// A fake of the program behind the page: the shell's desktop commands and the
// backend's RPC server, scripted by each test. It stands in until the
// backend's page methods exist, in two ways:
//   - `transport()` is a ShellTransport for platform/shell under vitest;
//   - fake-shell-server.ts puts it behind the shell's real page.js and
//     WebSocket protocol for Chromium.
//
// The RPC side answers as the backend does: a method table whose handlers
// answer ack, err, `sig` items or `fin`; an unknown method gets 300 "No
// method found: " + name; {end: id} closes an open request with {fin: id};
// `signals` confirms with ["ok"] and stays open for `emit`.
import { createHash } from 'node:crypto';
import { decode, encode } from '../../src/rpc/cbor';
import type { ShellTransport, ShellWindow } from '../../src/platform/shell';

export type Frame = Record<string, unknown>;

/** Where answers go: the channel the page gave `rpc_init`. */
export interface FakeChannel {
  id: number;
  send(bytes: Uint8Array): void;
}

/** One command as it reaches the shell: JSON args, or a raw body with headers. */
export interface Invocation {
  cmd: string;
  args: Record<string, unknown> | null;
  body: Uint8Array | null;
  headers: Record<string, string>;
  /** The channel a `{__channel: id}` in the arguments names. */
  channel(ref: unknown): FakeChannel | undefined;
}

export type CommandHandler = (inv: Invocation) => unknown | Promise<unknown>;

/** One request of the page, open until ack, err or fin. */
export class Call {
  open = true;
  /** Items the page sent on this request (its context's `emit`). */
  readonly received: unknown[] = [];

  constructor(
    private readonly backend: FakeBackend,
    readonly id: number | undefined,
    readonly op: string,
    readonly args: unknown,
  ) {}

  ack(data: unknown = null): void {
    this.#final({ ack: this.id, data });
  }
  err(code: number, msg: string): void {
    this.#final({ err: this.id, data: { code, msg } });
  }
  sig(data: unknown): void {
    if (this.open) this.backend.write({ sig: this.id, data });
  }
  fin(): void {
    this.#final({ fin: this.id });
  }

  #final(frame: Frame): void {
    if (!this.open) return;
    this.open = false;
    this.backend.closeCall(this);
    this.backend.write(frame);
  }
}

export type MethodHandler = (call: Call) => void | Promise<void>;

export type WindowOp = keyof ShellWindow;

const UNSUPPORTED = 'unsupported on this platform';

export class FakeBackend {
  readonly methods = new Map<string, MethodHandler>();
  readonly commands = new Map<string, CommandHandler>();
  /** Every frame the page sent through rpc_send, decoded, in order. */
  readonly frames: Frame[] = [];
  /** Every frame written to the page's channel, in order. */
  readonly sent: Frame[] = [];
  /** How many channel messages actually went out (none while there is no channel). */
  delivered = 0;
  /** webui_log lines as the backend writes them to standard error. */
  readonly logs: string[] = [];
  /** Window operations the page asked for, refused ones too. */
  readonly windowCalls: WindowOp[] = [];
  /** Operations the window refuses, as a browser window does. */
  refusedWindowOps = new Set<WindowOp>(['minimize', 'toggleMaximize', 'startDragging']);
  maximized = false;
  /** Whether {end: id} is answered by {fin: id}, as the backend does. */
  endAnswers = true;
  /** Commands with their arguments (a body as its length), in order. */
  readonly invocations: { cmd: string; args: unknown; headers: Record<string, string> }[] = [];

  #channel: FakeChannel | null = null;
  #open = new Map<number, Call>();
  #signals = new Set<Call>();

  constructor() {
    this.method('signals', (call) => {
      this.#signals.add(call);
      call.sig(['ok']);
    });
    this.commands.set('rpc_init', (inv) => {
      const channel = inv.channel(inv.args?.channel);
      if (!channel) throw 'rpc_init: expected {channel}';
      // A reloaded page starts over: its requests, and their ids, are new.
      this.#channel = channel;
      this.#open.clear();
      this.#signals.clear();
      return null;
    });
    this.commands.set('rpc_send', (inv) => {
      if (!inv.body) throw 'decode cbor: expected the frame as raw bytes';
      let frame: unknown;
      try {
        frame = decode(inv.body);
      } catch (e) {
        throw `decode cbor: ${(e as Error).message}`;
      }
      if (typeof frame !== 'object' || frame === null || Array.isArray(frame)) throw 'decode cbor: not a map';
      this.#received(frame as Frame);
      return null;
    });
    this.commands.set('webui_log', (inv) => {
      if (!inv.args) throw 'webui_log expects JSON payload, got raw bytes';
      const level = typeof inv.args.level === 'string' ? inv.args.level : 'log';
      const msg = String(inv.args.msg ?? '');
      const args = Array.isArray(inv.args.args) ? inv.args.args : [];
      // As the backend writes it: texts as they are, other values as JSON.
      const shown = args.map((a) => ' ' + (typeof a === 'string' ? a : JSON.stringify(a)));
      this.logs.push(`[webui:${level}] ${msg}${shown.join('')}`);
      return null;
    });
    this.commands.set('files_ingest_bytes', (inv) => {
      if (!inv.body) throw 'files_ingest_bytes expects raw bytes or a byte array';
      return {
        hash: createHash('sha256').update(inv.body).digest('hex'),
        name: inv.headers['x-file-name'] ?? '',
        type: inv.headers['x-file-type'] ?? 'application/octet-stream',
        size: inv.body.length,
      };
    });
  }

  /** Registers (or replaces) a method. */
  method(name: string, handler: MethodHandler): this {
    this.methods.set(name, handler);
    return this;
  }

  /**
   * Holds every call of the shell command `name` until `release`, as a slow
   * upload is; `restore` releases them and puts the command's own handler
   * back.
   */
  hold(name: string): { release(): void; restore(): void } {
    const own = this.commands.get(name)!;
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    this.commands.set(name, async (inv) => {
      await held;
      return own(inv);
    });
    return {
      release: () => release(),
      restore: () => {
        release();
        this.commands.set(name, own);
      },
    };
  }

  /** A method that always answers `data`. */
  answer(name: string, data: unknown): this {
    return this.method(name, (call) => call.ack(data));
  }

  /** Sends [name, ...args] on every open `signals` subscription. */
  emit(name: string, ...args: unknown[]): void {
    for (const call of this.#signals) call.sig([name, ...args]);
  }

  /** Requests still open (streams, and requests a handler has not answered). */
  openCalls(): Call[] {
    return [...this.#open.values()];
  }

  /** Runs one desktop command as the shell would; rejects with the failure's text. */
  async invoke(inv: Invocation): Promise<unknown> {
    this.invocations.push({ cmd: inv.cmd, args: inv.body ? { bodyBytes: inv.body.length } : inv.args, headers: inv.headers });
    const handler = this.commands.get(inv.cmd);
    if (!handler) throw `unknown command: ${inv.cmd}`;
    return handler(inv);
  }

  /** Writes one frame to the page's channel (dropped while there is none). */
  write(frame: Frame): void {
    if (frame.ack === undefined && frame.err === undefined && frame.sig === undefined && frame.fin === undefined) return;
    this.sent.push(frame);
    if (!this.#channel) return;
    this.#channel.send(encode(frame));
    this.delivered++;
  }

  #closedHandlers = new Set<() => void>();

  /** The shell's "closed" event: the program behind the page is gone. */
  closeShell(): void {
    for (const handler of [...this.#closedHandlers]) handler();
  }

  /** Sends raw bytes on the channel, as a broken backend might. */
  writeRaw(bytes: Uint8Array): void {
    if (!this.#channel) return;
    this.#channel.send(bytes);
    this.delivered++;
  }

  closeCall(call: Call): void {
    if (call.id !== undefined) this.#open.delete(call.id);
    this.#signals.delete(call);
  }

  /** Resolves once `pred` holds, polling; fails after `ms`. */
  async until(pred: () => boolean, ms = 5000): Promise<void> {
    const end = Date.now() + ms;
    while (!pred()) {
      if (Date.now() > end) throw new Error('fake backend: condition not reached in time');
      await new Promise((r) => setTimeout(r, 5));
    }
  }

  /** The in-process transport for platform/shell: JSON goes through a JSON round trip, as on the wire. */
  transport(): ShellTransport {
    const channels = new Map<number, (message: unknown) => void>();
    let nextChannel = 1;
    const backend = this;
    class Channel {
      readonly id = nextChannel++;
      constructor(onmessage: (message: unknown) => void) {
        channels.set(this.id, onmessage);
      }
      toJSON() {
        return { __channel: this.id };
      }
    }
    const channelOf = (ref: unknown): FakeChannel | undefined => {
      const id = (ref as { __channel?: unknown } | null)?.__channel;
      const onmessage = typeof id === 'number' ? channels.get(id) : undefined;
      if (!onmessage) return undefined;
      return {
        id: id as number,
        // Each message arrives on its own, after the current task, as an ArrayBuffer.
        send: (bytes) => {
          const copy = bytes.slice().buffer;
          queueMicrotask(() => onmessage(copy));
        },
      };
    };
    const windowOp = (op: WindowOp) => async () => {
      backend.windowCalls.push(op);
      if (backend.refusedWindowOps.has(op)) throw UNSUPPORTED;
      if (op === 'isMaximized') return backend.maximized;
      if (op === 'toggleMaximize') backend.maximized = !backend.maximized;
      return undefined;
    };
    const win: ShellWindow = {
      minimize: windowOp('minimize'),
      toggleMaximize: windowOp('toggleMaximize'),
      close: windowOp('close'),
      isMaximized: windowOp('isMaximized') as () => Promise<boolean>,
      startDragging: windowOp('startDragging'),
    };
    return {
      async invoke(cmd, args, options) {
        const raw =
          args instanceof ArrayBuffer
            ? new Uint8Array(args.slice(0))
            : ArrayBuffer.isView(args)
              ? new Uint8Array(args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength))
              : null;
        return backend.invoke({
          cmd,
          args: raw ? null : JSON.parse(JSON.stringify(args ?? {})),
          body: raw,
          headers: raw ? { ...(options?.headers ?? {}) } : {},
          channel: channelOf,
        });
      },
      Channel,
      getCurrentWindow: () => win,
      async listen(event, handler) {
        if (event !== 'closed') return () => {};
        backend.#closedHandlers.add(handler);
        return () => backend.#closedHandlers.delete(handler);
      },
    };
  }

  #received(frame: Frame): void {
    this.frames.push(frame);
    if (typeof frame.op === 'string') {
      const id = typeof frame.id === 'number' ? frame.id : undefined;
      const call = new Call(this, id, frame.op, frame.args);
      if (id !== undefined) this.#open.set(id, call);
      const handler = this.methods.get(frame.op);
      if (!handler) {
        call.err(300, `No method found: ${frame.op}`);
        return;
      }
      const failed = (e: unknown) => call.err(500, String((e as Error)?.message ?? e));
      try {
        void Promise.resolve(handler(call)).catch(failed);
      } catch (e) {
        failed(e);
      }
      return;
    }
    if (typeof frame.end === 'number') {
      if (this.endAnswers) this.#open.get(frame.end)?.fin();
      return;
    }
    if (typeof frame.sig === 'number') {
      this.#open.get(frame.sig)?.received.push(frame.data);
    }
  }
}

/**
 * A backend with what the application asks while it starts and lays out its
 * shell, for a user signed in with `identities` (the first is the one in
 * use) whose profile is `profile`, with nothing yet stored (host and
 * session ids are 32 bytes of 9 and of 8): suites add or replace the
 * answers their screens need.
 */
export function startingBackend(identities: unknown[], profile: unknown = null): FakeBackend {
  const fill = (n: number) => new Uint8Array(32).fill(n);
  return new FakeBackend()
    .answer('locale.set', null)
    .answer('core.status', { connected: true, login: 'normal' })
    .answer('identity.list', identities)
    .answer('host.get', { hid: fill(9) })
    .answer('sync.stopped', [])
    .answer('transfer.list', {})
    .answer('peers.online', [])
    .answer('peer.self', { hid: fill(9), sid: fill(8) })
    .answer('discussion.list', [])
    .answer('readCursor.list', [])
    .answer('invite.list', [])
    .answer('profile.get', profile)
    .answer('identity.get', null);
}

/** The starting backend with the lists the screens of discussions and channels read, empty. */
export function signedInBackend(identities: unknown[]): FakeBackend {
  return startingBackend(identities)
    .answer('comment.tree', [])
    .answer('videoPost.list', [])
    .answer('channel.list', [])
    .answer('notify.viewing', null);
}
