// The document inspector: one document as the store knows it (content as
// stored and as rendered, its edits with the state after each, who receives
// it and who may change it, its signatures), with delete and purge. Opened on
// the modal stack with a hash; hashes inside it open further documents in the
// same modal, with Back. A developer view: fixed English texts.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  MdArrowBack,
  MdCancel,
  MdCheckCircle,
  MdDescription,
  MdDevices,
  MdGroup,
  MdHelpOutline,
  MdHistory,
  MdMoreVert,
  MdPerson,
  MdPublic,
  MdRefresh,
} from 'react-icons/md';
import { Identifier, toHex } from '../rpc/identifier';
import { relativeTime } from '../i18n';
import { documentEdits, inspectDocument, storedDocument, verifyDocument, type InspectAnswer } from '../features/debug/api';
import { deleteDocument, purgeDocument } from '../features/documents/api';
import { useMainStore, type MainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { HashChip, JsonTree, PersonLabel, shortHash, type OpenHash } from './value-tree';
import {
  accessLabel,
  claimText,
  displayName,
  editSummary,
  parentChain,
  signatureState,
  verdictsOf,
  type ChainEntry,
} from './inspector-text';
import './document-inspector.css';

/** How many edits one press of the older-edits button asks for. */
export const EDITS_PAGE = 50;

const CLOSED_KEYS = ['share', 'write', 'signed'];

type HashInput = string | Identifier | Uint8Array;

const toIdentifier = (h: HashInput): Identifier => (typeof h === 'string' ? Identifier.fromHex(h) : Identifier.from(h));

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === 'object' && v !== null && !Array.isArray(v) && !(v instanceof Uint8Array) && !(v instanceof Identifier);
const uidHex = (v: unknown): string | null => (v instanceof Identifier || v instanceof Uint8Array ? toHex(v) : typeof v === 'string' && v !== '' ? v : null);
const hasValue = (v: unknown) => v !== undefined && v !== null;

function When({ time, prefix }: { time: unknown; prefix?: string }) {
  if (typeof time !== 'number') return null;
  return (
    <span className="inspector-when" title={new Date(time).toLocaleString()}>
      {prefix}
      {relativeTime(time)}
    </span>
  );
}

/** The inspector for one hash; a new hash starts over with its own stack. */
export function DocumentInspector({ hash, store = useMainStore }: { hash: HashInput; store?: MainStore }) {
  const id = toIdentifier(hash);
  return <InspectorStack key={id.toString()} start={id} store={store} />;
}

function InspectorStack({ start, store }: { start: Identifier; store: MainStore }) {
  const [stack, setStack] = useState<Identifier[]>([start]);
  const top = stack[stack.length - 1];
  const onOpen = useCallback((hex: string) => setStack((s) => [...s, Identifier.fromHex(hex)]), []);
  const onBack = stack.length > 1 ? () => setStack((s) => s.slice(0, -1)) : undefined;
  // Keyed by the depth too: the same hash reached again gets a fresh state.
  return <Inspector key={`${stack.length}:${top.toString()}`} hash={top} onOpen={onOpen} onBack={onBack} store={store} />;
}

type Tab = 'content' | 'history' | 'access' | 'signatures';

function Inspector({ hash, onOpen, onBack, store }: { hash: Identifier; onOpen: OpenHash; onBack?: () => void; store: MainStore }) {
  const rpc = store((s) => s.rpc);
  const hex = hash.toString();
  const [answer, setAnswer] = useState<InspectAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [verdicts, setVerdicts] = useState<boolean[] | null>(null);
  const [tab, setTab] = useState<Tab>('content');
  const [busy, setBusy] = useState(false);
  const [edits, setEdits] = useState<Rec[]>([]);
  const [states, setStates] = useState<unknown[]>([]);
  const [menu, setMenu] = useState(false);
  const loads = useRef(0);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const load = useCallback(async () => {
    const mine = ++loads.current;
    const current = () => alive.current && mine === loads.current;
    if (!rpc) {
      setError('Not connected');
      return;
    }
    setError(null);
    const [err, data] = await inspectDocument(rpc, hash);
    if (!current()) return;
    if (err) {
      setError(err.msg || 'Failed to load');
      setAnswer(null);
      return;
    }
    setAnswer(data);
    setEdits(Array.isArray(data?.versions?.edits) ? data.versions.edits : []);
    setStates(Array.isArray(data?.versions?.states) ? data.versions.states : []);
    const [verr, v] = await verifyDocument(rpc, hash);
    if (!current()) return;
    setVerdicts(verr ? null : verdictsOf(v));
  }, [rpc, hash]);

  useEffect(() => {
    void load();
  }, [load]);

  const act = async (kind: 'delete' | 'purge') => {
    setMenu(false);
    const type = typeof answer?.type === 'string' && answer.type !== '' ? answer.type : 'document';
    const yes = await useViewStore.getState().confirm.show(
      kind === 'purge'
        ? {
            title: 'Purge from this device',
            message: `Permanently removes this ${type} and its children from the local database. It may come back from a peer.`,
            confirmText: 'Purge',
            danger: true,
          }
        : { title: 'Delete document', message: `Delete this ${type}? You can restore it from Settings → Trash.`, confirmText: 'Delete', danger: true },
    );
    if (!yes || !rpc) return;
    const own = store.getState().identity;
    if (kind === 'delete' && !own) return;
    setBusy(true);
    const [err] = kind === 'purge' ? await purgeDocument(rpc, hash) : await deleteDocument(rpc, own!.uid, hash);
    if (!alive.current) return;
    setBusy(false);
    if (err) {
      setError(err.msg || 'Failed');
      return;
    }
    useViewStore.getState().modal.pop();
  };

  const raw = isRec(answer?.raw) ? answer.raw : null;
  const rendered = isRec(answer?.rendered) ? answer.rendered : null;
  const share = isRec(answer?.share) ? answer.share : isRec(raw?.share) ? raw.share : null;
  const signed = Array.isArray(answer?.signed) ? answer.signed : [];
  const editCount = typeof answer?.versions?.editCount === 'number' ? answer.versions.editCount : 0;
  const owner = uidHex(answer?.owner);
  const access = accessLabel(share);
  const sigState = signatureState(signed.length, verdicts);
  const title = answer ? displayName(rendered ?? raw, hex) : shortHash(hex);

  const tabs: { id: Tab; icon: ReactNode; label: string; badge?: number }[] = [
    { id: 'content', icon: <MdDescription aria-hidden="true" />, label: 'Content' },
    { id: 'history', icon: <MdHistory aria-hidden="true" />, label: 'History', badge: editCount !== 0 ? editCount : undefined },
    { id: 'access', icon: <AccessIcon icon={access.icon} />, label: access.text },
    { id: 'signatures', icon: <SignatureIcon state={sigState} />, label: sigState },
  ];

  return (
    <div className="inspector" data-testid="inspector">
      <header className="inspector-header">
        {onBack && (
          <button type="button" title="Back" aria-label="Back" onClick={onBack} data-testid="inspector-back">
            <MdArrowBack aria-hidden="true" />
          </button>
        )}
        {answer && typeof answer.type === 'string' && (
          <span className="inspector-type" data-testid="inspector-type">
            {answer.type}
          </span>
        )}
        <h2 className="inspector-title" data-testid="inspector-title">
          {title}
        </h2>
        <button type="button" title="Reload" aria-label="Reload" onClick={() => void load()} data-testid="inspector-reload">
          <MdRefresh aria-hidden="true" />
        </button>
        {answer && (
          <span className="inspector-more">
            <button type="button" title="More" aria-label="More" onClick={() => setMenu(!menu)} data-testid="inspector-more">
              <MdMoreVert aria-hidden="true" />
            </button>
            {menu && (
              <>
                <div className="inspector-menu-shade" onClick={() => setMenu(false)} data-testid="inspector-menu-shade" />
                <div className="inspector-menu" role="menu" data-testid="inspector-menu">
                  <button type="button" role="menuitem" disabled={busy} onClick={() => void act('delete')} data-testid="inspector-delete">
                    {' Delete '}
                    <span className="muted">recoverable from Trash</span>
                  </button>
                  <button type="button" role="menuitem" className="danger" disabled={busy} onClick={() => void act('purge')} data-testid="inspector-purge">
                    {' Purge '}
                    <span className="muted">from this device</span>
                  </button>
                </div>
              </>
            )}
          </span>
        )}
      </header>
      {answer && (
        <div className="inspector-meta" data-testid="inspector-meta">
          <HashChip hex={hex} />
          {owner && (
            <span>
              {'by '}
              <PersonLabel uid={owner} onOpen={onOpen} store={store} />
            </span>
          )}
          <When time={answer.created} prefix="created " />
          {answer.updated !== answer.created && <When time={answer.updated} prefix="edited " />}
        </div>
      )}
      {error !== null && (
        <p className="inspector-error" role="alert" data-testid="inspector-error">
          {error}
        </p>
      )}
      {!answer && error === null && <p data-testid="inspector-loading">Loading…</p>}
      {answer && (
        <>
          <nav className="inspector-tabs" role="tablist">
            {tabs.map((x) => (
              <button
                key={x.id}
                type="button"
                role="tab"
                aria-selected={tab === x.id}
                title={x.label}
                className={tab === x.id ? 'selected' : undefined}
                onClick={() => setTab(x.id)}
                data-testid={`inspector-tab-${x.id}`}
              >
                {x.icon}
                <span className="inspector-tab-label">{x.label}</span>
                {x.badge !== undefined && <span className="inspector-badge">{x.badge}</span>}
              </button>
            ))}
          </nav>
          <section className="inspector-body" data-testid={`inspector-body-${tab}`}>
            {tab === 'content' && <ContentTab raw={raw} rendered={rendered} onOpen={onOpen} />}
            {tab === 'history' && (
              <HistoryTab
                hash={hash}
                answer={answer}
                raw={raw}
                edits={edits}
                states={states}
                editCount={editCount}
                owner={owner}
                onOpen={onOpen}
                store={store}
                more={(e, s) => {
                  setStates((old) => [...old, ...Array(Math.max(0, edits.length - old.length)).fill(undefined), ...s]);
                  setEdits((old) => [...old, ...e]);
                }}
              />
            )}
            {tab === 'access' && <AccessTab hex={hex} raw={raw} share={share} owner={owner} onOpen={onOpen} store={store} />}
            {tab === 'signatures' && <SignaturesTab signed={signed} verdicts={verdicts} onOpen={onOpen} store={store} />}
          </section>
        </>
      )}
    </div>
  );
}

function AccessIcon({ icon }: { icon: ReturnType<typeof accessLabel>['icon'] }) {
  if (icon === 'public') return <MdPublic aria-hidden="true" />;
  if (icon === 'group') return <MdGroup aria-hidden="true" />;
  if (icon === 'self') return <MdDevices aria-hidden="true" />;
  return <MdPerson aria-hidden="true" />;
}

function SignatureIcon({ state }: { state: string }) {
  if (state === 'Signed') return <MdCheckCircle className="good" aria-hidden="true" />;
  if (state === 'Invalid') return <MdCancel className="bad" aria-hidden="true" />;
  return <MdHelpOutline className="neutral" aria-hidden="true" />;
}

function ContentTab({ raw, rendered, onOpen }: { raw: Rec | null; rendered: Rec | null; onOpen: OpenHash }) {
  const [stored, setStored] = useState(false);
  const showRaw = stored || !rendered;
  return (
    <>
      <div className="inspector-switch" role="group">
        <button
          type="button"
          className={!showRaw ? 'selected' : undefined}
          aria-pressed={!showRaw}
          disabled={!rendered}
          title="What the render handler produced from the current state"
          onClick={() => setStored(false)}
          data-testid="inspector-rendered"
        >
          Rendered
        </button>
        <button type="button" className={showRaw ? 'selected' : undefined} aria-pressed={showRaw} title="The document as DS stores it" onClick={() => setStored(true)} data-testid="inspector-stored">
          Stored
        </button>
      </div>
      <JsonTree key={showRaw ? 'raw' : 'rendered'} data={showRaw ? raw : rendered} maxDepth={2} collapsedKeys={CLOSED_KEYS} onHash={onOpen} />
    </>
  );
}

interface HistoryProps {
  hash: Identifier;
  answer: InspectAnswer;
  raw: Rec | null;
  edits: Rec[];
  states: unknown[];
  editCount: number;
  owner: string | null;
  onOpen: OpenHash;
  store: MainStore;
  more(edits: Rec[], states: unknown[]): void;
}

function HistoryTab({ hash, answer, raw, edits, states, editCount, owner, onOpen, store, more }: HistoryProps) {
  const rpc = store((s) => s.rpc);
  const [loading, setLoading] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const older = editCount - edits.length;
  const loadOlder = async () => {
    if (!rpc) return;
    setLoading(true);
    const [err, data] = await documentEdits(rpc, hash, EDITS_PAGE, edits.length);
    if (!alive.current) return;
    setLoading(false);
    if (!err && Array.isArray(data?.edits)) more(data.edits, Array.isArray(data.states) ? data.states : []);
  };
  const original = answer.versions?.original ?? raw;
  return (
    <ol className="inspector-history" data-testid="inspector-history">
      {edits.map((edit, i) => {
        const by = uidHex(edit.uid);
        return (
          <li key={i} data-testid="inspector-edit">
            <details>
              <summary>
                <span className="inspector-summary" data-testid="inspector-edit-summary">
                  {editSummary(edit.update)}
                </span>{' '}
                <When time={edit.time} />
                {by && (
                  <span>
                    {' by '}
                    <PersonLabel uid={by} onOpen={onOpen} store={store} />
                  </span>
                )}
              </summary>
              <JsonTree data={edit.update} maxDepth={3} onHash={onOpen} />
              {hasValue(states[i]) && (
                <details className="inspector-state">
                  <summary>State after</summary>
                  <JsonTree data={states[i]} maxDepth={1} collapsedKeys={CLOSED_KEYS} onHash={onOpen} />
                </details>
              )}
            </details>
          </li>
        );
      })}
      {older > 0 && (
        <li>
          <button type="button" disabled={loading} onClick={() => void loadOlder()} data-testid="inspector-older">
            {loading ? 'Loading…' : `${older} older edits`}
          </button>
        </li>
      )}
      <li data-testid="inspector-created">
        <details>
          <summary>
            <span className="inspector-summary">created</span> <When time={answer.created} />
            {owner && (
              <span>
                {' by '}
                <PersonLabel uid={owner} onOpen={onOpen} store={store} />
              </span>
            )}
          </summary>
          <JsonTree data={original} maxDepth={1} collapsedKeys={CLOSED_KEYS} onHash={onOpen} />
        </details>
      </li>
    </ol>
  );
}

function License({ entry }: { entry: unknown }) {
  const license = isRec(entry) ? entry.license : undefined;
  return typeof license === 'string' ? <span className="inspector-chip">{license}</span> : null;
}

/** The lines of one share policy: anyone, each user, each token. */
function ShareLines({ share, onOpen, store }: { share: Rec | null; onOpen: OpenHash; store: MainStore }) {
  if (!share) return null;
  const users = isRec(share.users) ? Object.entries(share.users) : [];
  const tokens = isRec(share.tokens) ? Object.values(share.tokens) : [];
  return (
    <>
      {hasValue(share.public) && (
        <li data-testid="inspector-share-public">
          <MdPublic aria-hidden="true" />
          {' Anyone'} <License entry={share.public} />
        </li>
      )}
      {users.map(([uid, entry]) => (
        <li key={uid} data-testid="inspector-share-user">
          <MdPerson aria-hidden="true" /> <PersonLabel uid={uid} onOpen={onOpen} store={store} /> <License entry={entry} />
        </li>
      ))}
      {tokens.map((token, i) => (
        <li key={i} data-testid="inspector-share-token">
          {' Holders of '}
          <code>{typeof token === 'string' ? token : JSON.stringify(token)}</code>
        </li>
      ))}
    </>
  );
}

interface AccessProps {
  hex: string;
  raw: Rec | null;
  share: Rec | null;
  owner: string | null;
  onOpen: OpenHash;
  store: MainStore;
}

function AccessTab({ hex, raw, share, owner, onOpen, store }: AccessProps) {
  const rpc = store((s) => s.rpc);
  const [chain, setChain] = useState<ChainEntry[]>([]);
  useEffect(() => {
    if (!rpc) return;
    let gone = false;
    const fetch = async (h: Identifier) => {
      const [err, doc] = await storedDocument(rpc, h);
      return err || !isRec(doc) ? null : doc;
    };
    void parentChain({ hash: hex, doc: { share, parent: raw?.parent } }, fetch, () => gone).then((c) => {
      if (!gone) setChain(c);
    });
    return () => {
      gone = true;
    };
  }, [rpc, hex, raw, share]);
  const hasParent = hasValue(raw?.parent);
  const write = raw?.write;
  const hasWrite = hasValue(write) && !(isRec(write) && Object.keys(write).length === 0);
  const nobodyElse =
    !hasValue(share?.public) &&
    !(isRec(share?.users) && Object.keys(share.users).length > 0) &&
    !(isRec(share?.tokens) && Object.keys(share.tokens).length > 0) &&
    chain.length === 0;
  return (
    <div className="inspector-access">
      <h3>Who receives it</h3>
      <ul className="inspector-lines">
        <li>
          {owner ? <PersonLabel uid={owner} onOpen={onOpen} store={store} /> : 'The owner'}{' '}
          <span className="muted">— the owner's devices may always fetch it</span>
        </li>
        {share?.self === true && (
          <li data-testid="inspector-share-self">
            <MdDevices aria-hidden="true" />
            {" Offered to the owner's other devices"}{' '}
            <span className="muted">
              — a direct share (<code>self</code>), not only through its tree
            </span>
          </li>
        )}
        <ShareLines share={share} onOpen={onOpen} store={store} />
      </ul>
      {chain.map((entry) => {
        const parentShare = isRec(entry.doc.share) ? entry.doc.share : null;
        const parentOwner = uidHex(entry.doc.uid);
        return (
          <div key={entry.hash} className="inspector-chain" data-testid="inspector-chain">
            <p>
              {' and whoever receives its '}
              <span data-testid="inspector-chain-type">{entry.type}</span> <HashChip hex={entry.hash} onOpen={onOpen} />
            </p>
            <ul className="inspector-lines indented">
              {parentOwner && (
                <li>
                  <PersonLabel uid={parentOwner} onOpen={onOpen} store={store} /> <span className="muted">— its owner</span>
                </li>
              )}
              <ShareLines share={parentShare} onOpen={onOpen} store={store} />
            </ul>
          </div>
        );
      })}
      {nobodyElse && (
        <p data-testid="inspector-nobody">
          Nobody else.
          {hasParent && (
            <>
              {" A child does not take its parent's audience unless its share says "}
              <code>ref: 'parent'</code>.
            </>
          )}
        </p>
      )}
      <h3>Who may change it</h3>
      {hasParent ? (
        <p data-testid="inspector-write">
          {"A child: its parent's "}
          <code>$child</code>
          {' rules govern it.'}
        </p>
      ) : (
        !hasWrite && <p data-testid="inspector-write">No write rules: immutable.</p>
      )}
      {hasWrite && <JsonTree data={write} maxDepth={3} onHash={onOpen} />}
      {share && (
        <details className="inspector-share-policy">
          <summary>Share policy as stored</summary>
          <JsonTree data={share} maxDepth={4} onHash={onOpen} />
        </details>
      )}
    </div>
  );
}

function SignaturesTab({ signed, verdicts, onOpen, store }: { signed: unknown[]; verdicts: boolean[] | null; onOpen: OpenHash; store: MainStore }) {
  if (signed.length === 0) return <p data-testid="inspector-unsigned">Not signed.</p>;
  return (
    <ol className="inspector-signatures">
      {signed.map((entry, i) => {
        const s = isRec(entry) ? entry : {};
        const verdict = verdicts?.[i];
        const signer = uidHex(s.uid);
        const claim = claimText(s.claim);
        const sign = s.sign instanceof Identifier || s.sign instanceof Uint8Array ? toHex(s.sign) : null;
        return (
          <li key={i} data-testid="inspector-signature">
            <span title={verdict === undefined ? 'Not verified' : verdict ? 'Valid' : 'Invalid'} data-testid="inspector-verdict">
              {verdict === undefined ? <MdHelpOutline className="neutral" /> : verdict ? <MdCheckCircle className="good" /> : <MdCancel className="bad" />}
            </span>{' '}
            {signer && <PersonLabel uid={signer} onOpen={onOpen} store={store} />}{' '}
            {typeof s.algo === 'string' && <span className="inspector-chip">{s.algo}</span>}
            {claim !== null && (
              <div data-testid="inspector-claim">
                {'claim '}
                <code>{claim}</code>
              </div>
            )}
            {sign !== null && (
              <div>
                {'signature '}
                <HashChip hex={sign} />
              </div>
            )}
          </li>
        );
      })}
    </ol>
  );
}
