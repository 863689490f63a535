// People's profiles as the rows of a list show them: the messages, comments
// and posts of one author share one `profile.get`. A profile is a document,
// so the answers hold until the next document change: each screen asks with
// the main store's `document.lastUpdate`, and the first question after a
// change empties what was kept. A failed answer is not kept, so the next
// row asks again.
import { toHex, type Identifier } from '../../rpc/identifier';
import type { RpcResult, RpcService } from '../../rpc/service';
import { getProfile, type ProfileRecord } from './api';

type Answer = RpcResult<ProfileRecord | null>;

export class ProfileCache {
  #rpc: RpcService | null = null;
  #generation = -Infinity;
  readonly #asked = new Map<string, Promise<Answer>>();

  /**
   * The profile of `uid` as of `generation` (the `document.lastUpdate` the
   * caller rendered with): asked once per person, connection and
   * generation. A caller still on an older generation asks on its own
   * without touching what the newer one keeps.
   */
  get(rpc: RpcService, uid: Identifier | Uint8Array, generation: number): Promise<Answer> {
    if (generation < this.#generation && rpc === this.#rpc) return getProfile(rpc, uid);
    if (rpc !== this.#rpc || generation > this.#generation) {
      this.#asked.clear();
      this.#rpc = rpc;
      this.#generation = generation;
    }
    const key = toHex(uid);
    const kept = this.#asked.get(key);
    if (kept) return kept;
    const answer = getProfile(rpc, uid);
    this.#asked.set(key, answer);
    const forget = () => {
      if (this.#asked.get(key) === answer) this.#asked.delete(key);
    };
    answer.then(([err]) => {
      if (err) forget();
    }, forget);
    return answer;
  }
}

/** The page's one profile cache. */
export const profileCache = new ProfileCache();
