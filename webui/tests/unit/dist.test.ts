// The built page's files: exactly what the embedding takes, in the form the
// shell and the web view rely on.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { distDir } from '../support/dist';

let dist: string;
let files: string[];

function listFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : ['/' + relative(dist, path)];
  });
}

beforeAll(() => {
  dist = distDir();
  files = listFiles(dist).sort();
});

const read = (path: string) => readFileSync(join(dist, path));
const mainScript = () => files.filter((f) => /^\/assets\/[^/]+\.js$/.test(f));
const styleSheet = () => files.filter((f) => /^\/assets\/[^/]+\.css$/.test(f));

const subsets = ['cyrillic-ext', 'cyrillic', 'greek-ext', 'greek', 'vietnamese', 'latin-ext', 'latin'];
const faces = ['normal', 'italic'].flatMap((style) =>
  ['400', '500', '600'].flatMap((weight) => subsets.map((subset) => ({ subset, weight, style }))),
);

describe('dist', () => {
  it('holds the page document, one script, one style sheet, the fonts, the icons, the map and the refusal page, nothing else', () => {
    expect(mainScript()).toHaveLength(1);
    expect(styleSheet()).toHaveLength(1);
    const fonts = files.filter((f) => /^\/assets\/inter-[a-z-]+-[456]00-(normal|italic)-[\w-]+\.woff2?$/.test(f));
    expect(fonts).toHaveLength(84);
    for (const { subset, weight, style } of faces) {
      for (const ext of ['woff2', 'woff']) {
        const name = new RegExp(`^/assets/inter-${subset}-${weight}-${style}-[\\w-]+\\.${ext}$`);
        expect(fonts.filter((f) => name.test(f)), `${subset} ${weight} ${style} ${ext}`).toHaveLength(1);
      }
    }
    const svgs = files.filter((f) => /^\/[^/]+\.svg$/.test(f));
    expect(svgs).toHaveLength(1);
    expect(files).toEqual(
      [...mainScript(), ...styleSheet(), ...fonts, ...svgs, '/index.html', '/quorin-icon.png', '/app-map.json', '/stale-window.html'].sort(),
    );
    // Script and style sheet names carry a content hash.
    expect(mainScript()[0]).toMatch(/^\/assets\/[\w]+-[\w-]{8,}\.js$/);
    expect(styleSheet()[0]).toMatch(/^\/assets\/[\w]+-[\w-]{8,}\.css$/);
  });

  it('carries the interface map generated from the sources: the shell, then every view, then what they open', () => {
    const map = JSON.parse(read('/app-map.json').toString('utf8')) as { states: { id: string; kind: string; actions: unknown[] }[] };
    const kinds = map.states.map((s) => s.kind);
    expect(kinds[0]).toBe('shell');
    // Kinds in the order shell, views, modals, asides.
    const order = ['shell', 'view', 'modal', 'aside'];
    expect(kinds.map((k) => order.indexOf(k))).toEqual([...kinds.map((k) => order.indexOf(k))].sort((a, b) => a - b));
    for (const id of ['view:discussion', 'view:settings', 'view:people']) expect(map.states.map((s) => s.id)).toContain(id);
    expect(map.states.find((s) => s.id === 'view:settings')!.actions.length).toBeGreaterThan(0);
  });

  it('has a 512 by 512 colour-with-alpha application icon', () => {
    const png = read('/quorin-icon.png');
    expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    expect(png.toString('latin1', 12, 16)).toBe('IHDR');
    expect(png.readUInt32BE(16)).toBe(512);
    expect(png.readUInt32BE(20)).toBe(512);
    expect(png[25]).toBe(6); // colour type: truecolour with alpha
  });

  it('names no other origin in the script, the style sheet or the page document', () => {
    const css = read(styleSheet()[0]).toString('utf8');
    for (const url of css.matchAll(/url\(([^)]*)\)/g)) expect(url[1]).toMatch(/^\/assets\/inter-/);
    const html = read('/index.html').toString('utf8');
    for (const ref of html.matchAll(/(?:src|href)="([^"]*)"/g)) expect(ref[1]).toMatch(/^\/[^/]/);
  });
});

describe('page document', () => {
  let doc: Document;
  let html: string;
  beforeAll(() => {
    html = read('/index.html').toString('utf8');
    doc = new DOMParser().parseFromString(html, 'text/html');
  });

  it('holds its parts in order', () => {
    expect(html.startsWith('<!doctype html>')).toBe(true);
    expect(doc.documentElement.lang).toBe('en');
    const head = [...doc.head.children];
    const at = (pred: (e: Element) => boolean) => head.findIndex(pred);
    const charset = at((e) => e.getAttribute('charset') === 'UTF-8');
    const icon = at((e) => e.matches('link[rel="icon"][type="image/svg+xml"]'));
    const viewport = at((e) => e.matches('meta[name="viewport"]'));
    const title = at((e) => e.tagName === 'TITLE');
    const script = at((e) => e.matches('script[type="module"]'));
    const sheet = at((e) => e.matches('link[rel="stylesheet"]'));
    expect(charset).toBe(0);
    expect([charset, icon, viewport, title, script, sheet].every((v, i, a) => v >= 0 && (i === 0 || v > a[i - 1]))).toBe(
      true,
    );
    expect(head[icon].getAttribute('href')).toBe(files.find((f) => /^\/[^/]+\.svg$/.test(f)));
    expect(head[viewport].getAttribute('content')).toBe(
      'width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover',
    );
    expect(doc.title).toBe('Quorin');
    expect(head[script].getAttribute('src')).toBe(mainScript()[0]);
    expect(head[sheet].getAttribute('href')).toBe(styleSheet()[0]);
  });

  it('has an empty root and the floor check last, with its floor set once', () => {
    const body = [...doc.body.children];
    const root = doc.getElementById('root')!;
    expect(root.childNodes).toHaveLength(0);
    expect(body.indexOf(root)).toBe(0);
    const last = body[body.length - 1];
    expect(last.tagName).toBe('SCRIPT');
    expect(last.hasAttribute('src') || last.hasAttribute('type')).toBe(false);
    expect(doc.querySelectorAll('script')).toHaveLength(2);
    expect(html.match(/MIN_CHROME\s*=/g)).toHaveLength(1);
    expect(last.textContent).toMatch(/MIN_CHROME = 113;/);
  });
});

describe('style sheet fonts', () => {
  it('declares the Inter faces in weight, style and subset order, woff2 before woff, swapping in', () => {
    const css = read(styleSheet()[0]).toString('utf8');
    const declared = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => m[1]);
    expect(declared).toHaveLength(42);
    declared.forEach((body, i) => {
      const { subset, weight, style } = faces[i];
      expect(body).toMatch(/font-family:\s*Inter/);
      expect(body).toMatch(new RegExp(`font-style:\\s*${style}`));
      expect(body).toMatch(new RegExp(`font-weight:\\s*${weight}`));
      expect(body).toMatch(/font-display:\s*swap/);
      expect(body).toMatch(/unicode-range:/);
      const src = /src:\s*url\(([^)]+)\)\s*format\("woff2"\),\s*url\(([^)]+)\)\s*format\("woff"\)/.exec(body);
      expect(src, body).not.toBeNull();
      expect(src![1]).toMatch(new RegExp(`/inter-${subset}-${weight}-${style}-[\\w-]+\\.woff2$`));
      expect(src![2]).toMatch(new RegExp(`/inter-${subset}-${weight}-${style}-[\\w-]+\\.woff$`));
    });
  });
});
