// Runs inside Chromium: the slide markup of 500 slides of every kind against
// concatenating the same slides' texts, escaped, with nothing else: what the
// kinds, the value checks and the inline marks cost over the bare escaping.
import { renderSlides } from '../src/presentation/render-slides';
import { mediaUrls } from '../src/media/media-url';

export interface Result {
  slides: number;
  render: number;
  escaped: number;
}

const COUNT = 500;
const PASSES = 20;
const media = mediaUrls('http://bench.test/');

function slideOf(i: number): Record<string, unknown> {
  const at = { x: i * 1200, y: (i % 7) * 300, scale: 1 + (i % 3), rotateZ: i % 4 === 0 ? 0 : 15 };
  const text = `Line ${i} with **weight** and \`code\` & <angle>`;
  const kinds: Record<string, unknown>[] = [
    { type: 'title-screen', lines: [`# Title ${i}`, `## ${text}`, '### small'] },
    { type: 'group-label', lines: [text], subtitle: text, tone: 'open' },
    { type: 'statement', heading: text, body: text, tone: 'tension' },
    { type: 'card', heading: text, body: [text, text], items: [{ text, tag: 'x', style: 'check' }, { text, style: 'strike' }], footer: [text], tone: 'positive' },
    { type: 'code', heading: text, subtitle: text, code: { language: 'ts', source: `const a${i} = 1;\nif (a < 2) { run(); }` }, body: [text] },
    { type: 'compare', heading: text, columns: { label: 'What', before: 'Then', after: 'Now' }, rows: [{ label: 'a', before: text, after: text }] },
    { type: 'numbers', heading: text, columns: { old: 'Old', new: 'New' }, rows: [{ label: text, old: '1', new: '2' }, { label: 'All', new: '3', total: true }], note: text },
    { type: 'bars', heading: text, bars: [{ label: 'a', width: 40, value: '40%' }, { label: 'b', width: 75, value: '75%' }], tone: 'technical' },
    { type: 'image', src: `/image/${'ab'.repeat(32)}`, alt: text, imageWidth: 600 },
  ];
  return { id: `s${i}`, position: at, width: 900, element: kinds[i % kinds.length] };
}

const escape = (s: string) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** Every text a slide holds, depth first. */
function texts(v: unknown, out: string[]): string[] {
  if (typeof v === 'string') out.push(v);
  else if (Array.isArray(v)) for (const e of v) texts(e, out);
  else if (typeof v === 'object' && v !== null) for (const e of Object.values(v)) texts(e, out);
  return out;
}

function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function run(rounds: number): Result {
  const slides = Array.from({ length: COUNT }, (_, i) => slideOf(i));
  const data = { slides, overview: { x: 0, y: 0, scale: 20 } };
  let sink = 0;
  const render: number[] = [];
  const escaped: number[] = [];
  for (let r = 0; r < rounds; r++) {
    let start = performance.now();
    for (let p = 0; p < PASSES; p++) sink += renderSlides(data, media).length;
    render.push((performance.now() - start) / PASSES);
    start = performance.now();
    for (let p = 0; p < PASSES; p++) {
      let out = '';
      for (const slide of slides) out += texts(slide.element, []).map(escape).join('\n');
      sink += out.length;
    }
    escaped.push((performance.now() - start) / PASSES);
  }
  if (sink === 0) throw new Error('nothing rendered');
  return { slides: COUNT, render: median(render), escaped: median(escaped) };
}

(globalThis as unknown as { slidesBench(n: number): Result }).slidesBench = run;
