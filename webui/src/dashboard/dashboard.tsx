// The dashboard's page: four sections over the core's admin methods (This
// device, People, Apps, Requests from apps). Everything shown is read from
// the core again after each change and on each of its signals, so the page
// never keeps its own copy of the truth. Every failure is shown with the
// core's text; nothing changes unless the core said so.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useT } from '../i18n/texts';
import { api, onSignal, toHex, type AdminRequest, type AppEntry, type Bytes, type Contact, type ContactRequest,
  type ContactSettings, type Host, type Identity, type NearbyPeer, type PendingApp } from './api';
import { MAX_DOCUMENT_BYTES, documentFromText, identityOf, joinCode, joinMeta, nearbyMeta, toBase64 } from './document';
import { nearbyPeople } from './nearby';
import { afterSignal, settle, type Outgoing } from './progress';

export type Section = 'device' | 'people' | 'apps' | 'requests';

interface State {
  host: Host | null;
  identities: Identity[];
  contacts: Record<string, Contact[]>;
  requests: ContactRequest[];
  nearby: NearbyPeer[];
  pending: PendingApp[];
  apps: AppEntry[];
  // What each app sees of each identity it holds, by `${ssid}-${uid}` in hex.
  sharing: Record<string, ContactSettings['mode']>;
  adminRequests: AdminRequest[];
}

const EMPTY: State = {
  host: null, identities: [], contacts: {}, requests: [], nearby: [], pending: [], apps: [], sharing: {}, adminRequests: [],
};

const sharingKey = (ssid: Bytes, uid: Bytes) => `${toHex(ssid)}-${toHex(uid)}`;

const same = (a: Bytes, b: Bytes) => toHex(a) === toHex(b);

/** The section an app's request leads to. */
export function sectionFor(kind: string): Section {
  if (kind === 'identity.contact') return 'people';
  if (kind === 'identity.join' || kind === 'identity.manage') return 'device';
  return 'requests';
}

async function load(): Promise<State> {
  const [host, identities, requests, nearby, pending, apps, adminRequests] = await Promise.all([
    api.hostGet(), api.identityList(), api.requestList(), api.nearbyList().catch(() => []), api.appPending(), api.appList(),
    api.adminRequests(),
  ]);
  const contacts: Record<string, Contact[]> = {};
  for (const i of identities.filter((x) => x.privkey)) contacts[toHex(i.uid)] = await api.contactList(i.uid);
  const sharing: State['sharing'] = {};
  for (const a of apps) {
    for (const uid of a.identities) {
      // An identity revoked between the two reads is simply not shown.
      const s = await api.appGetContacts(a.ssid, uid).catch(() => null);
      if (s) sharing[sharingKey(a.ssid, uid)] = s.mode;
    }
  }
  return { host, identities, contacts, requests, nearby, pending, apps, sharing, adminRequests };
}

function download(name: string, bytes: Bytes): void {
  const url = URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  URL.revokeObjectURL(url);
}

function readFile(file: File): Promise<Bytes> {
  return file.arrayBuffer().then((b) => new Uint8Array(b));
}

type Translate = ReturnType<typeof useT>;

/** Where one of the requests this page sent stands, in words. */
function sentText(t: Translate, o: Outgoing): string {
  switch (o.status) {
    case 'sent': return t('dashboard.sent.connecting', { name: o.name });
    case 'pending': return t('dashboard.sent.pending', { name: o.name });
    case 'accepted': return t(o.kind === 'join' ? 'dashboard.sent.joined' : 'dashboard.sent.accepted', { name: o.name });
    case 'declined': return t('dashboard.sent.declined', { name: o.name });
    case 'rejected': return t(o.kind === 'join' ? 'dashboard.sent.joinRefused' : 'dashboard.sent.refused', { name: o.name });
  }
}

