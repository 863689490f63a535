// What the user may do with a discussion, read from its effective rules (the
// parent workspace's rules for its discussions where it has one) with the
// type's declared actions: an action the type does not declare is not offered.
import type { Identifier } from './rpc/identifier';
import { actionsFor, type Doc, type TypeSpec, type WriteRules } from './schema/write-rules';

export interface DiscussionRights {
  /** May change the discussion's fields. */
  canEdit: boolean;
  /** May change the member list. */
  canManage: boolean;
  canDelete: boolean;
  /** May write messages. */
  userIsMember: boolean;
  /** May take an entry out of the member list, so taking out one's own goes through. */
  canLeave: boolean;
}

type Uid = Identifier | Uint8Array | null | undefined;

function allowedKeys(discussion: Doc, effective: WriteRules, spec: TypeSpec | null | undefined, uid: Uid): Set<string> {
  const offers = actionsFor({ ...discussion, write: effective }, spec, uid);
  return new Set(offers.filter((o) => o.allowed).map((o) => o.key));
}

export function discussionRights(discussion: Doc, effective: WriteRules, spec: TypeSpec | null | undefined, uid: Uid): DiscussionRights {
  const allowed = allowedKeys(discussion, effective, spec, uid);
  return {
    canEdit: allowed.has('*'),
    canManage: allowed.has('members'),
    canDelete: allowed.has('$delete'),
    userIsMember: allowed.has('$child.comment.$create'),
    canLeave: allowed.has('members.remove'),
  };
}

/**
 * Whether leaving can succeed: leaving pulls the user's own entry from
 * `members`, which the backend refuses unless the rules let the user remove
 * member entries. Screens offer "Leave" only where this holds.
 */
export function canLeave(discussion: Doc, effective: WriteRules, spec: TypeSpec | null | undefined, uid: Uid): boolean {
  return allowedKeys(discussion, effective, spec, uid).has('members.remove');
}

/** The menu's "Leave discussion": a member who may write, may not edit, and whose leaving would go through. */
export const offersLeaveItem = (rights: DiscussionRights): boolean => rights.userIsMember && !rights.canEdit && rights.canLeave;
