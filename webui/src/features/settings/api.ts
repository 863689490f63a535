// The settings family's page methods.
import type { RpcResult, RpcService } from '../../rpc/service';

/** Tells the backend the page's language, a catalogue tag ("en", "fi"). */
export function setLocale(rpc: RpcService, tag: string): Promise<RpcResult<null>> {
  return rpc.request('locale.set', [tag]);
}
