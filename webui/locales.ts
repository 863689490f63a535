// The page's catalogues are the backend's: `locales/en.json` and
// `locales/fi.json` resolve to the one source in i18n/catalogues, never to a
// copy. On the way in only what the page reads at run time is kept (each
// language's name and its message texts); translators' notes, stamps and the
// glossary stay out of the bundle.
import { readFileSync } from 'node:fs';
import { dirname, join, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { searchForWorkspaceRoot, type Plugin } from 'vite';

export const cataloguesDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'i18n', 'catalogues');

export const localesAlias = { find: /^locales\//, replacement: cataloguesDir + sep };

interface Catalogue {
  name?: unknown;
  messages?: Record<string, { text?: unknown }>;
}

export function localesPlugin(): Plugin {
  return {
    name: 'quorin-locales',
    enforce: 'pre',
    config: () => ({ resolve: { alias: [localesAlias] }, server: { fs: { allow: [searchForWorkspaceRoot(process.cwd()), cataloguesDir] } } }),
    transform(code, id) {
      const file = id.split('?')[0];
      if (!file.startsWith(cataloguesDir + sep) || !file.endsWith('.json')) return null;
      const cat = JSON.parse(code) as Catalogue;
      const messages: Record<string, { text: string }> = {};
      for (const [key, entry] of Object.entries(cat.messages ?? {})) {
        if (typeof entry?.text === 'string') messages[key] = { text: entry.text };
      }
      return { code: JSON.stringify({ name: cat.name, messages }), map: null };
    },
  };
}

/** The page the shell answers, with status 403, to a window it does not know. */
export const STALE_WINDOW_PAGE = 'stale-window.html';

/** Each page's words for it, and the title its tab shows. */
export const STALE_WINDOW = {
  app: { key: 'shell.staleWindow', title: 'Quorin' },
  dashboard: { key: 'dashboard.staleWindow', title: 'Sorv dashboard' },
} as const;

const escapeHtml = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

/**
 * The refusal page in every catalogue's words. It stands alone (the shell
 * refuses everything else to such a window, so styles and script are
 * inline) and picks its language as the page does: the stored choice, then
 * the browser's languages, then English.
 */
export function staleWindowPage(texts: Readonly<Record<string, string>>, title = STALE_WINDOW.app.title): string {
  const english = texts.en ?? '';
  // "<" never reaches the script element's text, so no text can end it.
  const data = JSON.stringify(texts).replace(/</g, '\\u003c');
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>${escapeHtml(title)}</title>
<style>
html { color-scheme: light dark; font-family: system-ui, sans-serif; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; padding: 2em; box-sizing: border-box; text-align: center; }
p { margin: 0; max-width: 30em; font-size: 1.125rem; line-height: 1.5; }
</style>
</head>
<body>
<p id="text">${escapeHtml(english)}</p>
<script>
(function () {
  var texts = ${data};
  var wanted = [];
  try { var stored = localStorage.getItem('quorin.locale'); if (stored) wanted.push(stored); } catch (e) {}
  wanted = wanted.concat(navigator.languages || [navigator.language || '']);
  for (var i = 0; i < wanted.length; i++) {
    var tag = String(wanted[i]).replace(/_/g, '-').split('-')[0].toLowerCase();
    if (Object.prototype.hasOwnProperty.call(texts, tag)) {
      document.documentElement.lang = tag;
      document.getElementById('text').textContent = texts[tag];
      return;
    }
  }
})();
</script>
</body>
</html>
`;
}

/** Emits the refusal page built from the catalogue files. */
export function staleWindowPlugin(page: keyof typeof STALE_WINDOW = 'app'): Plugin {
  const { key, title } = STALE_WINDOW[page];
  return {
    name: 'quorin-stale-window',
    apply: 'build',
    generateBundle() {
      const texts: Record<string, string> = {};
      for (const tag of ['en', 'fi']) {
        const cat = JSON.parse(readFileSync(join(cataloguesDir, `${tag}.json`), 'utf8')) as Catalogue;
        const text = cat.messages?.[key]?.text;
        if (typeof text !== 'string') this.error(`${tag}.json has no text for ${key}`);
        texts[tag] = text;
      }
      this.emitFile({ type: 'asset', fileName: STALE_WINDOW_PAGE, source: staleWindowPage(texts, title) });
    },
  };
}
