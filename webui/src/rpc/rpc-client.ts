// The frame client: numbers requests, keeps the pending ones and hands each
// received frame to the callback of its request. One per RpcService; it knows
// nothing of the channel, only a function that writes one frame.
//
// Frames written: a request {op, args?, id?}, {end: id} when the request's
// context cancels it, {sig: id, data} from the context's `emit`.
// Frames received: {ack: id, data} and {err: id, data} (final), {sig: id,
// data} (one streamed item, the request stays), {fin: id} (stream ended).
// Ids start at 1 and are never reused within one client.

export type Frame = Record<string, unknown>;
export type Writer = (frame: Frame) => void;

/** What a request's callback gets as `this`. */
export interface RequestContext {
  readonly id: number;
  /** Marks the request canceled and asks the backend to end it. */
  cancel(): void;
  /** Sends one item to the backend on this request. */
  emit(data: unknown): void;
}

export type Callback = (this: RequestContext, err: unknown, data: unknown, final: boolean) => unknown;

interface Entry {
  cb: Callback;
  context: RequestContext;
  canceled: boolean;
}

/** How long a canceled request may wait for its final frame before that is logged. */
export const CANCEL_GRACE_MS = 1500;

export class Client {
  #write: Writer | null;
  #requests: Map<number, Entry> | null = new Map();
  #id = 0;

  constructor(write: Writer) {
    this.#write = write;
  }

  /** The number of requests still waiting for their final frame. */
  get pending(): number {
    return this.#requests?.size ?? 0;
  }

  request(op: string, args: unknown, cb: Callback): number;
  request(op: string, args: unknown, cb?: Callback): number | null;
  request(op: string, args: unknown, cb?: Callback): number | null {
    const id = ++this.#id;
    const frame: Frame = { op };
    if (Array.isArray(args)) frame.args = args;
    if (cb) {
      frame.id = id;
      const context = this.#context(id);
      this.#requests?.set(id, { cb, context, canceled: false });
    }
    this.#write?.(frame);
    return cb ? id : null;
  }

  /** The same request as a promise: the data, or a rejection with the first error's data. */
  requestAsync(op: string, args: unknown): Promise<unknown> {
    return new Promise((resolve, reject) => {
      this.request(op, args, (err, data) => {
        if (err) reject(data);
        else resolve(data);
      });
    });
  }

  messageReceived(frame: Frame): unknown {
    const final = !!(frame.err || frame.ack || frame.fin);
    const id = (frame.ack ?? frame.err ?? frame.sig ?? frame.fin) as number;
    const requests = this.#requests;
    const entry = requests?.get(id);
    let result: unknown;
    if (entry?.cb) {
      if ('fin' in frame && frame.fin) {
        result = entry.cb.call(entry.context, undefined, undefined, true);
      } else if (entry.canceled) {
        console.log('This request is canceled. Not calling the callback.');
      } else {
        const isErr = 'err' in frame && !!frame.err;
        result = entry.cb.call(entry.context, isErr ? frame.data : undefined, frame.data, final);
      }
    }
    // The callback may have destroyed this client; the table it had is gone then.
    if (final) requests?.delete(id);
    return result;
  }

  destroy(): void {
    this.#requests = null;
    this.#write = null;
  }

  #context(id: number): RequestContext {
    return {
      id,
      cancel: () => {
        const entry = this.#requests?.get(id);
        if (!entry) return;
        entry.canceled = true;
        this.#write?.({ end: id });
        setTimeout(() => {
          if (this.#requests?.get(id) === entry) {
            console.log('rpc-client: timeout, the request has not been removed while it was canceled', id, entry);
          }
        }, CANCEL_GRACE_MS);
      },
      emit: (data: unknown) => {
        this.#write?.({ sig: id, data });
      },
    };
  }
}
