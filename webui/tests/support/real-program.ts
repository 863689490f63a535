// The real program behind the shell: a core on a private unix socket and
// `quorin` with its shell on a loopback port and no browser of its own.
// Without an identity the core approves every app and `quorin` has none; with
// one, the core approves nothing by itself and the setup tool beside it
// approves `quorin` and grants it a new identity of that name, as on a first
// start. The CMake build names the programs (QUORIN_BINARY, SORV_CORE_BINARY,
// and SORV_DASHBOARD_BINARY for an identity) and gives the real-program
// checks to the browser entries only where it builds them; a check that
// cannot start what it needs fails, saying what is missing.
import { spawn, type ChildProcess } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export interface RealProgram {
  /** The start address the shell gives its browser. */
  url: string;
  /** The core's working folder, where it keeps `sorv.conf` and its databases. */
  coreDir: string;
  /** Standard error of `quorin` so far, one entry per line. */
  logLines(): string[];
  /** Kills the core (SIGKILL) and waits until it is gone. */
  stopCore(): Promise<void>;
  /** Starts the core again on the same socket and folder. */
  startCore(): Promise<void>;
  /**
   * Another `quorin` on the same core with a state folder of its own, given
   * the same identity by the setup tool (needs `identity`); ended by `close`.
   */
  startAnother(): Promise<{ url: string; logLines(): string[] }>;
  close(): Promise<void>;
}

/** Whether the build names the programs (the checks of files that also run without them). */
export const realProgramAvailable = (): boolean => !!(process.env.QUORIN_BINARY && process.env.SORV_CORE_BINARY);

/** What a start needs that is not here, in words; none when everything is. */
function missing(identity: boolean): string | undefined {
  for (const name of ['QUORIN_BINARY', 'SORV_CORE_BINARY']) {
    const path = process.env[name];
    if (!path || !existsSync(path)) return `${name} names no program (${path ?? 'unset'})`;
  }
  const tool = process.env.SORV_DASHBOARD_BINARY;
  if (identity && (!tool || !existsSync(tool))) {
    return `the setup tool that grants an identity is not built (SORV_DASHBOARD_BINARY: ${tool || 'unset'})`;
  }
  return undefined;
}

export interface RealProgramOptions {
  /** The name of the identity the setup tool creates and grants before the page is served. */
  identity?: string;
  /** Folders put first on the PATH of `quorin` (stand-ins for the programs it runs). */
  path?: string[];
}

/** What `quorin` writes while the core has not approved it yet. */
const WAITING = '[sorv] Quorin: waiting for approval in the Sorv dashboard';

// The socket file appears at bind, a moment before the core listens; the
// kernel's table of unix sockets says when it accepts connections.
function listening(path: string): boolean {
  const lines = readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1);
  return lines.some((line) => line.endsWith(` ${path}`) && (parseInt(line.trim().split(/\s+/)[3], 16) & 0x10000) !== 0);
}

