// Colouring of code cards. Only these grammars are bundled; a card in any
// other language stays plain.
import './prism-manual';
import Prism from 'prismjs';
import 'prismjs/components/prism-markup';
import 'prismjs/components/prism-css';
import 'prismjs/components/prism-clike';
import 'prismjs/components/prism-javascript';
import 'prismjs/components/prism-typescript';
import theme from 'prismjs/themes/prism-tomorrow.css?raw';

/** The highlighter's theme, limited to elements inside `scope` so code elsewhere on the page keeps its look. */
export function scopedTheme(scope: string): string {
  return theme
    .replace(/\/\*[\s\S]*?\*\//g, '')
    .replace(/([^{}]+)\{/g, (_, selectors: string) => `${selectors.split(',').map((s) => `${scope} ${s.trim()}`).join(', ')} {`);
}

export function highlightCode(container: ParentNode): void {
  for (const el of container.querySelectorAll('pre code')) Prism.highlightElement(el);
}
