// The settings view: its sections in a list, the open one beside it (one
// pane at a time in a narrow window). Which sections are listed follows the
// beta features and the developer mode; a selection that stops being listed
// falls back as if nothing were chosen. Other screens open a section through
// the view store's request, which the page takes and clears. The selection
// lives as long as the view.
import { useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { IconType } from 'react-icons';
import {
  MdApps,
  MdArrowBack,
  MdBackup,
  MdChevronRight,
  MdDelete,
  MdDevices,
  MdMap,
  MdOpenInNew,
  MdRocketLaunch,
  MdSchema,
  MdStorage,
  MdSync,
  MdTune,
} from 'react-icons/md';
import { LANGUAGES, PSEUDO, setLanguage, t, useLanguage, useT, type Translate } from '../i18n';
import { MasterDetail, useNarrow } from '../components/master-detail';
import { TrashBin } from '../components/trash-bin';
import { BackupSettings } from '../components/backup-settings';
import { DevicesSettings, LendingSettings } from '../components/lending-settings';
import { SyncProblems } from '../components/sync-stop-notice';
import { Transfer } from '../components/transfer';
import { sendTestNotification } from '../features/settings/api';
import { useGettingStarted } from '../getting-started';
import { SchemaExplorer, SchemaTypeList } from '../components/schema-explorer/schema-explorer';
import { AppMapView } from '../components/app-map-view';
import { useMainStore } from '../store/main-store';
import { useViewStore } from '../store/view-store';
import { FEATURES, setDevMode, setFeature, useDevMode, useFeature } from '../switches';
import './settings-page.css';

export type SectionId = 'general' | 'getting-started' | 'backup' | 'storage' | 'devices' | 'trash' | 'sync' | 'schema' | 'app-map' | 'sorv';

interface Section {
  id: SectionId;
  label(tr: Translate): string;
  icon: IconType;
  /** What must be on for the section to be listed. */
  needs?: 'backup' | 'devMode';
  /** An entry that runs something instead of opening. */
  action?: true;
}

const SECTIONS: readonly Section[] = [
  { id: 'general', label: (tr) => tr('settings.section.general'), icon: MdTune },
  { id: 'getting-started', label: (tr) => tr('settings.section.gettingStarted'), icon: MdRocketLaunch },
  { id: 'backup', label: (tr) => tr('settings.section.backup'), icon: MdBackup, needs: 'backup' },
  { id: 'storage', label: (tr) => tr('settings.section.storage'), icon: MdStorage, needs: 'backup' },
  { id: 'devices', label: (tr) => tr('settings.section.devices'), icon: MdDevices, needs: 'backup' },
  { id: 'trash', label: (tr) => tr('settings.section.trash'), icon: MdDelete },
  { id: 'sync', label: (tr) => tr('settings.section.sync'), icon: MdSync },
  // The developer tools keep their English names.
  { id: 'schema', label: () => 'Schema', icon: MdSchema, needs: 'devMode' },
  { id: 'app-map', label: () => 'App map', icon: MdMap, needs: 'devMode' },
  { id: 'sorv', label: (tr) => tr('settings.section.sorv'), icon: MdApps, needs: 'devMode', action: true },
];

/** The listed sections, by the switches they need. */
export function visibleSections(switches: { backup: boolean; devMode: boolean }): Section[] {
  return SECTIONS.filter((s) => {
    if (s.needs === 'backup' && !switches.backup) return false;
    return !(s.needs === 'devMode' && !switches.devMode);
  });
}

export interface Selection {
  section: SectionId | null;
  item: { kind: 'type'; type: string } | null;
}

const NOTHING: Selection = { section: null, item: null };

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)';

function subscribeMotion(onChange: () => void): () => void {
  const query = window.matchMedia(REDUCED_MOTION);
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}

function useReducedMotion(): boolean {
  return useSyncExternalStore(
    subscribeMotion,
    () => window.matchMedia(REDUCED_MOTION).matches,
    () => false,
  );
}

/** The slide-in class for the last change of depth: "slide-deeper" from the right, "slide-back" from the left. */
function useSlide(depth: number): string | null {
  const reduced = useReducedMotion();
  const last = useRef(depth);
  const [slide, setSlide] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (depth === last.current) return;
    setSlide(depth > last.current ? 'slide-deeper' : 'slide-back');
    last.current = depth;
  }, [depth]);
  return reduced ? null : slide;
}

