// The members of a discussion, channel, workspace or collection, their roles,
// and inviting or adding people. (Entry point; the panel is being built.)
import type { Identifier } from '../rpc/identifier';
import type { WriteRules } from '../schema/write-rules';

export interface MemberEntry {
  userId: Identifier;
  role?: string;
  [field: string]: unknown;
}

export interface MembersPanelProps {
  /** The document type's name, e.g. "discussion". */
  contextType: string;
  contextHash: Identifier;
  contextName: string;
  members: MemberEntry[];
  /** The rules that govern the document (for one in a workspace, the merged rules). */
  write: WriteRules;
  onMembersChanged?: () => void;
  directAddMembers?: boolean;
  /** Who may be added directly, with `directAddMembers`. */
  allowedUids?: Identifier[];
}

export function MembersPanel(props: MembersPanelProps) {
  return <section data-testid="members-panel" aria-label={props.contextName} />;
}
