// Who may see a document: the page's sharing choice, the share policy built
// from it, and how an existing policy is classified and described. Every
// grant the page writes is {license: "SRL"}; the page never reads a grant's
// licence back.
import type { IconType } from 'react-icons';
import { MdAttachFile, MdHelpOutline, MdLock, MdPeople, MdPublic, MdWarningAmber } from 'react-icons/md';
import { t } from './i18n';

export interface ShareSelection {
  public: boolean;
  /** Hexadecimal uids; used only while `public` is false. */
  users: string[];
  /** The own identity that posts; it gets a grant of its own. */
  ownerIdentity?: string;
}

export type SharePolicy = Record<string, unknown>;

export type SharingLevel = 'missing' | 'inherited' | 'public' | 'users' | 'members' | 'private';

export const DEFAULT_SELECTION: ShareSelection = Object.freeze({ public: true, users: [] }) as ShareSelection;

const grant = () => ({ license: 'SRL' });

const isMap = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

export function shareFromSelection(selection: ShareSelection): SharePolicy {
  const share: SharePolicy = {};
  if (selection.ownerIdentity) share.identities = { [selection.ownerIdentity]: grant() };
  if (selection.public) share.public = grant();
  else if (selection.users.length > 0) share.users = Object.fromEntries(selection.users.map((uid) => [uid, grant()]));
  return share;
}

export function selectionFromShare(share: unknown): ShareSelection {
  if (!isMap(share)) return { public: false, users: [] };
  if (share.public) return { public: true, users: [] };
  if (isMap(share.users)) return { public: false, users: Object.keys(share.users) };
  return { public: false, users: [] };
}

const userCount = (share: Record<string, unknown>) => (isMap(share.users) ? Object.keys(share.users).length : 0);

export function sharingLevel(share: unknown, memberCount?: number): SharingLevel {
  if (!isMap(share)) return 'missing';
  if ('ref' in share && share.ref !== undefined) return 'inherited';
  if ('public' in share && share.public !== undefined) return 'public';
  if (userCount(share) > 0) return 'users';
  if (memberCount !== undefined && memberCount > 0) return 'members';
  return 'private';
}

// Drawn from the page's icon set, never as emoji: a web view without an
// emoji font would show empty boxes.
const ICONS: Record<string, IconType> = {
  missing: MdWarningAmber,
  inherited: MdAttachFile,
  public: MdPublic,
  users: MdPeople,
  members: MdPeople,
  private: MdLock,
};

/** The level's icon; a question mark for a level the page does not know. */
export function iconOfLevel(level: string): IconType {
  return ICONS[level] ?? MdHelpOutline;
}

export function sharingIcon(share: unknown, memberCount?: number): IconType {
  return iconOfLevel(sharingLevel(share, memberCount));
}

export function sharingDescription(share: unknown, memberCount?: number): string {
  const level = sharingLevel(share, memberCount);
  switch (level) {
    case 'users':
      return t('sharing.description.users', { count: userCount(share as Record<string, unknown>) });
    case 'members':
      return t('sharing.description.members', { count: memberCount });
    default:
      return t(`sharing.description.${level}`);
  }
}

// Rules of a comment. A reply belongs to its author: anyone may answer,
// only the reply's author rewrites it, and its author or the answered
// comment's author removes it.
export const REPLY_RULES: Readonly<Record<string, unknown>> = Object.freeze({ $create: 'any', '*': 'uid', $delete: ['uid', '^uid'] });

/** Only the author changes, deletes or re-rules the comment; nobody replies. */
export function closedCommentRules(): Record<string, unknown> {
  return { '*': 'uid', $delete: 'uid', write: 'uid' };
}

/** The closed rules with replies open to anyone. */
export function openCommentRules(): Record<string, unknown> {
  return { ...closedCommentRules(), $child: { comment: { ...REPLY_RULES } } };
}

/**
 * The rules of a new comment that takes replies: the type's defaults, with
 * the replies' entry made safe whatever the defaults held there.
 */
export function repliesAllowedRules(defaults: Record<string, unknown>): Record<string, unknown> {
  const child = isMap(defaults.$child) ? defaults.$child : {};
  return { ...defaults, $child: { ...child, comment: { ...REPLY_RULES } } };
}
