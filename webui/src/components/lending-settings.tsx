// The Storage and Devices sections. Storage: this device lends part of its
// disk to contacts for their encrypted backups; a grant can be stopped (what
// is stored stays) or removed (it is deleted). Devices: the user's devices
// as the shared app state knows them, with the backups each made at
// contacts and the storage each lends.
import { useCallback, useEffect, useState } from 'react';
import { currentTag, t, useT } from '../i18n';
import { listGrants, listHosts, removeGrant, setGrant, type Grant, type HostEntry } from '../features/lending/api';
import { formatBytes } from '../files/bytes';
import { binEquals, toHex, type Identifier } from '../rpc/identifier';
import { useMainStore, type MainStore } from '../store/main-store';
import './backup-settings.css';

/** Quotas are granted in these gigabytes. */
export const GIGABYTE = 1024 * 1024 * 1024;

const errorText = (err: unknown, fallback: string) =>
  typeof err === 'object' && err !== null && typeof (err as { msg?: unknown }).msg === 'string' && (err as { msg: string }).msg !== ''
    ? (err as { msg: string }).msg
    : fallback;

const short = (uid: Identifier | Uint8Array) => toHex(uid).slice(0, 8);
const dateTime = (ms: number) => new Date(ms).toLocaleString(currentTag());

