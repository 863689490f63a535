// What kind of device the page runs on, worked out once from the browser's
// user-agent text. Screens branch on the flags (pickers, export, sharing);
// the top bar, the navigation and the modal host read the marks that the
// page entry puts on the root element before the first render.

/** The user-agent facts the flags and marks are computed from. */
export interface AgentInfo {
  userAgent: string;
  /** The platform name ("Linux x86_64", "MacIntel", "Win32" ...). */
  platform: string;
  maxTouchPoints: number;
}

function currentAgent(): AgentInfo {
  if (typeof navigator === 'undefined') return { userAgent: '', platform: '', maxTouchPoints: 0 };
  const data = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData;
  return {
    userAgent: navigator.userAgent ?? '',
    platform: data?.platform || navigator.platform || '',
    maxTouchPoints: navigator.maxTouchPoints ?? 0,
  };
}

export interface PlatformFlags {
  iOS: boolean;
  android: boolean;
}

export function platformFlags(agent: AgentInfo): PlatformFlags {
  const ua = agent.userAgent;
  return {
    // iPadOS presents itself as a Mac; only its touch screen tells.
    iOS: /iPad|iPhone|iPod/.test(ua) || (ua.includes('Macintosh') && agent.maxTouchPoints > 1),
    android: ua.includes('Android'),
  };
}

/** The page-wide flags, fixed for the page load. */
export const PLATFORM: PlatformFlags = platformFlags(currentAgent());

export interface PlatformMarks {
  desktop: boolean;
  /** "darwin", "linux" or "win32"; absent on phones and tablets. */
  platform?: 'darwin' | 'linux' | 'win32';
}

export function platformMarks(agent: AgentInfo): PlatformMarks {
  if (/iPhone|iPad|iPod|Android/i.test(agent.userAgent)) return { desktop: false };
  const name = agent.platform.toLowerCase();
  return { desktop: true, platform: name.includes('mac') ? 'darwin' : name.includes('linux') ? 'linux' : 'win32' };
}

/** Sets `data-desktop` and `data-platform` on the root element (or removes them on a phone). */
export function applyPlatformMarks(root: HTMLElement = document.documentElement, agent: AgentInfo = currentAgent()): void {
  const marks = platformMarks(agent);
  if (marks.desktop && marks.platform) {
    root.dataset.desktop = 'true';
    root.dataset.platform = marks.platform;
  } else {
    delete root.dataset.desktop;
    delete root.dataset.platform;
  }
}

/** Whether the root element says the page runs on a desktop (read at each call). */
export function onDesktop(): boolean {
  return typeof document !== 'undefined' && document.documentElement.dataset.desktop === 'true';
}

/** The desktop platform mark, or undefined on a phone. */
export function desktopPlatform(): string | undefined {
  return typeof document === 'undefined' ? undefined : document.documentElement.dataset.platform;
}
