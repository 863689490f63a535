// The view store: which view the main area shows, the aside and modal
// stacks, the theme, the toasts and the one open confirm question. Every
// screen opens its panels and dialogs through it; nothing of it is stored
// except the theme. Updates are immutable, so readers that select a field
// render again when it changes. One thread: the timers run on the page's
// event loop.
import type { ReactNode } from 'react';
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { STORAGE_KEYS, readStored, writeStored } from '../platform/storage';

export type Theme = 'system' | 'light' | 'dark';
export const THEMES: readonly Theme[] = ['system', 'light', 'dark'];

export type ToastType = 'info' | 'error' | 'success';

export interface Toast {
  id: number;
  message: string;
  type: ToastType;
  /** Absent: no "Details" button; present (null included): the button shows. */
  details?: unknown;
}

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
}

export interface ConfirmQuestion extends ConfirmOptions {
  resolve(answer: boolean): void;
}

export interface ModalOptions {
  /** The dialog takes the whole window. */
  fullScreen?: boolean;
}

export interface ModalEntry {
  id: number;
  node: ReactNode;
  options: ModalOptions;
}

/** How long success and other self-closing toasts stay. */
export const SUCCESS_TOAST_MS = 3000;
export const SHOW_TOAST_MS = 5000;

export interface ViewState {
  view: string;
  settingsSection: string | null;
  setView(view: string): void;
  /** Shows the settings with a section open; the aside closes. */
  openSettings(section: string): void;
  /** The settings page takes the requested section and clears it. */
  clearSettingsSection(): void;
  theme: { current: Theme; set(theme: Theme): void };
  aside: { show: boolean; stack: ReactNode[]; push(node: ReactNode): void; pop(): void; closeAll(): void };
  modal: {
    show: boolean;
    stack: ModalEntry[];
    nextId: number;
    open(node: ReactNode, options?: ModalOptions): void;
    pop(): void;
    closeAll(): void;
  };
  toast: {
    items: Toast[];
    nextId: number;
    show(message: string, type?: ToastType, details?: unknown): void;
    error(message: string, details?: unknown): void;
    success(message: string): void;
    dismiss(id: number): void;
  };
  confirm: {
    current: ConfirmQuestion | null;
    show(options: ConfirmOptions): Promise<boolean>;
    /** The dialog's answer: resolves the caller and empties the slot. */
    answer(value: boolean): void;
  };
}

/** The stored theme; anything but the three names means "system". */
export function storedTheme(): Theme {
  const v = readStored(STORAGE_KEYS.theme);
  return v === 'light' || v === 'dark' ? v : 'system';
}

/** "system" follows the system's setting: the root carries no `data-theme`. */
export function applyTheme(theme: Theme, root: HTMLElement | undefined = globalThis.document?.documentElement): void {
  if (!root) return;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}

export type ViewStore = UseBoundStore<StoreApi<ViewState>>;

export function createViewStore(): ViewStore {
  const initialTheme = storedTheme();
  applyTheme(initialTheme);
  return create<ViewState>((set, get) => {
    const patch = <K extends 'theme' | 'aside' | 'modal' | 'toast' | 'confirm'>(key: K, value: Partial<ViewState[K]>) =>
      set((s) => ({ [key]: { ...s[key], ...value } }) as Partial<ViewState>);

    const addToast = (message: string, type: ToastType, details: unknown, closeAfter: number | null) => {
      const { items, nextId } = get().toast;
      const toast: Toast = { id: nextId, message, type };
      if (details !== undefined) toast.details = details;
      patch('toast', { items: [...items, toast], nextId: nextId + 1 });
      // Not cancelled by an earlier dismissal: dismissing a gone id does nothing.
      if (closeAfter !== null) setTimeout(() => get().toast.dismiss(toast.id), closeAfter);
    };

    return {
      view: 'discussion',
      settingsSection: null,
      setView: (view) => set({ view }),
      openSettings: (section) =>
        set((s) => ({ settingsSection: section, view: 'settings', aside: { ...s.aside, show: false, stack: [] } })),
      clearSettingsSection: () => set({ settingsSection: null }),
      theme: {
        current: initialTheme,
        set(theme) {
          writeStored(STORAGE_KEYS.theme, theme);
          applyTheme(theme);
          patch('theme', { current: theme });
        },
      },
      aside: {
        show: false,
        stack: [],
        push: (node) => patch('aside', { stack: [...get().aside.stack, node], show: true }),
        pop() {
          const stack = get().aside.stack.slice(0, -1);
          patch('aside', { stack, show: stack.length > 0 });
        },
        closeAll: () => patch('aside', { stack: [], show: false }),
      },
      modal: {
        show: false,
        stack: [],
        nextId: 1,
        open(node, options = {}) {
          const { stack, nextId } = get().modal;
          patch('modal', { stack: [...stack, { id: nextId, node, options }], nextId: nextId + 1, show: true });
        },
        pop() {
          const stack = get().modal.stack.slice(0, -1);
          patch('modal', { stack, show: stack.length > 0 });
        },
        closeAll: () => patch('modal', { stack: [], show: false }),
      },
      toast: {
        items: [],
        nextId: 1,
        show: (message, type = 'info', details) => addToast(message, type, details, SHOW_TOAST_MS),
        error: (message, details) => addToast(message, 'error', details, null),
        success: (message) => addToast(message, 'success', undefined, SUCCESS_TOAST_MS),
        dismiss(id) {
          const items = get().toast.items;
          if (!items.some((t) => t.id === id)) return;
          patch('toast', { items: items.filter((t) => t.id !== id) });
        },
      },
      confirm: {
        current: null,
        show: (options) =>
          new Promise<boolean>((resolve) => {
            patch('confirm', { current: { ...options, resolve } });
          }),
        answer(value) {
          const current = get().confirm.current;
          if (!current) return;
          patch('confirm', { current: null });
          current.resolve(value);
        },
      },
    };
  });
}

/** The page's one view store, created (and the stored theme applied) at page load. */
export const useViewStore: ViewStore = createViewStore();
