// The application root: a splash until the backend is connected and an
// identity is known, then the layout: top bar, navigation, the current view,
// the aside with its own stack, and the banner while the core link is down.
// The modal host, the toasts and the confirm dialog are always mounted, so
// they show above the splash too.
import { useEffect, useLayoutEffect, useState, type ComponentType } from 'react';
import { useT } from './i18n';
import { Nav } from './nav';
import { TopBar } from './components/topbar';
import { Modal } from './components/dialog';
import { ToastContainer } from './components/toast';
import { ConfirmDialog } from './components/confirm-dialog';
import { GateAskHost } from './components/gate-ask';
import { GatePage } from './pages/gate-page';
import { SettingsPage } from './pages/settings-page';
import { DiscussionPage } from './pages/discussion-page';
import { DiscoverPage } from './pages/discover-page';
import { ForumsPage } from './pages/forums-page';
import { GettingStartedPage } from './pages/getting-started-page';
import { People } from './pages/people';
import { ChannelsPage } from './pages/channels-page';
import { PresentationsPage } from './pages/presentations-page';
import { WorkspacesPage } from './pages/workspaces-page';
import { AlbumsPage } from './pages/albums-page';
import { MusicPage } from './pages/music-page';
import { gettingStarted, useGettingStarted } from './getting-started';
import { useMainStore, watchIdentityRequest, watchProgram, type MainState, type MainStore } from './store/main-store';
import { useViewStore } from './store/view-store';
import './app.css';

/** How long the splash says "Connecting…" before it says the core is not running. */
export const NO_CORE_AFTER_MS = 5000;

/** The screens of the views that have one; every other view shows "Nothing to show here.". */
export const VIEWS: Readonly<Record<string, ComponentType>> = {
  discussion: DiscussionPage,
  discover: DiscoverPage,
  forums: ForumsPage,
  gate: GatePage,
  settings: SettingsPage,
  people: People,
  'getting-started': GettingStartedPage,
  channels: ChannelsPage,
  presentations: PresentationsPage,
  workspaces: WorkspacesPage,
  albums: AlbumsPage,
  music: MusicPage,
};

export interface SplashText {
  title: string;
  hint?: string;
  /** "Connecting…" pulses. */
  pulsing?: boolean;
}

/** The splash's title and hint: the first rule that holds. */
export function splashText(
  s: Pick<MainState, 'coreLogin' | 'coreLoginReason' | 'coreConnected' | 'ready' | 'identity'>,
  waitedLong: boolean,
  tr: (key: string, args?: Record<string, unknown>) => string,
): SplashText {
  switch (s.coreLogin) {
    case 'pending':
      return { title: tr('splash.pending.title'), hint: tr('splash.pending.hint') };
    case 'denied':
      return {
        title: tr('splash.denied.title'),
        hint: s.coreLoginReason ? tr('splash.denied.hintWithReason', { reason: s.coreLoginReason }) : tr('splash.denied.hint'),
      };
    case 'coreKeyChanged':
      return { title: tr('splash.coreKeyChanged.title'), hint: tr('splash.coreKeyChanged.hint') };
    default:
      break;
  }
  if (s.coreConnected && s.ready && !s.identity) return { title: tr('splash.waitingIdentity.title'), hint: tr('splash.waitingIdentity.hint') };
  if (!s.coreConnected && waitedLong) return { title: tr('splash.noCore.title'), hint: tr('splash.noCore.hint') };
  return { title: tr('splash.connecting'), pulsing: true };
}

