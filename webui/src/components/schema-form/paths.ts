// Where a form control's value lives in the document being edited: the field
// names joined with ".", list elements by their index. Writes copy the whole
// tree so that React sees a new value and no earlier state is changed.
import { Identifier } from '../../rpc/identifier';

export type Values = Record<string, unknown>;

const isIndex = (step: string) => /^[0-9]+$/.test(step);

function copy(value: unknown): unknown {
  if (value instanceof Identifier) return new Identifier(value.bytes.slice());
  if (value instanceof Uint8Array) return value.slice();
  if (Array.isArray(value)) return value.map(copy);
  if (value !== null && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = copy(v);
    return out;
  }
  return value;
}

/** The value at the path, or undefined when a step is missing. */
export function readPath(values: unknown, path: string): unknown {
  let at: unknown = values;
  for (const step of path.split('.')) {
    if (at === null || typeof at !== 'object') return undefined;
    at = (at as Record<string, unknown>)[step];
  }
  return at;
}

/**
 * A copy of the values with the path set; each missing step becomes a list
 * when the step after it is an index, else a record. Undefined leaves the
 * key without a value (the request drops it).
 */
export function writePath(values: Values, path: string, value: unknown): Values {
  const root = copy(values ?? {}) as Values;
  const steps = path.split('.');
  let at: Record<string, unknown> = root;
  for (let i = 0; i < steps.length - 1; i++) {
    const next = at[steps[i]];
    if (next === null || typeof next !== 'object' || next instanceof Uint8Array || next instanceof Identifier) {
      at[steps[i]] = isIndex(steps[i + 1]) ? [] : {};
    }
    at = at[steps[i]] as Record<string, unknown>;
  }
  at[steps[steps.length - 1]] = value;
  return root;
}

/** The element id of the control at the path. */
export const controlId = (path: string): string => `field-${path.split('.').join('-')}`;

/** The test id of the control at the path. */
export const controlTestId = (path: string): string => `schema-form-${path}`;
