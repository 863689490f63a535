// The modal host: shows only the top entry of the view store's modal stack;
// the entries below stay in the stack, unrendered, until those above them go.
// The stack is the only source of truth: Escape and the close button pop it,
// and the dialog's own closing is suppressed. On the desktop the dialog opens
// non-modal over a backdrop of its own, below the title bar, so the window
// buttons stay usable; elsewhere it opens as a modal dialog.
//
// Each entry renders inside its own crash boundary: a screen that fails
// shows the crash text, and the rest of the application keeps working.
import { Component, useEffect, useRef, type ErrorInfo, type ReactNode } from 'react';
import { MdClose } from 'react-icons/md';
import { t, useT } from '../i18n';
import { onDesktop } from '../platform/platform';
import { useViewStore, type ModalEntry } from '../store/view-store';

class CrashBoundary extends Component<{ children: ReactNode }, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error('unknown') };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo) {
    console.error('Modal content crashed:', error);
  }

  render() {
    if (this.state.error === null) return this.props.children;
    const err = this.state.error;
    return (
      <div className="modal-crashed" data-testid="modal-crashed">
        <h2>{t('dialog.crashed.title')}</h2>
        <p>{t('dialog.crashed.hint')}</p>
        <pre>{err instanceof Error ? err.message : String(err)}</pre>
      </div>
    );
  }
}

function ModalDialog({ entry }: { entry: ModalEntry }) {
  const tr = useT();
  const ref = useRef<HTMLDialogElement>(null);
  const pop = useViewStore((s) => s.modal.pop);
  const desktop = onDesktop();
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog || dialog.open) return;
    if (desktop) dialog.show();
    else dialog.showModal();
  }, [desktop]);
  return (
    <>
      {desktop && <div className="modal-backdrop" data-testid="modal-backdrop" />}
      <dialog
        ref={ref}
        className={entry.options.fullScreen ? 'fullscreen' : undefined}
        data-testid="modal"
        onCancel={(e) => e.preventDefault()}
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          e.preventDefault();
          e.stopPropagation();
          pop();
        }}
      >
        <section className="modal-content">
          <CrashBoundary>{entry.node}</CrashBoundary>
        </section>
        <button type="button" className="modal-close" aria-label={tr('common.close')} onClick={pop} data-testid="modal-close">
          <MdClose aria-hidden="true" />
        </button>
      </dialog>
    </>
  );
}

export function Modal() {
  const top = useViewStore((s) => s.modal.stack[s.modal.stack.length - 1]);
  // Keyed by the entry's id: a new entry opens a fresh dialog and boundary.
  return top ? <ModalDialog key={top.id} entry={top} /> : null;
}
