// The top bar: the window's title bar on the desktop (a drag region), with
// the title, the search field and action buttons, refresh, the theme button
// and, except on macOS, where the system draws them, the window buttons. It
// shows nothing on phones and tablets.
import { useEffect, useState } from 'react';
import { MdAdd, MdBrightnessAuto, MdDarkMode, MdLightMode, MdNotificationsNone, MdPersonOutline, MdRefresh, MdSearch } from 'react-icons/md';
import { useT } from '../i18n';
import { appWindow, dragRegion } from '../platform/shell';
import { desktopPlatform, onDesktop } from '../platform/platform';
import { THEMES, useViewStore, type Theme } from '../store/view-store';
import './topbar.css';

const THEME_ICONS = { system: MdBrightnessAuto, light: MdLightMode, dark: MdDarkMode } as const;

/** system -> light -> dark -> system. */
export function nextTheme(theme: Theme): Theme {
  return THEMES[(THEMES.indexOf(theme) + 1) % THEMES.length];
}

// 10 by 10 line icons of the window buttons.
const line = { width: 10, height: 10, viewBox: '0 0 10 10', fill: 'none', stroke: 'currentColor', strokeWidth: 1, 'aria-hidden': true } as const;
const MinimizeIcon = () => (
  <svg {...line}>
    <path d="M0 5.5h10" />
  </svg>
);
const MaximizeIcon = () => (
  <svg {...line}>
    <rect x="0.5" y="0.5" width="9" height="9" />
  </svg>
);
const RestoreIcon = () => (
  <svg {...line}>
    <rect x="0.5" y="2.5" width="7" height="7" />
    <path d="M2.5 2.5v-2h7v7h-2" />
  </svg>
);
const CloseIcon = () => (
  <svg {...line}>
    <path d="M0 0l10 10M10 0L0 10" />
  </svg>
);

function WindowButtons() {
  const tr = useT();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let gone = false;
    void appWindow.isMaximized().then((m) => !gone && setMaximized(m));
    return () => {
      gone = true;
    };
  }, []);
  const toggle = async () => {
    // A refused toggle changes nothing; the state is re-read only after one that worked.
    if (!(await appWindow.toggleMaximizeDone())) return;
    setMaximized(await appWindow.isMaximized());
  };
  const maxTitle = tr(maximized ? 'topbar.window.restore' : 'topbar.window.maximize');
  return (
    <div className="topbar-window">
      <button type="button" title={tr('topbar.window.minimize')} aria-label={tr('topbar.window.minimize')} onClick={() => void appWindow.minimize()} data-testid="window-minimize">
        <MinimizeIcon />
      </button>
      <button type="button" title={maxTitle} aria-label={maxTitle} onClick={() => void toggle()} data-testid="window-maximize" data-maximized={maximized ? 'true' : 'false'}>
        {maximized ? <RestoreIcon /> : <MaximizeIcon />}
      </button>
      <button type="button" className="topbar-window-close" title={tr('topbar.window.close')} aria-label={tr('topbar.window.close')} onClick={() => void appWindow.close()} data-testid="window-close">
        <CloseIcon />
      </button>
    </div>
  );
}

export function TopBar({ minimal = false }: { minimal?: boolean }) {
  const tr = useT();
  const theme = useViewStore((s) => s.theme.current);
  const setTheme = useViewStore((s) => s.theme.set);
  if (!onDesktop()) return null;
  const mac = desktopPlatform() === 'darwin';
  const ThemeIcon = THEME_ICONS[theme];
  const themeTitle = tr(`topbar.theme.${theme}`);
  return (
    <header id="topbar" className={mac ? 'topbar mac' : 'topbar'} {...dragRegion} data-testid="topbar">
      {!mac && (
        <span className="topbar-title" {...dragRegion}>
          Quorin
        </span>
      )}
      {!minimal && (
        <label className="topbar-search">
          <MdSearch aria-hidden="true" />
          <input type="search" placeholder={tr('topbar.search.placeholder')} aria-label={tr('topbar.search.placeholder')} />
        </label>
      )}
      <div className="topbar-actions">
        {!minimal && (
          <>
            <button type="button" title={tr('common.create')} aria-label={tr('common.create')}>
              <MdAdd aria-hidden="true" />
            </button>
            <button type="button" title={tr('topbar.notifications')} aria-label={tr('topbar.notifications')}>
              <MdNotificationsNone aria-hidden="true" />
            </button>
            <button type="button" title={tr('topbar.profile')} aria-label={tr('topbar.profile')}>
              <MdPersonOutline aria-hidden="true" />
            </button>
          </>
        )}
        <button type="button" title={tr('topbar.refresh')} aria-label={tr('topbar.refresh')} onClick={() => window.location.reload()} data-testid="topbar-refresh">
          <MdRefresh aria-hidden="true" />
        </button>
        <button type="button" title={themeTitle} aria-label={themeTitle} onClick={() => setTheme(nextTheme(theme))} data-testid="topbar-theme" data-theme-current={theme}>
          <ThemeIcon aria-hidden="true" />
        </button>
      </div>
      {!mac && <WindowButtons />}
    </header>
  );
}
