// Page entry. The floor check of index.html runs before this module (module
// scripts wait for the whole document); when it refused the web view, the
// refusal page stays alone in `root` and nothing is rendered.
import './styles/fonts.css';
import './styles/global.css';
import { createRoot } from 'react-dom/client';
import { App } from './app';
import { installShell } from './platform/shell';
import { installConsoleMirror } from './platform/console-mirror';
// Chooses the language and sets the root's `lang` before anything renders.
import './i18n';

installConsoleMirror();
const root = document.getElementById('root');
if (!window.__WEBVIEW_UNSUPPORTED__ && root) {
  installShell();
  createRoot(root).render(<App />);
}