export function SettingsPage() {
  const tr = useT();
  const narrow = useNarrow();
  const devMode = useDevMode();
  const backup = useFeature('backup');
  const requested = useViewStore((s) => s.settingsSection);
  const [selection, setSelection] = useState<Selection>(NOTHING);

  // Before the first paint, so a requested section shows without General flashing first.
  useLayoutEffect(() => {
    if (requested === null) return;
    setSelection({ section: requested as SectionId, item: null });
    useViewStore.getState().clearSettingsSection();
  }, [requested]);

  const sections = visibleSections({ backup, devMode });
  const chosen = sections.find((s) => s.id === selection.section && !s.action) ?? null;
  const current = chosen ?? (narrow ? null : sections[0]);
  const schema = current?.id === 'schema';
  const item = schema ? selection.item : null;
  const selected = schema ? item !== null : chosen !== null;
  const slide = useSlide(schema ? 1 : 0);

  const back = () => setSelection((s) => (s.section === 'schema' && s.item ? { ...s, item: null } : NOTHING));
  const open = (section: Section) => {
    if (section.id === 'sorv') {
      void useMainStore
        .getState()
        .requestHelp('identity.manage')
        .then((ok) => {
          if (!ok) useViewStore.getState().toast.error(t('people.sorv.unreachable'));
        });
      return;
    }
    setSelection({ section: section.id, item: null });
  };

  const master = (
    <nav key={schema ? 'schema' : 'sections'} className={['settings-nav', slide].filter(Boolean).join(' ')} data-testid="settings-nav">
      {schema ? (
        <>
          <button type="button" className="settings-nav-up" onClick={() => setSelection(NOTHING)} data-testid="settings-up">
            <MdArrowBack aria-hidden="true" /> {tr('settings.title')}
          </button>
          <h1 className="settings-nav-title">Schema</h1>
          <SchemaTypeList
            selected={item?.type ?? null}
            onSelect={(type) => setSelection({ section: 'schema', item: { kind: 'type', type } })}
            itemClassName="settings-nav-item"
            selectedClassName="selected"
          />
        </>
      ) : (
        <>
          <h1 className="settings-nav-title" data-testid="settings-title">
            {tr('settings.title')}
          </h1>
          <ul className="settings-nav-list">
            {sections.map((s) => {
              const Icon = s.icon;
              const isOpen = current?.id === s.id;
              return (
                <li key={s.id}>
                  <button
                    type="button"
                    className={isOpen ? 'settings-nav-item selected' : 'settings-nav-item'}
                    aria-current={isOpen ? 'page' : undefined}
                    data-selected={isOpen ? 'true' : undefined}
                    onClick={() => open(s)}
                    data-testid={`settings-${s.id}`}
                  >
                    <Icon aria-hidden="true" />
                    <span className="settings-nav-label">{s.label(tr)}</span>
                    {s.action ? <MdOpenInNew className="settings-nav-more" aria-hidden="true" /> : <MdChevronRight className="settings-nav-more" aria-hidden="true" />}
                  </button>
                </li>
              );
            })}
          </ul>
        </>
      )}
    </nav>
  );

  const detail = current ? (
    <section className={current.id === 'app-map' ? 'settings-detail wide' : 'settings-detail'} data-testid={`settings-detail-${current.id}`}>
      <h2 className="settings-detail-title">{schema && item ? item.type : current.label(tr)}</h2>
      <SectionBody id={current.id} item={item} />
    </section>
  ) : null;

  return <MasterDetail className="settings-container" testId="settings" master={master} detail={detail} selected={selected} onBack={back} />;
}

