// The page's console and its uncaught errors, mirrored into the backend's log
// through the `webui_log` command, so that a user's report carries what the
// page saw. The console itself still prints everything.
//
// Until the shell's command invocation exists, entries wait in a bounded
// buffer (the first 500 are kept) and go out in order once it appears. A
// failing `webui_log` is dropped: logging it would only mirror it again.
import { invoke, shellAvailable, whenShellAvailable } from './shell';

const LEVELS = ['log', 'info', 'warn', 'error', 'debug'] as const;
type Level = (typeof LEVELS)[number];

/** Entries kept while commands cannot be invoked yet. */
export const BUFFER_LIMIT = 500;

const MARKER = '__sorvMirrored';

interface Entry {
  level: Level;
  msg: string;
  args?: unknown[];
}

type ConsoleLike = Pick<Console, Level>;

function jsonText(value: unknown): string {
  try {
    const text = JSON.stringify(value);
    if (text !== undefined) return text;
  } catch {
    // Cycles and big integers have no JSON form.
  }
  return String(value);
}

function errorRecord(e: Error): { name: string; message: string; stack?: string } {
  return { name: e.name, message: e.message, stack: e.stack };
}

// An argument as it can travel: errors as their parts, anything JSON cannot
// carry as its plain text.
function argument(value: unknown): unknown {
  if (value instanceof Error) return errorRecord(value);
  try {
    JSON.stringify(value);
    return value;
  } catch {
    return String(value);
  }
}

/** How a rejection reason reads in the log. */
export function describeReason(reason: unknown): string {
  if (typeof reason === 'object' && reason !== null && 'message' in reason) {
    const r = reason as { name?: unknown; message?: unknown; stack?: unknown };
    const head = `${r.name ? String(r.name) : 'Error'}: ${r.message !== undefined && r.message !== null ? String(r.message) : ''}`;
    return r.stack ? `${head}\n${String(r.stack)}` : head;
  }
  return jsonText(reason);
}

let buffer: Entry[] | null = [];
let sending = false;

function send(entry: Entry): void {
  invoke('webui_log', entry as unknown as Record<string, unknown>).catch(() => {});
}

function flush(): void {
  const waiting = buffer;
  if (!waiting) return;
  buffer = null;
  for (const entry of waiting) send(entry);
}

function mirror(level: Level, values: unknown[]): void {
  // What sending itself prints is not mirrored again.
  if (sending) return;
  sending = true;
  try {
    const [first, ...rest] = values;
    const entry: Entry = { level, msg: typeof first === 'string' ? first : jsonText(first) };
    if (rest.length > 0) entry.args = rest.map(argument);
    if (buffer && shellAvailable()) flush();
    if (buffer) {
      if (buffer.length < BUFFER_LIMIT) buffer.push(entry);
    } else {
      send(entry);
    }
  } finally {
    sending = false;
  }
}

/**
 * Mirrors `con`'s methods and `win`'s uncaught errors and rejections. Safe to
 * call again: a method or window already mirrored is left alone.
 */
export function installConsoleMirror(
  con: ConsoleLike = console,
  win: Pick<Window, 'addEventListener'> | undefined = typeof window !== 'undefined' ? window : undefined,
): void {
  for (const level of LEVELS) {
    const original = con[level] as ((...args: unknown[]) => void) & { [MARKER]?: boolean };
    if (typeof original !== 'function' || original[MARKER]) continue;
    const replacement = Object.assign(
      function (this: unknown, ...args: unknown[]) {
        mirror(level, args);
        return original.apply(this, args);
      },
      { [MARKER]: true },
    );
    con[level] = replacement;
  }
  if (buffer) whenShellAvailable(flush);
  // Marked on the window itself, so a second copy of this module (a test
  // probe beside the page's own) does not listen a second time.
  const marked = win as { [MARKER]?: boolean } | undefined;
  if (!win || !marked || marked[MARKER]) return;
  marked[MARKER] = true;
  win.addEventListener('error', (e: ErrorEvent) => {
    const error = e.error instanceof Error ? errorRecord(e.error) : argument(e.error);
    mirror('error', [`uncaught: ${e.message}`, { filename: e.filename, lineno: e.lineno, colno: e.colno, error }]);
  });
  win.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    mirror('error', [`unhandledrejection: ${describeReason(e.reason)}`, e.reason]);
  });
}

/** Back to the state before any call: an empty buffer waiting for the shell (tests). */
export function resetConsoleMirror(): void {
  buffer = [];
  sending = false;
}
