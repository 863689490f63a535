// Page-wide caches of what the backend says about each document type: its
// capabilities (fields, actions, share default) and its default write
// rules. Entries live for the page load; failures are not cached, so the
// next use asks again.
import { useEffect, useState } from 'react';
import { t } from '../i18n';
import { useMainStore } from '../store/main-store';
import type { RpcService } from '../rpc/service';
import { getAllCapabilities, getCapabilities, getWriteRules } from '../features/schema/api';
import type { TypeSpec, WriteRules } from './write-rules';

export interface TypeDefaults {
  write: WriteRules;
  share?: { public: unknown };
}

const specs = new Map<string, TypeSpec>();
const defaults = new Map<string, TypeDefaults>();

/** Empties both caches (tests; a page load starts empty). */
export function clearTypeCaches(): void {
  specs.clear();
  defaults.clear();
}

const thrownText = (e: unknown, fallback: string): string =>
  e instanceof Error && e.message ? e.message : typeof e === 'string' && e ? e : fallback;

const answerText = (err: { msg?: string } | null, fallback: string): string => err?.msg || fallback;

interface Loaded<T> {
  value: T | null;
  loading: boolean;
  error: string | null;
}

/**
 * The shared start rules: no type gives nothing; a cached entry comes at
 * once; without a client an uncached type stays loading.
 */
function useCached<T>(type: string | null | undefined, cache: Map<string, T>, fetch: (rpc: RpcService, type: string) => Promise<[string | null, T | null]>): Loaded<T> {
  const rpc = useMainStore((s) => s.rpc);
  const initial = (): Loaded<T> => {
    if (!type) return { value: null, loading: false, error: null };
    const hit = cache.get(type);
    return hit !== undefined ? { value: hit, loading: false, error: null } : { value: null, loading: true, error: null };
  };
  const [state, setState] = useState<Loaded<T>>(initial);
  useEffect(() => {
    const start = initial();
    setState(start);
    if (!type || !start.loading || !rpc) return;
    let live = true;
    void fetch(rpc, type).then(([error, value]) => {
      if (!live) return;
      if (error === null && value !== null) cache.set(type, value);
      setState({ value: error === null ? value : null, loading: false, error });
    });
    return () => {
      live = false;
    };
  }, [type, rpc]);
  return state;
}

async function fetchSpec(rpc: RpcService, type: string): Promise<[string | null, TypeSpec | null]> {
  const fallback = t('schemaSpec.error.loadType');
  try {
    const [err, spec] = await getCapabilities(rpc, type);
    return err ? [answerText(err, fallback), null] : [null, spec as TypeSpec];
  } catch (e) {
    return [thrownText(e, fallback), null];
  }
}

async function fetchDefaults(rpc: RpcService, type: string): Promise<[string | null, TypeDefaults | null]> {
  try {
    const [[rulesErr, rules], [specErr, spec]] = await Promise.all([getWriteRules(rpc, type), getCapabilities(rpc, type)]);
    if (rulesErr) return [answerText(rulesErr, t('schemaSpec.error.loadWriteRules')), null];
    const result: TypeDefaults = { write: rules as WriteRules };
    const share = !specErr ? (spec as TypeSpec)?.share : undefined;
    if (share && 'public' in share) result.share = { public: share.public };
    return [null, result];
  } catch (e) {
    return [thrownText(e, t('schemaSpec.error.loadDefaults')), null];
  }
}

export function useTypeSpec(type: string | null | undefined): { spec: TypeSpec | null; loading: boolean; error: string | null } {
  const { value, loading, error } = useCached(type, specs, fetchSpec);
  return { spec: value, loading, error };
}

export function useTypeDefaults(type: string | null | undefined): { defaults: TypeDefaults | null; loading: boolean; error: string | null } {
  const { value, loading, error } = useCached(type, defaults, fetchDefaults);
  return { defaults: value, loading, error };
}

/** Every type's spec; asks the backend once per use and merges the answer into the cache. */
export function useAllTypeSpecs(): { specs: Record<string, TypeSpec>; loading: boolean; error: string | null } {
  const rpc = useMainStore((s) => s.rpc);
  const [state, setState] = useState(() => ({ specs: Object.fromEntries(specs), loading: specs.size === 0, error: null as string | null }));
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!rpc || done) return;
    let live = true;
    const fallback = t('schemaSpec.error.loadAll');
    const finish = (error: string | null) => {
      if (!live) return;
      setDone(true);
      setState({ specs: Object.fromEntries(specs), loading: false, error });
    };
    getAllCapabilities(rpc).then(
      ([err, all]) => {
        if (err) return finish(answerText(err, fallback));
        for (const [name, spec] of Object.entries(all ?? {})) specs.set(name, spec);
        finish(null);
      },
      (e) => finish(thrownText(e, fallback)),
    );
    return () => {
      live = false;
    };
  }, [rpc, done]);
  return state;
}
