// The aside card of a person: picture, name, status, or the note that the
// person is not a contact.
import { useEffect, useState } from 'react';
import { getProfile, type ProfileRecord } from '../features/profiles/api';
import type { IdentityRecord } from '../features/identities/api';
import { useT } from '../i18n';
import { binEquals, Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { LoadingImage } from './loading-image';
import { profileImage } from './user-identity';

export function UserCard({ user, uid }: { user?: IdentityRecord | null; uid?: Identifier | Uint8Array }) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const lastUpdate = useMainStore((s) => s.document.lastUpdate);
  const person = user?.uid ?? uid;
  const hex = person ? toHex(person) : null;
  const [profile, setProfile] = useState<ProfileRecord | null>(null);
  useEffect(() => {
    if (!rpc || !hex) return;
    let live = true;
    void getProfile(rpc, Identifier.fromHex(hex)).then(([err, answer]) => {
      // An error or an empty answer leaves what was shown.
      if (live && !err && answer) setProfile(answer);
    });
    return () => {
      live = false;
    };
  }, [rpc, hex, lastUpdate]);

  if (!user && hex)
    return (
      <div className="user-card" data-testid="user-card">
        <LoadingImage hash={null} alt={tr('common.unknown')} />
        <div className="user-card-name">{tr('people.userCard.unknownUser')}</div>
        <div className="user-card-uid">{`${hex.slice(0, 8)}...${hex.slice(-8)}`}</div>
        <div className="user-card-hint">{tr('people.userCard.notAContact')}</div>
      </div>
    );
  const name = user?.name || (typeof profile?.name === 'string' ? profile.name : '');
  const status = typeof profile?.status === 'string' && profile.status ? profile.status : null;
  const mine = !!identity && !!person && binEquals(identity.uid, person);
  return (
    <div className="user-card" data-testid="user-card">
      <LoadingImage hash={profileImage(profile)} alt={name} />
      <div className="user-card-name">{name}</div>
      {status && <div className="user-card-status">{status}</div>}
      {mine && <span className="user-card-you">{tr('people.userCard.you')}</span>}
    </div>
  );
}