/** The size field's gigabytes, or null unless it reads as a number above 0. */
export function grantGigabytes(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function LendingSettings({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const rpc = store((s) => s.rpc);
  const identity = store((s) => s.identity);
  const contacts = store((s) => s.contacts);
  const contactMap = store((s) => s.contactMap);
  const [grants, setGrants] = useState<Grant[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosen] = useState('');
  const [size, setSize] = useState('5');

  const load = useCallback(async () => {
    if (!rpc || !identity) return;
    const [err, list] = await listGrants(rpc, identity.uid);
    // A good answer leaves an earlier failure on show.
    if (err) setError(errorText(err, t('settings.storage.error.load')));
    else setGrants(Array.isArray(list) ? list : []);
  }, [rpc, identity]);

  useEffect(() => {
    void load();
  }, [load]);

  const nameOf = (uid: Identifier | Uint8Array) => {
    const name = contactMap[toHex(uid)]?.name;
    return typeof name === 'string' && name !== '' ? name : short(uid);
  };

  const candidates = contacts.filter(
    (c) => !(identity && binEquals(identity.uid, c.uid)) && !grants.some((g) => binEquals(g.uid, c.uid)),
  );

  const setQuota = async (uid: Identifier | Uint8Array, quota: number) => {
    if (!rpc || !identity) return;
    const [err] = await setGrant(rpc, identity.uid, uid, quota);
    setError(err ? errorText(err, t('settings.storage.error.save')) : null);
    await load();
  };

  const remove = async (uid: Identifier | Uint8Array) => {
    if (!rpc || !identity) return;
    if (!window.confirm(t('settings.storage.confirmRemove', { name: nameOf(uid) }))) return;
    const [err] = await removeGrant(rpc, identity.uid, uid);
    if (err) setError(errorText(err, t('settings.storage.error.remove')));
    await load();
  };

  const gigabytes = grantGigabytes(size);
  const lend = () => {
    const contact = candidates.find((c) => toHex(c.uid) === chosen);
    if (contact && gigabytes !== null) void setQuota(contact.uid, Math.round(gigabytes * GIGABYTE));
    setChosen('');
  };

  return (
    <div className="lending-settings" data-testid="lending-settings">
      <p className="settings-hint">{tr('settings.storage.intro')}</p>
      {error !== null && (
        <p className="backup-error" role="alert" data-testid="lending-error">
          {error}
        </p>
      )}
      {candidates.length > 0 && (
        <div className="lending-add" data-testid="lending-add-row">
          <select value={chosen} onChange={(e) => setChosen(e.target.value)} data-testid="lending-contact">
            <option value="">{tr('settings.storage.lendTo')}</option>
            {candidates.map((c) => {
              const hex = toHex(c.uid);
              return (
                <option key={hex} value={hex}>
                  {nameOf(c.uid)}
                </option>
              );
            })}
          </select>
          <input
            type="number"
            min={1}
            step={1}
            aria-label={tr('settings.storage.sizeLabel')}
            value={size}
            onChange={(e) => setSize(e.target.value)}
            data-testid="lending-size"
          />
          <span>{tr('settings.storage.gbUnit')}</span>
          <button type="button" className="btn btn-primary" disabled={chosen === '' || gigabytes === null} onClick={lend} data-testid="lending-add">
            {tr('settings.storage.lend')}
          </button>
        </div>
      )}
      {grants.length > 0 && (
        <ul className="lending-list">
          {grants.map((g) => {
            const id = short(g.uid);
            const quota = g.quota ?? 0;
            const used = formatBytes(g.used ?? 0) ?? '';
            return (
              <li key={toHex(g.uid)} className="lending-row" data-testid="lending-row">
                <span className="lending-row-name">{nameOf(g.uid)}</span>
                <span className="lending-row-usage" data-testid="lending-usage">
                  {quota > 0 ? tr('settings.storage.usage', { used, quota: formatBytes(quota) ?? '' }) : tr('settings.storage.usageStopped', { used })}
                </span>
                {quota > 0 && (
                  <button type="button" className="btn" onClick={() => void setQuota(g.uid, 0)} data-testid={`lending-stop-${id}`}>
                    {tr('settings.storage.stop')}
                  </button>
                )}
                <button type="button" className="btn" onClick={() => void remove(g.uid)} data-testid={`lending-remove-${id}`}>
                  {tr('common.remove')}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

interface BackupGroup {
  lender: Identifier | Uint8Array | undefined;
  count: number;
  time: number;
  size: number | undefined;
}

/** The host's backups by lender, each with its newest record (the first met on a tie), newest group first. */
export function backupGroups(host: HostEntry): BackupGroup[] {
  const groups = new Map<string, BackupGroup>();
  const records = host.status?.backups;
  for (const record of Object.values(records && typeof records === 'object' ? records : {})) {
    if (typeof record !== 'object' || record === null) continue;
    const key = record.lender ? toHex(record.lender) : '';
    const time = typeof record.time === 'number' ? record.time : 0;
    const group = groups.get(key);
    if (!group) {
      groups.set(key, { lender: record.lender, count: 1, time, size: record.size });
    } else {
      group.count++;
      if (time > group.time) Object.assign(group, { time, size: record.size });
    }
  }
  return [...groups.values()].sort((a, b) => b.time - a.time);
}

export function DevicesSettings({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const rpc = store((s) => s.rpc);
  const identity = store((s) => s.identity);
  const contactMap = store((s) => s.contactMap);
  const [hosts, setHosts] = useState<HostEntry[]>([]);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!rpc || !identity) return;
    let live = true;
    void listHosts(rpc, identity.uid).then(([err, list]) => {
      if (!live) return;
      if (err) setError(errorText(err, t('settings.devices.error.load')));
      else setHosts(Array.isArray(list) ? list : []);
    });
    return () => {
      live = false;
    };
  }, [rpc, identity]);

  const nameOf = (hex: string) => {
    const name = contactMap[hex]?.name;
    return typeof name === 'string' && name !== '' ? name : tr('settings.devices.unknownContact');
  };

  const ordered = [...hosts.filter((h) => h.self === true), ...hosts.filter((h) => h.self !== true)];

  return (
    <div className="devices-settings" data-testid="devices-settings">
      <p className="settings-hint">{tr('settings.devices.intro')}</p>
      {error !== null && (
        <p className="backup-error" role="alert" data-testid="devices-error">
          {error}
        </p>
      )}
      {ordered.map((host, i) => {
        const facts = host.facts ?? {};
        let name = typeof facts.name === 'string' && facts.name !== '' ? facts.name : facts.type === 'mobile' ? tr('settings.devices.phoneOrTablet') : tr('settings.devices.computer');
        if (host.self === true) name += ` · ${tr('settings.devices.thisDevice')}`;
        // The kind of device in the reader's words; the system's and the program's names as they are.
        const kind = typeof facts.type === 'string' && facts.type !== '' ? tr('settings.devices.type', { type: facts.type }) : undefined;
        const shown = [kind, facts.os, facts.version ? `Quorin ${facts.version}` : undefined].filter(
          (v): v is string => typeof v === 'string' && v !== '',
        );
        const groups = backupGroups(host);
        const lending = Object.entries(host.settings?.lending ?? {}).filter(([, quota]) => typeof quota === 'number' && quota > 0);
        return (
          <div key={host.hid ? toHex(host.hid) : i} className="device" data-testid="device">
            <span className="device-name" data-testid="device-name">
              {name}
            </span>
            <span className="device-facts" data-testid="device-facts">
              {shown.length > 0 ? shown.join(' · ') : tr('settings.devices.notSeen')}
            </span>
            {groups.length === 0 ? (
              <span className="device-backups" data-testid="device-backups">
                {tr('settings.devices.noBackups')}
              </span>
            ) : (
              groups.map((g, j) => (
                <span key={j} className="device-backups" data-testid="device-backups">
                  {tr('settings.devices.backedUpAt', {
                    name: g.lender ? nameOf(toHex(g.lender)) : tr('settings.devices.unknownContact'),
                    time: dateTime(g.time),
                    size: formatBytes(g.size ?? 0) ?? '',
                  }) + (g.count > 1 ? ` · ${tr('settings.devices.keptCount', { count: g.count })}` : '')}
                </span>
              ))
            )}
            {lending.length > 0 && (
              <span className="device-lending" data-testid="device-lending">
                {tr('settings.devices.lendsTo', {
                  contacts: lending.map(([hex, quota]) => `${nameOf(hex.toLowerCase())} (${formatBytes(quota)})`).join(', '),
                })}
              </span>
            )}
          </div>
        );
      })}
    </div>
  );
}
