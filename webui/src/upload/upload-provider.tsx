// The upload context screens wrap around their upload controls. Every
// mounted provider takes each file dropped on the window, so a composer and
// an image input on one screen both see a drop. Listeners learn when an
// upload starts, when it finished with the stored file's record, and when
// it failed, so that no uploading state is left on after an error.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, type ReactNode } from 'react';
import { onDrop } from '../platform/shell';
import { ingestBrowserFile, type FileRecord } from '../files/ingest';
import { markPendingDelivery } from '../files/pending-delivery';
import { pickFiles } from '../features/files/commands';
import { t } from '../i18n';
import { failureText } from '../platform/shell';
import { useViewStore } from '../store/view-store';

export interface UploadStart {
  file: { name: string };
}

export interface UploadFinish {
  uploadResponse: { data: FileRecord };
  file: { name: string };
}

export interface UploadFailure {
  /** The file's name, or nothing for a failed pick. */
  file?: { name: string };
  error: unknown;
}

type Listener<E> = (event: E) => void;

export interface UploadContextValue {
  onStart(listener: Listener<UploadStart>): () => void;
  onFinish(listener: Listener<UploadFinish>): () => void;
  onFailure(listener: Listener<UploadFailure>): () => void;
  upload(file: File): Promise<void>;
  /** For the upload button: ingests one browser file, giving its record or nothing. */
  ingest(file: File): Promise<FileRecord | undefined>;
  /** For the upload button: the system's picker. */
  pick(options: { multiple?: boolean; filters?: readonly string[] }): Promise<void>;
}

const UploadContext = createContext<UploadContextValue | null>(null);

function listenerSet<E>() {
  const set = new Set<Listener<E>>();
  return {
    add(listener: Listener<E>) {
      set.add(listener);
      return () => {
        set.delete(listener);
      };
    },
    call(event: E) {
      // One screen's broken listener leaves the others theirs.
      for (const l of [...set]) {
        try {
          l(event);
        } catch (error) {
          console.error('Upload listener failed:', error);
        }
      }
    },
  };
}

export interface UploadProviderProps {
  children?: ReactNode;
  /** Accepted from callers; not used. */
  grouped?: boolean;
  /** Accepted from callers; not used. */
  inputFieldName?: string;
}

export function UploadProvider({ children }: UploadProviderProps) {
  const sets = useRef<{ start: ReturnType<typeof listenerSet<UploadStart>>; finish: ReturnType<typeof listenerSet<UploadFinish>>; failure: ReturnType<typeof listenerSet<UploadFailure>> }>(null);
  sets.current ??= { start: listenerSet<UploadStart>(), finish: listenerSet<UploadFinish>(), failure: listenerSet<UploadFailure>() };
  const { start, finish, failure } = sets.current;

  const value = useMemo<UploadContextValue>(() => {
    const started = (name: string) => start.call({ file: { name } });
    const finished = (record: FileRecord) => {
      markPendingDelivery(record.hash);
      finish.call({ uploadResponse: { data: record }, file: { name: record.name } });
    };
    const ingest = async (file: File) => {
      started(file.name);
      let record: FileRecord;
      try {
        record = await ingestBrowserFile(file);
      } catch (error) {
        console.error(`Upload of ${file.name} failed:`, error);
        failure.call({ file: { name: file.name }, error });
        return undefined;
      }
      finished(record);
      return record;
    };
    return {
      onStart: (l) => start.add(l),
      onFinish: (l) => finish.add(l),
      onFailure: (l) => failure.add(l),
      ingest,
      upload: async (file) => {
        await ingest(file);
      },
      pick: async ({ multiple = true, filters }) => {
        let records: FileRecord[];
        try {
          records = await pickFiles(multiple, filters);
        } catch (error) {
          // The dialog could not open (no display, no dialog program) or a
          // chosen file could not be stored: the user learns why.
          console.error('Picking files failed:', error);
          useViewStore.getState().toast.error(t('upload.failed', { error: failureText(error) }));
          failure.call({ error });
          return;
        }
        for (const record of Array.isArray(records) ? records : []) {
          started(record.name);
          finished(record);
        }
      },
    };
  }, [start, finish, failure]);

  // Files dropped anywhere on the window, one after another in drop order.
  useEffect(() => {
    let queue = Promise.resolve();
    const stop = onDrop((event) => {
      for (const file of event.files) queue = queue.then(() => value.ingest(file).then(() => undefined));
    });
    return stop;
  }, [value]);

  return <UploadContext.Provider value={value}>{children}</UploadContext.Provider>;
}

/** The provider around the caller, for the upload button. */
export function useUploadContext(): UploadContextValue | null {
  return useContext(UploadContext);
}

/** Stores one browser file through the provider around; does nothing without one. */
export function useUpload(): (file: File) => Promise<void> {
  const context = useContext(UploadContext);
  return useCallback((file: File) => (context ? context.upload(file) : Promise.resolve()), [context]);
}

function useListener<E>(subscribe: ((context: UploadContextValue, l: Listener<E>) => () => void) | null, listener: Listener<E>): void {
  const context = useContext(UploadContext);
  const latest = useRef(listener);
  latest.current = listener;
  useEffect(() => {
    if (!context || !subscribe) return;
    return subscribe(context, (e) => latest.current(e));
    // The subscribe functions below are module constants.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [context]);
}

const startOf = (c: UploadContextValue, l: Listener<UploadStart>) => c.onStart(l);
const finishOf = (c: UploadContextValue, l: Listener<UploadFinish>) => c.onFinish(l);
const failureOf = (c: UploadContextValue, l: Listener<UploadFailure>) => c.onFailure(l);

/** Keeps `listener` (always the latest one) on upload starts while the caller lives. */
export function useUploadStart(listener: Listener<UploadStart>): void {
  useListener(startOf, listener);
}

export function useUploadFinish(listener: Listener<UploadFinish>): void {
  useListener(finishOf, listener);
}

export function useUploadFailure(listener: Listener<UploadFailure>): void {
  useListener(failureOf, listener);
}
