/*
 * Runs a core's node in a distributed hash table and uses it to publish and look up signed
 * presence records, which say through which relay an identity's public hosts are reached. Init
 * binds a UDP socket and creates the engine, a bootstrap ping gives it a first contact, and from
 * then on incoming packets and the periodic pass drive it. The periodic pass also moves the state
 * between bootstrapping and ready, and republishes presence when the interval is over. Engine
 * events carry only the core and a target, so open lookups sit in a list on the DHT context and
 * are matched by target. Presence lookups, searches and announce-all return -1 until the state is
 * ready.
 */
#include "dht_glue.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "peer_state.h"
#include "dht/dht.h"
#include "crypto/crypto.h"
#include "store/store.h"
#include "presence.h"

// One open presence lookup, linked into the DHT context's list, which owns it. The target is
// derived from the uid: events are matched by target, while the uid is needed to check a found
// record and is handed to the callback.
struct sorv_dht_lookup {
  uint8_t uid[32];
  uint8_t target[32];
  sorv_presence_cb cb;
  void* data;
  int64_t started;
  bool done;  // reported; freed after the engine call that reported it
  sorv_dht_lookup* next;
};

namespace {

constexpr uint8_t kClientCode[4] = {'S', 'V', 0, 0};
constexpr int kResolveMs = 2000;

// Wall time in seconds, shared by the engine's hook, the timers here and the timestamps of
// published records, so all of them move together if the clock is set.
int64_t now_sec(sorv_core_ctx* core) { return sorv_platform_wall_sec(core); }

// ---- engine hooks ----

int64_t hook_now(void* user) { return now_sec(static_cast<sorv_core_ctx*>(user)); }

int hook_random(void* user, void* buf, size_t len) {
  sorv_platform_fill_random(static_cast<sorv_core_ctx*>(user), static_cast<uint8_t*>(buf), len);
  return 0;
}

int hook_sendto(void* user, int sock, const void* buf, size_t len, const sockaddr* to, socklen_t tolen) {
  auto* core = static_cast<sorv_core_ctx*>(user);
  ssize_t r = sorv_sendto(core, sock, buf, len, to, tolen);
  if (r < 0) {
    // The formatting and logging below may change errno, so it is kept here and put back before
    // returning, for a caller that inspects it after the -1. An address that is not IPv4 is logged
    // as "?:0".
    int err = errno;
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (to->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(to);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
    }
    sorv_platform_printf(core, "DHT: sendto to %s:%d failed: %s\n", host, port, strerror(err));
    errno = err;
    return -1;
  }
  return static_cast<int>(r);
}

// SHA-256 over a, b and c in that order, skipping null or empty pieces. The digest is cut to
// out_len: 20 takes its first 20 bytes, while 40 fills 32 and leaves the last 8 untouched.
void hook_hash(void*, void* out, size_t out_len, const void* a, size_t a_len, const void* b, size_t b_len,
               const void* c, size_t c_len) {
  sorv_sha256_ctx h;
  sorv_sha256_start(&h);
  if (a && a_len) sorv_sha256_update(&h, static_cast<const uint8_t*>(a), a_len);
  if (b && b_len) sorv_sha256_update(&h, static_cast<const uint8_t*>(b), b_len);
  if (c && c_len) sorv_sha256_update(&h, static_cast<const uint8_t*>(c), c_len);
  uint8_t md[32];
  sorv_sha256_finish(&h, md);
  memcpy(out, md, out_len < 32 ? out_len : 32);
}

// No address is refused: the engine gets 0 for each one it asks about.
int hook_blacklisted(void*, const sockaddr*, socklen_t) { return 0; }

// ---- lookups ----

void free_lookups(sorv_dht_ctx* d, bool all, int64_t now) {
  // Walks by the address of the link, so unlinking the head needs no special case; after a removal
  // pp stays put, because it already points at the next record.
  sorv_dht_lookup** pp = &d->lookups;
  while (*pp) {
    sorv_dht_lookup* l = *pp;
    // Dropping a record does not disturb a search still running in the engine, whose closure is
    // the core and not the record: a late event just finds no match.
    if (all || l->done || now - l->started >= SORV_DHT_LOOKUP_LIFETIME) {
      *pp = l->next;
      free(l);
    } else {
      pp = &l->next;
    }
  }
}

void sweep(sorv_core_ctx* core) {
  if (core->peer->dht) free_lookups(core->peer->dht, false, now_sec(core));
}

// Every event of the engine comes here, whichever call raised it: a found
// item or the end of a search reaches the open lookups of its target;
// everything else is ignored.
void on_event(void* closure, int event, const uint8_t* target, const void* data, size_t len) {
  auto* core = static_cast<sorv_core_ctx*>(closure);
  if (!core->peer->dht || !target) return;
  // A stored value is the encoded record followed by its 64-byte Ed25519 signature, so 65 is the
  // least that leaves one byte of record.
  bool found = (event == DHT_EVENT_MUTABLE || event == DHT_EVENT_MUTABLE6) && data && len >= 65;
  bool ended = event == DHT_EVENT_SEARCH_DONE || event == DHT_EVENT_SEARCH_DONE6;
  if (!found && !ended) return;
  // Records stay allocated until the sweep after this engine call, so a
  // callback that starts another lookup cannot free one under the walk.
  for (sorv_dht_lookup* l = core->peer->dht->lookups; l; l = l->next) {
    // The walk goes on after a match, since several lookups may wait for the same target and one
    // event serves them all.
    if (l->done || memcmp(l->target, target, 32) != 0) continue;
    // The search ended without a valid record for this lookup, which the callback learns from a
    // null presence. A lookup already answered was skipped above, so it gets no second report.
    if (ended) {
      l->done = true;
      if (l->cb) l->cb(core, l->uid, nullptr, l->data);
      continue;
    }
    sorv_presence p;
    // A record that fails the check leaves the lookup open, so a forged or stale item cannot end
    // it; a later item or the end of the search still can.
    if (!sorv_presence_check(core, l->uid, static_cast<const uint8_t*>(data), len, &p)) continue;
    l->done = true;
    if (l->cb) l->cb(core, l->uid, &p, l->data);
  }
}

// The state becomes ready only in the periodic pass, once enough good nodes are counted, so this
// stays false right after init and bootstrap.
bool ready(sorv_core_ctx* core) {
  return core->peer->dht && core->peer->dht->engine && core->peer->dht->state == SORV_DHT_STATE_READY;
}

// The relay a public host is reached through: its first relay:// transport,
// else the first configured relay server; "host:port" split at the last ':'.
void relay_of(sorv_core_ctx* core, const sorv_host_entry* h, sorv_presence_host* out) {
  // Fills the output and returns true only when the text has a colon: "relay1:443" gives host
  // "relay1" and port 443. The text is first cut to 63 characters to fit the buffer.
  auto split = [&](const char* text) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", text);
    char* colon = strrchr(buf, ':');
    if (!colon) return false;
    *colon = '\0';
    snprintf(out->relay_host, sizeof out->relay_host, "%s", buf);
    out->relay_port = static_cast<uint16_t>(strtoul(colon + 1, nullptr, 10));
    return true;
  };
  int n = h->transport_count < SORV_MAX_TRANSPORTS_PER_HOST ? h->transport_count : SORV_MAX_TRANSPORTS_PER_HOST;
  for (int i = 0; i < n; i++) {
    const char* t = h->transports[i];
    if (strncmp(t, "relay://", 8) != 0) continue;
    if (split(t + 8)) return;
    // Only the first relay transport is tried; if it has no colon, the configured relay below is
    // used rather than a later transport.
    break;
  }
  // With no configured relay either, the output keeps what the caller put there, which is zeros
  // when publishing.
  if (const sorv_relay_list* relays = sorv_store_relays(core); relays->count > 0) split(relays->entries[0]);
}

