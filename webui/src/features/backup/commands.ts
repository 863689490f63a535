// The desktop's backup file dialogs.
import { invoke } from '../../platform/shell';

/** The save dialog with the suggested name; the chosen path, or nothing when cancelled. */
export async function pickBackupSave(name: string): Promise<string | null> {
  const path = await invoke('backup_pick_save', { name });
  return typeof path === 'string' && path !== '' ? path : null;
}

/** The open dialog; the chosen path, or nothing when cancelled. */
export async function pickBackupOpen(): Promise<string | null> {
  const path = await invoke('backup_pick_open');
  return typeof path === 'string' && path !== '' ? path : null;
}
