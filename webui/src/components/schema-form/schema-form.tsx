// A form for creating or editing one document of any type, built from the
// type's field declarations. It checks nothing itself: the backend's schema
// and write rules decide, and the form shows what the backend answered.
import { MdChevronRight, MdExpandMore } from 'react-icons/md';
import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { pickLocalized, useT } from '../../i18n';
import { getSchema, type FieldDeclaration } from '../../features/schema/api';
import { addDocument, getDocument, saveDocument } from '../../features/documents/api';
import { Identifier, toHex } from '../../rpc/identifier';
import { useTypeDefaults, useTypeSpec } from '../../schema/type-spec';
import { useMainStore } from '../../store/main-store';
import { FileInput } from '../file-input';
import { DocumentPicker, IdentityPicker } from './pickers';
import { controlId, controlTestId, readPath, writePath, type Values } from './paths';
import './schema-form.css';

export interface SchemaFormProps {
  type: string;
  /** Present: edit this document; absent: create one. */
  documentHash?: Identifier | Uint8Array;
  onSave(hash: Identifier | Uint8Array): void;
  onCancel?(): void;
  /** Create mode: the new document's `parent`. */
  parentHash?: Identifier | Uint8Array;
}

export type ShareChoice = 'private' | 'users' | 'public';

/** How much of the write rules the advanced section previews. */
export const RULES_PREVIEW_CHARS = 200;

/** Keys of a loaded document that the backend keeps or sets itself. */
const ENVELOPE_KEYS = ['hash', 'type', 'uid', 'write', 'share', 'parent'];

export function rulesPreview(rules: unknown): string {
  return `${JSON.stringify(rules, null, 2).slice(0, RULES_PREVIEW_CHARS)}...`;
}

