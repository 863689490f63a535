// The page's catalogues are the backend's: `locales/en.json` and
// `locales/fi.json` resolve to the one source in i18n/catalogues, never to a
// copy. On the way in only what the page reads at run time is kept (each
// language's name and its message texts); translators' notes, stamps and the
// glossary stay out of the bundle.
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
