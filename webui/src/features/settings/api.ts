// The settings family's page methods.
import type { RpcResult, RpcService } from '../../rpc/service';

/** Tells the backend the page's language, a catalogue tag ("en", "fi"). */
export function setLocale(rpc: RpcService, tag: string): Promise<RpcResult<null>> {
  return rpc.request('locale.set', [tag]);
}

/** Raises a desktop notification with the title and body; the answer says nothing more. */
export function sendTestNotification(rpc: RpcService, title: string, body: string): Promise<RpcResult<unknown>> {
  return rpc.request('notify.test', [title, body]);
}
