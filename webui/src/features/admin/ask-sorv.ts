// Handing a step to the Sorv dashboard (finding people, adding a device):
// the dashboard takes over and answers much later, so the page says at once
// where the user goes on, or that Sorv could not be reached. Every place that
// offers these steps asks through here, so they all say the same.
import { t } from '../../i18n';
import type { Identifier } from '../../rpc/identifier';
import type { MainStore } from '../../store/main-store';
import { useViewStore } from '../../store/view-store';

export type SorvStep = 'identity.contact' | 'identity.join';

/** Asks the dashboard for the step for `uid` (the user's identity without one); true when it was asked. */
export async function askSorv(store: MainStore, step: SorvStep, uid?: Identifier | Uint8Array): Promise<boolean> {
  const asked = await store.getState().requestHelp(step, uid);
  const toast = useViewStore.getState().toast;
  if (!asked) toast.error(t('people.sorv.unreachable'));
  else toast.success(t(step === 'identity.contact' ? 'people.sorv.continueFind' : 'people.sorv.continueDevice'));
  return asked;
}
