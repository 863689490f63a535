// The gate: the gatekeeper daemon's status, the rules it holds grouped by
// program with a revoke per rule, and its recordings with the summary of the
// chosen one. Every load fails on its own and leaves the page usable; the
// refresh button sends all three again.
import { useCallback, useEffect, useRef, useState } from 'react';
import { MdRefresh } from 'react-icons/md';
import { useT } from '../i18n';
import { reportRpcError } from '../components/toast';
import {
  gatePing,
  gateRecordingSummary,
  listGateRecordings,
  listGateRules,
  revokeGateRule,
  type GateRule,
  type GateSummary,
} from '../features/gate/api';
import { useMainStore, type MainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { bySubject, kindCounts, resourceKind, resourcePath, subjectShort } from './gate-text';
import './gate-page.css';

function AppCard({ subject, rules, onRevoke }: { subject: string; rules: GateRule[]; onRevoke(rule: GateRule): void }) {
  const tr = useT();
  const [open, setOpen] = useState(false);
  return (
    <div className="gate-app" data-testid="gate-app">
      <button type="button" className="gate-app-toggle" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="gate-app-toggle">
        <span className="gate-subject" data-testid="gate-app-subject">
          {subjectShort(subject)}
        </span>
        {kindCounts(rules).map(([kind, count]) => (
          <span key={kind} className="gate-badge" data-testid="gate-app-kind">
            {`${kind} ${count}`}
          </span>
        ))}
        <span className="gate-grants" data-testid="gate-app-grants">
          {tr('gate.rules.grants', { count: rules.length })}
        </span>
      </button>
      {open && (
        <ul className="gate-rules">
          {rules.map((rule, i) => (
            <li key={i} className="gate-rule" data-testid="gate-rule">
              <span className="gate-badge">{resourceKind(rule.resource)}</span>
              <span className={rule.verdict === 'allow' ? 'gate-allowed' : 'gate-denied'} data-testid="gate-rule-path">
                {resourcePath(rule.resource)}
              </span>
              <button type="button" aria-label={tr('gate.rules.revoke')} title={tr('gate.rules.revoke')} onClick={() => onRevoke(rule)} data-testid="gate-rule-revoke">
                {tr('gate.rules.revoke')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function GatePage({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const rpc = store((s) => s.rpc);
  const [version, setVersion] = useState<string | null>(null);
  const [daemonError, setDaemonError] = useState<string | null>(null);
  const [rules, setRules] = useState<GateRule[] | null>(null);
  const [recordings, setRecordings] = useState<string[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [summary, setSummary] = useState<GateSummary | null>(null);
  const [summaryError, setSummaryError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const load = useCallback(() => {
    if (!rpc) return;
    void gatePing(rpc).then(([err, data]) => {
      if (!alive.current) return;
      if (err) {
        setDaemonError(err.msg);
        setVersion(null);
      } else {
        const v = data?.version;
        setVersion(typeof v === 'string' ? v : v !== undefined && v !== null ? String(v) : '?');
        setDaemonError(null);
      }
    });
    void listGateRules(rpc).then(([err, data]) => {
      if (!alive.current || reportRpcError('gate.rpcError.rules', err)) return;
      setRules(Array.isArray(data) ? data : []);
    });
    void listGateRecordings(rpc).then(([err, data]) => {
      if (!alive.current || reportRpcError('gate.rpcError.records', err)) return;
      setRecordings(Array.isArray(data) ? data.map(String) : []);
    });
  }, [rpc]);

  useEffect(load, [load]);

  const choose = async (name: string) => {
    setChosen(name);
    setSummary(null);
    setSummaryError(null);
    if (!rpc) return;
    const [err, data] = await gateRecordingSummary(rpc, name);
    if (!alive.current) return;
    if (err) setSummaryError(err.msg);
    else setSummary(data);
  };

  const revoke = async (rule: GateRule) => {
    const yes = await useViewStore.getState().confirm.show({
      title: tr('gate.revoke.title'),
      message: tr('gate.revoke.message', { subject: subjectShort(rule.subject), resource: resourcePath(rule.resource) }),
      confirmText: tr('gate.revoke.confirm'),
      danger: true,
    });
    if (!yes || !rpc) return;
    const [err] = await revokeGateRule(rpc, rule);
    if (!alive.current || reportRpcError('gate.rpcError.revoke', err)) return;
    load();
  };

  const groups = rules ? bySubject(rules) : [];
  return (
    <div className="gate-page" data-testid="gate-page">
      <header className="gate-header">
        <h1>{tr('gate.title')}</h1>
        <button type="button" aria-label={tr('common.refresh')} title={tr('common.refresh')} onClick={load} data-testid="gate-refresh">
          <MdRefresh aria-hidden="true" />
        </button>
      </header>
      {daemonError !== null && (
        <div className="gate-daemon-error" role="alert" data-testid="gate-daemon-error">
          <p>
            {tr('gate.daemonNotRunning')} <code>gated</code>
          </p>
          <p className="gate-error-text">{daemonError}</p>
        </div>
      )}
      {version !== null && <p data-testid="gate-daemon-version">{tr('gate.daemonRunning', { version })}</p>}
      <section className="gate-section">
        <h2 data-testid="gate-apps-title">{`${tr('gate.apps.title')} (${groups.length})`}</h2>
        {rules === null ? (
          <p data-testid="gate-rules-loading">…</p>
        ) : rules.length === 0 ? (
          <p data-testid="gate-rules-empty">{tr('gate.rules.empty')}</p>
        ) : (
          groups.map(([subject, list]) => <AppCard key={subject} subject={subject} rules={list} onRevoke={(r) => void revoke(r)} />)
        )}
      </section>
      <section className="gate-section">
        <h2>{tr('gate.records.title')}</h2>
        {recordings.length === 0 && <p data-testid="gate-records-empty">{tr('gate.records.empty')}</p>}
        <div className="gate-records">
          {recordings.map((name) => (
            <button key={name} type="button" className={name === chosen ? 'selected' : undefined} aria-pressed={name === chosen} onClick={() => void choose(name)} data-testid="gate-record">
              {name}
            </button>
          ))}
        </div>
        {chosen !== null && summaryError !== null && (
          <p className="gate-error-text" data-testid="gate-summary-error">
            {summaryError}
          </p>
        )}
        {chosen !== null && summary !== null && (
          <ul className="gate-summary" data-testid="gate-summary">
            <li>
              {tr('gate.summary.events')}: {String(summary.events ?? 0)}
            </li>
            <li>
              {tr('gate.summary.programs')}: {String(summary.programs ?? 0)}
            </li>
            <li>
              {tr('gate.summary.questions')}: {String(summary.questions_after_baseline ?? 0)}
            </li>
            {Object.entries(summary.gates ?? {}).map(([gate, n]) => (
              <li key={gate} data-testid="gate-summary-gate">
                {gate}: {String(n)}
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
