// The small author line above messages, comments and posts.
import { useEffect, useState } from 'react';
import { profileCache } from '../features/profiles/cache';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { LoadingImage } from './loading-image';

export const isId = (v: unknown): v is Identifier | Uint8Array => v instanceof Identifier || (v instanceof Uint8Array && v.length === 32);

/** The hash of a profile's picture, when it has one. */
export function profileImage(profile: unknown): Identifier | Uint8Array | null {
  if (typeof profile !== 'object' || profile === null) return null;
  const image = (profile as { image?: { hash?: unknown } }).image;
  return image && isId(image.hash) ? image.hash : null;
}

export interface UserIdentityProps {
  uid: Identifier | Uint8Array;
  alias?: string;
  onClick?(): void;
  size?: 'small';
}

export function UserIdentity({ uid, alias, onClick, size }: UserIdentityProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const [avatar, setAvatar] = useState<Identifier | Uint8Array | null>(null);
  const hex = toHex(uid);
  useEffect(() => {
    if (!rpc) return;
    let live = true;
    // The rows of one author share the question.
    void profileCache.get(rpc, Identifier.fromHex(hex), lastUpdate).then(([err, profile]) => {
      if (!live || err) return;
      // A later answer without a picture keeps the one already shown.
      const image = profileImage(profile);
      if (image) setAvatar(image);
    });
    return () => {
      live = false;
    };
  }, [rpc, hex, lastUpdate]);
  return (
    <button type="button" className={`user-identity${size === 'small' ? ' user-identity-small' : ''}`} data-testid="user-identity-open" onClick={onClick}>
      <LoadingImage hash={avatar} className={size === 'small' ? 'avatar-small' : 'avatar'} alt="" />
      <span className="user-identity-name">{alias || tr('common.unknown')}</span>
    </button>
  );
}