// Every identity holding a private key, by its first signer that has one.
int publish_all(sorv_core_ctx* core) {
  // Counts the publish calls that returned 0, which includes an identity that has no public host
  // and so stored nothing.
  int published = 0;
  for (sorv_identity* id = sorv_identity_first(core); id; id = sorv_identity_next(core, id)) {
    if (!id->has_privkey) continue;
    for (int i = 0; i < id->signer_count; i++) {
      const sorv_signer& s = id->signers[i];
      if (!s.has_privkey) continue;
      sorv_presence_signer ps{};
      memcpy(ps.uid, id->uid, 32);
      memcpy(ps.pubkey, s.pubkey, 32);
      memcpy(ps.privkey, s.privkey, 64);
      ps.has_private = true;
      if (sorv_dht_publish_presence(core, &ps) == 0) published++;
      // The copy of the private key must not stay on the stack after the signing, whether or not
      // the publish worked.
      sorv_zeroize(ps.privkey, sizeof ps.privkey);
      // One record per identity is enough: the target depends on the uid alone, so a second signer
      // would write to the same place.
      break;
    }
  }
  return published;
}

int start_lookup(sorv_core_ctx* core, const uint8_t uid[32], sorv_presence_cb cb, void* data) {
  const sorv_identity* id = sorv_identity_find(core, uid);
  if (!id || id->signer_count == 0) {
    sorv_platform_printf(core, "DHT presence: Contact not found or has no signers\n");
    return -1;
  }
  auto* l = static_cast<sorv_dht_lookup*>(calloc(1, sizeof(sorv_dht_lookup)));
  if (!l) return -1;
  memcpy(l->uid, uid, 32);
  sorv_presence_target(uid, l->target);
  l->cb = cb;
  l->data = data;
  l->started = now_sec(core);
  // Linked before the engine is called, because an event raised inside that call must already find
  // this record.
  l->next = core->peer->dht->lookups;
  core->peer->dht->lookups = l;
  if (dht_get_mutable(core->peer->dht->engine, l->target, AF_INET, on_event, core) < 0) {
    sorv_platform_printf(core, "Failed to start DHT presence lookup\n");
    core->peer->dht->lookups = l->next;
    free(l);
    return -1;
  }
  sweep(core);
  return 0;
}

}  // namespace

