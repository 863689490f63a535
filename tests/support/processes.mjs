// Real processes for the end-to-end suites written for Node: each in a
// process group of its own with its output kept, bounded waits that print
// every process's output when they fail, and a record of what was started so
// a suite stops only its own processes, by their ids.
import { spawn } from 'node:child_process';

// Every process started through Proc, in order.
export const procs = [];

// One answer, one signal, one reconnection on a loaded machine.
export const STEP = 60000;

export class Proc {
  constructor(name, file, args, options, { stdin = 'ignore' } = {}) {
    this.name = name;
    this.out = '';
    this.code = undefined;
    // A process group of its own: nothing of the test runner's reaches it.
    this.child = spawn(file, args, { ...options, detached: true, stdio: [stdin, 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    this.child.stdout.on('data', (c) => { this.out += c.toString(); });
    this.child.stderr.on('data', (c) => { this.out += c.toString(); });
    this.ended = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      this.code = code === null ? `signal ${signal}` : code;
      resolve(this.code);
    }));
    // Its output is whole once every writer to its pipes has ended too
    // (a script's prefixing readers outlive the script).
    this.closed = new Promise((resolve) => this.child.on('close', resolve));
    procs.push(this);
  }
  get running() { return this.code === undefined; }
  // Ends the process (by its id only) and waits for it, at most `ms`.
  async stop(signal = 'SIGTERM', ms = STEP) {
    if (!this.running) return this.code;
    try { process.kill(this.pid, signal); } catch { /* already gone */ }
    return bounded(this.ended, ms, `${this.name} ending after ${signal}`);
  }
}

export function logs() {
  return procs.map((p) => `--- ${p.name} (${p.running ? 'running' : `ended ${p.code}`})\n${p.out}`).join('\n');
}

export function bounded(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms\n${logs()}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Polls a condition until it holds; the bound is what fails the test.
export function waitFor(check, what, ms = STEP) {
  return new Promise((resolve, reject) => {
    const until = Date.now() + ms;
    const tick = () => {
      let v;
      try { v = check(); } catch (e) { return reject(e); }
      if (v) return resolve(v);
      if (Date.now() > until) return reject(new Error(`${what}: not within ${ms} ms\n${logs()}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

// The same for a condition that needs an answer from elsewhere (a program's
// RPC): each try waits for its answer before the next is asked.
export async function eventually(check, what, ms = STEP) {
  const until = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > until) throw new Error(`${what}: not within ${ms} ms\n${logs()}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
