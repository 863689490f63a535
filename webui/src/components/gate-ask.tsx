// A sandbox request from the gatekeeper: the program, its identity and what
// it wants, answered once, always or denied before it expires. The host opens
// one dialog per "ask" event while the application layout shows.
import { useEffect, useState } from 'react';
import { useT } from '../i18n';
import { answerGateAsk, type GateAnswer } from '../features/gate/api';
import { gateEvents, useMainStore, type MainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { subjectShort } from '../pages/gate-text';
import '../pages/gate-page.css';

/** The "gate.ask" signal's payload. */
export interface GateAsk {
  id?: unknown;
  comm?: string;
  subject?: string;
  gate?: string;
  resource?: string;
  expires_in_secs?: number;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function GateAskDialog({ ask, onClose, store = useMainStore }: { ask: GateAsk; onClose(): void; store?: MainStore }) {
  const tr = useT();
  const rpc = store((s) => s.rpc);
  const [remaining, setRemaining] = useState(() => (typeof ask.expires_in_secs === 'number' ? ask.expires_in_secs : 0));
  const [sending, setSending] = useState<GateAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const timer = setInterval(() => setRemaining((r) => Math.max(0, r - 1)), 1000);
    return () => clearInterval(timer);
  }, []);
  const expired = remaining <= 0;

  const answer = async (choice: GateAnswer) => {
    if (!rpc) return;
    setSending(choice);
    setError(null);
    const [err] = await answerGateAsk(rpc, ask.id, choice);
    setSending(null);
    if (err) {
      setError(err.msg);
      return;
    }
    onClose();
  };

  return (
    <div className="gate-ask" data-testid="gate-ask-dialog">
      <h2>{tr('gate.ask.title')}</h2>
      <dl className="gate-ask-lines">
        <dt>{tr('gate.ask.program')}</dt>
        <dd data-testid="gate-ask-program">{text(ask.comm)}</dd>
        <dt>{tr('gate.ask.identity')}</dt>
        <dd data-testid="gate-ask-identity">{subjectShort(text(ask.subject))}</dd>
        <dt>{tr('gate.ask.wants')}</dt>
        <dd data-testid="gate-ask-wants">
          <span className="gate-badge">{text(ask.gate)}</span> {text(ask.resource)}
        </dd>
      </dl>
      {error !== null && (
        <p className="gate-ask-error" role="alert" data-testid="gate-ask-error">
          {error}
        </p>
      )}
      {!expired ? (
        <p data-testid="gate-ask-remaining">{tr('gate.ask.expiresIn', { seconds: remaining })}</p>
      ) : (
        error === null && <p data-testid="gate-ask-remaining">{tr('gate.ask.expired')}</p>
      )}
      <footer className="form-buttons">
        <button type="button" disabled={sending !== null || expired} onClick={() => void answer('once')} data-testid="gate-ask-once">
          {tr('gate.ask.once')}
        </button>
        <button type="button" className="primary" disabled={sending !== null || expired} onClick={() => void answer('always')} data-testid="gate-ask-always">
          {tr('gate.ask.always')}
        </button>
        <button type="button" className="danger" disabled={sending !== null} onClick={() => void answer('deny')} data-testid="gate-ask-deny">
          {tr('gate.ask.deny')}
        </button>
      </footer>
    </div>
  );
}

/** Opens the dialog for each "ask" event while mounted; the dialog's close empties the modal stack. */
export function GateAskHost() {
  useEffect(() => {
    const onAsk = (e: Event) => {
      const detail = (e as CustomEvent).detail;
      const modal = useViewStore.getState().modal;
      modal.open(<GateAskDialog ask={typeof detail === 'object' && detail !== null ? (detail as GateAsk) : {}} onClose={() => useViewStore.getState().modal.closeAll()} />);
    };
    gateEvents.addEventListener('ask', onAsk);
    return () => gateEvents.removeEventListener('ask', onAsk);
  }, []);
  return null;
}
