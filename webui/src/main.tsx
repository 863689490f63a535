// Page entry. The floor check of index.html runs before this module (module
// scripts wait for the whole document); when it refused the web view, the
// refusal page stays alone in `root` and nothing is rendered.
//
// Order at load: the view store (the stored theme applied), the language
// (the root's `lang`), the main store, the console mirror, the platform
// marks, then the application.
import './styles/fonts.css';
import './styles/global.css';
import './store/view-store';
import './i18n';
import './store/main-store';
import { createRoot } from 'react-dom/client';
import { App } from './app';
import { installShell } from './platform/shell';
import { installConsoleMirror } from './platform/console-mirror';
import { applyPlatformMarks } from './platform/platform';

installConsoleMirror();
applyPlatformMarks();
const root = document.getElementById('root');
if (!window.__WEBVIEW_UNSUPPORTED__ && root) {
  installShell();
  createRoot(root).render(<App />);
}