function SectionBody({ id, item }: { id: SectionId; item: Selection['item'] }) {
  const tr = useT();
  switch (id) {
    case 'general':
      return <General />;
    case 'getting-started':
      return <GettingStartedSection />;
    case 'backup':
      return <BackupSettings />;
    case 'storage':
      return <LendingSettings />;
    case 'devices':
      return <DevicesSettings />;
    case 'trash':
      return <TrashBin />;
    case 'sync':
      return <SyncSection />;
    case 'schema':
      if (!item) {
        return (
          <p className="settings-hint" data-testid="schema-pick-type">
            Pick a document type to see its documents, fields and rules.
          </p>
        );
      }
      // A new explorer for every type, so nothing of the last one's state stays.
      return <SchemaExplorer key={item.type} type={item.type} />;
    case 'app-map':
      return <AppMapView />;
    default:
      break;
  }
  return (
    <p className="no-view" data-testid="no-view">
      {tr('app.noView')}
    </p>
  );
}

function General() {
  const tr = useT();
  const { preference } = useLanguage();
  const devMode = useDevMode();
  const rpc = useMainStore((s) => s.rpc);
  // A developer's entry, also listed while it is the stored choice so that the select can show it.
  // Its name is written here rather than taken from the catalogue, which would accent it once chosen.
  const pseudo = devMode || preference === PSEUDO;
  const pseudoHint = tr('settings.general.languagePseudoHint');
  return (
    <div className="settings-general">
      <section className="settings-section">
        <label className="settings-language">
          <span>{tr('settings.general.language')}</span>
          <select value={preference} onChange={(e) => setLanguage(e.target.value)} data-testid="language-select">
            <option value="">{tr('settings.general.languageSystem')}</option>
            {LANGUAGES.map((l) => (
              <option key={l.tag} value={l.tag}>
                {l.name}
              </option>
            ))}
            {pseudo && (
              <option value={PSEUDO} title={pseudoHint}>
                {`Pseudo (${PSEUDO})`}
              </option>
            )}
          </select>
        </label>
        {devMode && (
          <p className="settings-hint" data-testid="language-pseudo-hint">
            {pseudoHint}
          </p>
        )}
      </section>

      <section className="settings-section settings-beta" data-testid="beta-features">
        <h3>{tr('settings.general.beta')}</h3>
        <p className="settings-hint">{tr('settings.general.betaHint')}</p>
        {FEATURES.map((f) => (
          <FeatureToggle key={f.id} id={f.id} label={tr(f.labelKey)} hint={tr(f.hintKey)} />
        ))}
      </section>

      <section className="settings-section settings-developer">
        <h3>{tr('settings.general.developer')}</h3>
        <label className="settings-toggle dev-mode-row">
          <input type="checkbox" checked={devMode} onChange={(e) => setDevMode(e.target.checked)} data-testid="dev-mode-toggle" />
          <span>
            <span className="settings-toggle-label">{tr('settings.general.devMode')}</span>
            <span className="settings-hint dev-mode-hint">{tr('settings.general.devModeHint')}</span>
          </span>
        </label>
        {devMode && (
          <button
            type="button"
            // The answer says nothing; the notification itself is the result.
            onClick={() => {
              if (rpc) void sendTestNotification(rpc, 'Quorin', 'Test notification — click me').catch(() => {});
            }}
            data-testid="notify-test"
          >
            {tr('settings.general.testNotification')}
          </button>
        )}
      </section>
    </div>
  );
}

function FeatureToggle({ id, label, hint }: { id: (typeof FEATURES)[number]['id']; label: string; hint: string }) {
  const on = useFeature(id);
  return (
    <label className="settings-toggle">
      <input type="checkbox" checked={on} onChange={(e) => setFeature(id, e.target.checked)} data-testid={`feature-${id}`} />
      <span>
        <span className="settings-toggle-label">{label}</span>
        <span className="settings-hint">{hint}</span>
      </span>
    </label>
  );
}

function GettingStartedSection() {
  const tr = useT();
  const checklist = useGettingStarted(useMainStore);
  return (
    <div className="settings-section settings-getting-started">
      <p>{tr('settings.gettingStarted.about')}</p>
      <button
        type="button"
        className="primary"
        onClick={() => {
          checklist.reopen();
          useViewStore.getState().setView('getting-started');
        }}
        data-testid="settings-show-getting-started"
      >
        {tr('settings.gettingStarted.show')}
      </button>
    </div>
  );
}

function SyncSection() {
  const devMode = useDevMode();
  return (
    <div className="settings-section settings-sync">
      <SyncProblems />
      {devMode && <Transfer bare />}
    </div>
  );
}