async function waitFor<T>(check: () => T | null | undefined | false, what: string, ms: number, log: () => string): Promise<T> {
  const until = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > until) throw new Error(`${what} within ${ms} ms:\n${log()}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function ended(child: ChildProcess): Promise<void> {
  return child.exitCode !== null || child.signalCode !== null ? Promise.resolve() : new Promise((r) => child.once('exit', () => r()));
}

/**
 * The setup tool's first start against the core: creates the identity,
 * approves `quorin`, grants it the identity, says it is ready; then a clean
 * stop. Its output goes to the log.
 */
async function runSetupTool(env: NodeJS.ProcessEnv, log: (text: string) => void, logText: () => string): Promise<void> {
  let out = '';
  const tool = spawn(resolve(process.env.SORV_DASHBOARD_BINARY!), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const take = (chunk: Buffer) => {
    out += chunk.toString();
  };
  tool.stdout!.on('data', take);
  tool.stderr!.on('data', take);
  tool.on('error', (e) => (out += `\n[the setup tool did not start: ${e.message}]`));
  const done = ended(tool);
  try {
    await waitFor(
      () => out.includes('sorv-dashboard: ready\n') || tool.exitCode !== null || tool.signalCode !== null,
      'the setup tool ready',
      120_000,
      () => `${out}\n${logText()}`,
    );
    if (!out.includes('sorv-dashboard: granted the identity')) throw new Error(`the setup tool granted no identity:\n${out}`);
  } finally {
    if (tool.exitCode === null && tool.signalCode === null) tool.kill('SIGTERM');
    await Promise.race([done, new Promise((r) => setTimeout(r, 20_000))]);
    if (tool.exitCode === null && tool.signalCode === null) tool.kill('SIGKILL');
    log(`\n[setup tool]\n${out}`);
  }
}

export async function startRealProgram(options: RealProgramOptions = {}): Promise<RealProgram> {
  const lacking = missing(options.identity !== undefined);
  if (lacking) throw new Error(`this check needs the real program and cannot run: ${lacking}`);
  const dir = mkdtempSync(join(tmpdir(), 'quorin-webui-'));
  const sock = join(dir, 'core.sock');
  let log = '';
  const children: ChildProcess[] = [];
  let core: ChildProcess | undefined;
  const stopCore = async () => {
    if (core?.pid === undefined || core.exitCode !== null || core.signalCode !== null) return;
    const done = ended(core);
    core.kill('SIGKILL');
    await done;
  };
  const startCore = async () => {
    // Local socket only: no broadcast, no listening, no ICE, any node port.
    // Without an identity to grant, the core approves every app itself.
    const approve = options.identity === undefined ? ['-Q'] : [];
    const child = spawn(resolve(process.env.SORV_CORE_BINARY!), ['-b', '-l', '-n', '-p', '0', '-t', `unix:${sock}`, ...approve], {
      cwd: dir,
      stdio: ['ignore', 'ignore', 'ignore'],
    });
    core = child;
    child.on('error', (e) => (log += `\n[the core did not start: ${e.message}]`));
    await waitFor(() => listening(sock), 'the core listening', 20_000, () => log);
  };
  const close = async () => {
    for (const quorin of children) {
      if (quorin.pid === undefined || quorin.exitCode !== null) continue;
      const done = ended(quorin);
      quorin.kill('SIGTERM');
      await Promise.race([done, new Promise((r) => setTimeout(r, 10_000))]);
      if (quorin.exitCode === null) quorin.kill('SIGKILL');
    }
    await stopCore();
    rmSync(dir, { recursive: true, force: true });
  };
  /** One `quorin` whose home is `home`; its standard error goes to `write`. */
  const startQuorin = async (home: string, write: (text: string) => void, text: () => string): Promise<string> => {
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      SORV_SOCKET: sock,
      SORV_KEYSTORE: 'off',
      QUORIN_SHELL_OPEN: 'none',
      QUORIN_SHELL_PORT: '0',
      SORV_DASHBOARD_OPEN: 'none',
      SORV_DASHBOARD_PORT: '0',
      ...(options.identity !== undefined ? { QUORIN_IDENTITY_NAME: options.identity } : {}),
      ...(options.path?.length ? { PATH: [...options.path, process.env.PATH ?? ''].join(':') } : {}),
    };
    const quorin = spawn(resolve(process.env.QUORIN_BINARY!), [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    children.push(quorin);
    quorin.stderr!.on('data', (chunk: Buffer) => write(chunk.toString()));
    quorin.on('error', (e) => write(`\n[quorin did not start: ${e.message}]`));
    quorin.on('exit', (code) => write(`\n[quorin ended with ${code}]`));
    if (options.identity !== undefined) {
      await waitFor(() => text().includes(WAITING) || quorin.exitCode !== null, 'quorin waiting for approval', 120_000, text);
      await runSetupTool(env, write, text);
    }
    const m = await waitFor(() => text().match(/its address is in (\S+shell-url)/), 'the start URL', 120_000, text);
    return readFileSync(m[1], 'utf8').trim();
  };
  let others = 0;
  const startAnother = async () => {
    const home = join(dir, `another-${++others}`);
    mkdirSync(join(home, 'data'), { recursive: true });
    // The setup tool is one admin app of the core: the second start takes its state from the first.
    for (const name of readdirSync(join(dir, 'data'))) {
      if (name.endsWith('-setup')) cpSync(join(dir, 'data', name), join(home, 'data', name), { recursive: true });
    }
    let own = '';
    const url = await startQuorin(
      home,
      (text) => (own += text),
      () => own,
    );
    return { url, logLines: () => own.split('\n') };
  };
  try {
    await startCore();
    const url = await startQuorin(
      dir,
      (text) => (log += text),
      () => log,
    );
    return { url, coreDir: dir, logLines: () => log.split('\n'), stopCore, startCore, startAnother, close };
  } catch (e) {
    await close();
    throw e;
  }
}
