// Must run before the highlighter loads: left to itself it colours every
// code block of the whole page once the document is ready.
(globalThis as { Prism?: { manual?: boolean } }).Prism = { manual: true };
export {};
