// The view "getting-started": the checklist, and a footer to hide it or,
// once every step is done, to move on to the chats.
import { GettingStarted } from '../components/getting-started';
import { useGettingStarted } from '../getting-started';
import { useT } from '../i18n';
import { useMainStore, type MainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import './getting-started-page.css';

export function GettingStartedPage({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const steps = useGettingStarted(store);
  const toChats = () => useViewStore.getState().setView('discussion');
  return (
    <div className="getting-started-page" data-testid="getting-started-page">
      <GettingStarted store={store} />
      <footer className="getting-started-footer">
        {steps.hasOpenSteps ? (
          <>
            <p>{tr('gettingStarted.page.comeBack')}</p>
            <button
              type="button"
              onClick={() => {
                steps.dismiss();
                toChats();
              }}
              data-testid="getting-started-dismiss"
            >
              {tr('gettingStarted.page.hide')}
            </button>
          </>
        ) : (
          <>
            <p>{tr('gettingStarted.page.allDone')}</p>
            <button type="button" className="primary" onClick={toChats} data-testid="getting-started-browse">
              {tr('gettingStarted.page.goToDiscussions')}
            </button>
          </>
        )}
      </footer>
    </div>
  );
}