export function Dashboard() {
  const t = useT();
  const [state, setState] = useState<State>(EMPTY);
  const [section, setSection] = useState<Section>('device');
  const [message, setMessage] = useState<{ kind: 'error' | 'info'; text: string } | null>(null);
  // The app request being worked on: answered when its flow ends.
  const [active, setActive] = useState<AdminRequest | null>(null);
  // The requests sent from this page, with how far each got; the ref holds
  // the same list for the handlers that compare it before and after.
  const [sent, setSent] = useState<Outgoing[]>([]);
  const sentNow = useRef<Outgoing[]>([]);
  const changeSent = useCallback((change: (o: Outgoing[]) => Outgoing[]) => {
    const next = change(sentNow.current);
    if (next === sentNow.current) return;
    sentNow.current = next;
    setSent(next);
  }, []);
  const nextSent = useRef(1);
  // The core is away: reads fail until it is back, and saying so is enough.
  const away = useRef(false);
  // Whether the request to work on is settled: by the first read, or by a
  // request that arrived before it.
  const chosen = useRef(false);
  // Reads of the core are numbered, and the request being worked on keeps
  // the number of the last read started before it was taken up: only a read
  // started after that can tell it was answered elsewhere (another window).
  const reads = useRef(0);
  const activeSince = useRef(0);
  const take = useCallback((r: AdminRequest | null) => {
    activeSince.current = reads.current;
    setActive(r);
  }, []);

  const refresh = useCallback(() => {
    const read = ++reads.current;
    load().then((s) => {
      setState(s);
      if (read > activeSince.current) {
        setActive((a) => (a && !s.adminRequests.some((r) => r.id === a.id) ? null : a));
      }
      changeSent((o) => settle(o, s.identities, s.contacts));
      // The program opens a window when an app asks, often a new one: it
      // starts on the latest request waiting, not on this device.
      if (!chosen.current) {
        chosen.current = true;
        const latest = s.adminRequests[s.adminRequests.length - 1];
        if (latest) {
          setSection(sectionFor(latest.requestType));
          take(latest);
        }
      }
    }, (e: Error) => {
      if (!away.current) setMessage({ kind: 'error', text: e.message });
    });
  }, []);

  /** Sends one request, listed before it goes: the core's answer can come before the send's own reply. */
  const track = useCallback(async (request: Omit<Outgoing, 'id' | 'status'>, send: () => Promise<unknown>) => {
    const id = nextSent.current++;
    changeSent((o) => [...o, { ...request, id, status: 'sent' }]);
    try {
      await send();
    } catch (e) {
      changeSent((o) => o.filter((x) => x.id !== id));
      throw e;
    }
  }, [changeSent]);

  useEffect(() => {
    refresh();
    let off: (() => void) | null = null;
    onSignal((name, data) => {
      if (name === 'admin.request') {
        const r = data as AdminRequest;
        chosen.current = true;
        setSection(sectionFor(r.requestType));
        take(r);
      }
      if (name === 'core.connected') {
        // Nothing can be read while the core is away; once it is back the
        // page reads everything again.
        away.current = data === false;
        if (away.current) return setMessage({ kind: 'error', text: t('dashboard.core.lost') });
        setMessage(null);
      }
      if (name === 'joinMode.locked') setMessage({ kind: 'error', text: t('dashboard.join.locked') });
      // A refusal is said where the user is, whichever section that is: the
      // list of sent requests is on the section they were sent from.
      const before = sentNow.current;
      changeSent((o) => afterSignal(o, name));
      const refused = sentNow.current.find((o, i) => o !== before[i] && (o.status === 'declined' || o.status === 'rejected'));
      if (refused) setMessage({ kind: 'error', text: sentText(t, refused) });
      refresh();
    }).then((u) => { off = u; }, () => {});
    return () => off?.();
  }, [refresh, changeSent, t]);

  /** Runs one change; its failure is shown in the core's words, then everything is read again. */
  const act = useCallback(async (change: () => Promise<unknown>, done?: string) => {
    setMessage(null);
    try {
      await change();
      if (done) setMessage({ kind: 'info', text: done });
    } catch (e) {
      setMessage({ kind: 'error', text: (e as Error).message });
    }
    refresh();
  }, [refresh]);

  const answer = (r: AdminRequest, success: boolean, reason?: string) =>
    act(async () => {
      await api.adminRespond(r.id, success, reason);
      if (active?.id === r.id) setActive(null);
    });

  const own = state.identities.filter((i) => i.privkey);
  const tabs: [Section, string][] = [
    ['device', t('dashboard.section.device')], ['people', t('dashboard.section.people')],
    ['apps', t('dashboard.section.apps')], ['requests', t('dashboard.section.requests')],
  ];

  return (
    <div className="dashboard" data-testid="dashboard">
      <header>
        <h1>{t('dashboard.title')}</h1>
        <nav>
          {tabs.map(([id, label]) => (
            <button key={id} type="button" className={section === id ? 'active' : ''} data-testid={`dashboard-tab-${id}`}
              onClick={() => setSection(id)}>
              {label}
              {id === 'requests' && state.adminRequests.length > 0 ? ` (${state.adminRequests.length})` : ''}
            </button>
          ))}
        </nav>
      </header>
      {message && <p className={`message ${message.kind}`} role={message.kind === 'error' ? 'alert' : 'status'}
        data-testid="dashboard-message">{message.text}</p>}
      {active && (
        <div className="active-request" data-testid="dashboard-active-request">
          <span>{t('dashboard.requests.active', { app: active.appName, kind: active.requestType })}</span>
          <button type="button" data-testid="dashboard-request-done" onClick={() => answer(active, true)}>{t('dashboard.requests.done')}</button>
          <button type="button" data-testid="dashboard-request-dismiss"
            onClick={() => answer(active, false, t('dashboard.requests.dismissed'))}>{t('dashboard.requests.dismiss')}</button>
        </div>
      )}
      <main>
        {section === 'device' && <Device state={state} own={own} act={act} sent={sent} track={track} />}
        {section === 'people' && <People state={state} own={own} act={act} sent={sent} track={track} />}
        {section === 'apps' && <Apps state={state} own={own} act={act} />}
        {section === 'requests' && <Requests state={state} own={own} act={act} answer={answer} />}
      </main>
    </div>
  );
}