int sorv_dht_init_impl(sorv_core_ctx* core, uint16_t port) {
  if (core->peer->dht) {
    sorv_platform_printf(core, "DHT already initialized\n");
    return -1;
  }
  auto* d = static_cast<sorv_dht_ctx*>(calloc(1, sizeof(sorv_dht_ctx)));
  if (!d) {
    sorv_platform_printf(core, "Failed to allocate DHT context\n");
    return -1;
  }
  // Until the pointer is stored in the core at the end, this context belongs to this function
  // alone, so each failure path frees it here and a later init can try again.
  d->state = SORV_DHT_STARTING;
  d->sock = -1;
  sorv_listen_spec spec;
  spec.kind = SORV_LISTEN_UDP;
  spec.any_address = true;
  spec.port = port;
  int failed = 0;
  d->sock = sorv_listen(core, &spec, &failed, &d->port);
  if (d->sock < 0) {
    sorv_platform_printf(core, failed == SORV_LISTEN_FAILED_SOCKET ? "Failed to create DHT UDP socket: %s\n"
                                                                   : "Failed to bind DHT socket: %s\n",
                         strerror(errno));
    free(d);
    return -1;
  }
  // A node id of its own per start: two devices of one identity are two
  // nodes, and no uid travels in the DHT's messages.
  sorv_platform_fill_random(core, d->node_id, sizeof d->node_id);
  dht_hooks hooks{};
  hooks.user = core;
  hooks.now = hook_now;
  hooks.random_bytes = hook_random;
  hooks.sendto = hook_sendto;
  hooks.hash = hook_hash;
  hooks.blacklisted = hook_blacklisted;
  d->engine = dht_engine_create(&hooks);
  if (!d->engine || dht_engine_init(d->engine, d->sock, -1, d->node_id, kClientCode) < 0) {
    sorv_platform_printf(core, "Failed to initialize DHT\n");
    dht_engine_destroy(d->engine);
    close(d->sock);
    free(d);
    return -1;
  }
  d->initialized = true;
  d->state = SORV_DHT_BOOTSTRAPPING;
  d->announce_interval = SORV_DHT_ANNOUNCE_INTERVAL;
  // Zero makes the interval count as long over, so the first periodic pass that finds the state
  // ready publishes at once.
  d->last_announce = 0;
  core->peer->dht = d;
  return 0;
}

