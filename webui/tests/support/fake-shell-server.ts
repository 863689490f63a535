// The fake backend behind the shell's own page interface, for Chromium: a
// loopback server that serves the built page with the shell's page.js put in
// first (read from the shell's source folder), and speaks the shell's
// WebSocket protocol on /.shell/ws:
//   text   {"t":"invoke","id":N,"cmd":…,"args":{…}}, or with "headers" and
//          "body":true followed by the binary body frame (kind 1);
//          {"t":"window","op":"close"}; {"t":"event",…}
//   answer {"t":"answer","id":N,"ok":true,"value":…} or ok false with "error"
//   binary kind byte, big-endian 32-bit id, bytes: 1 a body, 2 a channel message
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { IncomingMessage } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocketServer, type RawData, type WebSocket } from 'ws';
import { servePage, type PageServer } from './server';
import type { FakeBackend, FakeChannel, WindowOp } from './fake-backend';
import { fakeMedia, type FakeMedia } from './fake-media';

const BODY = 1;
const CHANNEL_MESSAGE = 2;

export const pageScriptPath = join(dirname(fileURLToPath(import.meta.url)), '../../../webshell/src/page/page.js');

const TAG = '<script src="/.shell/page.js"></script>';

/** Puts the shell's script first into a page document, where the shell does. */
export function withPageScript(html: string): string {
  const lower = html.toLowerCase();
  for (const open of ['<head', '<html', '<!doctype']) {
    let at = lower.indexOf(open);
    while (at >= 0 && !/[>\s]/.test(lower[at + open.length] ?? '')) at = lower.indexOf(open, at + 1);
    if (at < 0) continue;
    const close = lower.indexOf('>', at);
    if (close < 0) continue;
    return html.slice(0, close + 1) + TAG + html.slice(close + 1);
  }
  return TAG + html;
}

export interface FakeShellServer extends PageServer {
  backend: FakeBackend;
  /** The media routes on the page's origin. */
  media: FakeMedia;
}

function toBuffer(data: RawData): Buffer {
  if (Array.isArray(data)) return Buffer.concat(data);
  if (data instanceof ArrayBuffer) return Buffer.from(data);
  return data;
}

function connection(ws: WebSocket, backend: FakeBackend): void {
  const pending = new Map<number, { cmd: string; headers: Record<string, string> }>();
  const answer = (id: number, result: Promise<unknown>) => {
    result.then(
      (value) => ws.send(JSON.stringify({ t: 'answer', id, ok: true, value: value ?? null })),
      (error) => ws.send(JSON.stringify({ t: 'answer', id, ok: false, error: String(error) })),
    );
  };
  const channel = (ref: unknown): FakeChannel | undefined => {
    const id = (ref as { __channel?: unknown } | null)?.__channel;
    if (typeof id !== 'number' || !Number.isInteger(id) || id < 0 || id > 0xffffffff) return undefined;
    return {
      id,
      send(bytes) {
        const frame = Buffer.alloc(5 + bytes.length);
        frame[0] = CHANNEL_MESSAGE;
        frame.writeUInt32BE(id, 1);
        frame.set(bytes, 5);
        ws.send(frame);
      },
    };
  };
  const run = (id: number, cmd: string, args: Record<string, unknown> | null, body: Uint8Array | null, headers: Record<string, string>) =>
    answer(id, backend.invoke({ cmd, args, body, headers, channel }));

  ws.on('message', (data, isBinary) => {
    const bytes = toBuffer(data);
    if (!isBinary) {
      let frame: { t?: string; id?: number; cmd?: string; args?: Record<string, unknown>; headers?: Record<string, string>; body?: boolean; op?: string };
      try {
        frame = JSON.parse(bytes.toString('utf8'));
      } catch {
        return;
      }
      if (frame.t === 'invoke' && typeof frame.id === 'number' && typeof frame.cmd === 'string') {
        if (frame.body) pending.set(frame.id, { cmd: frame.cmd, headers: frame.headers ?? {} });
        else run(frame.id, frame.cmd, frame.args ?? {}, null, {});
      } else if (frame.t === 'window' && typeof frame.op === 'string') {
        backend.windowCalls.push(frame.op as WindowOp);
      }
      return;
    }
    if (bytes.length < 5 || bytes[0] !== BODY) return;
    const id = bytes.readUInt32BE(1);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    run(id, call.cmd, null, new Uint8Array(bytes.subarray(5)), call.headers);
  });
}

/** Serves `root` (the built page) with the shell's script in front of `backend`. */
export async function serveFakeShell(root: string, backend: FakeBackend): Promise<FakeShellServer> {
  const media = fakeMedia();
  const server = await servePage(root, { transformHtml: withPageScript, handle: media.handle });
  server.addFile('/.shell/page.js', readFileSync(pageScriptPath, 'utf8'));
  const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
  server.http.on('upgrade', (req: IncomingMessage, socket: Duplex, head: Buffer) => {
    if ((req.url ?? '').split('?')[0] !== '/.shell/ws') {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => connection(ws, backend));
  });
  const close = server.close;
  return {
    ...server,
    backend,
    media,
    close: async () => {
      for (const ws of wss.clients) ws.terminate();
      await new Promise<void>((resolve) => wss.close(() => resolve()));
      await close();
    },
  };
}
