import { defineConfig } from 'vite';
import { pageConfig } from './vite.config';

// The dashboard's page, built into the folder the dashboard program embeds.
export default defineConfig(pageConfig('dashboard'));