int sorv_dht_bootstrap_impl(sorv_core_ctx* core, const char* host, uint16_t port) {
  sorv_dht_ctx* d = core->peer->dht;
  if (!d || !d->engine) {
    sorv_platform_printf(core, "DHT not initialized\n");
    return -1;
  }
  // The periodic retry passes this very buffer back in, and snprintf with overlapping source and
  // destination is undefined, so that case skips the copy.
  if (host != d->bootstrap_host) snprintf(d->bootstrap_host, sizeof d->bootstrap_host, "%s", host);
  d->bootstrap_port = port;
  // Host, port and time are recorded before anything can fail, so the periodic pass can retry a
  // failed attempt, and does so only after the retry interval instead of on each pass.
  d->last_bootstrap = now_sec(core);
  uint8_t addr[4];
  if (sorv_resolve_ipv4(core, d->bootstrap_host, addr, kResolveMs) != 0) {
    sorv_platform_printf(core, "Failed to resolve bootstrap host %s: %s\n", d->bootstrap_host, gai_strerror(EAI_NONAME));
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  memcpy(&sa.sin_addr.s_addr, addr, 4);
  // Success means only that the ping went out. The answer arrives later as a packet, and the node
  // counts show it on a periodic pass.
  int rc = dht_ping_address(d->engine, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc < 0) {
    sorv_platform_printf(core, "DHT: ping bootstrap failed with rc=%d\n", rc);
    return -1;
  }
  return 0;
}

// DHT messages are bencoded dictionaries, which start with 'd'. Only that byte is looked at, so
// this sorts packets and does not validate them.
bool sorv_dht_is_packet_impl(sorv_core_ctx*, const uint8_t* data, size_t len) { return len > 0 && data[0] == 'd'; }

void sorv_dht_handle_packet_impl(sorv_core_ctx* core, const uint8_t* data, size_t len, const void* from,
                                 unsigned from_len) {
  if (!core->peer->dht || !core->peer->dht->engine) return;
  dht_periodic(core->peer->dht->engine, data, len, static_cast<const sockaddr*>(from), from_len, nullptr, on_event,
               core);
  sweep(core);
}

void sorv_dht_periodic_impl(sorv_core_ctx* core) {
  sorv_dht_ctx* d = core->peer->dht;
  if (!d || !d->engine) return;
  // Without a packet the call gives the engine its turn for timed work; found items and finished
  // searches may reach on_event from inside it.
  dht_periodic(d->engine, nullptr, 0, nullptr, 0, nullptr, on_event, core);
  dht_count_nodes(d->engine, AF_INET, &d->good, &d->dubious, &d->cached, nullptr);
  int64_t now = now_sec(core);
  // Ready is entered at SORV_DHT_READY_NODES good nodes but left only at zero, so a count that
  // wavers around the threshold does not flip the state. Reaching ready again dials the contacts
  // again.
  if (d->state == SORV_DHT_STATE_READY && d->good == 0) d->state = SORV_DHT_BOOTSTRAPPING;
  if (d->state == SORV_DHT_BOOTSTRAPPING) {
    if (d->good >= SORV_DHT_READY_NODES) {
      d->state = SORV_DHT_STATE_READY;
      sorv_connmgr_connect_all(core);
    } else if (d->good + d->dubious > 0) {
      // Some nodes are known but too few are good: searching for our own node id makes the engine
      // talk to more nodes. The interval keeps these passes from starting a search each time.
      if (now - d->last_own_search >= SORV_DHT_OWN_SEARCH_INTERVAL) {
        dht_start_search(d->engine, d->node_id, 0, AF_INET, on_event, core);
        d->last_own_search = now;
      }
    } else if (d->bootstrap_port && now - d->last_bootstrap >= SORV_DHT_BOOTSTRAP_RETRY) {
      sorv_dht_bootstrap_impl(core, d->bootstrap_host, d->bootstrap_port);
    }
  }
  // The pass may have dialled contacts; the context is still this one.
  if (d->state == SORV_DHT_STATE_READY && now - d->last_announce >= d->announce_interval) {
    publish_all(core);
    // Set whatever the publishing returned, so an identity that failed waits for the next interval
    // or a requested announce.
    d->last_announce = now;
  }
  sweep(core);
}

int sorv_dht_get_state_impl(sorv_core_ctx* core) { return core->peer->dht ? core->peer->dht->state : SORV_DHT_UNINIT; }

// The counts are those of the last periodic pass, not fresh ones; each output pointer may be null,
// and without a DHT the counts are 0.
void sorv_dht_get_node_counts_impl(sorv_core_ctx* core, int* good, int* dubious, int* cached) {
  const sorv_dht_ctx* d = core->peer->dht;
  if (good) *good = d ? d->good : 0;
  if (dubious) *dubious = d ? d->dubious : 0;
  if (cached) *cached = d ? d->cached : 0;
}

int sorv_dht_announce_all_impl(sorv_core_ctx* core) {
  if (!ready(core)) return -1;
  // Leaves last_announce alone, so the periodic schedule goes on unchanged after a manual
  // announce.
  int n = publish_all(core);
  sweep(core);
  return n;
}

int sorv_dht_search_impl(sorv_core_ctx* core, const uint8_t id[32], sorv_dht_search_cb, void*) {
  if (!ready(core)) return -1;
  int r = dht_start_search(core->peer->dht->engine, id, 0, AF_INET, on_event, core);
  sweep(core);
  if (r < 0) {
    sorv_platform_printf(core, "Failed to start DHT search\n");
    return -1;
  }
  return 0;
}

int sorv_dht_lookup_presence_impl(sorv_core_ctx* core, const uint8_t uid[32], uint32_t window, sorv_presence_cb cb,
                         void* context) {
  // A window of 0 bypasses the recent-lookup ring completely: it is neither consulted nor updated.
  return window == 0 ? sorv_dht_lookup_presence_now(core, uid, cb, context)
                     : sorv_dht_lookup_presence_limited(core, uid, cb, context, window);
}

int sorv_dht_mutable_count_impl(sorv_core_ctx* core) {
  return core->peer->dht && core->peer->dht->engine ? dht_mutable_count(core->peer->dht->engine) : 0;
}

namespace {
struct VisitCtx {
  sorv_dht_mutable_cb cb;
  void* ctx;
};
// Adapts the engine's visitor to the caller's callback, passing the value's length but not its
// bytes.
int visit(void* data, const uint8_t* target, uint64_t seq, const uint8_t*, size_t len, int64_t time) {
  auto* v = static_cast<VisitCtx*>(data);
  v->cb(target, static_cast<int64_t>(seq), len, static_cast<uint32_t>(time), v->ctx);
  return 0;
}
}  // namespace

void sorv_dht_foreach_mutable_impl(sorv_core_ctx* core, sorv_dht_mutable_cb cb, void* ctx) {
  if (!core->peer->dht || !core->peer->dht->engine || !cb) return;
  // Lives on this stack frame, so the visits have to happen before dht_foreach_mutable returns.
  VisitCtx v{cb, ctx};
  dht_foreach_mutable(core->peer->dht->engine, visit, &v);
}

void sorv_dht_request_announce_impl(sorv_core_ctx* core) {
  // Publishes nothing itself: the next periodic pass in the ready state sees the interval as over
  // and does it.
  if (core->peer->dht) core->peer->dht->last_announce = 0;
}

void sorv_dht_free(sorv_core_ctx* core) {
  sorv_dht_ctx* d = core->peer->dht;
  if (!d) return;
  // Takes the open lookups too, without calling their callbacks; the time is irrelevant when all
  // are dropped.
  free_lookups(d, true, 0);
  dht_engine_destroy(d->engine);
  if (d->sock >= 0) close(d->sock);
  free(d);
  core->peer->dht = nullptr;
}

int sorv_dht_publish_presence(sorv_core_ctx* core, const sorv_presence_signer* signer) {
  if (!signer || !signer->has_private || !core->peer->dht || !core->peer->dht->engine) return -1;
  uint8_t sid[32];
  // The record names its signing key by the SHA-256 of the public key.
  sorv_sha256(signer->pubkey, 32, sid);
  // Serves as the record's timestamp, as part of the signed message and as the item's sequence
  // number, so a publish in a later second carries a higher number than the one before.
  uint32_t ts = static_cast<uint32_t>(now_sec(core));
  sorv_presence_host hosts[SORV_PRESENCE_HOSTS] = {};
  int count = 0;
  const sorv_identity* id = sorv_identity_find(core, signer->uid);
  for (const sorv_host_entry* h = id ? id->hosts : nullptr; h && count < SORV_PRESENCE_HOSTS; h = h->next) {
    if (!h->is_public) continue;
    memcpy(hosts[count].host_id, h->host_id, 32);
    relay_of(core, h, &hosts[count]);
    count++;
  }
  // An identity that is unknown or has no public host has nothing to announce, which counts as
  // success.
  if (count == 0) return 0;
  uint8_t value[SORV_PRESENCE_CBOR_MAX + SORV_PRESENCE_SIG_BYTES];
  // The encoder may use only SORV_PRESENCE_CBOR_MAX bytes, which keeps room for the signature
  // placed right after the n encoded bytes. With n = 100 the signature fills bytes 100 to 163 and
  // 164 bytes are stored.
  size_t n = sorv_presence_encode(sid, ts, hosts, count, value, SORV_PRESENCE_CBOR_MAX);
  if (n == 0) {
    sorv_platform_printf(core, "Failed to encode presence CBOR\n");
    return -1;
  }
  uint8_t msg[SORV_PRESENCE_PREFIX_BYTES + SORV_PRESENCE_CBOR_MAX];
  // What is signed is not the stored value itself but a separate message built from the timestamp
  // and the encoded record, so a checker has to rebuild the same message.
  size_t mn = sorv_presence_message(ts, value, n, msg, sizeof msg);
  if (mn == 0 || sorv_ed25519_sign(value + n, msg, mn, signer->privkey) != 0) {
    sorv_platform_printf(core, "Failed to encode presence CBOR\n");
    return -1;
  }
  uint8_t target[32];
  sorv_presence_target(signer->uid, target);
  if (dht_put_mutable(core->peer->dht->engine, target, ts, value, n + SORV_PRESENCE_SIG_BYTES, on_event, core) < 0) {
    sorv_platform_printf(core, "Failed to store presence in DHT\n");
    return -1;
  }
  return 0;
}

int sorv_dht_lookup_presence_now(sorv_core_ctx* core, const uint8_t uid[32], sorv_presence_cb cb, void* data) {
  if (!ready(core)) return -1;
  return start_lookup(core, uid, cb, data);
}

// Returns 1, without ever calling the callback, when this uid was looked up less than interval
// seconds ago; otherwise 0 for a started lookup or -1 on failure.
int sorv_dht_lookup_presence_limited(sorv_core_ctx* core, const uint8_t uid[32], sorv_presence_cb cb, void* data,
                                     uint32_t interval) {
  if (!ready(core)) return -1;
  sorv_dht_ctx* d = core->peer->dht;
  int64_t now = now_sec(core);
  bool found = false;
  for (auto& r : d->recent) {
    // A time of 0 marks a slot that was never used.
    if (r.time == 0 || memcmp(r.uid, uid, 32) != 0) continue;
    // With an interval of 60 and a lookup at 1000, a call at 1059 returns 1 and a call at 1060
    // goes ahead. The time is stamped before the lookup starts, so a failed start uses up the
    // window as well.
    if (now - r.time < static_cast<int64_t>(interval)) return 1;
    r.time = now;
    found = true;
    break;
  }
  if (!found) {
    // A new uid overwrites the slot filled longest ago; refreshing an entry does not move it. A
    // uid pushed out this way can be looked up again before its window ends.
    memcpy(d->recent[d->next_slot].uid, uid, 32);
    d->recent[d->next_slot].time = now;
    d->next_slot = (d->next_slot + 1) % SORV_DHT_LOOKUP_RING;
  }
  return start_lookup(core, uid, cb, data);
}
