// Slides to canvas markup. Slides are written by tools outside the
// application and reach this device from other people, so every value is
// read through one narrow rule before it goes into the markup: texts are
// escaped, numbers must be finite numbers, colours come only from the tone
// table, and an image loads only when it cannot leave the device (a held
// picture or an inline picture); any other address is drawn as a link or
// as plain text. Nothing a slide holds can style the page or make it fetch.
import { pageMediaUrls, IMAGE_SIZES, type MediaUrls } from '../media/media-url';

export interface Tone {
  background: string;
  border: string;
  heading: string;
  emphasis: string;
  label: string;
}

export const TONES: Readonly<Record<string, Tone>> = {
  familiar: { background: 'rgba(25, 20, 15, 0.95)', border: 'rgba(200, 160, 100, 0.15)', heading: '#ccaa66', emphasis: '#ccaa66', label: '#554' },
  tension: { background: 'rgba(25, 12, 12, 0.95)', border: 'rgba(255, 80, 60, 0.15)', heading: '#ee6655', emphasis: '#ee6655', label: '#543' },
  positive: { background: 'rgba(10, 22, 18, 0.95)', border: 'rgba(80, 200, 150, 0.15)', heading: '#55ccaa', emphasis: '#55ccaa', label: '#354' },
  technical: { background: 'rgba(10, 16, 28, 0.95)', border: 'rgba(100, 180, 255, 0.15)', heading: '#88bbee', emphasis: '#88bbee', label: '#345' },
  open: { background: 'rgba(12, 22, 22, 0.95)', border: 'rgba(100, 200, 200, 0.15)', heading: '#77ccbb', emphasis: '#77ccbb', label: '#345' },
  creative: { background: 'rgba(18, 12, 25, 0.95)', border: 'rgba(160, 120, 255, 0.15)', heading: '#aa88ff', emphasis: '#aa88ff', label: '#336' },
  faded: { background: 'rgba(15, 15, 18, 0.95)', border: 'rgba(255, 255, 255, 0.06)', heading: '#777', emphasis: '#777', label: '#443' },
  honest: { background: 'rgba(20, 18, 15, 0.95)', border: 'rgba(200, 180, 140, 0.12)', heading: '#bbaa88', emphasis: '#bbaa88', label: '#554' },
  neutral: { background: 'rgba(15, 18, 22, 0.95)', border: 'rgba(255, 255, 255, 0.08)', heading: '#bbb', emphasis: '#ccc', label: '#444' },
};

export interface SlidesData {
  slides?: unknown;
  overview?: unknown;
}

type Map = Record<string, unknown>;

const isMap = (v: unknown): v is Map => typeof v === 'object' && v !== null && !Array.isArray(v);
const asMap = (v: unknown): Map => (isMap(v) ? v : {});
const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
/** A text field; a number counts as its text, anything else as absent. */
const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : undefined);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const texts = (v: unknown): string[] => list(v).flatMap((e) => (text(e) === undefined ? [] : [text(e)!]));