interface Props {
  state: State;
  own: Identity[];
  act: (change: () => Promise<unknown>, done?: string) => Promise<void>;
}

interface Sending {
  sent: Outgoing[];
  track: (request: Omit<Outgoing, 'id' | 'status'>, send: () => Promise<unknown>) => Promise<void>;
}

/** The requests of one kind this page sent, each with where it stands. */
function Sent({ sent, kind }: { sent: Outgoing[]; kind: Outgoing['kind'] }) {
  const t = useT();
  const mine = sent.filter((o) => o.kind === kind);
  if (mine.length === 0) return null;
  return (
    <Card title={t('dashboard.sent.title')} testid={`dashboard-sent-${kind}`}>
      <ul>
        {mine.map((o) => (
          <li key={o.id} data-testid={`dashboard-sent-${o.name}`} data-status={o.status}>{sentText(t, o)}</li>
        ))}
      </ul>
    </Card>
  );
}

/** An input with its name shown beside it, not only to assistive technology. */
function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
    </label>
  );
}

/**
 * A file chooser in the page's own words: a button that opens the system's
 * file dialog, and the chosen file's name once there is one. The input
 * itself stays out of sight; choosing the same file again counts again.
 */
function FileChooser({ label, testid, onFile }: { label: string; testid: string; onFile: (file: File) => void }) {
  const t = useT();
  const input = useRef<HTMLInputElement>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  return (
    <span className="file-chooser">
      <input ref={input} type="file" hidden aria-label={label} data-testid={testid} onChange={(e) => {
        const file = e.target.files?.[0];
        e.target.value = '';
        if (!file) return;
        setChosen(file.name);
        onFile(file);
      }} />
      <button type="button" data-testid={`${testid}-choose`} onClick={() => input.current?.click()}>
        {t('dashboard.file.choose')}
      </button>
      {chosen !== null && <span className="file-name" data-testid={`${testid}-name`}>{chosen}</span>}
    </span>
  );
}

