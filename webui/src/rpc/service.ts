// RpcService: the page's connection to the backend. `connect` opens one
// channel with `rpc_init`; every request then goes out as a CBOR frame
// through `rpc_send`, and every answer comes back on the channel, matched by
// id. `request` resolves to a pair [err, data] and never rejects for a
// backend error: on success err is null and data has every 32-byte value
// turned into an Identifier; on an error answer both are the error record
// {code, msg} as received.
//
// The page runs on one thread; callbacks run one at a time in the order the
// frames arrive. The main store makes a new service for every connection
// attempt and destroys the previous one: after `destroy` no frame is written
// and no callback runs.
//
// Diagnostics: with the local-storage key `rpc` set, every frame is logged;
// with `debug` set, every successful answer. Recovery words pass through the
// `backup.` methods, and the console is mirrored into the backend's log, so
// their arguments and answers are logged as "[redacted]".
import { decode, encode } from './cbor';
import { Client, type Callback, type Frame } from './rpc-client';
import { fromWire, toWire } from './identifier';
import { Channel, invoke } from '../platform/shell';
import { t } from '../i18n/texts';

export interface RpcError {
  code: number;
  msg: string;
}

export type RpcResult<T = unknown> = [null, T] | [RpcError, RpcError];

/** The code of the answer given while the service has no channel yet. */
export const NOT_CONNECTED = 7;

/** The page's texts, in the current language. */
export const rpcTexts = {
  notConnected: (): string => t('rpc.notConnected'),
};

const REDACTED = '[redacted]';

function switchOn(key: string): boolean {
  try {
    return !!globalThis.localStorage?.getItem(key);
  } catch {
    return false;
  }
}

const secretMethod = (op: unknown) => typeof op === 'string' && op.startsWith('backup.');

function frameId(frame: Frame): unknown {
  return frame.ack ?? frame.err ?? frame.sig ?? frame.fin ?? frame.end ?? frame.id;
}

function asBytes(message: unknown): Uint8Array {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  if (Array.isArray(message)) return Uint8Array.from(message as number[]);
  throw new Error(`a channel message of type ${typeof message}`);
}

function isFrame(value: unknown): value is Frame {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && !(value instanceof Uint8Array);
}

export class RpcService {
  client: Client | null = null;
  ready = false;
  connecting = false;
  destroyed = false;
  #channelMode = false;
  /** Ids of this client's `backup.` requests, whose answers are not logged. */
  #secretIds = new Set<unknown>();

  async connect(): Promise<void> {
    if (this.destroyed) throw new Error('RpcService has been destroyed');
    if (this.connecting) throw new Error('Connection already in progress');
    this.connecting = true;

    const secretIds = new Set<unknown>();
    this.#secretIds = secretIds;
    const client = new Client((frame) => {
      if (secretMethod(frame.op) && frame.id !== undefined) secretIds.add(frame.id);
      if (switchOn('rpc')) console.log('> rpc frame:', this.#forLog(frame));
      let body: Uint8Array;
      try {
        body = encode(frame);
      } catch (e) {
        console.error('rpc: a frame that cannot be encoded is not sent:', e);
        return;
      }
      // Answers come on the channel; a failed send just leaves its request unanswered.
      invoke('rpc_send', body).catch((e) => console.error('rpc_send failed:', e));
    });
    this.client = client;

    const channel = new Channel((message) => {
      if (this.client !== client) return;
      let frame: unknown;
      try {
        frame = decode(asBytes(message));
        if (!isFrame(frame)) throw new Error('a frame that is not a map');
      } catch (e) {
        console.error('rpc: dropped a frame that does not decode:', e);
        return;
      }
      if (switchOn('rpc')) console.log('< rpc frame:', this.#forLog(frame));
      try {
        client.messageReceived(frame);
      } catch (e) {
        console.error('rpc: handling a frame failed:', e);
      }
    });

    await invoke('rpc_init', { channel });
    if (this.destroyed) return;
    this.ready = true;
    this.connecting = false;
    this.#channelMode = true;
  }

  request<T = unknown>(method: string, args: unknown[] = []): Promise<RpcResult<T>> {
    if (this.destroyed) return Promise.reject(new Error('RpcService has been destroyed'));
    if (!this.#channelMode || !this.client) {
      return Promise.resolve([
        { code: NOT_CONNECTED, msg: rpcTexts.notConnected() },
        { code: NOT_CONNECTED, msg: rpcTexts.notConnected() },
      ]);
    }
    return new Promise((resolve) => {
      let answered = false;
      this.client!.request(method, toWire(args), (err, data) => {
        if (answered) return;
        answered = true;
        if (err) {
          resolve([err as RpcError, data as RpcError]);
          return;
        }
        if (switchOn('debug')) console.log(method, '> ', secretMethod(method) ? REDACTED : data);
        // A bare fin carries no data: the pair is [null, null].
        resolve([null, (data === undefined ? null : fromWire(data)) as T]);
      });
    });
  }

  /**
   * Calls `cb` for every answer, data as received; returns the id, 0 without a client.
   * The page never ends a request it started: a stream ends with the backend or `destroy`.
   */
  requestCallback(method: string, args: unknown[], cb: Callback): number {
    if (!this.client) return 0;
    return this.client.request(method, toWire(args), cb);
  }

  destroy(): void {
    this.destroyed = true;
    this.ready = false;
    this.connecting = false;
    this.#channelMode = false;
    this.client?.destroy();
    this.client = null;
  }

  #forLog(frame: Frame): Frame {
    if (secretMethod(frame.op)) return { ...frame, args: REDACTED };
    if (this.#secretIds.has(frameId(frame)) && 'data' in frame) return { ...frame, data: REDACTED };
    return frame;
  }
}
