// The text pieces every forum screen shares. (Entry points; the restricted
// Markdown, the boxes and the link handling are being built.)
import { createContext } from 'react';
import type { Identifier } from '../../rpc/identifier';

export interface ForumLinkOpener {
  openDocument: (id: Identifier) => void;
}

/** Outside the Forums view a forum link does nothing. */
export const ForumLinkContext = createContext<ForumLinkOpener>({ openDocument: () => {} });

/** "sorv:" and the hash's 64 lowercase hexadecimal characters. */
export function forumLink(hash: Identifier): string {
  return `sorv:${hash.toString()}`;
}

export function ForumMarkdown(props: { text: string; className?: string }) {
  return <div className={props.className}>{props.text}</div>;
}

export function WithdrawnText(props: { withdrawn: boolean; text: string; className?: string }) {
  return <ForumMarkdown text={props.text} className={props.className} />;
}

export function MarkdownHint() {
  return <p data-testid="forum-markdown-hint" />;
}
