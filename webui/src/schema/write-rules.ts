// The page's own reading of a document's write rules, to decide which
// actions a screen offers. The backend evaluates the same rules (parent
// references included) and is the authority; an expression the page cannot
// resolve allows no one here.
import { Identifier, toHex } from '../rpc/identifier';
import { pickLocalized } from '../i18n';

export type Doc = Record<string, unknown>;
export type WriteRules = Record<string, unknown>;

/** Everyone, no one, or a set of uids (hex). */
type Who = 'everyone' | 'none' | Set<string>;

class Unresolved extends Error {}

const isMap = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && !(v instanceof Uint8Array) && !(v instanceof Identifier);

const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || v instanceof Uint8Array;

function idHex(v: Identifier | Uint8Array): string {
  const bytes = v instanceof Identifier ? v.bytes : v;
  if (bytes.length !== 32) throw new Unresolved('Invalid uid');
  return toHex(v);
}

/** A field path ("a.b", "list[2].uid") into the document. */
function fieldAt(doc: Doc, path: string): unknown {
  let at: unknown = doc;
  for (const segment of path.split('.')) {
    const indexed = /^(.*)\[(\d+)\]$/.exec(segment);
    if (!isMap(at)) return undefined;
    if (indexed) {
      const list = at[indexed[1]];
      at = Array.isArray(list) ? list[Number(indexed[2])] : undefined;
    } else {
      at = at[segment];
    }
  }
  return at;
}

function membersWhere(doc: Doc, test: (entry: Record<string, unknown>) => boolean): Set<string> {
  const list = Array.isArray(doc.members) ? doc.members : Array.isArray(doc.signers) ? doc.signers : null;
  if (!list) throw new Unresolved('No members/signers array');
  const out = new Set<string>();
  for (const entry of list) {
    if (!isMap(entry) || !test(entry)) continue;
    const id = entry.uid ?? entry.userId ?? entry.id;
    if (isId(id)) out.add(idHex(id));
    else if (typeof id === 'string') out.add(id);
  }
  return out;
}

function resolve(expr: unknown, doc: Doc): Who {
  if (expr === 'any') return 'everyone';
  if (expr === 'none') return 'none';
  if (isId(expr)) return new Set([idHex(expr)]);
  if (Array.isArray(expr)) {
    if (expr.length > 0 && expr.every(isId)) return new Set(expr.map(idHex));
    const out = new Set<string>();
    for (const element of expr) {
      let who: Who;
      try {
        who = resolve(element, doc);
      } catch {
        continue;
      }
      if (who === 'everyone') return 'everyone';
      if (who !== 'none') for (const uid of who) out.add(uid);
    }
    return out;
  }
  if (typeof expr === 'string') {
    if (expr.startsWith('^')) throw new Unresolved(`Parent reference ${expr} but no parent`);
    const value = fieldAt(doc, expr);
    if (isId(value)) return new Set([idHex(value)]);
    if (Array.isArray(value) && value.every(isId)) return new Set(value.map(idHex));
    throw new Unresolved(`Field ${expr} is not a uid`);
  }
  if (isMap(expr) && 'role' in expr) return membersWhere(doc, (e) => e.role === expr.role);
  if (isMap(expr) && 'require' in expr) {
    const p = expr.require;
    return membersWhere(doc, (e) => isMap(e.permissions) && e.permissions[String(p)] === true);
  }
  throw new Unresolved('Unknown permission type');
}

/** Whether the expression, resolved against the document, takes in the uid (hex). */
export function isAllowed(expr: unknown, uid: string, doc: Doc): boolean {
  let who: Who;
  try {
    who = resolve(expr, doc);
  } catch {
    return false;
  }
  if (who === 'everyone') return true;
  if (who === 'none') return false;
  return who.has(uid);
}

type UidLike = string | Identifier | Uint8Array | null | undefined;

const uidText = (uid: UidLike): string | null => (uid === null || uid === undefined || uid === '' ? null : toHex(uid));

