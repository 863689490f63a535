// Page-wide switches: the developer mode and the beta features. Each is read
// from local storage once when the page loads and then lives in memory; a
// change is stored at once and every screen that follows the switch renders
// again. A storage that cannot be read leaves every switch off; one that
// cannot be written still lets the switch change for this page load.
import { create } from 'zustand';
import { STORAGE_KEYS, readStored, writeStored } from './platform/storage';

/** The beta features, in the settings' order; label and hint are message keys. */
export const FEATURES = [
  { id: 'forums', labelKey: 'settings.feature.forums', hintKey: 'settings.feature.forumsHint' },
  { id: 'channels', labelKey: 'settings.feature.channels', hintKey: 'settings.feature.channelsHint' },
  { id: 'discover', labelKey: 'settings.feature.discover', hintKey: 'settings.feature.discoverHint' },
  { id: 'music', labelKey: 'settings.feature.music', hintKey: 'settings.feature.musicHint' },
  { id: 'presentations', labelKey: 'settings.feature.presentations', hintKey: 'settings.feature.presentationsHint' },
  { id: 'backup', labelKey: 'settings.feature.backup', hintKey: 'settings.feature.backupHint' },
  { id: 'gate', labelKey: 'settings.feature.gate', hintKey: 'settings.feature.gateHint' },
] as const;

export type FeatureId = (typeof FEATURES)[number]['id'];

export type FeatureMap = Readonly<Record<FeatureId, boolean>>;

const featureKey = (id: FeatureId) => STORAGE_KEYS.featurePrefix + id;

// Only "1" is on: "true", any other text or no value at all is off.
const readFlag = (key: string) => readStored(key) === '1';

interface Switches {
  devMode: boolean;
  features: FeatureMap;
}

const useSwitches = create<Switches>(() => ({
  devMode: readFlag(STORAGE_KEYS.devMode),
  features: Object.fromEntries(FEATURES.map((f) => [f.id, readFlag(featureKey(f.id))])) as Record<FeatureId, boolean>,
}));

/** The developer mode; the caller renders again when it changes. */
export function useDevMode(): boolean {
  return useSwitches((s) => s.devMode);
}

/** The developer mode, for code that does not render. */
export function devModeOn(): boolean {
  return useSwitches.getState().devMode;
}

export function setDevMode(on: boolean): void {
  writeStored(STORAGE_KEYS.devMode, on ? '1' : '0');
  useSwitches.setState({ devMode: on });
}

/** One beta feature; the caller renders again when it changes. */
export function useFeature(id: FeatureId): boolean {
  return useSwitches((s) => s.features[id]);
}

/** One beta feature, for code that does not render. */
export function featureOn(id: FeatureId): boolean {
  return useSwitches.getState().features[id];
}

export function setFeature(id: FeatureId, on: boolean): void {
  writeStored(featureKey(id), on ? '1' : '0');
  useSwitches.setState((s) => ({ features: { ...s.features, [id]: on } }));
}

/** Every beta feature by id; the caller renders again when any changes. */
export function useAllFeatures(): FeatureMap {
  return useSwitches((s) => s.features);
}
