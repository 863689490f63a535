// The media routes as the shell serves them on the page's origin, from
// bytes a test registers: /image/<hex>/<size name> and /video/<hex> (a
// Range answered 206 with Content-Range). Anything else under them is 404,
// as for a file this device does not hold. Every request is recorded.
import { deflateSync } from 'node:zlib';
import type { IncomingMessage, ServerResponse } from 'node:http';

const SIZES = new Set(['square100', 'small', '720p', '1080p', '2k', '4k', '8k', 'original']);

export interface FakeMedia {
  /** Serves `bytes` as the image of `hex` at every size name. */
  addImage(hex: string, bytes: Uint8Array, type?: string): void;
  /** Serves `bytes` as the stream of `hex`. */
  addVideo(hex: string, bytes: Uint8Array, type?: string): void;
  /** Paths (with query) asked under /image/ and /video/, in order. */
  readonly requests: string[];
  handle(req: IncomingMessage, res: ServerResponse): boolean;
}

export function fakeMedia(): FakeMedia {
  const images = new Map<string, { bytes: Uint8Array; type: string }>();
  const videos = new Map<string, { bytes: Uint8Array; type: string }>();
  const requests: string[] = [];
  return {
    requests,
    addImage: (hex, bytes, type = 'image/png') => images.set(hex, { bytes, type }),
    addVideo: (hex, bytes, type = 'video/mp4') => videos.set(hex, { bytes, type }),
    handle(req, res) {
      const url = req.url ?? '/';
      const path = url.split('?')[0];
      const parts = path.split('/').slice(1);
      if (parts[0] !== 'image' && parts[0] !== 'video') return false;
      requests.push(url);
      const notFound = () => res.writeHead(404, { 'cache-control': 'no-store' }).end();
      if (parts[0] === 'image') {
        const image = parts.length === 3 && SIZES.has(parts[2]) ? images.get(parts[1]) : undefined;
        if (!image) return notFound(), true;
        res.writeHead(200, { 'content-type': image.type, 'cache-control': 'no-store' }).end(image.bytes);
        return true;
      }
      const video = parts.length === 2 ? videos.get(parts[1]) : undefined;
      if (!video) return notFound(), true;
      const total = video.bytes.length;
      const range = /^bytes=(\d*)-(\d*)$/.exec(String(req.headers.range ?? ''));
      if (!range) {
        res.writeHead(200, { 'content-type': video.type, 'accept-ranges': 'bytes', 'content-length': total }).end(video.bytes);
        return true;
      }
      let start = range[1] === '' ? Math.max(0, total - Number(range[2])) : Number(range[1]);
      let end = range[1] !== '' && range[2] !== '' ? Math.min(Number(range[2]), total - 1) : total - 1;
      if (start >= total || start > end) {
        res.writeHead(416, { 'content-range': `bytes */${total}` }).end();
        return true;
      }
      start = Math.max(0, start);
      end = Math.max(start, end);
      res
        .writeHead(206, { 'content-type': video.type, 'content-range': `bytes ${start}-${end}/${total}`, 'content-length': end - start + 1 })
        .end(video.bytes.subarray(start, end + 1));
      return true;
    },
  };
}

function crc32(bytes: Uint8Array): number {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

/** A valid one-pixel PNG of the given grey, for an image element to load. */
export function tinyPng(grey = 128): Uint8Array {
  const chunk = (type: string, data: Uint8Array) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    out.set(data, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(1, 0);
  header.writeUInt32BE(1, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.from([0, grey]))),
    chunk('IEND', new Uint8Array()),
  ]);
}
