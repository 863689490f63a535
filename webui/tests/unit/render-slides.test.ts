// Slide markup: what each kind renders, and that nothing a slide holds can
// reach an attribute as style, a fetch, or break the render.
import { describe, expect, it } from 'vitest';
import { renderSlides, type SlidesData } from '../../src/presentation/render-slides';
import { mediaUrls } from '../../src/media/media-url';

const media = mediaUrls('http://page.test/');
const HEX = 'ab'.repeat(32);

function parse(markup: string): HTMLElement {
  const host = document.createElement('div');
  host.innerHTML = markup;
  return host;
}

const render = (data: SlidesData) => renderSlides(data, media);
const one = (slide: unknown) => parse(render({ slides: [slide] })).querySelector<HTMLElement>('.step')!;
const at = { x: 10, y: 20 };

describe('renderSlides', () => {
  const cases: Array<{ name: string; data: SlidesData; check: (html: string, root: HTMLElement) => void }> = [
    {
      name: 'an unknown type is an empty step at its position',
      data: { slides: [{ id: 's', position: { x: 5, y: -7 }, element: { type: 'hologram', heading: 'x' } }] },
      check: (html) => expect(html).toBe('<div id="s" class="step" data-x="5" data-y="-7">\n\n</div>'),
    },
    {
      name: 'title-screen markers pick the size; an unmarked line is a subtitle',
      data: { slides: [{ position: at, element: { type: 'title-screen', lines: ['# Big', '## Sub', 'plain', '### tiny'] } }] },
      check: (_, root) => {
        const heads = [...root.querySelectorAll('h1')];
        expect(heads.map((h) => h.textContent)).toEqual(['Big', 'Sub', 'plain', 'tiny']);
        expect(heads[0].getAttribute('style')).toBe('font-size: 80px; font-weight: 900; color: #fff; white-space: nowrap;');
        expect(heads[1].getAttribute('style')).toBe('font-size: 50px; color: #444; margin: 30px 0; white-space: nowrap;');
        expect(heads[2].getAttribute('style')).toBe(heads[1].getAttribute('style'));
        expect(heads[3].getAttribute('style')).toContain('font-size: 100px');
      },
    },
    {
      name: 'a rotated title screen uses the rotated set',
      data: { slides: [{ position: { ...at, rotateZ: -90 }, element: { type: 'title-screen', lines: ['# Big'] } }] },
      check: (_, root) => {
        expect(root.querySelector('h1')!.getAttribute('style')).toBe('font-size: 140px; font-weight: 900; color: #aaa; letter-spacing: -4px; white-space: nowrap;');
        expect(root.querySelector('.step')!.getAttribute('data-rotate-z')).toBe('-90');
      },
    },
    {
      name: 'a total numbers row without old has only label and new',
      data: {
        slides: [
          {
            position: at,
            element: { type: 'numbers', heading: 'N', columns: { old: 'Then', new: 'Now' }, rows: [{ label: 'All', new: '7', total: true }], note: 'n' },
          },
        ],
      },
      check: (_, root) => {
        const row = root.querySelector('.row-total')!;
        expect(row.className).toBe('row row-total');
        expect([...row.children].map((c) => c.className)).toEqual(['label', 'new']);
        expect(root.querySelector('.row-header')!.textContent).toBe('ThenNow');
        expect(root.querySelector('p.note')!.textContent).toBe('n');
      },
    },
    {
      name: 'a technical bar fills with the border colour at half alpha',
      data: { slides: [{ position: at, element: { type: 'bars', tone: 'technical', heading: 'B', bars: [{ label: 'a', width: 40, value: '40%' }] } }] },
      check: (html, root) => {
        expect(html).toContain('style="width: 40%; background: rgba(100, 180, 255, 0.5)"');
        expect(root.querySelector('h2')!.getAttribute('style')).toBe('color: #88bbee');
      },
    },
    {
      name: 'card text is escaped before its inline marks',
      data: { slides: [{ position: at, element: { type: 'card', heading: 'H', body: ['<b>x</b> **y** `c`'] } }] },
      check: (_, root) => {
        const p = root.querySelector('p')!;
        expect(root.querySelector('b')).toBeNull();
        expect(p.textContent).toBe('<b>x</b> y c');
        expect(p.querySelector('span.em')!.textContent).toBe('y');
        expect(p.querySelector('code')!.textContent).toBe('c');
      },
    },
    {
      name: 'card items carry their style class and tag',
      data: {
        slides: [{ position: at, element: { type: 'card', heading: 'H', items: [{ text: 'a', tag: 't', style: 'check' }, { text: 'b', style: 'wobble' }], footer: ['f'] } }],
      },
      check: (_, root) => {
        const items = [...root.querySelectorAll('ul.items li')];
        expect(items.map((li) => li.getAttribute('class'))).toEqual(['check', null]);
        expect(items[0].querySelector('.tag')!.textContent).toBe('t');
        expect(root.querySelector('ul.items + p')!.textContent).toBe('f');
      },
    },
    {
      name: 'a code card keeps the line breaks of its source',
      data: { slides: [{ position: at, element: { type: 'code', heading: 'C', code: { language: 'ts', source: 'let a = 1;\n  a < 2;' } } }] },
      check: (html, root) => {
        expect(html).toContain('<pre><code class="language-ts">let a = 1;\n  a &lt; 2;</code></pre>');
        expect(root.querySelector('code')!.querySelector('br')).toBeNull();
      },
    },
    {
      name: 'compare rows show the topic only when given',
      data: {
        slides: [{ position: at, element: { type: 'compare', heading: 'C', columns: { before: 'B', after: 'A' }, rows: [{ label: 't', before: 'x', after: 'y' }, { before: 'p', after: 'q' }] } }],
      },
      check: (_, root) => {
        const rows = [...root.querySelectorAll('.row')];
        expect(rows.map((r) => [...r.children].map((c) => c.className).join(','))).toEqual(['before,after', 'topic,before,after', 'before,after']);
      },
    },
    {
      name: 'no overview: the markup ends after the last step',
      data: { slides: [{ position: at, element: { type: 'x' } }, { position: at, element: { type: 'x' } }] },
      check: (html) => expect(html.endsWith('\n\n</div>') && html.split('\n\n<div').length === 2).toBe(true),
    },
    {
      name: 'an overview without scale is at 20',
      data: { slides: [{ position: at, element: {} }], overview: { x: 1, y: 2 } },
      check: (html) => expect(html.endsWith('\n\n<div id="overview" class="step" data-x="1" data-y="2" data-scale="20"></div>')).toBe(true),
    },
    {
      name: 'attribute order, no id without one, tone-card style with width',
      data: { slides: [{ position: { x: 1, y: 2, scale: 3, rotateZ: 4 }, width: 600, element: { type: 'card', tone: 'positive', heading: 'h' } }] },
      check: (html) =>
        expect(html.split('>')[0]).toBe(
          '<div class="step tone-card" data-x="1" data-y="2" data-scale="3" data-rotate-z="4" style="background: rgba(10, 22, 18, 0.95); border-radius: 16px; border: 1px solid rgba(80, 200, 150, 0.15); padding: 40px; --tone-heading: #55ccaa; --tone-emphasis: #55ccaa; width: 600px"',
        ),
    },
    {
      name: 'scale 1 and rotation 0 are left out; a statement keeps its width',
      data: { slides: [{ id: 'a', position: { x: 0, y: 0, scale: 1, rotateZ: 0 }, width: 800, element: { type: 'statement', heading: 'h', body: 'b' } }] },
      check: (html) =>
        expect(html).toBe(
          '<div id="a" class="step statement" data-x="0" data-y="0" style="width: 800px">\n<h1 style="color: #bbb">h</h1>\n<p style="--tone-emphasis: #ccc">b</p>\n</div>',
        ),
    },
    {
      name: 'group labels in the label colour, with the subtitle',
      data: { slides: [{ position: at, element: { type: 'group-label', tone: 'open', lines: ['One', 'Two'], subtitle: 's' } }] },
      check: (_, root) => {
        expect([...root.querySelectorAll('h1')].map((h) => h.getAttribute('style'))).toEqual(['color: #345', 'color: #345']);
        expect(root.querySelector('.group-sub')!.textContent).toBe('s');
      },
    },
  ];
  it.each(cases)('$name', ({ data, check }) => {
    const html = render(data);
    check(html, parse(html));
  });
});

