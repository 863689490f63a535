// The developer's view of the registered document types: the list of types
// for the settings' navigation pane, and for one type its stored documents,
// fields, actions, write rules, share default and temporal history, the
// actions the own identity may take on one document, and the form that
// creates or edits documents of the type. Fixed English texts; labels in
// their English form.
import { useEffect, useState, type ReactNode } from 'react';
import { MdChevronRight, MdDelete, MdDeleteForever, MdDescription, MdSearch } from 'react-icons/md';
import { listStored } from '../../features/debug/api';
import { deleteDocument, purgeDocument } from '../../features/documents/api';
import { getSchema, getTemporalRows, getWriteRules, type FieldDeclaration } from '../../features/schema/api';
import { pickLocalized } from '../../i18n';
import { Identifier, binEquals, toHex } from '../../rpc/identifier';
import { useAllTypeSpecs } from '../../schema/type-spec';
import { actionsFor, type TypeSpec } from '../../schema/write-rules';
import { useMainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';
import { DocumentInspector } from '../document-inspector';
import { SchemaForm } from '../schema-form/schema-form';
import { DocumentTree } from './document-tree';
import './schema-explorer.css';

type Localized = Record<string, string> | undefined;
const english = (map: unknown): string | undefined => pickLocalized(map as Localized, 'en');

/** How many stored documents the explorer lists. */
const LIST_LIMIT = 50;

export interface SchemaTypeListProps {
  selected: string | null;
  onSelect(type: string): void;
  itemClassName: string;
  selectedClassName: string;
}

/** Code-unit order, as the type names compare. */
const byCodeUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function SchemaTypeList({ selected, onSelect, itemClassName, selectedClassName }: SchemaTypeListProps) {
  const { specs, loading } = useAllTypeSpecs();
  if (loading) return <p className="muted" data-testid="schema-types-loading">Loading schemas…</p>;
  return (
    <ul className="schema-type-list" data-testid="schema-type-list">
      {Object.keys(specs)
        .sort(byCodeUnits)
        .map((type) => (
          <li key={type}>
            <button
              type="button"
              className={type === selected ? `${itemClassName} ${selectedClassName}` : itemClassName}
              aria-current={type === selected ? 'page' : undefined}
              onClick={() => onSelect(type)}
              data-testid={`schema-type-${type}`}
            >
              <MdDescription aria-hidden="true" />
              <span className="settings-nav-label">
                {english(specs[type]?.meta?.label) ?? type} <span className="muted">{type}</span>
              </span>
              <MdChevronRight aria-hidden="true" />
            </button>
          </li>
        ))}
    </ul>
  );
}

export type Listed = Record<string, unknown> & { hash: Identifier };

/** A listed document's name for the rows. */
export function listedName(doc: Listed): string {
  for (const field of ['name', 'title', 'alias'] as const) {
    const v = doc[field];
    if (typeof v === 'string' && v) return v;
  }
  if (typeof doc.comment === 'string' && doc.comment) return doc.comment.slice(0, 50);
  const hex = doc.hash ? toHex(doc.hash) : '';
  return hex ? hex.slice(0, 16) : 'Unknown';
}

interface TemporalField {
  name: string;
  label: string;
  table: string;
  key: string;
}

export function temporalFields(spec: TypeSpec | null | undefined): TemporalField[] {
  const fields = (spec?.fields ?? {}) as Record<string, { label?: Localized; temporal?: { table: string; key: string } }>;
  return Object.entries(fields)
    .filter(([, f]) => f?.temporal)
    .map(([name, f]) => ({ name, label: english(f.label) ?? name, table: f.temporal!.table, key: f.temporal!.key }));
}

const TIME_FORMAT = new Intl.DateTimeFormat('en-US', { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
export const temporalTime = (ms: unknown): string => (typeof ms === 'number' ? TIME_FORMAT.format(new Date(ms)) : String(ms));

const TEMPORAL_HIDDEN = ['hash', 'docHash', 'id', 'addedAt', 'addedBy', 'removedAt', 'removedBy'];

type Tab = 'explore' | 'capabilities' | 'actions' | 'rules' | 'share' | 'temporal' | 'edit';

const asText = (v: unknown): string => (typeof v === 'string' ? v : v instanceof Identifier ? v.toString() : JSON.stringify(v));

export function SchemaExplorer({ type }: { type: string }) {
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const contacts = useMainStore((s) => s.contacts);
  const { specs } = useAllTypeSpecs();
  const spec: TypeSpec | undefined = specs[type];
  const [docs, setDocs] = useState<Listed[]>([]);
  const [selected, setSelected] = useState<Listed | null>(null);
  const [loading, setLoading] = useState(false);
  const [rules, setRules] = useState<unknown>(undefined);
  const [tab, setTab] = useState<Tab>('explore');
  const [fields, setFields] = useState<Record<string, FieldDeclaration>>({});
  const [mode, setMode] = useState<'create' | 'edit'>('create');
  const [temporal, setTemporal] = useState<Record<string, Record<string, unknown>[]>>({});
  const [loadingTemporal, setLoadingTemporal] = useState(false);
  const temporals = temporalFields(spec);

  const refresh = async () => {
    if (!rpc) return;
    setLoading(true);
    try {
      const [err, page] = await listStored(rpc, type, { limit: LIST_LIMIT });
      setDocs(err ? [] : (page?.items ?? []).map((n) => ({ ...n.doc, hash: Identifier.from(n.hash) })));
    } catch {
      setDocs([]);
    } finally {
      setLoading(false);
    }
  };

  useEffect(() => {
    if (!rpc) return;
    setSelected(null);
    setDocs([]);
    void refresh();
    setFields({});
    getSchema(rpc, type).then(([err, schema]) => {
      if (!err && schema?.fields) setFields(schema.fields);
    }, () => {});
    getWriteRules(rpc, type).then(([err, answer]) => {
      if (!err) setRules(answer);
    }, () => {});
  }, [type, rpc]);

  const nameOf = (v: unknown): string => {
    if (v instanceof Identifier || v instanceof Uint8Array) {
      const contact = contacts.find((c) => c.uid && binEquals(c.uid, v));
      if (contact?.name) return contact.name;
      return toHex(v).slice(0, 8);
    }
    return typeof v === 'string' ? v.slice(0, 8) : String(v);
  };

  const loadTemporal = async (doc: Listed) => {
    if (!rpc || temporals.length === 0) return;
    setLoadingTemporal(true);
    const rows: Record<string, Record<string, unknown>[]> = {};
    for (const f of temporals) {
      try {
        const [err, answer] = await getTemporalRows(rpc, f.table, doc.hash);
        if (!err && Array.isArray(answer)) rows[f.table] = answer;
      } catch {
        // A failed table shows as having no records.
      }
    }
    setTemporal(rows);
    setLoadingTemporal(false);
  };

  const remove = async (doc: Listed, how: 'delete' | 'purge') => {
    if (!rpc || (how === 'delete' && !identity?.uid)) return;
    const view = useViewStore.getState();
    const name = listedName(doc);
    const ok = await view.confirm.show(
      how === 'delete'
        ? { title: 'Delete Document', message: `Delete "${name}"? You can restore it from Trash.`, confirmText: 'Delete', danger: true }
        : {
            title: 'Purge from Local DB',
            message: `Permanently remove "${name}" from the local database? It may reappear if re-synced.`,
            confirmText: 'Purge',
            danger: true,
          },
    );
    if (!ok) return;
    const fallback = how === 'delete' ? 'Failed to delete' : 'Failed to purge';
    try {
      const [err] = how === 'delete' ? await deleteDocument(rpc, identity!.uid, doc.hash) : await purgeDocument(rpc, doc.hash);
      if (err) {
        view.toast.error(err.msg || fallback);
        return;
      }
    } catch (e) {
      view.toast.error(e instanceof Error && e.message ? e.message : fallback);
      return;
    }
    setSelected((s) => (s && binEquals(s.hash, doc.hash) ? null : s));
    void refresh();
  };

  const inspect = (hash: Identifier) => useViewStore.getState().modal.open(<DocumentInspector hash={hash} />);

  const rows = (onPick: (doc: Listed) => void, withActions: boolean): ReactNode => {
    if (loading) return <p className="muted">Loading documents...</p>;
    if (docs.length === 0) return <p className="muted" data-testid="schema-docs-empty">No documents found</p>;
    return (
      <ul className="schema-docs">
        {docs.map((d) => {
          const hex = d.hash.toString();
          const isSelected = selected !== null && binEquals(selected.hash, d.hash);
          return (
            <li key={hex} className={isSelected ? 'schema-doc selected' : 'schema-doc'} data-testid={`schema-doc-${hex.slice(0, 8)}`}>
              <button type="button" className="schema-doc-pick" aria-pressed={isSelected} onClick={() => onPick(d)} data-testid={`schema-doc-pick-${hex.slice(0, 8)}`}>
                {listedName(d)} <span className="muted">{hex.slice(0, 12)}...</span>
              </button>
              {withActions && (
                <>
                  <button type="button" title="Inspect" aria-label="Inspect" onClick={() => inspect(d.hash)} data-testid={`schema-doc-inspect-${hex.slice(0, 8)}`}>
                    <MdSearch />
                  </button>
                  <button type="button" title="Soft delete" aria-label="Soft delete" onClick={() => void remove(d, 'delete')} data-testid={`schema-doc-delete-${hex.slice(0, 8)}`}>
                    <MdDelete />
                  </button>
                  <button type="button" title="Purge from local DB" aria-label="Purge from local DB" onClick={() => void remove(d, 'purge')} data-testid={`schema-doc-purge-${hex.slice(0, 8)}`}>
                    <MdDeleteForever />
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
    );
  };

  const tabs: [Tab, string][] = [
    ['explore', 'Explore'],
    ['capabilities', 'Capabilities'],
    ['actions', 'Actions'],
    ['rules', 'Write Rules'],
    ['share', 'Share Policy'],
    ...(temporals.length > 0 ? ([['temporal', 'Temporal']] as [Tab, string][]) : []),
    ['edit', 'Add/Edit'],
  ];

  const body = (): ReactNode => {
    switch (tab) {
      case 'explore':
        return (
          <div data-testid="schema-explore">
            <h3>Documents</h3>
            <p className="muted">From the document store itself, newest first. Expand a document to see its children; click it to inspect.</p>
            <DocumentTree type={type} />
          </div>
        );
      case 'capabilities':
        if (!spec) return null;
        return (
          <div data-testid="schema-capabilities">
            <h3>{english(spec.meta?.label)}</h3>
            <p>{english(spec.meta?.description)}</p>
            <h4>Fields</h4>
            {Object.entries((spec.fields ?? {}) as Record<string, { label?: Localized; description?: Localized }>).map(([name, f]) => {
              const decl = fields[name];
              return (
                <div key={name} className="schema-field" data-testid={`schema-field-${name}`}>
                  <code>{name}</code> {english(f?.label) ?? '-'}
                  {decl && (
                    <span className="muted">
                      {' '}
                      {decl.type}
                      {decl.required ? ' · required' : ''}
                      {decl.properties ? ` · { ${Object.keys(decl.properties).join(', ')} }` : ''}
                    </span>
                  )}
                  <div className="muted">{english(f?.description)}</div>
                </div>
              );
            })}
            <h4>Actions ({(spec.actions ?? []).length})</h4>
            {(spec.actions ?? []).map((a) => (
              <div key={a.key} className="schema-action">
                <code className={`schema-action-key category-${a.category ?? 'default'}`} data-testid={`schema-action-${a.key}`}>
                  {a.key}
                </code>{' '}
                {english(a.label)} {a.icon && <span className="muted">{a.icon}</span>}
              </div>
            ))}
          </div>
        );
      case 'actions': {
        if (!spec) return null;
        const own = identity?.uid ? Identifier.from(identity.uid) : null;
        const offers = selected && own ? actionsFor(selected, spec, own.toString()) : [];
        const allowed = offers.filter((o) => o.allowed);
        const denied = offers.filter((o) => !o.allowed);
        return (
          <div data-testid="schema-actions">
            <h3>Test Actions</h3>
            <p className="muted">Select a document to see which actions you can perform.</p>
            <h4>Documents</h4>
            {rows((d) => setSelected(d), true)}
            {selected && (
              <div data-testid="schema-permissions">
                <h4>Your Permissions</h4>
                <p>As: {identity?.name || (own ? own.toString().slice(0, 12) : '')}</p>
                {allowed.length > 0 && (
                  <div data-testid="schema-allowed">
                    <h5>Allowed ({allowed.length})</h5>
                    {allowed.map((o) => (
                      <div key={o.key}>
                        ✓ {english(spec.actions?.find((a) => a.key === o.key)?.label) ?? o.label} <code>{o.key}</code>
                      </div>
                    ))}
                  </div>
                )}
                {denied.length > 0 && (
                  <div data-testid="schema-denied">
                    <h5>Denied ({denied.length})</h5>
                    {denied.map((o) => (
                      <div key={o.key}>
                        ✗ {english(spec.actions?.find((a) => a.key === o.key)?.label) ?? o.label} <code>{o.key}</code>
                      </div>
                    ))}
                  </div>
                )}
                <h4>Document Write Rules</h4>
                <pre data-testid="schema-doc-write">{selected.write ? JSON.stringify(selected.write, null, 2) : 'No write rules on document'}</pre>
              </div>
            )}
          </div>
        );
      }
      case 'rules':
        return (
          <div data-testid="schema-rules">
            <h3>Write Rules for {type}</h3>
            <p className="muted">These rules are extracted from the schema and stored in documents.</p>
            <pre>{rules === undefined ? '' : JSON.stringify(rules, null, 2)}</pre>
          </div>
        );
      case 'share': {
        if (!spec) return null;
        const share = spec.share as { public?: { license?: string }; private?: boolean; ref?: string; description?: Localized } | undefined;
        return (
          <div data-testid="schema-share">
            <h3>Default Share Policy for {english(spec.meta?.label)}</h3>
            {share ? (
              <>
                <p>{english(share.description)}</p>
                {share.public && (
                  <p>
                    <strong>Public</strong> License: {share.public.license}
                  </p>
                )}
                {share.private && (
                  <p>
                    <strong>Private</strong> Only visible to creator
                  </p>
                )}
                {share.ref && (
                  <p>
                    <strong>Inherited</strong> From {share.ref} document
                  </p>
                )}
              </>
            ) : (
              <p>No default share policy defined</p>
            )}
          </div>
        );
      }
      case 'temporal':
        if (!spec) return null;
        return (
          <div data-testid="schema-temporal">
            <h3>Temporal History</h3>
            <p className="muted">Tracks additions and removals in array fields over time.</p>
            {temporals.map((f) => (
              <div key={f.name}>
                <code>{f.name}</code> {f.table} <span className="muted">key: {f.key}</span>
              </div>
            ))}
            <h4>Select Document</h4>
            {rows((d) => {
              setSelected(d);
              void loadTemporal(d);
            }, false)}
            {selected &&
              (loadingTemporal ? (
                <p className="muted">Loading temporal data...</p>
              ) : (
                temporals.map((f) => {
                  const list = temporal[f.table] ?? [];
                  return (
                    <div key={f.table} data-testid={`temporal-${f.table}`}>
                      <h4>
                        {f.label} ({f.table})
                      </h4>
                      {list.length === 0 ? (
                        <p className="muted">No temporal records</p>
                      ) : (
                        list.map((row, i) => (
                          <div key={i} className="temporal-row" data-testid={`temporal-row-${f.table}-${i}`}>
                            <div>
                              <strong>{row[f.key] === undefined || row[f.key] === null ? '?' : nameOf(row[f.key])}</strong>{' '}
                              <span className={row.removedAt !== undefined ? 'status removed' : 'status active'}>{row.removedAt !== undefined ? 'removed' : 'active'}</span>
                            </div>
                            {Object.entries(row)
                              .filter(([k]) => !TEMPORAL_HIDDEN.includes(k) && k !== f.key)
                              .map(([k, v]) => (
                                <div key={k}>
                                  {k}: {asText(v)}
                                </div>
                              ))}
                            <div>
                              Added {temporalTime(row.addedAt)}
                              {row.addedBy !== undefined && row.addedBy !== null && <> by {nameOf(row.addedBy)}</>}
                            </div>
                            {row.removedAt !== undefined && (
                              <div>
                                Removed {temporalTime(row.removedAt)}
                                {row.removedBy !== undefined && row.removedBy !== null && <> by {nameOf(row.removedBy)}</>}
                              </div>
                            )}
                          </div>
                        ))
                      )}
                    </div>
                  );
                })
              ))}
          </div>
        );
      case 'edit':
        return (
          <div data-testid="schema-edit">
            <div className="schema-modes">
              <button
                type="button"
                aria-pressed={mode === 'create'}
                data-testid="schema-mode-create"
                onClick={() => {
                  setMode('create');
                  setSelected(null);
                }}
              >
                Create New
              </button>
              <button type="button" aria-pressed={mode === 'edit'} data-testid="schema-mode-edit" onClick={() => setMode('edit')}>
                Edit Existing
              </button>
            </div>
            {mode === 'edit' && (
              <>
                <h4>Select Document to Edit</h4>
                {rows((d) => setSelected(d), true)}
              </>
            )}
            {(mode === 'create' || selected) && (
              <SchemaForm
                key={mode === 'edit' && selected ? selected.hash.toString() : 'create'}
                type={type}
                documentHash={mode === 'edit' && selected ? selected.hash : undefined}
                onSave={(hash) => {
                  console.log('Document saved:', toHex(hash));
                  void refresh();
                }}
                onCancel={() => setSelected(null)}
              />
            )}
          </div>
        );
    }
  };

  return (
    <div className="schema-explorer" data-testid="schema-explorer">
      <div className="schema-tabs" role="tablist">
        {tabs.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? 'schema-tab active' : 'schema-tab'} data-testid={`schema-tab-${id}`} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      <div className="schema-tab-body">{body()}</div>
    </div>
  );
}
