// The one yes-or-no question of the page. A caller asks through the view
// store's `confirm.show` and gets a promise of the answer; Escape answers
// no, so the caller always hears back.
import { useEffect, useRef } from 'react';
import { useT } from '../i18n';
import { useViewStore, type ConfirmQuestion } from '../store/view-store';
import './toast.css';

function Question({ question }: { question: ConfirmQuestion }) {
  const tr = useT();
  const ref = useRef<HTMLDialogElement>(null);
  const answer = useViewStore((s) => s.confirm.answer);
  useEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open) dialog.showModal();
  }, []);
  return (
    <dialog
      ref={ref}
      className="confirm-dialog"
      data-testid="confirm-dialog"
      onCancel={(e) => {
        e.preventDefault();
        answer(false);
      }}
    >
      <h2>{question.title}</h2>
      <p>{question.message}</p>
      <footer className="toast-dialog-footer">
        <button type="button" onClick={() => answer(false)} data-testid="confirm-cancel">
          {question.cancelText ?? tr('common.cancel')}
        </button>
        <button type="button" className={question.danger ? 'danger' : 'primary'} onClick={() => answer(true)} data-testid="confirm-confirm">
          {question.confirmText ?? tr('common.confirm')}
        </button>
      </footer>
    </dialog>
  );
}

export function ConfirmDialog() {
  const current = useViewStore((s) => s.confirm.current);
  return current ? <Question question={current} /> : null;
}
