// Page entry. The floor check of index.html runs before this module (module
// scripts wait for the whole document); when it refused the web view, the
// refusal page stays alone in `root` and nothing is rendered.
import './styles/fonts.css';
import './styles/global.css';
import { createRoot } from 'react-dom/client';
import { App } from './app';

const root = document.getElementById('root');
if (!window.__WEBVIEW_UNSUPPORTED__ && root) {
  createRoot(root).render(<App />);
}