function Card({ title, children, testid }: { title: string; children: ReactNode; testid?: string }) {
  return (
    <section className="card" data-testid={testid}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

function Device({ state, own, act, sent, track }: Props & Sending) {
  const t = useT();
  const [hostName, setHostName] = useState('');
  const [newName, setNewName] = useState('');
  const [exported, setExported] = useState<{ uid: string; text: string } | null>(null);
  const [ownerText, setOwnerText] = useState('');
  const [code, setCode] = useState('');
  const [joinAs, setJoinAs] = useState('');
  const [note, setNote] = useState<string | null>(null);

  const ownerDocument = async (file?: File | null): Promise<Bytes | null> => {
    if (file) {
      if (file.size > MAX_DOCUMENT_BYTES) return null;
      const bytes = await readFile(file);
      return identityOf(bytes) ? bytes : null;
    }
    return documentFromText(ownerText);
  };

  const join = async (file?: File | null) => {
    setNote(null);
    const digits = joinCode(code);
    if (!digits) return setNote(t('dashboard.join.badCode'));
    const document = await ownerDocument(file);
    if (!document) return setNote(t('dashboard.document.bad'));
    const local = own.find((i) => toHex(i.uid) === joinAs) ?? own[0];
    if (!local) return setNote(t('dashboard.identity.none'));
    const owner = identityOf(document)!;
    await act(() => track({ kind: 'join', name: owner.name, luid: local.uid, ruid: owner.uid },
      () => api.requestSend(local.uid, document, joinMeta(digits))), t('dashboard.join.sent'));
  };

  return (
    <>
      <Card title={t('dashboard.device.host')} testid="dashboard-host">
        <p>{state.host?.name || t('dashboard.device.unnamed')}</p>
        <Field label={t('dashboard.device.hostName')}>
          <input value={hostName} onChange={(e) => setHostName(e.target.value)} maxLength={47}
            placeholder={state.host?.name || undefined} data-testid="dashboard-host-name" />
        </Field>
        <button type="button" disabled={!hostName.trim()} onClick={() => act(() => api.hostSetName(hostName.trim()))}>
          {t('dashboard.device.rename')}
        </button>
      </Card>
      <Card title={t('dashboard.device.identities')} testid="dashboard-identities">
        {own.length === 0 && <p>{t('dashboard.identity.none')}</p>}
        <ul>
          {own.map((i) => {
            const uid = toHex(i.uid);
            return (
              <li key={uid} data-testid={`dashboard-identity-${i.name}`}>
                <strong>{i.name}</strong>{' '}
                <span data-testid={`dashboard-signers-${i.name}`}>{t('dashboard.identity.signers', { count: i.signers?.length ?? 0 })}</span>
                <button type="button" onClick={() => {
                  const name = window.prompt(t('dashboard.identity.renamePrompt'), i.name);
                  if (name?.trim()) void act(() => api.identityRename(i.uid, name.trim()));
                }}>{t('dashboard.identity.rename')}</button>
                <button type="button" data-testid={`dashboard-export-${i.name}`} onClick={() => act(async () => {
                  const doc = await api.identityExport(i.uid);
                  download(`${i.name}.sorv-identity`, doc);
                  setExported({ uid, text: toBase64(doc) });
                })}>{t('dashboard.identity.export')}</button>
                {i.joinMode ? (
                  <span className="join" data-testid={`dashboard-join-window-${i.name}`}>
                    {t('dashboard.join.open', { code: i.joinCode ?? '' })}{' '}
                    <code data-testid={`dashboard-join-code-${i.name}`}>{i.joinCode}</code>
                    <button type="button" onClick={() => act(() => api.joinDisable(i.uid))}>{t('dashboard.join.close')}</button>
                  </span>
                ) : (
                  <button type="button" data-testid={`dashboard-join-enable-${i.name}`} onClick={() => act(() => api.joinEnable(i.uid))}>
                    {t('dashboard.join.enable')}
                  </button>
                )}
                {exported?.uid === uid && (
                  <textarea readOnly value={exported.text} aria-label={t('dashboard.identity.exportText')}
                    data-testid={`dashboard-export-text-${i.name}`} />
                )}
              </li>
            );
          })}
        </ul>
        <Field label={t('dashboard.identity.newName')}>
          <input value={newName} onChange={(e) => setNewName(e.target.value)} maxLength={255}
            data-testid="dashboard-new-identity" />
        </Field>
        <button type="button" disabled={!newName.trim()} data-testid="dashboard-create-identity"
          onClick={() => act(() => api.identityCreate(newName.trim()))}>
          {t('dashboard.identity.create')}
        </button>
      </Card>
      <Card title={t('dashboard.join.title')} testid="dashboard-join">
        <p>{t('dashboard.join.hint')}</p>
        {own.length > 1 && (
          <select value={joinAs} onChange={(e) => setJoinAs(e.target.value)}>
            {own.map((i) => <option key={toHex(i.uid)} value={toHex(i.uid)}>{i.name}</option>)}
          </select>
        )}
        <textarea value={ownerText} onChange={(e) => setOwnerText(e.target.value)} aria-label={t('dashboard.join.document')}
          data-testid="dashboard-join-document" />
        <FileChooser label={t('dashboard.join.documentFile')} testid="dashboard-join-file" onFile={(f) => void join(f)} />
        <Field label={t('dashboard.join.code')}>
          <input value={code} onChange={(e) => setCode(e.target.value)} inputMode="numeric" maxLength={6}
            placeholder={t('dashboard.join.codePlaceholder')} data-testid="dashboard-join-code" />
        </Field>
        <button type="button" data-testid="dashboard-join-send" onClick={() => void join()}>{t('dashboard.join.send')}</button>
        {note && <p className="message error" role="alert" data-testid="dashboard-join-note">{note}</p>}
      </Card>
      <Sent sent={sent} kind="join" />
    </>
  );
}

function People({ state, own, act, sent, track }: Props & Sending) {
  const t = useT();
  const [text, setText] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const [as, setAs] = useState('');
  const me = own.find((i) => toHex(i.uid) === as) ?? own[0];

  const addByDocument = async (send: boolean, file?: File | null) => {
    setNote(null);
    let document: Bytes | null = null;
    if (file) {
      if (file.size <= MAX_DOCUMENT_BYTES) {
        const bytes = await readFile(file);
        if (identityOf(bytes)) document = bytes;
      }
    } else {
      document = documentFromText(text);
    }
    if (!document) return setNote(t('dashboard.document.bad'));
    if (!me) return setNote(t('dashboard.identity.none'));
    const theirs = identityOf(document)!;
    if (own.some((i) => same(i.uid, theirs.uid))) return setNote(t('dashboard.document.own'));
    const doc = document;
    await act(async () => {
      await api.contactImport(doc).catch((e: Error) => {
        // Known already: adding or asking again is still the user's wish.
        if (!/already exists/.test(e.message)) throw e;
      });
      if (send) await track({ kind: 'contact', name: theirs.name, luid: me.uid, ruid: theirs.uid }, () => api.requestSend(me.uid, doc));
      else await api.contactAdd(me.uid, theirs.uid);
    }, send ? t('dashboard.people.requestSent') : undefined);
  };

  const askNearby = (peer: NearbyPeer) => act(async () => {
    if (!me) throw new Error(t('dashboard.identity.none'));
    const mine = identityOf(await api.identityExport(me.uid));
    if (!mine?.pubkey) throw new Error(t('dashboard.document.bad'));
    const sid = new Uint8Array(await crypto.subtle.digest('SHA-256', new Uint8Array(mine.pubkey)));
    const meta = nearbyMeta({ name: me.name, uid: me.uid, pubkey: mine.pubkey, hid: state.host?.hid, sid, transports: mine.transports });
    await track({ kind: 'contact', name: peer.name ?? '', luid: me.uid, ruid: peer.ruid },
      () => api.nearbyContactRequest(me.uid, peer.ruid, peer.rhid, meta));
  }, t('dashboard.people.requestSent'));

  const incoming = state.requests.filter((r) => r.kind === 'contact');
  const joins = state.requests.filter((r) => r.kind === 'join');
  const nearby = nearbyPeople(state.nearby, own, me ? state.contacts[toHex(me.uid)] ?? [] : []);
  return (
    <>
      {own.length > 1 && (
        <select value={as} onChange={(e) => setAs(e.target.value)} aria-label={t('dashboard.people.as')}>
          {own.map((i) => <option key={toHex(i.uid)} value={toHex(i.uid)}>{i.name}</option>)}
        </select>
      )}
      <Card title={t('dashboard.people.contacts')} testid="dashboard-contacts">
        {own.map((i) => (
          <div key={toHex(i.uid)}>
            <h3>{i.name}</h3>
            {(state.contacts[toHex(i.uid)] ?? []).length === 0 && <p>{t('dashboard.people.noContacts')}</p>}
            <ul>
              {(state.contacts[toHex(i.uid)] ?? []).map((c) => (
                <li key={toHex(c.uid)} data-testid={`dashboard-contact-${c.name}`}>{c.name}</li>
              ))}
            </ul>
          </div>
        ))}
      </Card>
      <Card title={t('dashboard.people.nearby')} testid="dashboard-nearby">
        {nearby.length === 0 && <p>{t('dashboard.people.nobodyNearby')}</p>}
        <ul>
          {nearby.map((p) => (
            <li key={toHex(p.uid)} data-testid={`dashboard-nearby-${p.name}`} data-standing={p.standing}>
              {p.name}
              {p.standing === 'contact' && (
                <span className="standing" data-testid={`dashboard-nearby-contact-${p.name}`}>
                  {' '}{t('dashboard.people.nearbyContact')}
                </span>
              )}
              {p.standing === 'you' && <span className="standing">{' '}{t('dashboard.people.nearbyYou')}</span>}
              {p.via && (
                <button type="button" data-testid={`dashboard-nearby-request-${p.name}`} onClick={() => void askNearby(p.via!)}>
                  {t('dashboard.people.sendRequest')}
                </button>
              )}
            </li>
          ))}
        </ul>
      </Card>
      <Card title={t('dashboard.people.byDocument')} testid="dashboard-by-document">
        <textarea value={text} onChange={(e) => setText(e.target.value)} aria-label={t('dashboard.people.document')}
          data-testid="dashboard-document-text" />
        <FileChooser label={t('dashboard.people.documentFile')} testid="dashboard-document-file"
          onFile={(f) => void addByDocument(true, f)} />
        <button type="button" data-testid="dashboard-document-request" onClick={() => void addByDocument(true)}>
          {t('dashboard.people.sendRequest')}
        </button>
        <button type="button" data-testid="dashboard-document-add" onClick={() => void addByDocument(false)}>
          {t('dashboard.people.addContact')}
        </button>
        {note && <p className="message error" role="alert" data-testid="dashboard-document-note">{note}</p>}
      </Card>
      <Sent sent={sent} kind="contact" />
      <Card title={t('dashboard.people.requests')} testid="dashboard-contact-requests">
        {incoming.length === 0 && <p>{t('dashboard.people.noRequests')}</p>}
        <ul>
          {incoming.map((r) => (
            <li key={`${toHex(r.luid)}-${toHex(r.ruid)}`} data-testid={`dashboard-request-${r.name}`}>
              {t('dashboard.people.requestFrom', { name: r.name })}{' '}
              {r.status === 'declined' ? t('dashboard.people.declined') : (
                <>
                  <button type="button" data-testid={`dashboard-accept-${r.name}`}
                    onClick={() => act(() => api.requestAccept(r.luid, r.ruid))}>{t('dashboard.people.accept')}</button>
                  <button type="button" data-testid={`dashboard-decline-${r.name}`}
                    onClick={() => act(() => api.requestDecline(r.luid, r.ruid))}>{t('dashboard.people.decline')}</button>
                </>
              )}
            </li>
          ))}
        </ul>
      </Card>
      <Card title={t('dashboard.join.requests')} testid="dashboard-join-requests">
        {joins.length === 0 && <p>{t('dashboard.join.noRequests')}</p>}
        <ul>
          {joins.map((r) => (
            <li key={`${toHex(r.luid)}-${toHex(r.ruid)}`}>
              {t('dashboard.join.requestFrom', { device: r.device ?? r.name })}{' '}
              {r.status === 'pending' && (
                <>
                  <button type="button" data-testid={`dashboard-join-accept-${r.device ?? r.name}`}
                    onClick={() => act(() => api.requestAccept(r.luid, r.ruid))}>{t('dashboard.people.accept')}</button>
                  <button type="button" onClick={() => act(() => api.requestDecline(r.luid, r.ruid))}>{t('dashboard.people.decline')}</button>
                </>
              )}
            </li>
          ))}
        </ul>
      </Card>
    </>
  );
}

/**
 * Grants an identity to an app; the core's refusal (it answers false for an
 * app it no longer knows and for one that holds as many identities as an
 * app may) becomes the error the user reads.
 */
async function grantOrSayWhy(t: Translate, app: Bytes, appName: string, identity: { uid: Bytes; name: string }) {
  if (!(await api.appGrant(app, identity.uid))) {
    throw new Error(t('dashboard.apps.grantRefused', { name: identity.name, app: appName }));
  }
}

function Apps({ state, own, act }: Props) {
  const t = useT();
  const name = (uid: Bytes) => state.identities.find((i) => same(i.uid, uid))?.name ?? toHex(uid).slice(0, 8);
  const shared = (mode: ContactSettings['mode'] | undefined) => {
    switch (mode) {
      case 'all': return t('dashboard.apps.sharesAll');
      case 'allow': return t('dashboard.apps.sharesChosen');
      case 'deny': return t('dashboard.apps.sharesAllBut');
      default: return t('dashboard.apps.sharesNone');
    }
  };
  return (
    <>
      <Card title={t('dashboard.apps.pending')} testid="dashboard-pending">
        {state.pending.length === 0 && <p>{t('dashboard.apps.nonePending')}</p>}
        <ul>
          {state.pending.map((p) => (
            <li key={toHex(p.appId)} data-testid={`dashboard-pending-${p.name}`} data-app-id={toHex(p.appId)}>
              {p.name} {p.admin ? t('dashboard.apps.asksAdmin') : ''}
              {p.protocols.length > 0 && <span className="rights">{t('dashboard.apps.protocols', { list: p.protocols.join(', ') })}</span>}
              <button type="button" data-testid="dashboard-app-approve" onClick={() => act(() => api.appApprove(p.appId))}>
                {t('dashboard.apps.approve')}
              </button>
              <button type="button" data-testid="dashboard-app-deny" onClick={() => act(() => api.appDeny(p.appId))}>
                {t('dashboard.apps.deny')}
              </button>
            </li>
          ))}
        </ul>
      </Card>
      <Card title={t('dashboard.apps.approved')} testid="dashboard-apps">
        <ul>
          {state.apps.map((a) => (
            <li key={toHex(a.ssid)} data-testid={`dashboard-app-${a.name}`} data-app-id={toHex(a.ssid)}
              data-denied={a.denied ? 'true' : undefined}>
              <strong>{a.name}</strong> {a.admin ? t('dashboard.apps.admin') : ''} {a.denied ? t('dashboard.apps.denied') : ''}
              {a.protocol && <span className="rights">{t('dashboard.apps.protocols', { list: a.protocol })}</span>}
              <ul>
                {a.identities.map((uid) => {
                  const mode = state.sharing[sharingKey(a.ssid, uid)];
                  return (
                    <li key={toHex(uid)} data-testid={`dashboard-app-identity-${name(uid)}`}>
                      {name(uid)}{' '}
                      <span data-testid="dashboard-app-sharing">{shared(mode)}</span>
                      {mode === 'all' ? (
                        <button type="button" data-testid="dashboard-app-share-none"
                          onClick={() => act(() => api.appSetContacts(a.ssid, uid, { mode: 'none', contacts: [] }))}>
                          {t('dashboard.apps.noContacts')}
                        </button>
                      ) : (
                        <button type="button" data-testid="dashboard-app-share-all"
                          onClick={() => act(() => api.appSetContacts(a.ssid, uid, { mode: 'all', contacts: [] }))}>
                          {t('dashboard.apps.allContacts')}
                        </button>
                      )}
                      <button type="button" data-testid="dashboard-app-revoke" onClick={() => act(() => api.appRevoke(a.ssid, uid))}>
                        {t('dashboard.apps.revoke')}
                      </button>
                    </li>
                  );
                })}
              </ul>
              {own.filter((i) => !a.identities.some((u) => same(u, i.uid))).map((i) => (
                <button key={toHex(i.uid)} type="button" data-testid={`dashboard-app-grant-${i.name}`}
                  onClick={() => act(() => grantOrSayWhy(t, a.ssid, a.name, i))}>
                  {t('dashboard.apps.grant', { name: i.name })}
                </button>
              ))}
              {!a.admin && (
                <button type="button" data-testid="dashboard-app-remove" onClick={() => act(() => api.appRemove(a.ssid))}>
                  {t('dashboard.apps.remove')}
                </button>
              )}
            </li>
          ))}
        </ul>
      </Card>
    </>
  );
}

function Requests({ state, own, act, answer }: Props & { answer: (r: AdminRequest, success: boolean, reason?: string) => Promise<void> }) {
  const t = useT();
  const [newName, setNewName] = useState('');
  // "identity" with all contacts: the chosen (or a new) identity is granted
  // with every contact, then the request is answered.
  const grant = (r: AdminRequest, identity: { uid: Bytes; name: string }) => act(async () => {
    await grantOrSayWhy(t, r.appId, r.appName, identity);
    if (r.access?.contacts === 'all') await api.appSetContacts(r.appId, identity.uid, { mode: 'all', contacts: [] });
    await api.adminRespond(r.id, true);
  });
  return (
    <Card title={t('dashboard.section.requests')} testid="dashboard-requests">
      {state.adminRequests.length === 0 && <p>{t('dashboard.requests.none')}</p>}
      <ol>
        {state.adminRequests.map((r) => (
          <li key={r.id} data-testid={`dashboard-admin-request-${r.id}`}>
            {t('dashboard.requests.item', { app: r.appName, kind: r.requestType })}
            {r.requestType === 'identity' && (
              <>
                {own.map((i) => (
                  <button key={toHex(i.uid)} type="button" onClick={() => void grant(r, i)}>
                    {t('dashboard.apps.grant', { name: i.name })}
                  </button>
                ))}
                <Field label={t('dashboard.identity.newName')}>
                  <input value={newName} onChange={(e) => setNewName(e.target.value)} />
                </Field>
                <button type="button" disabled={!newName.trim()} onClick={() => act(async () => {
                  const name = newName.trim();
                  const made = await api.identityCreate(name);
                  await grant(r, { uid: made.uid, name });
                })}>{t('dashboard.identity.create')}</button>
              </>
            )}
            <button type="button" onClick={() => void answer(r, false, t('dashboard.requests.dismissed'))}>
              {t('dashboard.requests.dismiss')}
            </button>
          </li>
        ))}
      </ol>
    </Card>
  );
}