const writeOf = (doc: Doc | null | undefined): WriteRules | null => (doc && isMap(doc.write) ? doc.write : null);

/** A field rule {allow, immutable, add, remove}; any other entry is who may set the field. */
function fieldRule(entry: unknown): Record<string, unknown> {
  const ruleKeys = ['allow', 'immutable', 'add', 'remove'];
  if (isMap(entry) && !('role' in entry) && !('require' in entry) && ruleKeys.some((k) => k in entry)) return entry;
  return { allow: entry };
}

const allows = (expr: unknown, uid: string, doc: Doc) => expr !== undefined && isAllowed(expr, uid, doc);

export function canWriteField(doc: Doc | null | undefined, field: string, uid: UidLike): boolean {
  const who = uidText(uid);
  const write = writeOf(doc);
  if (!who || !write || !doc) return false;
  const entry = field in write && !field.startsWith('$') ? write[field] : '*' in write ? write['*'] : undefined;
  if (entry === undefined) return false;
  return allows(fieldRule(entry).allow, who, doc);
}

export function canDelete(doc: Doc | null | undefined, uid: UidLike): boolean {
  const who = uidText(uid);
  const write = writeOf(doc);
  return !!who && !!write && !!doc && allows(write.$delete, who, doc);
}

export function canCreate(doc: Doc | null | undefined, type: string, uid: UidLike): boolean {
  const who = uidText(uid);
  const write = writeOf(doc);
  if (!who || !write || !doc || !isMap(write.$child)) return false;
  const child = write.$child[type];
  return isMap(child) && allows(child.$create, who, doc);
}

export function canDoAction(doc: Doc | null | undefined, key: string, uid: UidLike): boolean {
  if (key === '$delete') return canDelete(doc, uid);
  if (key.startsWith('$child.')) {
    const parts = key.split('.');
    return parts.length >= 3 && parts[2] === '$create' && canCreate(doc, parts[1], uid);
  }
  for (const ending of ['add', 'remove'] as const) {
    if (!key.endsWith(`.${ending}`)) continue;
    const who = uidText(uid);
    const write = writeOf(doc);
    if (!who || !write || !doc) return false;
    const rule = write[key.slice(0, -ending.length - 1)];
    return isMap(rule) && allows(rule[ending], who, doc);
  }
  return canWriteField(doc, key, uid);
}

/** The rules of a document under a parent whose child rules override its own; its own `$child` stays. */
export function mergeChildRules(own: WriteRules | null | undefined, parent: WriteRules | null | undefined, type: string): WriteRules {
  const inherited = parent && isMap(parent.$child) ? parent.$child[type] : undefined;
  if (isMap(inherited)) return { ...inherited, $child: own && isMap(own.$child) ? own.$child : {} };
  return own ?? {};
}

type Localized = Record<string, string> | undefined;

export interface SpecAction {
  key: string;
  label?: Localized;
  description?: Localized;
  icon?: string;
  category?: string;
  confirm?: Localized;
}

export interface TypeSpec {
  meta?: { label?: Localized; [k: string]: unknown };
  actions?: SpecAction[];
  share?: { public?: unknown; [k: string]: unknown };
  [k: string]: unknown;
}

export interface ActionOffer {
  key: string;
  allowed: boolean;
  label: string;
  description?: string;
  icon?: string;
  category?: string;
  confirm?: string;
}

/** Every action of the type, in the spec's order, with whether the uid may take it. */
export function actionsFor(doc: Doc | null | undefined, spec: TypeSpec | null | undefined, uid: UidLike): ActionOffer[] {
  if (!uidText(uid) || !spec) return [];
  return (spec.actions ?? []).map((a) => ({
    key: a.key,
    allowed: canDoAction(doc, a.key, uid),
    label: pickLocalized(a.label) ?? a.key,
    description: pickLocalized(a.description),
    icon: a.icon,
    category: a.category,
    confirm: pickLocalized(a.confirm),
  }));
}
