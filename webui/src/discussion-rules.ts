// What a member may do with a whole discussion, read from its effective
// rules (its workspace's rules for child discussions, where it has one).
import { actionsFor, type Doc, type TypeSpec, type WriteRules } from './schema/write-rules';
import type { Identifier } from './rpc/identifier';

/**
 * Whether the user may take themselves off the member list. Leaving is a
 * removal from `members`, which the rules grant apart from writing messages:
 * where they keep removals to admins, a leave would only be refused.
 */
export function mayLeave(discussion: Doc, effectiveWrite: WriteRules, spec: TypeSpec | null | undefined, uid: Identifier | Uint8Array | null | undefined): boolean {
  return actionsFor({ ...discussion, write: effectiveWrite }, spec, uid).some((a) => a.key === 'members.remove' && a.allowed);
}