export function Splash({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const [waitedLong, setWaitedLong] = useState(false);
  // From the commit that shows the splash, not from a later effect pass.
  useLayoutEffect(() => {
    const timer = setTimeout(() => setWaitedLong(true), NO_CORE_AFTER_MS);
    return () => clearTimeout(timer);
  }, []);
  const coreLogin = store((s) => s.coreLogin);
  const coreLoginReason = store((s) => s.coreLoginReason);
  const coreConnected = store((s) => s.coreConnected);
  const ready = store((s) => s.ready);
  const identity = store((s) => s.identity);
  const text = splashText({ coreLogin, coreLoginReason, coreConnected, ready, identity }, waitedLong, tr);
  return (
    <div className="splash-frame" data-testid="splash">
      <TopBar minimal />
      <div className="splash">
        <img src="/quorin-icon.png" alt="Quorin" width={120} height={120} />
        <h1 className={text.pulsing ? 'splash-title pulsing' : 'splash-title'} data-testid="splash-title">
          {text.title}
        </h1>
        {text.hint && (
          <p className="splash-hint" data-testid="splash-hint">
            {text.hint}
          </p>
        )}
      </div>
    </div>
  );
}

const BANNER_KEYS = {
  normal: 'connectionBanner.lost',
  pending: 'connectionBanner.pending',
  denied: 'connectionBanner.denied',
  coreKeyChanged: 'connectionBanner.coreKeyChanged',
} as const;

export function ConnectionBanner({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const connected = store((s) => s.coreConnected);
  const login = store((s) => s.coreLogin);
  const stopped = store((s) => s.quorinStopped);
  // With the program gone the core's link is not this page's concern.
  if (connected || stopped) return null;
  return (
    <div className="connection-banner" role="status" data-testid="connection-banner">
      <span className="connection-banner-dot" aria-hidden="true" />
      <span>{tr(BANNER_KEYS[login] ?? BANNER_KEYS.normal)}</span>
    </div>
  );
}

/**
 * Shown once the program behind the page has stopped, over the splash or
 * the application: this window cannot reconnect (a new start does not know
 * it), so the text sends the user to the new window.
 */
export function StoppedBanner({ store = useMainStore }: { store?: MainStore }) {
  const tr = useT();
  const stopped = store((s) => s.quorinStopped);
  if (!stopped) return null;
  return (
    <div className="connection-banner stopped-banner" role="alert" data-testid="quorin-stopped-banner">
      <span className="connection-banner-dot" aria-hidden="true" />
      <span>{tr('connectionBanner.quorinStopped')}</span>
    </div>
  );
}

function MainView() {
  const tr = useT();
  const view = useViewStore((s) => s.view);
  const Screen = VIEWS[view];
  return Screen ? (
    <Screen key={view} />
  ) : (
    <p className="no-view" data-testid="no-view">
      {tr('app.noView')}
    </p>
  );
}

function Aside() {
  const tr = useT();
  const stack = useViewStore((s) => s.aside.stack);
  const aside = useViewStore((s) => s.aside);
  return (
    <aside id="aside" data-testid="aside">
      <section className="aside-buttons">
        <button type="button" aria-label={tr('common.close')} title={tr('common.close')} onClick={aside.closeAll} data-testid="aside-close">
          {tr('common.close')}
        </button>
        <button type="button" aria-label={tr('common.back')} title={tr('common.back')} onClick={aside.pop} data-testid="aside-back">
          {tr('common.back')}
        </button>
      </section>
      <section className="aside-content">{stack[stack.length - 1]}</section>
    </aside>
  );
}

// The getting-started view opens by itself only once per page load.
let openedGettingStarted = false;

export function App() {
  const ready = useMainStore((s) => s.ready);
  const identity = useMainStore((s) => s.identity);
  const asideShown = useViewStore((s) => s.aside.show);
  const checklist = useGettingStarted(useMainStore);

  useEffect(() => {
    void useMainStore.getState().connect();
    const unwatch = watchIdentityRequest(useMainStore);
    const unfollow = gettingStarted.follow(useMainStore);
    const unwatchProgram = watchProgram(useMainStore);
    return () => {
      unwatch();
      unfollow();
      unwatchProgram();
    };
  }, []);

  useEffect(() => {
    if (!checklist.active || openedGettingStarted) return;
    openedGettingStarted = true;
    useViewStore.getState().setView('getting-started');
  }, [checklist.active]);

  return (
    <>
      {ready && identity ? (
        <>
          <GateAskHost />
          <ConnectionBanner />
          <div id="layout" className={asideShown ? 'aside' : undefined} data-testid="layout">
            <TopBar />
            <Nav />
            <main id="main" data-testid="main">
              <MainView />
            </main>
            <Aside />
          </div>
        </>
      ) : (
        <Splash />
      )}
      <StoppedBanner />
      <Modal />
      <ToastContainer />
      <ConfirmDialog />
    </>
  );
}
