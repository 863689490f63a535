// Where media elements load files from. The page never reads file bytes
// over RPC: images, video and audio point at the backend's media routes,
// which answer for files held on this device. The base is chosen once per
// page load from the user-agent text.
import { Identifier, toHex } from '../rpc/identifier';

/** Port of the media routes' own loopback server on Android. */
export const MEDIA_PORT = 9123;

/** Size names of the image route. */
export const IMAGE_SIZES = ['square100', 'small', '720p', '1080p', '2k', '4k', '8k', 'original'] as const;
export type ImageSize = (typeof IMAGE_SIZES)[number];

/** What an image link without a size is shown at. */
export const DEFAULT_LINK_SIZE: ImageSize = '720p';

/**
 * The media base for a user agent. On Linux the shell serves the routes on
 * the page's own origin, behind its session cookie, so that is the base;
 * Android is tested first, as its agent text names Linux too.
 */
export function mediaBaseFor(userAgent: string, origin: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes('android')) return `http://127.0.0.1:${MEDIA_PORT}/`;
  if (ua.includes('windows')) return 'http://quorin.localhost/';
  if (ua.includes('linux')) return `${origin}/`;
  return 'quorin://';
}

export type HashLike = Identifier | Uint8Array | string;

/** Any hash form as 64 lowercase hexadecimal characters. */
export function hashHex(hash: HashLike): string {
  return typeof hash === 'string' ? hash.toLowerCase() : toHex(hash);
}

const HEX64 = '[0-9a-fA-F]{64}';
const SIZE = `(?:${IMAGE_SIZES.join('|')})`;
const SIZELESS_IMAGE_LINK = new RegExp(`^/image/${HEX64}$`);

/** Whether a (transformed) image address is a held picture's, the only kind messages may load. */
export function isMediaImage(src: string, base: string): boolean {
  if (!src.startsWith(base)) return false;
  return new RegExp(`^image/${HEX64}(?:/${SIZE})?$`).test(src.slice(base.length));
}

export interface MediaUrls {
  base: string;
  imgSrc(hash: HashLike, options?: { size?: ImageSize }): string;
  videoSrc(hash: HashLike): string;
  /** The Markdown rewrite of one link or image address (further arguments ignored). */
  transformImageUri(link: string, ...rest: unknown[]): string;
}

export function mediaUrls(base: string): MediaUrls {
  return {
    base,
    imgSrc: (hash, options) => `${base}image/${hashHex(hash)}/${options?.size ?? 'square100'}`,
    videoSrc: (hash) => `${base}video/${hashHex(hash)}`,
    transformImageUri(link, ...rest) {
      console.log('Transform', link, ...rest);
      if (!link.startsWith('/image/')) return link;
      // The composers insert links without a size; the route needs one.
      const sized = SIZELESS_IMAGE_LINK.test(link) ? `${link}/${DEFAULT_LINK_SIZE}` : link;
      return `${base}image/${sized.slice('/image/'.length)}`;
    },
  };
}

function pageOrigin(): string {
  return typeof location === 'undefined' ? '' : location.origin;
}

/** The page's media addresses, fixed for the page load. */
export function pageMediaUrls(): MediaUrls {
  return mediaUrls(mediaBaseFor(typeof navigator === 'undefined' ? '' : (navigator.userAgent ?? ''), pageOrigin()));
}