const REFERENCES: Readonly<Record<string, string>> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
const escapeText = (s: string) => s.replace(/[&<>]/g, (c) => REFERENCES[c]);
const escapeAttr = (s: string) => s.replace(/[&<>"]/g, (c) => REFERENCES[c]);

/** Escaped text with the slides' inline marks: **emphasis**, `code`, line breaks. */
function inline(s: string | undefined): string {
  if (s === undefined) return '';
  let out = escapeText(s);
  // Most texts carry no marks; the tests are cheaper than the replacements.
  if (out.includes('**')) out = out.replace(/\*\*(.+?)\*\*/g, '<span class="em">$1</span>');
  if (out.includes('`')) out = out.replace(/`(.+?)`/g, '<code>$1</code>');
  if (out.includes('\n')) out = out.replace(/\n/g, '<br>');
  return out;
}

const plain = (s: string | undefined) => (s === undefined ? '' : escapeText(s));

function element(tag: string, attrs: ReadonlyArray<[string, string | undefined]>, content: string): string {
  const a = attrs.filter(([, v]) => v !== undefined).map(([k, v]) => ` ${k}="${escapeAttr(v!)}"`);
  return `<${tag}${a.join('')}>${content}</${tag}>`;
}

const toneOf = (el: Map): Tone => {
  const name = text(el.tone);
  return name !== undefined && Object.prototype.hasOwnProperty.call(TONES, name) ? TONES[name] : TONES.neutral;
};

function toneCardStyle(tone: Tone, width: number | undefined): string {
  const parts = [
    `background: ${tone.background}`,
    'border-radius: 16px',
    `border: 1px solid ${tone.border}`,
    'padding: 40px',
    `--tone-heading: ${tone.heading}`,
    `--tone-emphasis: ${tone.emphasis}`,
  ];
  if (width !== undefined) parts.push(`width: ${width}px`);
  return parts.join('; ');
}

const TITLE_STYLES = {
  normal: {
    title: 'font-size: 80px; font-weight: 900; color: #fff; white-space: nowrap;',
    subtitle: 'font-size: 50px; color: #444; margin: 30px 0; white-space: nowrap;',
    small: 'font-size: 100px; font-weight: 300; color: #556; letter-spacing: -2px; white-space: nowrap;',
  },
  rotated: {
    title: 'font-size: 140px; font-weight: 900; color: #aaa; letter-spacing: -4px; white-space: nowrap;',
    subtitle: 'font-size: 50px; color: #444; margin: 30px 0; white-space: nowrap;',
    small: 'font-size: 100px; font-weight: 300; color: #556; letter-spacing: -2px; white-space: nowrap;',
  },
} as const;

function titleScreen(el: Map, rotated: boolean): string {
  const set = rotated ? TITLE_STYLES.rotated : TITLE_STYLES.normal;
  return texts(el.lines)
    .map((line) => {
      let size: keyof typeof set = 'subtitle';
      let rest = line;
      if (line.startsWith('### ')) [size, rest] = ['small', line.slice(4)];
      else if (line.startsWith('## ')) [size, rest] = ['subtitle', line.slice(3)];
      else if (line.startsWith('# ')) [size, rest] = ['title', line.slice(2)];
      return element('h1', [['style', set[size]]], inline(rest));
    })
    .join('\n');
}

const paragraphs = (v: unknown) => texts(v).map((p) => `<p>${inline(p)}</p>`);
const span = (cls: string, content: string) => element('span', [['class', cls]], content);

const ITEM_STYLES = new Set(['strike', 'check', 'cross']);
const LANGUAGE = /^[A-Za-z0-9-]+$/;

function cardBody(el: Map): string[] {
  const out = [`<h2>${inline(text(el.heading))}</h2>`, ...paragraphs(el.body)];
  if (el.items !== undefined) {
    const items = list(el.items).map((raw) => {
      const item = asMap(raw);
      const style = text(item.style);
      const tag = text(item.tag);
      const content = `<span>${inline(text(item.text))}</span>` + (tag === undefined ? '' : span('tag', inline(tag)));
      return element('li', [['class', style !== undefined && ITEM_STYLES.has(style) ? style : undefined]], content);
    });
    out.push(`<ul class="items">${items.join('')}</ul>`);
  }
  out.push(...paragraphs(el.footer));
  return out;
}

function codeBody(el: Map): string[] {
  const out = [`<h2>${inline(text(el.heading))}</h2>`];
  const subtitle = text(el.subtitle);
  if (subtitle !== undefined) out.push(element('div', [['class', 'subtitle']], inline(subtitle)));
  const code = asMap(el.code);
  const language = text(code.language);
  const cls = language !== undefined && LANGUAGE.test(language) ? `language-${language}` : undefined;
  out.push(`<pre>${element('code', [['class', cls]], plain(text(code.source)))}</pre>`);
  out.push(...paragraphs(el.body));
  return out;
}

function compareBody(el: Map): string[] {
  const columns = asMap(el.columns);
  const label = text(columns.label);
  const header =
    (label === undefined ? '' : span('topic', plain(label))) + span('before', plain(text(columns.before))) + span('after', plain(text(columns.after)));
  const out = [`<h2>${inline(text(el.heading))}</h2>`, element('div', [['class', 'row row-header']], header)];
  for (const raw of list(el.rows)) {
    const row = asMap(raw);
    const topic = text(row.label);
    const content = (topic === undefined ? '' : span('topic', inline(topic))) + span('before', inline(text(row.before))) + span('after', inline(text(row.after)));
    out.push(element('div', [['class', 'row']], content));
  }
  return out;
}

function numbersBody(el: Map): string[] {
  const columns = asMap(el.columns);
  const header = span('label', '') + span('old', plain(text(columns.old))) + span('new', plain(text(columns.new)));
  const out = [`<h2>${inline(text(el.heading))}</h2>`, element('div', [['class', 'row row-header']], header)];
  for (const raw of list(el.rows)) {
    const row = asMap(raw);
    const old = text(row.old);
    const now = text(row.new);
    const content = span('label', inline(text(row.label))) + (old === undefined ? '' : span('old', inline(old))) + (now === undefined ? '' : span('new', inline(now)));
    out.push(element('div', [['class', row.total === true ? 'row row-total' : 'row']], content));
  }
  const note = text(el.note);
  if (note !== undefined) out.push(element('p', [['class', 'note']], inline(note)));
  return out;
}

function barsBody(el: Map, tone: Tone): string[] {
  const fill = tone.border.replace('0.15', '0.5');
  const out = [element('h2', [['style', `color: ${tone.heading}`]], inline(text(el.heading)))];
  for (const raw of list(el.bars)) {
    const bar = asMap(raw);
    const width = num(bar.width);
    const style = (width === undefined ? '' : `width: ${width}%; `) + `background: ${fill}`;
    const track = span('bar-track', element('span', [['class', 'bar-fill'], ['style', style]], inline(text(bar.value))));
    out.push(element('div', [['class', 'bar-row']], span('bar-label', inline(text(bar.label))) + track));
  }
  return out;
}

const HELD_IMAGE = new RegExp(`^/image/[0-9a-fA-F]{64}(?:/(?:${IMAGE_SIZES.join('|')}))?$`);
const INLINE_IMAGE = /^data:image\/(?:png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]*$/;
// The addresses a link may carry: no scheme, or one of these.
const LINK_SCHEMES = new Set(['http', 'https', 'irc', 'ircs', 'mailto', 'xmpp']);

function linkable(address: string): boolean {
  const scheme = /^([^:/?#]+):/.exec(address);
  return !scheme || LINK_SCHEMES.has(scheme[1].toLowerCase());
}

function imageBody(el: Map, media: Pick<MediaUrls, 'transformImageUri'>): string {
  const src = text(el.src) ?? '';
  const alt = text(el.alt) ?? '';
  if (HELD_IMAGE.test(src) || INLINE_IMAGE.test(src)) {
    const width = num(el.imageWidth);
    const address = HELD_IMAGE.test(src) ? media.transformImageUri(src) : src;
    return `<img${[
      ['src', address],
      ['alt', alt],
      ['style', width === undefined ? undefined : `width: ${width}px;`],
    ]
      .filter(([, v]) => v !== undefined)
      .map(([k, v]) => ` ${k}="${escapeAttr(v!)}"`)
      .join('')}>`;
  }
  // A picture from anywhere else would tell its host who looks at the slide.
  if (src !== '' && linkable(src)) return element('a', [['href', src], ['target', '_blank'], ['rel', 'noopener noreferrer'], ['title', alt || undefined]], plain(src));
  return span('image-address', plain(src));
}

const IMAGE_STYLE = 'text-align: center; width: 900px; padding: 0; display: flex; justify-content: center; align-items: center;';

const CLASSES: Readonly<Record<string, string>> = {
  'title-screen': 'step title-screen',
  'group-label': 'step group-label',
  statement: 'step statement',
  card: 'step tone-card',
  code: 'step tone-card code-card',
  compare: 'step tone-card compare-card',
  numbers: 'step tone-card numbers-card',
  bars: 'step tone-card bars-card',
  image: 'step image-slide',
};
const TONE_CARDS = new Set(['card', 'code', 'compare', 'numbers', 'bars']);

function renderSlide(raw: unknown, media: Pick<MediaUrls, 'transformImageUri'>): string {
  const slide = asMap(raw);
  const position = asMap(slide.position);
  const el = asMap(slide.element);
  const type = text(el.type);
  const kind = type !== undefined && Object.prototype.hasOwnProperty.call(CLASSES, type) ? type : undefined;
  const scale = num(position.scale);
  const rotateZ = num(position.rotateZ);
  const width = num(slide.width);
  const tone = toneOf(el);

  let style: string | undefined;
  if (kind !== undefined && TONE_CARDS.has(kind)) style = toneCardStyle(tone, width);
  else if (kind === 'image') style = IMAGE_STYLE;
  else if (width !== undefined) style = `width: ${width}px`;

  let content = '';
  switch (kind) {
    case 'title-screen':
      content = titleScreen(el, rotateZ !== undefined && rotateZ !== 0);
      break;
    case 'group-label': {
      const heads = texts(el.lines).map((line) => element('h1', [['style', `color: ${tone.label}`]], inline(line)));
      const sub = text(el.subtitle);
      if (sub !== undefined) heads.push(element('div', [['class', 'group-sub']], inline(sub)));
      content = heads.join('\n');
      break;
    }
    case 'statement': {
      const parts = [element('h1', [['style', `color: ${tone.heading}`]], inline(text(el.heading)))];
      const body = text(el.body);
      if (body !== undefined) parts.push(element('p', [['style', `--tone-emphasis: ${tone.emphasis}`]], inline(body)));
      content = parts.join('\n');
      break;
    }
    case 'card':
      content = cardBody(el).join('\n');
      break;
    case 'code':
      content = codeBody(el).join('\n');
      break;
    case 'compare':
      content = compareBody(el).join('\n');
      break;
    case 'numbers':
      content = numbersBody(el).join('\n');
      break;
    case 'bars':
      content = barsBody(el, tone).join('\n');
      break;
    case 'image':
      content = imageBody(el, media);
      break;
    default:
      break;
  }

  const id = text(slide.id);
  return element(
    'div',
    [
      ['id', id === '' ? undefined : id],
      ['class', kind === undefined ? 'step' : CLASSES[kind]],
      ['data-x', String(num(position.x) ?? 0)],
      ['data-y', String(num(position.y) ?? 0)],
      ['data-scale', scale !== undefined && scale !== 1 ? String(scale) : undefined],
      ['data-rotate-z', rotateZ !== undefined && rotateZ !== 0 ? String(rotateZ) : undefined],
      ['style', style],
    ],
    `\n${content}\n`,
  );
}

function renderOverview(raw: Map): string {
  const scale = num(raw.scale);
  return element(
    'div',
    [
      ['id', 'overview'],
      ['class', 'step'],
      ['data-x', String(num(raw.x) ?? 0)],
      ['data-y', String(num(raw.y) ?? 0)],
      ['data-scale', String(scale === undefined || scale === 0 ? 20 : scale)],
    ],
    '',
  );
}

/** The canvas markup of a presentation: one step per slide, then the overview step when there is one. */
export function renderSlides(data: SlidesData, media: Pick<MediaUrls, 'transformImageUri'> = pageMediaUrls()): string {
  const steps = list(data.slides).map((slide) => renderSlide(slide, media));
  const out = steps.join('\n\n');
  return isMap(data.overview) ? `${out}\n\n${renderOverview(data.overview)}` : out;
}
