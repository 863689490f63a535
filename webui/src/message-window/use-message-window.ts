// The message window for a screen: one window for the screen's life, opened
// again for each discussion and once the read position is known, refreshed
// on every document change after the first, and given its scroll position
// back after each painted change.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import type { RpcService } from '../rpc/service';
import { toHex, type Identifier } from '../rpc/identifier';
import { MessageWindow, type ScrollArea, type WindowState } from './window';

export interface MessageWindowView extends WindowState {
  onScroll: () => void;
}

export function useMessageWindow(
  rpc: Pick<RpcService, 'request'> | null,
  discussion: Identifier | null,
  /** The user's last-read time: null until known, 0 for never read. */
  lastRead: number | null,
  lastUpdate: number,
  area: RefObject<ScrollArea | null>,
): MessageWindowView {
  const [win, setWin] = useState<MessageWindow | null>(null);
  useEffect(() => {
    if (!rpc) return;
    const w = new MessageWindow(rpc, () => area.current);
    setWin(w);
    return () => w.close();
  }, [rpc, area]);

  const state = useSyncExternalStore(
    win ? win.subscribe : noSubscribe,
    win ? win.getState : idleState,
  );

  const readRef = useRef(lastRead);
  readRef.current = lastRead;
  const key = discussion ? toHex(discussion) : '';
  const known = lastRead !== null;
  useEffect(() => {
    if (!win || !discussion || readRef.current === null) return;
    win.open(discussion, readRef.current);
    // Only a new discussion or the read position becoming known opens again;
    // the position moving while the user reads does not.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [win, key, known]);

  const firstUpdate = useRef<{ win: MessageWindow | null; at: number }>({ win: null, at: lastUpdate });
  useEffect(() => {
    if (!win) return;
    if (firstUpdate.current.win !== win) {
      firstUpdate.current = { win, at: lastUpdate };
      return;
    }
    if (lastUpdate !== firstUpdate.current.at) win.refresh();
  }, [win, lastUpdate]);

  useLayoutEffect(() => {
    win?.layout();
  }, [win, state.messages, state.loading]);

  return { ...state, onScroll: win ? win.onScroll : noop };
}

const IDLE: WindowState = { messages: [], loading: true, atNewest: true, atOldest: true };
const idleState = (): WindowState => IDLE;
const noSubscribe = (): (() => void) => noop;
const noop = (): void => {};
