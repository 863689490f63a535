// What a post view knows about the statements on what it shows: the forum,
// each subject's summary and the user's own notes about people. The score
// bar, chips and notes markers read it; outside a post view there is none.
import { createContext, useContext } from 'react';
import type { OwnStatement, StatementSummary } from '../../features/forums/api';
import { Identifier, toHex } from '../../rpc/identifier';

export interface StatementLookup {
  /** The forum's key. */
  key: Identifier;
  summaryOf: (subject: Identifier | Uint8Array) => StatementSummary | undefined;
  /** The user's own marks about the person with this uid. */
  notesOn: (uid: Identifier | Uint8Array) => OwnStatement[];
}

export const StatementContext = createContext<StatementLookup | null>(null);

export const useStatements = () => useContext(StatementContext);

/** The lookup over summaries indexed by their subject's hexadecimal text. */
export function statementLookup(key: Identifier, summaries: ReadonlyMap<string, StatementSummary>): StatementLookup {
  return {
    key,
    summaryOf: (subject) => summaries.get(toHex(subject)),
    notesOn: (uid) => (summaries.get(toHex(uid))?.mine ?? []).filter((s) => s.kind === 'mark' && s.subjectType === 'identity'),
  };
}
