// The words of forum statements and the two things the page does with them:
// say one and take one back. What a repeated statement means (switching it
// off, changing a score) is the backend's; the page only sends and reloads.
import { useMemo } from 'react';
import { reactInForum, withdrawForumItem, type OwnStatement, type Reaction, type StatementShare } from '../../features/forums/api';
import { t } from '../../i18n';
import { Identifier, toHex } from '../../rpc/identifier';
import { useMainStore } from '../../store/main-store';
import { reportRpcError } from '../toast';

/** Labels of posts and comments, in display order. */
export const LABELS = ['worth_reading', 'off_topic', 'spam', 'abusive', 'sensitive', 'misleading'] as const;

/** The labels offered for no longer seeing a person, in display order. */
export const PERSON_LABELS = ['spam', 'abusive', 'off_topic'] as const;

/** Fallacies a post's or comment's reasoning can be tagged with, in display order. */
export const FALLACIES = [
  'red_herring',
  'straw_man',
  'ad_hominem',
  'whataboutism',
  'false_dilemma',
  'slippery_slope',
  'appeal_to_authority',
  'circular_reasoning',
  'moving_goalposts',
  'cherry_picking',
] as const;

const knownLabels: ReadonlySet<string> = new Set(LABELS);
const knownFallacies: ReadonlySet<string> = new Set(FALLACIES);

export const isKnownLabel = (label: string) => knownLabels.has(label);

/** A label's name; one the page does not know shows as it came. */
export const labelName = (label: string) => (knownLabels.has(label) ? t(`forums.label.${label}`) : label);
export const labelExplanation = (label: string) => (knownLabels.has(label) ? t(`forums.label.${label}.explanation`) : undefined);
export const fallacyName = (fallacy: string) => (knownFallacies.has(fallacy) ? t(`forums.fallacy.${fallacy}`) : fallacy);
export const fallacyExplanation = (fallacy: string) => (knownFallacies.has(fallacy) ? t(`forums.fallacy.${fallacy}.explanation`) : undefined);

/** The audience a new statement of this kind about this kind of subject starts with. */
export function defaultShare(kind: Reaction['kind'], subjectType: Reaction['subjectType']): StatementShare {
  if (kind === 'mark') return 'self';
  if (kind === 'annotation') return 'contacts';
  if (kind === 'decision' && subjectType === 'identity') return 'contacts';
  return 'public';
}

/** The user's own standing statement of this kind with this label or fallacy, among a summary's `mine`. */
export function ownStatement(
  mine: readonly OwnStatement[] | undefined,
  kind: 'decision' | 'annotation',
  value: string,
): OwnStatement | undefined {
  const field = kind === 'annotation' ? 'fallacy' : 'label';
  return mine?.find((s) => s.kind === kind && s[field] === value);
}

export interface StatementActions {
  /** Says something in the forum; false when it was refused (the error is shown). */
  react(reaction: Reaction): Promise<boolean>;
  /** Takes back one of the user's statements; false when that failed (the error is shown). */
  withdraw(hash: Identifier | Uint8Array): Promise<boolean>;
}

/** Saying and taking back statements in the forum with this key, as the current identity. */
export function useStatementActions(key: Identifier | Uint8Array | null | undefined): StatementActions {
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const keyHex = key ? toHex(key) : null;
  return useMemo(
    () => ({
      async react(reaction) {
        if (!rpc || !identity || !keyHex) return false;
        const [err] = await reactInForum(rpc, identity.uid, Identifier.fromHex(keyHex), reaction);
        return !reportRpcError('rpcError.forumReact', err);
      },
      async withdraw(hash) {
        if (!rpc || !identity) return false;
        const [err] = await withdrawForumItem(rpc, identity.uid, hash);
        return !reportRpcError('rpcError.withdrawStatement', err);
      },
    }),
    [rpc, identity, keyHex],
  );
}
