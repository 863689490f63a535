// How the page tells the user about outcomes: info and success toasts that
// go by themselves, errors in a modal dialog that stays until acknowledged
// (one at a time, oldest first), and the details of any toast in a dialog
// of its own. Mounted once by the application root, above everything, the
// splash included. `reportRpcError` is the one way screens report a failed
// backend call.
import { useEffect, useRef, useState } from 'react';
import { MdCheckCircleOutline, MdClose, MdErrorOutline, MdInfoOutline } from 'react-icons/md';
import { t, useT } from '../i18n';
import { useViewStore, type Toast } from '../store/view-store';
import { JsonTree } from './value-tree';
import './toast.css';

/**
 * Reports a failed backend call: with an error, logs it, shows an error
 * toast with the key's text (its `error` argument the backend's `msg`, or
 * "unknown error") and the whole error as details, and returns true, so the
 * caller stops; without one, returns false and does nothing.
 */
export function reportRpcError(key: string, error: unknown): boolean {
  if (error === null || error === undefined || error === false) return false;
  console.error(`${key}:`, error);
  const msg = typeof error === 'object' && typeof (error as { msg?: unknown }).msg === 'string' ? (error as { msg: string }).msg : t('rpcError.unknownError');
  useViewStore.getState().toast.error(t(key, { error: msg }), error);
  return true;
}

/** Opens a dialog element as a modal once mounted; Escape goes through `onEscape`. */
function useModalDialog(onEscape: () => void) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open) dialog.showModal();
  }, []);
  const onCancel = (e: React.SyntheticEvent) => {
    // The platform's own closing is suppressed; the store decides.
    e.preventDefault();
    onEscape();
  };
  return { ref, onCancel };
}

function ToastIcon({ type }: { type: Toast['type'] }) {
  if (type === 'success') return <MdCheckCircleOutline className="toast-icon" aria-hidden="true" />;
  if (type === 'error') return <MdErrorOutline className="toast-icon" aria-hidden="true" />;
  return <MdInfoOutline className="toast-icon" aria-hidden="true" />;
}

function ErrorDialog({ toast }: { toast: Toast }) {
  const tr = useT();
  const dismiss = () => useViewStore.getState().toast.dismiss(toast.id);
  const { ref, onCancel } = useModalDialog(dismiss);
  return (
    <dialog ref={ref} className="toast-error-dialog" data-testid="toast-error-dialog" onCancel={onCancel}>
      <header className="toast-dialog-header">
        <MdErrorOutline className="toast-icon" aria-hidden="true" />
        <h2>{tr('toast.error.title')}</h2>
        <button type="button" className="toast-dialog-x" aria-label={tr('common.close')} title={tr('common.close')} onClick={dismiss} data-testid="toast-error-close">
          <MdClose aria-hidden="true" />
        </button>
      </header>
      <p className="toast-dialog-message" data-testid="toast-error-message">
        {toast.message}
      </p>
      {'details' in toast && (
        <div className="toast-details-tree">
          <JsonTree data={toast.details} maxDepth={6} />
        </div>
      )}
      <footer className="toast-dialog-footer">
        <button type="button" className="primary" onClick={dismiss} data-testid="toast-error-dismiss">
          {tr('common.ok')}
        </button>
      </footer>
    </dialog>
  );
}

function ToastDetailsDialog({ toast, onClose }: { toast: Toast; onClose(): void }) {
  const tr = useT();
  const { ref, onCancel } = useModalDialog(onClose);
  const title =
    toast.type === 'error' ? 'toast.details.errorTitle' : toast.type === 'success' ? 'toast.details.successTitle' : 'toast.details.title';
  return (
    <dialog ref={ref} className="toast-details-dialog" data-testid="toast-details-dialog" onCancel={onCancel}>
      <header className="toast-dialog-header">
        <h2>{tr(title)}</h2>
        <button type="button" className="toast-dialog-x" aria-label={tr('common.close')} title={tr('common.close')} onClick={onClose} data-testid="toast-details-close">
          <MdClose aria-hidden="true" />
        </button>
      </header>
      <p className="toast-dialog-message">{toast.message}</p>
      <div className="toast-details-tree">
        <JsonTree data={toast.details} maxDepth={6} />
      </div>
      <footer className="toast-dialog-footer">
        <button type="button" onClick={onClose} data-testid="toast-details-ok">
          {tr('common.close')}
        </button>
      </footer>
    </dialog>
  );
}

type PopoverElement = HTMLDivElement & { showPopover?: () => void };

export function ToastContainer() {
  const tr = useT();
  const items = useViewStore((s) => s.toast.items);
  const dismiss = useViewStore((s) => s.toast.dismiss);
  // The dialog keeps the toast it was opened for, even once that is dismissed.
  const [details, setDetails] = useState<Toast | null>(null);
  const container = useRef<PopoverElement>(null);
  const errors = items.filter((i) => i.type === 'error');
  const others = items.filter((i) => i.type !== 'error');

  useEffect(() => {
    // The top layer, where the web view has it: above open modal dialogs.
    const el = container.current;
    if (el?.showPopover && !el.matches(':popover-open')) el.showPopover();
  }, [others.length > 0]);

  return (
    <>
      {others.length > 0 && (
        <div ref={container} className="toast-container" data-testid="toast-container" popover="manual">
          {others.map((toast) => (
            <div key={toast.id} className={`toast toast-${toast.type}`} data-testid={`toast-${toast.type}`} role="status">
              <ToastIcon type={toast.type} />
              <span className="toast-message">{toast.message}</span>
              {'details' in toast && (
                <button type="button" className="toast-details-button" onClick={() => setDetails(toast)} data-testid="toast-details">
                  {tr('toast.detailsButton')}
                </button>
              )}
              <button type="button" className="toast-dismiss" aria-label={tr('toast.dismiss')} title={tr('toast.dismiss')} onClick={() => dismiss(toast.id)} data-testid="toast-dismiss">
                <MdClose aria-hidden="true" />
              </button>
            </div>
          ))}
        </div>
      )}
      {errors.length > 0 && <ErrorDialog key={errors[0].id} toast={errors[0]} />}
      {details && <ToastDetailsDialog key={details.id} toast={details} onClose={() => setDetails(null)} />}
    </>
  );
}
