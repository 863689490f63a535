// What the Presentations view hands the members panel: the effective rules,
// and direct adding (with the workspace's members as the ones who may be
// added) only for a presentation inside a workspace.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, isValidElement, type ReactElement } from 'react';
import { Mounted } from '../support/mounted';
import { Identifier, toHex } from '../../src/rpc/identifier';
import { useMainStore } from '../../src/store/main-store';
import { useViewStore } from '../../src/store/view-store';
import { clearTypeCaches } from '../../src/schema/type-spec';
import { collectionWriteRules } from '../../src/workspace-rules';
import { PresentationsPage } from '../../src/pages/presentations-page';
import type { MembersPanelProps } from '../../src/components/members-panel';

const id = (fill: number) => new Identifier(new Uint8Array(32).fill(fill));
const ME = id(1);
const MATE = id(2);
const WORKSPACE_CHILD = { '*': 'uid', $delete: [{ role: 'admin' }] };

// jsdom has no media queries: a wide window, both panes side by side.
window.matchMedia ??= ((query: string) =>
  ({ matches: false, media: query, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);

let page: Mounted;

beforeEach(async () => {
  clearTypeCaches();
  page = await new Mounted().start();
  useMainStore.setState({ identity: { uid: ME, name: 'Me' } as never });
  page.fake
    .answer('schema.capabilities', { actions: [{ key: '$delete' }] })
    .answer('presentation.list', [
      { hash: id(0x11), uid: ME, name: 'Alone', members: [{ userId: ME, role: 'admin' }], write: collectionWriteRules('slides'), slides: [] },
      { hash: id(0x22), uid: ME, name: 'Inside', parent: id(0x77), members: [{ userId: ME, role: 'admin' }], slides: [] },
    ])
    .answer('workspace.get', {
      hash: id(0x77),
      members: [
        { userId: ME, role: 'owner' },
        { userId: MATE, role: 'member' },
      ],
      write: { $child: { presentation: WORKSPACE_CHILD } },
    });
});

afterEach(async () => {
  await page.stop();
  useMainStore.setState({ identity: null });
  useViewStore.getState().modal.closeAll();
});

async function panelFor(fill: number): Promise<MembersPanelProps> {
  const short = toHex(id(fill)).slice(0, 8);
  await page.until(() => page.byTestId(`presentation-item-${short}`) !== null);
  await act(async () => page.byTestId(`presentation-item-${short}`)!.click());
  await page.until(() => page.byTestId('presentation-members-button') !== null);
  await act(async () => page.byTestId('presentation-members-button')!.click());
  const node = useViewStore.getState().modal.stack.at(-1)?.node;
  expect(isValidElement(node)).toBe(true);
  return (node as ReactElement<MembersPanelProps>).props;
}

describe('PresentationsPage members panel', () => {
  it('a presentation of its own: its own rules, no direct adding', async () => {
    await page.render(<PresentationsPage />);
    const props = await panelFor(0x11);
    expect(props.contextType).toBe('presentation');
    expect(props.contextName).toBe('Alone');
    expect(props.write).toEqual(collectionWriteRules('slides'));
    expect(props.directAddMembers).toBe(false);
  });

  it('a presentation in a workspace: the workspace rules, direct adding among its members', async () => {
    await page.render(<PresentationsPage />);
    await page.until(() => page.calls('workspace.get').length === 1);
    const props = await panelFor(0x22);
    expect(props.write).toMatchObject(WORKSPACE_CHILD);
    expect(props.directAddMembers).toBe(true);
    expect(props.allowedUids!.map((u) => toHex(u))).toEqual([toHex(ME), toHex(MATE)]);
  });
});
