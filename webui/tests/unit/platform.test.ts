// The platform flags and the root element's marks from the user agent.
import { describe, expect, it } from 'vitest';
import { applyPlatformMarks, platformFlags, platformMarks, type AgentInfo } from '../../src/platform/platform';

const agent = (userAgent: string, platform = '', maxTouchPoints = 0): AgentInfo => ({ userAgent, platform, maxTouchPoints });

describe('platform', () => {
  const cases: [string, AgentInfo, { iOS: boolean; android: boolean }, { desktop: boolean; platform?: string }][] = [
    ['Windows', agent('Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120', 'Win32'), { iOS: false, android: false }, { desktop: true, platform: 'win32' }],
    ['Linux', agent('Mozilla/5.0 (X11; Linux x86_64) Chrome/120', 'Linux x86_64'), { iOS: false, android: false }, { desktop: true, platform: 'linux' }],
    ['a Mac', agent('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Safari/605', 'MacIntel'), { iOS: false, android: false }, { desktop: true, platform: 'darwin' }],
    ['an unknown platform name', agent('Mozilla/5.0 Chrome/120', ''), { iOS: false, android: false }, { desktop: true, platform: 'win32' }],
    ['an iPad that presents itself as a Mac', agent('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Safari/605', 'MacIntel', 5), { iOS: true, android: false }, { desktop: true, platform: 'darwin' }],
    ['an iPhone', agent('Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'iPhone'), { iOS: true, android: false }, { desktop: false }],
    ['Android', agent('Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/120 Mobile', 'Linux armv8l'), { iOS: false, android: true }, { desktop: false }],
    ['a lower-case ipad', agent('Mozilla/5.0 (ipad; cpu os 17_0)', 'MacIntel'), { iOS: false, android: false }, { desktop: false }],
  ];
  it.each(cases)('%s', (_name, info, flags, marks) => {
    expect(platformFlags(info)).toEqual(flags);
    expect(platformMarks(info)).toEqual(marks);
  });

  it('removes marks a phone must not carry', () => {
    const root = document.createElement('html');
    applyPlatformMarks(root, agent('X11; Linux', 'Linux'));
    expect([root.dataset.desktop, root.dataset.platform]).toEqual(['true', 'linux']);
    applyPlatformMarks(root, agent('Android 14', 'Linux'));
    expect([root.dataset.desktop, root.dataset.platform]).toEqual([undefined, undefined]);
  });
});
