// The page's texts (./texts) and the one link between the language and the
// connection: the backend is told the chosen language so that its
// notifications and labels follow. Screens and stores import from here; the
// RPC service takes its texts from ./texts, so the two never import each other.
export * from './texts';
export { attachLanguageService } from '../features/settings/language';
