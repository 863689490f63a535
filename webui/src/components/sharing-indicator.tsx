// One glance at who can see a document. Compact places mark only documents
// that are not public; the badge always says it in words.
import { useT } from '../i18n';
import { iconOfLevel, sharingDescription, sharingLevel } from '../sharing';
import './sharing-indicator.css';

export interface SharingIndicatorProps {
  sharePolicy: unknown;
  memberCount?: number;
  size?: 'small' | 'medium' | 'large';
  showText?: boolean;
  className?: string;
  badge?: boolean;
}

export function SharingIndicator({ sharePolicy, memberCount, size = 'small', showText = false, className, badge }: SharingIndicatorProps) {
  useT(); // redraw on a change of language
  const level = sharingLevel(sharePolicy, memberCount);
  if (level === 'public' && !showText) return null;
  const description = sharingDescription(sharePolicy, memberCount);
  const Icon = iconOfLevel(level);
  const classes = ['sharing-indicator', `sharing-${level}`, `sharing-${size}`, badge ? 'sharing-badge' : '', className ?? ''].filter(Boolean);
  return (
    <span className={classes.join(' ')} title={description} data-testid={`sharing-indicator-${level}`}>
      <span className="sharing-icon" aria-hidden="true">
        <Icon />
      </span>
      {showText && <span className="sharing-text">{description}</span>}
    </span>
  );
}

export function SharingBadge({ sharePolicy, memberCount, className }: { sharePolicy: unknown; memberCount?: number; className?: string }) {
  return <SharingIndicator sharePolicy={sharePolicy} memberCount={memberCount} size="small" showText badge className={className} />;
}
