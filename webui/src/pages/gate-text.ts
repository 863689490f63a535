// How the gate page shows a sandboxed program and what it may reach: a short
// form of a measured identity, the path and kind of a resource, and the
// rules grouped by program with their kinds counted.
import type { GateRule } from '../features/gate/api';

const IMA = /^digest:ima:([0-9a-f]{6})/;

/** "ima:" and six hex digits of a measured identity; else a cut to 24 characters. */
export function subjectShort(subject: string): string {
  const m = IMA.exec(subject);
  if (m) return `ima:${m[1]}…`;
  return subject.length > 24 ? `${subject.slice(0, 24)}…` : subject;
}

const KIND = /^([a-z]+):/;

/** The path after a lowercase kind and ":", else the whole resource. */
export function resourcePath(resource: string): string {
  const m = /^[a-z]+:(\/.*)$/s.exec(resource);
  return m ? m[1] : resource;
}

/** The lowercase word before the first ":", else "file". */
export function resourceKind(resource: string): string {
  return KIND.exec(resource)?.[1] ?? 'file';
}

/** Each kind with its count, in the order of first appearance. */
export function kindCounts(rules: readonly Pick<GateRule, 'resource'>[]): [string, number][] {
  const counts = new Map<string, number>();
  for (const r of rules) {
    const kind = resourceKind(r.resource);
    counts.set(kind, (counts.get(kind) ?? 0) + 1);
  }
  return [...counts];
}

/** The rules by subject, subjects in the order of first appearance. */
export function bySubject<R extends Pick<GateRule, 'subject'>>(rules: readonly R[]): [string, R[]][] {
  const groups = new Map<string, R[]>();
  for (const r of rules) {
    const list = groups.get(r.subject);
    if (list) list.push(r);
    else groups.set(r.subject, [r]);
  }
  return [...groups];
}
