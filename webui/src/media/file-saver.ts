// Saving a held file to a place the user picks. Not offered on iPhone and
// iPad, whose web view has no save dialog.
import { useCallback } from 'react';
import { t } from '../i18n';
import { PLATFORM } from '../platform/platform';
import { failureText } from '../platform/shell';
import { exportFile } from '../features/files/commands';
import { useViewStore } from '../store/view-store';
import { hashHex, type HashLike } from './media-url';

export function useFileSaver(hash: HashLike | null | undefined, name: string): { canExport: boolean; save(): Promise<void> } {
  const hex = hash === null || hash === undefined || hash === '' ? undefined : hashHex(hash);
  const save = useCallback(async () => {
    if (!hex) return;
    try {
      const written = await exportFile(hex, name);
      if (written) useViewStore.getState().toast.success(t('fileExport.saved', { name }));
    } catch (e) {
      console.warn('files_export failed:', e);
      useViewStore.getState().toast.error(t('fileExport.failed', { error: failureText(e) }));
    }
  }, [hex, name]);
  return { canExport: !PLATFORM.iOS && hex !== undefined, save };
}
