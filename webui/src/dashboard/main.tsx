// The dashboard page's entry: the same styles, texts and shell door as the
// application's page, and the dashboard in place of the application.
import '../styles/fonts.css';
import '../styles/global.css';
import './dashboard.css';
import { createRoot } from 'react-dom/client';
import { installShell } from '../platform/shell';
import { Dashboard } from './dashboard';

const root = document.getElementById('root');
if (root) {
  installShell();
  createRoot(root).render(<Dashboard />);
}
