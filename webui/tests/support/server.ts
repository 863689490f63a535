// A loopback file server for the built page, standing in for the shell: it
// answers exact paths from one folder with their content type, plus extra
// documents and files a test registers (fixtures). Nothing else, no fallback.
// `transformHtml` rewrites every HTML document served (the fake shell puts
// its script in); `http` takes further handlers (upgrades).
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

export interface PageServer {
  origin: string;
  http: Server;
  /** Serves `body` as an HTML document at `path`. */
  addDocument(path: string, body: string): void;
  /** Serves `body` at `path` with the content type of its extension. */
  addFile(path: string, body: string | Uint8Array): void;
  close(): Promise<void>;
}

export interface PageServerOptions {
  transformHtml?: (html: string) => string;
  /** Answers a request before the page's files; false lets them have it. */
  handle?: (req: IncomingMessage, res: ServerResponse) => boolean;
}

export async function servePage(root: string, options: PageServerOptions = {}): Promise<PageServer> {
  const documents = new Map<string, string>();
  const files = new Map<string, string | Uint8Array>();
  const html = (text: string) => (options.transformHtml ? options.transformHtml(text) : text);
  const server: Server = createServer(async (req, res) => {
    if (options.handle?.(req, res)) return;
    const path = decodeURIComponent((req.url ?? '/').split('?')[0]);
    const doc = documents.get(path);
    if (doc !== undefined) {
      res.writeHead(200, { 'content-type': contentTypes['.html'], 'cache-control': 'no-store' });
      res.end(html(doc));
      return;
    }
    const extra = files.get(path);
    if (extra !== undefined) {
      res.writeHead(200, { 'content-type': contentTypes[extname(path)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(extra);
      return;
    }
    const file = normalize(join(root, path === '/' ? '/index.html' : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': contentTypes[extname(file)] ?? 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(extname(file) === '.html' ? html(body.toString('utf8')) : body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const address = server.address();
  if (address === null || typeof address === 'string') throw new Error('server has no port');
  return {
    origin: `http://127.0.0.1:${address.port}`,
    http: server,
    addDocument: (path, body) => documents.set(path, body),
    addFile: (path, body) => files.set(path, body),
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