describe('renderSlides with hostile or malformed slides', () => {
  const image = (src: unknown, extra: Record<string, unknown> = {}) => one({ position: at, element: { type: 'image', src, alt: 'pic', ...extra } });
  const cases: Array<{ name: string; slide: unknown; check: (step: HTMLElement) => void }> = [
    {
      name: 'a position that is a text writes 0',
      slide: { position: { x: '1;background:url(http://h)', y: 2 }, element: {} },
      check: (s) => expect([s.getAttribute('data-x'), s.getAttribute('data-y')]).toEqual(['0', '2']),
    },
    {
      name: 'a width that is a text is absent',
      slide: { position: at, width: '9px;color:red', element: { type: 'statement', heading: 'h' } },
      check: (s) => expect(s.hasAttribute('style')).toBe(false),
    },
    {
      name: 'a bar width that is a text is left out',
      slide: { position: at, element: { type: 'bars', bars: [{ label: 'l', width: '50%;x', value: 'v' }] } },
      check: (s) => expect(s.querySelector('.bar-fill')!.getAttribute('style')).toBe('background: rgba(255, 255, 255, 0.08)'),
    },
    ...[NaN, Infinity].map((w) => ({
      name: `an image width of ${w} is absent`,
      slide: { position: at, element: { type: 'image', src: `/image/${HEX}`, imageWidth: w } },
      check: (s: HTMLElement) => expect(s.querySelector('img')!.hasAttribute('style')).toBe(false),
    })),
    {
      name: 'scale and rotation that are not finite numbers are absent',
      slide: { position: { x: 1, y: 1, scale: 'big', rotateZ: Infinity }, element: {} },
      check: (s) => expect([s.hasAttribute('data-scale'), s.hasAttribute('data-rotate-z')]).toEqual([false, false]),
    },
    ...['http://h/a.png', '//h/a.png'].map((src) => ({
      name: `a remote image ${src} is a link showing its address`,
      slide: { position: at, element: { type: 'image', src } },
      check: (s: HTMLElement) => {
        expect(s.querySelector('img')).toBeNull();
        const a = s.querySelector('a')!;
        expect([a.getAttribute('href'), a.textContent, a.getAttribute('rel')]).toEqual([src, src, 'noopener noreferrer']);
      },
    })),
    ...['javascript:x', 'data:image/svg+xml,<svg onload="x"/>', 'data:image/png;base64,AAAA(url(x))'].map((src) => ({
      name: `${src.slice(0, 20)} is shown as text only`,
      slide: { position: at, element: { type: 'image', src } },
      check: (s: HTMLElement) => {
        expect(s.querySelector('img, a, svg')).toBeNull();
        expect(s.textContent!.trim()).toBe(src);
      },
    })),
    {
      name: 'an inline PNG is kept',
      slide: { position: at, element: { type: 'image', src: 'data:image/png;base64,iVBORw0KGgo=', imageWidth: 300 } },
      check: (s) => {
        const img = s.querySelector('img')!;
        expect([img.getAttribute('src'), img.getAttribute('style'), img.getAttribute('alt')]).toEqual(['data:image/png;base64,iVBORw0KGgo=', 'width: 300px;', '']);
      },
    },
    {
      name: 'a held picture goes to the media route at its default size',
      slide: { position: at, element: { type: 'image', src: `/image/${HEX}` } },
      check: (s) => expect(s.querySelector('img')!.getAttribute('src')).toBe(`http://page.test/image/${HEX}/720p`),
    },
    {
      name: 'a held picture with a size keeps it; an unknown size is no held picture',
      slide: { position: at, element: { type: 'card', heading: 'h' } },
      check: () => {
        expect(image(`/image/${HEX}/small`).querySelector('img')!.getAttribute('src')).toBe(`http://page.test/image/${HEX}/small`);
        expect(image(`/image/${HEX}/huge`).querySelector('img')).toBeNull();
      },
    },
    {
      name: 'a tone outside the table is neutral',
      slide: { position: at, element: { type: 'card', tone: 'x;y', heading: 'h' } },
      check: (s) => expect(s.getAttribute('style')).toContain('background: rgba(15, 18, 22, 0.95)'),
    },
    {
      name: 'a tone named like an object key is neutral',
      slide: { position: at, element: { type: 'bars', tone: 'constructor', bars: [{ width: 1 }] } },
      check: (s) => expect(s.querySelector('.bar-fill')!.getAttribute('style')).toBe('width: 1%; background: rgba(255, 255, 255, 0.08)'),
    },
    {
      name: 'a code language other than letters, digits and "-" is dropped',
      slide: { position: at, element: { type: 'code', code: { language: 'js" onclick="x', source: 's' } } },
      check: (s) => expect(s.querySelector('code')!.hasAttribute('class')).toBe(false),
    },
    {
      name: 'lines that are a text render nothing',
      slide: { position: at, element: { type: 'title-screen', lines: 'text' } },
      check: (s) => expect(s.querySelectorAll('h1')).toHaveLength(0),
    },
    {
      name: 'a heading that is a map is absent; a number is its text',
      slide: { position: at, element: { type: 'card', heading: { a: 1 }, body: [3, null, 'p'] } },
      check: (s) => {
        expect(s.querySelector('h2')!.textContent).toBe('');
        expect([...s.querySelectorAll('p')].map((p) => p.textContent)).toEqual(['3', 'p']);
      },
    },
    {
      name: 'no position, an element that is no map: an empty step at 0, 0',
      slide: { element: 'card' },
      check: (s) => expect(s.outerHTML).toBe('<div class="step" data-x="0" data-y="0">\n\n</div>'),
    },
    {
      name: 'a slide that is no map renders as an empty step',
      slide: 42,
      check: (s) => expect(s.className).toBe('step'),
    },
    {
      name: 'quotes in an id stay inside the attribute',
      slide: { id: 'a" style="x', position: at, element: {} },
      check: (s) => expect([s.id, s.hasAttribute('style')]).toEqual(['a" style="x', false]),
    },
    {
      name: 'items, rows and bars that are not lists render empty',
      slide: { position: at, element: { type: 'numbers', rows: 'r', columns: 5 } },
      check: (s) => expect(s.querySelectorAll('.row')).toHaveLength(1),
    },
  ];
  it.each(cases)('$name', ({ slide, check }) => check(one(slide)));

  it('an overview with values that are not finite numbers takes its defaults', () => {
    const html = render({ slides: [], overview: { x: 'a', y: NaN, scale: '1;x' } });
    expect(html).toBe('\n\n<div id="overview" class="step" data-x="0" data-y="0" data-scale="20"></div>');
  });

  it('no attribute of any output holds a style address', () => {
    const hostile = 'url(http://h/x)';
    const slides = ['title-screen', 'group-label', 'statement', 'card', 'code', 'compare', 'numbers', 'bars', 'image', 'other'].map((type) => ({
      id: hostile,
      width: hostile,
      position: { x: hostile, y: hostile, scale: hostile, rotateZ: hostile },
      element: {
        type,
        tone: hostile,
        src: `http://h/${hostile}`,
        imageWidth: hostile,
        lines: [hostile],
        heading: hostile,
        code: { language: hostile, source: hostile },
        bars: [{ width: hostile, label: hostile, value: hostile }],
        rows: [{ label: hostile, old: hostile, new: hostile }],
      },
    }));
    const root = parse(render({ slides, overview: { x: hostile, scale: hostile } }));
    for (const el of root.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        if (attr.name === 'id' || (el.tagName === 'A' && attr.name === 'href')) continue;
        expect(attr.value, `${el.tagName} ${attr.name}`).not.toContain('url(');
      }
    }
    // Ids and links carry the text, never as style.
    expect(root.querySelectorAll('[style*="url("]')).toHaveLength(0);
  });
});
