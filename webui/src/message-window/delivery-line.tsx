// The line under one's own message with files this device sent lately: the
// files exist only here until another device holds them, so the line says
// whether it is safe to close the application yet.
import { useEffect, useMemo, useState } from 'react';
import { MdDone, MdFileUpload, MdHourglassEmpty } from 'react-icons/md';
import { filesHeldBy, getFile, type HolderRecord } from '../features/files/api';
import { clearPendingDelivery, isPendingDelivery } from '../files/pending-delivery';
import { useT } from '../i18n';
import { Identifier, toHex } from '../rpc/identifier';
import { useMainStore } from '../store/main-store';
import { deliveryState, deviceName, deviceOf, isDelivered, peerProgress, type Device } from './delivery';
import './delivery-line.css';

/** How long after an answer the holders are asked again. */
export const HELD_BY_POLL_MS = 5000;

export interface DeliveryLineProps {
  /** The files' hashes, hexadecimal. */
  hashes: readonly string[];
  /** The always-on devices of the discussion's workspace ({uid, hid, sid}), as the workspace lists them. */
  anchors?: readonly unknown[];
}

export function DeliveryLine({ hashes, anchors }: DeliveryLineProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const selfPeer = useMainStore((s) => s.selfPeer);
  const uploads = useMainStore((s) => s.transfer.upload.active);
  const onlinePeers = useMainStore((s) => s.onlinePeers);
  const contactMap = useMainStore((s) => s.contactMap);

  // Decided once: a line that was not pending when the message appeared stays away.
  const [pending] = useState(() => hashes.some((h) => isPendingDelivery(h)));
  const hashKey = hashes.join(',');
  const anchorList = useMemo(() => (anchors ?? []).map(deviceOf).filter((d): d is Device => d !== null), [anchors]);
  const anchorKey = anchorList.map((d) => `${d.ruid}/${d.rhid}/${d.rsid}`).join(',');

  const [sizes, setSizes] = useState<{ key: string; of: Record<string, number> }>({ key: hashKey, of: {} });
  const [holders, setHolders] = useState<{ key: string; list: HolderRecord[] } | null>(null);

  useEffect(() => {
    if (!pending || !rpc || hashKey === '') return;
    let live = true;
    setSizes({ key: hashKey, of: {} });
    for (const hash of hashKey.split(',')) {
      void getFile(rpc, Identifier.fromHex(hash)).then(([err, info]) => {
        // An answer for a line gone or for other files is of no use.
        if (!live || err || typeof info?.size !== 'number') return;
        const size = info.size;
        setSizes((s) => (s.key === hashKey ? { key: hashKey, of: { ...s.of, [hash]: size } } : s));
      });
    }
    return () => {
      live = false;
    };
  }, [pending, rpc, hashKey]);

  const shownSizes = sizes.key === hashKey ? sizes.of : {};
  const shownHolders = holders && holders.key === `${hashKey}|${anchorKey}` ? holders.list : null;
  const peers = peerProgress(hashes, uploads, shownSizes);
  const self: Device | null = identity && selfPeer ? { ruid: toHex(identity.uid), rhid: selfPeer.rhid, rsid: selfPeer.rsid } : null;
  const input = { hashes, anchors: anchorList, peers, holders: shownHolders, self, onlinePeers };
  const delivered = isDelivered(input);
  const doneCount = peers.reduce((n, p) => n + p.done, 0);

  useEffect(() => {
    if (pending && delivered && hashKey !== '') clearPendingDelivery(hashKey.split(','));
  }, [pending, delivered, hashKey]);

  useEffect(() => {
    if (!pending || delivered || !rpc || anchorKey === '' || hashKey === '') return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const key = `${hashKey}|${anchorKey}`;
    const ask = () => {
      void filesHeldBy(rpc, hashKey.split(','), anchors ?? []).then(([err, answer]) => {
        if (!live) return;
        if (!err && Array.isArray(answer)) setHolders({ key, list: answer });
        // The next question only after this answer: they never overlap.
        timer = setTimeout(ask, HELD_BY_POLL_MS);
      });
    };
    ask();
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // The anchors are followed by their ids, not by the list's identity.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pending, delivered, rpc, hashKey, anchorKey, doneCount]);

  if (!pending || hashes.length === 0) return null;

  const state = deliveryState(input);
  const name = (d: Device) => deviceName(d, contactMap) ?? tr('delivery.aDevice');
  let tone: 'ok' | 'warn' | 'sending';
  let testId: string;
  let text: string;
  switch (state.kind) {
    case 'safe':
      [tone, testId, text] = ['ok', 'delivery-safe', tr('delivery.safeToLeave')];
      break;
    case 'anchorsOffline':
      [tone, testId, text] = ['warn', 'delivery-waiting', tr('delivery.anchorsOffline')];
      break;
    case 'sendingTo':
      [tone, testId, text] = ['sending', 'delivery-sending', tr('delivery.sendingTo', { name: name(state.device), percent: state.percent })];
      break;
    case 'waitingFor':
      [tone, testId, text] = ['warn', 'delivery-waiting', tr('delivery.waitingFor', { name: name(state.device) })];
      break;
    case 'fetched':
      [tone, testId, text] = ['ok', 'delivery-fetched', tr('delivery.fetchedBy', { names: [...new Set(state.devices.map(name))].join(', ') })];
      break;
    case 'sending':
      [tone, testId, text] = ['sending', 'delivery-sending', tr('delivery.sending', { percent: state.percent })];
      break;
    default:
      [tone, testId, text] = ['warn', 'delivery-waiting', tr('delivery.waiting')];
  }
  const Icon = tone === 'ok' ? MdDone : tone === 'warn' ? MdHourglassEmpty : MdFileUpload;
  return (
    <div className={`delivery-line delivery-${tone}`} data-testid={testId}>
      <Icon aria-hidden="true" />
      <span>{text}</span>
    </div>
  );
}