/** The share a new document gets for the choice; none for "private". */
export function shareFor(choice: ShareChoice, own: Identifier): Record<string, unknown> | undefined {
  if (choice === 'public') return { public: { license: 'SRL' } };
  if (choice === 'users') return { users: { [own.toString()]: { license: 'PRIVATE' } } };
  return undefined;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** Unix milliseconds as the local date and time to the minute, as a date-and-time input shows them. */
function localInput(ms: unknown): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export function SchemaForm({ type, documentHash, onSave, onCancel, parentHash }: SchemaFormProps) {
  const tr = useT();
  const rpc = useMainStore((s) => s.rpc);
  const identity = useMainStore((s) => s.identity);
  const { spec, loading: specLoading } = useTypeSpec(type);
  const { defaults } = useTypeDefaults(type);
  const [values, setValues] = useState<Values>({});
  const [fields, setFields] = useState<Record<string, FieldDeclaration> | null>(null);
  const [loadingDocument, setLoadingDocument] = useState(false);
  const [saving, setSaving] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [share, setShare] = useState<ShareChoice>('users');
  const [advanced, setAdvanced] = useState(false);
  const editing = documentHash !== undefined;
  const editHex = editing ? toHex(documentHash) : null;

  useEffect(() => {
    const policy = spec?.share as { public?: unknown; private?: unknown } | undefined;
    if (!spec) return;
    setShare(policy?.public ? 'public' : policy?.private ? 'private' : 'users');
  }, [spec]);

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    setFields(null);
    getSchema(rpc, type).then(
      ([err, schema]) => {
        if (live && !err && schema?.fields) setFields(schema.fields);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [type, rpc]);

  useEffect(() => {
    if (!editHex || !rpc) return;
    let live = true;
    setLoadingDocument(true);
    const finish = () => {
      if (live) setLoadingDocument(false);
    };
    getDocument(rpc, editHex).then(([err, doc]) => {
      if (!live) return;
      if (!err && doc) {
        const kept: Values = {};
        for (const [k, v] of Object.entries(doc)) if (!ENVELOPE_KEYS.includes(k)) kept[k] = v;
        setValues(kept);
      }
      finish();
    }, finish);
    return () => {
      live = false;
    };
  }, [editHex, rpc]);

  const set = (path: string, value: unknown) => setValues((v) => writePath(v, path, value));

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!rpc || !identity?.uid) return;
    const own = Identifier.from(identity.uid);
    setSaving(true);
    setError(null);
    try {
      if (editing) {
        const [err] = await saveDocument(rpc, own, documentHash, values);
        if (err) {
          setError(err.msg || tr('schemaForm.error.saveFailed'));
          return;
        }
        onSave(documentHash);
      } else {
        const doc: Record<string, unknown> = { uid: own, ...values };
        if (defaults?.write) doc.write = defaults.write;
        const built = shareFor(share, own);
        if (built) doc.share = built;
        if (parentHash) doc.parent = parentHash;
        const [err, hash] = await addDocument(rpc, own, type, doc);
        if (err) {
          setError(err.msg || tr('schemaForm.error.createFailed'));
          return;
        }
        onSave(hash as unknown as Identifier);
      }
    } catch (thrown) {
      setError(errorText(thrown));
    } finally {
      setSaving(false);
    }
  };

  const control = (name: string, decl: FieldDeclaration, path: string): ReactNode => {
    const label = pickLocalized(decl.label) ?? name;
    const help = pickLocalized(decl.description);
    const id = controlId(path);
    const testId = controlTestId(path);
    const value = readPath(values, path);
    const heading = (
      <>
        <label htmlFor={id} className="schema-form-label">
          {label}
          {decl.required && <span className="schema-form-required">*</span>}
        </label>
        {help && <p className="schema-form-help">{help}</p>}
      </>
    );
    const plain = (input: ReactNode) => (
      <div className="schema-form-field" key={path}>
        {heading}
        {input}
      </div>
    );
    switch (decl.type) {
      case 'string':
        return plain(<input id={id} data-testid={testId} type="text" value={typeof value === 'string' ? value : value == null ? '' : String(value)} onChange={(e) => set(path, e.target.value)} />);
      case 'number':
        return plain(
          <input
            id={id}
            data-testid={testId}
            type="number"
            value={typeof value === 'number' ? String(value) : ''}
            onChange={(e) => set(path, e.target.value === '' ? undefined : Number(e.target.value))}
          />,
        );
      case 'boolean':
        return (
          <div className="schema-form-field checkbox" key={path}>
            <label htmlFor={id} className="schema-form-label">
              <input id={id} data-testid={testId} type="checkbox" checked={Boolean(value)} onChange={(e) => set(path, e.target.checked)} /> {label}
            </label>
            {help && <p className="schema-form-help">{help}</p>}
          </div>
        );
      case 'enum':
        return plain(
          <select id={id} data-testid={testId} value={typeof value === 'string' ? value : ''} onChange={(e) => set(path, e.target.value === '' ? undefined : e.target.value)}>
            <option value="">{tr('schemaForm.enum.placeholder', { field: label })}</option>
            {(decl.values ?? []).map((v) => (
              <option key={v} value={v}>
                {v}
              </option>
            ))}
          </select>,
        );
      case 'date':
        return plain(
          <input
            id={id}
            data-testid={testId}
            type="datetime-local"
            value={localInput(value)}
            onChange={(e) => {
              const ms = e.target.value ? new Date(e.target.value).getTime() : NaN;
              set(path, Number.isFinite(ms) ? ms : undefined);
            }}
          />,
        );
      case 'hash':
        if (decl.refDoc) {
          return plain(
            <DocumentPicker
              id={id}
              docType={decl.refDoc}
              displayField="name"
              value={value as Identifier | Uint8Array | string | undefined}
              onChange={(v) => set(path, v)}
              testId={testId}
            />,
          );
        }
        return plain(
          <FileInput
            defaultValue={value as Identifier | Uint8Array | string | undefined}
            addFile={(file) => set(path, file.hash.bytes)}
            onUploadingChange={setUploading}
            testId={testId}
          />,
        );
      case 'uid':
        return plain(<IdentityPicker id={id} value={value as Identifier | Uint8Array | undefined} onChange={(v) => set(path, v)} testId={testId} />);
      case 'object':
        if (!decl.properties) return null;
        return (
          <fieldset className="schema-form-group" key={path} data-testid={testId}>
            <legend>{label}</legend>
            {help && <p className="schema-form-help">{help}</p>}
            {Object.entries(decl.properties).map(([sub, d]) => control(sub, d, `${path}.${sub}`))}
          </fieldset>
        );
      case 'array':
        return listEditor(label, help, decl, path, Array.isArray(value) ? value : []);
      default:
        return plain(<p className="schema-form-unsupported">{tr('schemaForm.unsupportedType', { type: String(decl.type) })}</p>);
    }
  };

  const listEditor = (label: string, help: string | undefined, decl: FieldDeclaration, path: string, list: unknown[]): ReactNode => {
    const items = decl.items;
    const records = items?.type === 'object' && items.properties ? items.properties : null;
    const remove = (index: number) => set(path, list.filter((_, i) => i !== index));
    const fresh = (): unknown => {
      if (records) return {};
      switch (items?.type) {
        case 'string':
          return '';
        case 'number':
          return 0;
        case 'boolean':
          return false;
        default:
          return null;
      }
    };
    return (
      <fieldset className="schema-form-group" key={path} data-testid={controlTestId(path)}>
        <legend>{label}</legend>
        {help && <p className="schema-form-help">{help}</p>}
        {list.map((el, i) =>
          records ? (
            <div className="schema-form-record" key={i} data-testid={`${controlTestId(path)}-item-${i}`}>
              <div className="schema-form-record-head">
                <span>#{i + 1}</span>
                <button type="button" data-testid={`${controlTestId(path)}-remove-${i}`} onClick={() => remove(i)}>
                  {tr('common.remove')}
                </button>
              </div>
              {Object.entries(records).map(([sub, d]) => control(sub, d, `${path}.${i}.${sub}`))}
            </div>
          ) : (
            <div className="schema-form-element" key={i}>
              <input
                id={controlId(`${path}.${i}`)}
                type="text"
                data-testid={`${controlTestId(path)}-${i}`}
                value={el ? String(el) : ''}
                onChange={(e) => set(`${path}.${i}`, e.target.value)}
              />
              <button type="button" aria-label={tr('common.remove')} data-testid={`${controlTestId(path)}-remove-${i}`} onClick={() => remove(i)}>
                ×
              </button>
            </div>
          ),
        )}
        <button type="button" data-testid={`${controlTestId(path)}-add`} onClick={() => set(path, [...list, fresh()])}>
          {tr('schemaForm.array.add')}
        </button>
      </fieldset>
    );
  };

  if (specLoading || fields === null) {
    return (
      <div className="schema-form" data-testid="schema-form-loading">
        {tr('schemaForm.loadingSchema')}
      </div>
    );
  }
  if (loadingDocument) {
    return (
      <div className="schema-form" data-testid="schema-form-loading">
        {tr('schemaForm.loadingDocument')}
      </div>
    );
  }

  const typeLabel = pickLocalized(spec?.meta?.label) ?? type;
  const description = pickLocalized(spec?.meta?.description as Record<string, string> | undefined);
  const rules = defaults?.write;
  return (
    <form className="schema-form" data-testid="schema-form" onSubmit={(e) => void submit(e)}>
      <h3>{editing ? tr('schemaForm.title.edit', { type: typeLabel }) : tr('schemaForm.title.create', { type: typeLabel })}</h3>
      {description && <p className="schema-form-help">{description}</p>}
      {error && (
        <div className="schema-form-error" role="alert" data-testid="schema-form-error">
          {error}
        </div>
      )}
      {Object.entries(fields).map(([name, decl]) => control(name, decl, name))}
      {!editing && (
        <div className="schema-form-advanced">
          <button type="button" data-testid="schema-form-advanced" onClick={() => setAdvanced((a) => !a)}>
            {advanced ? <MdExpandMore aria-hidden="true" /> : <MdChevronRight aria-hidden="true" />} {tr('schemaForm.advanced.toggle')}
          </button>
          {advanced && (
            <div>
              <span className="schema-form-label">{tr('schemaForm.share.label')}</span>
              <p className="schema-form-help">{tr('schemaForm.share.description')}</p>
              {(
                [
                  ['private', 'schemaForm.share.private'],
                  ['users', 'schemaForm.share.members'],
                  ['public', 'schemaForm.share.public'],
                ] as const
              ).map(([choice, key]) => (
                <label key={choice} className="schema-form-radio">
                  <input type="radio" name="sharePolicy" value={choice} checked={share === choice} onChange={() => setShare(choice)} data-testid={`schema-form-share-${choice}`} />{' '}
                  {tr(key)}
                </label>
              ))}
              {rules && (
                <>
                  <span className="schema-form-label">{tr('schemaForm.writeRules.label')}</span>
                  <p className="schema-form-help">{tr('schemaForm.writeRules.description')}</p>
                  <pre className="schema-form-rules" data-testid="schema-form-rules">
                    {rulesPreview(rules)}
                  </pre>
                </>
              )}
            </div>
          )}
        </div>
      )}
      <div className="schema-form-actions">
        {onCancel && (
          <button type="button" data-testid="schema-form-cancel" onClick={onCancel}>
            {tr('common.cancel')}
          </button>
        )}
        <button type="submit" data-testid="schema-form-submit" disabled={saving || uploading}>
          {saving ? tr('schemaForm.submit.saving') : uploading ? tr('schemaForm.submit.uploading') : editing ? tr('common.save') : tr('common.create')}
        </button>
      </div>
    </form>
  );
}
