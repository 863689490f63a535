/// <reference types="vite/client" />

interface Window {
  /** Set by the floor check of index.html when the web view is too old. */
  __WEBVIEW_UNSUPPORTED__?: boolean;
}
