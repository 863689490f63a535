// ICE context, agents, connection slots, the offer exchange and the
// housekeeping (peer_ice.h); the swap itself is in peer_swap.cpp.
#include "peer_ice.h"

#include <cbor.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cbor_helpers.h"
#include "platform/platform.h"
#include "crypto/crypto.h"
#include "peer_state.h"
#include "ice/stun_responder.hpp"
#include "peer_link.h"
#include "utp_transport.h"
#include "wire_codes.h"
#include "store/store.h"

namespace {

// Holds the library context, the agent pool and the settings copied into each new agent.
// core->peer->ice points to it only once initialization has fully succeeded, so a null pointer
// there means ICE is unavailable.
struct ice_ctx {
  uint8_t initialized;
  // The STUN server as given (a name or an address), and the address the
  // agents get: empty until the name's address is known.
  char stun_name[128];
  char stun_host[128];
  uint16_t stun_port;
  char turn_host[128];
  uint16_t turn_port;
  char turn_user[64];
  char turn_password[64];
  sorv_ice_agent agents[SORV_ICE_AGENTS];
  const ice::Library* lib;
  ice::Context* lib_ctx;
  // Lent by the caller and not copied. sorv_ice_create_agent reads them for each new agent, so the
  // array has to stay valid as long as agents can be made.
  const char* const* local_addresses;
  int local_address_count;
};

// The context of one offer on its way: what the answer is matched by.
struct offer_ctx {
  // Cleared when the answer is taken, when sending fails or when the slot is released, so an
  // answer arriving after that is ignored.
  char marker[4];  // "CECI" while the request is out
  sorv_core_ctx* core;
  uint8_t luid[32];
  uint8_t ruid[32];
};

// Carries one delayed second attempt. It copies what it needs from the slot, because the slot is
// released right after the retry is scheduled.
struct retry_rec {
  uint8_t in_use;
  uint8_t luid[32];
  uint8_t ruid[32];
  sorv_connection* relayed;
  // Checked together with the pointer: a connection object at the same address with another id is
  // a different connection.
  int32_t relayed_id;
  int retries;
};

// The slot table and the records its slots hand out, in one allocation so
// that none of them outlives the core.
struct ice_table {
  sorv_ice_conn conns[SORV_ICE_CONNS];
  offer_ctx offers[SORV_ICE_CONNS];
  retry_rec retries[SORV_ICE_CONNS];
};

ice_ctx* ctx_of(sorv_core_ctx* core) { return static_cast<ice_ctx*>(core->peer->ice); }
ice_table* table_of(sorv_core_ctx* core) { return static_cast<ice_table*>(core->peer->ice_conns); }

// Indexed by the SORV_ICE_* state values, so the order has to match that enum.
// sorv_ice_state_name_impl checks the range 0 to 7 before indexing.
const char* const kStateNames[] = {"IDLE", "GATHERING", "POLLING_ANSWER", "CONNECTING",
                                   "CONNECTED", "READY", "FAILED", "CLOSED"};

// Reads the type from the candidate's SDP text. Anything without one of the three markers counts
// as 0, so a line with "typ host" gives 0 and one with "typ relay" gives 3.
int candidate_type(const char* text) {
  if (strstr(text, "typ srflx")) return 1;
  if (strstr(text, "typ prflx")) return 2;
  if (strstr(text, "typ relay")) return 3;
  return 0;
}

sorv_ice_agent* record_of(void* user) { return static_cast<sorv_ice_agent*>(user); }

// Translates the library's state into the agent's own numbering and notes the selected pair before
// passing the change on.
void wrap_state(ice::Agent*, int state, void* user) {
  sorv_ice_agent* a = record_of(user);
  // Library state 0 becomes 6, so that 0 can stand for "nothing yet"; values above 5 become 0. For
  // example 3 stays 3, 0 turns into 6 and 9 turns into 0.
  int st = state == 0 ? 6 : (state > 5 ? 0 : state);
  // Stored before the callback runs, because the callback may open a uTP stream over this agent
  // and sorv_ice_send refuses to send unless the state is already 3 or 4.
  a->state = st;
  if (st == 3 || st == 4) {
    ice_ctx* ctx = ctx_of(a->core);
    ice::SelectedPair pair{};
    if (ctx && ctx->lib->get_selected_pair(a->lib_agent, &pair) == 0) {
      snprintf(a->selected_local_candidate, sizeof a->selected_local_candidate, "%s", pair.local_candidate);
      snprintf(a->selected_remote_candidate, sizeof a->selected_remote_candidate, "%s", pair.remote_candidate);
      snprintf(a->selected_local_address, sizeof a->selected_local_address, "%s", pair.local_address);
      snprintf(a->selected_remote_address, sizeof a->selected_remote_address, "%s", pair.remote_address);
      a->selected_local_type = candidate_type(pair.local_candidate);
      a->selected_remote_type = candidate_type(pair.remote_candidate);
    }
  }
  if (a->on_state) a->on_state(a->core, a, st, a->user);
}

void wrap_candidate(ice::Agent*, const char* candidate, void* user) {
  sorv_ice_agent* a = record_of(user);
  if (a->on_candidate) a->on_candidate(a->core, a, candidate, a->user);
}

void wrap_gathered(ice::Agent*, void* user) {
  sorv_ice_agent* a = record_of(user);
  if (a->on_gathering_done) a->on_gathering_done(a->core, a, a->user);
}

void wrap_recv(ice::Agent*, const uint8_t* data, size_t len, void* user) {
  sorv_ice_agent* a = record_of(user);
  if (a->on_datagram) a->on_datagram(a->core, a, data, len, a->user);
}

int utp_send(sorv_core_ctx*, sorv_ice_agent* agent, const uint8_t* data, size_t len) {
  return sorv_ice_send(agent, data, len);
}
int utp_index(sorv_core_ctx*, const sorv_ice_agent* agent) { return agent ? agent->index : 0; }
// Gives the socket and destination behind an agent's path. It returns -1 unless the agent is
// connected (state 3 or 4) and the library can name such a path.
int utp_direct(sorv_core_ctx* core, sorv_ice_agent* agent, int* fd, sockaddr_storage* to, unsigned* to_len) {
  ice_ctx* ctx = ctx_of(core);
  if (!ctx || !agent || !agent->in_use || !agent->lib_agent || (agent->state != 3 && agent->state != 4)) return -1;
  // The entry is optional in a library's function table, so it has to be tested before the call.
  if (!ctx->lib->direct_path) return -1;
  return ctx->lib->direct_path(agent->lib_agent, fd, to, to_len);
}
const sorv_utp_ice_ops kUtpIceOps = {utp_send, utp_index, utp_direct};

// Tells whether a slot still stands for a usable attempt or path. Once a connection reads from the
// slot, the slot is live only while that connection is connected.
bool live(const sorv_ice_conn& s) {
  if (!s.in_use || s.ice_state == SORV_ICE_FAILED || s.ice_state == SORV_ICE_CLOSED) return false;
  return !s.reading_conn || s.reading_conn->state == SORV_CONN_CONNECTED;
}

bool same_pair(const sorv_ice_conn& s, const uint8_t luid[32], const uint8_t ruid[32]) {
  return !memcmp(s.luid, luid, 32) && !memcmp(s.ruid, ruid, 32);
}

// Claims the first free slot and fills in the pair from the connection. Returns null when all
// slots are taken. The table has to exist, and callers check for a live slot of the same pair
// first.
sorv_ice_conn* take_slot(sorv_core_ctx* core, sorv_connection* conn, uint8_t initiator) {
  ice_table* t = table_of(core);
  for (int i = 0; i < SORV_ICE_CONNS; i++) {
    sorv_ice_conn& s = t->conns[i];
    if (s.in_use) continue;
    // Clears whatever the previous use left behind. The state becomes 0, SORV_ICE_IDLE, and the
    // index has to be set again.
    s = sorv_ice_conn{};
    s.in_use = 1;
    s.index = i;
    memcpy(s.luid, conn->luid, 32);
    memcpy(s.ruid, conn->ruid, 32);
    s.relay_conn = conn;
    s.initiator = initiator;
    s.created = sorv_core_time(core);
    return &s;
  }
  return nullptr;
}

// Destroys the agent, frees the held-back bytes and resets the slot. It does not detach a pending
// offer or close a uTP socket; sorv_ice_release_conn does that first, and callers that use this
// directly must have neither left.
void drop_slot(sorv_core_ctx* core, sorv_ice_conn* s) {
  if (s->agent) sorv_ice_destroy_agent(s->agent);
  s->agent = nullptr;
  (void)core;
  free(s->preswap);
  *s = sorv_ice_conn{};
  // The reset wiped the index, so it is worked out again from the slot's position: the slot at
  // &conns[3] gets 3. The offers array is indexed by it.
  s->index = static_cast<int>(s - table_of(core)->conns);
  s->ice_state = SORV_ICE_CLOSED;
}

void on_agent_state(sorv_core_ctx* core, sorv_ice_agent* agent, int state, void* user);
void on_gathering_done(sorv_core_ctx* core, sorv_ice_agent* agent, void* user);
void on_agent_recv(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data, size_t len, void* user);

// Marks the slot and frees nothing, so it can be called from inside the agent's own callbacks. The
// slot is released later, by the periodic pass or by sorv_ice_find_live.
void fail(sorv_ice_conn* s) { s->ice_state = SORV_ICE_FAILED; }

// A pending offer request's end: it was answered or its connection went.
void on_offer_cancelled(sorv_rpc_server_request* req) {
  auto* s = static_cast<sorv_ice_conn*>(req->data);
  req->end_cb = nullptr;
  // The slot may have let go of this request or taken another one since; then its state must not
  // change.
  if (!s || s->pending_offer != req) return;
  s->pending_offer = nullptr;
  fail(s);
}

// Cuts the link in both directions, so that the end of the request no longer reaches the slot
// through on_offer_cancelled. The request itself stays open for the caller to answer.
void forget_offer(sorv_ice_conn* s) {
  if (!s->pending_offer) return;
  s->pending_offer->end_cb = nullptr;
  s->pending_offer->data = nullptr;
  s->pending_offer = nullptr;
}

void install_upgrade_handlers(sorv_utp_socket* u, sorv_ice_conn* s) {
  sorv_utp_socket_set_callbacks(u, sorv_ice_utp_on_connect, sorv_ice_utp_on_read, sorv_ice_utp_on_writable,
                                sorv_ice_utp_on_error, sorv_ice_utp_on_close, s);
}

// Creates the slot's agent and starts gathering. On failure the agent may remain in the slot, so
// the caller has to follow up with drop_slot.
int start_agent(sorv_core_ctx* core, sorv_ice_conn* s, int controlling, const char* remote) {
  s->agent = sorv_ice_create_agent(core, s->luid, s->ruid, controlling);
  if (!s->agent) return -1;
  // No candidate callback is set: candidates are not sent one by one, and the complete description
  // goes out once gathering is done.
  sorv_ice_agent_set_callbacks(s->agent, on_agent_state, nullptr, on_gathering_done, on_agent_recv, s);
  if (remote && sorv_ice_set_remote(s->agent, remote) != 0) return -1;
  // Set before gathering starts, so that a callback which moves the slot further is not
  // overwritten afterwards.
  s->ice_state = SORV_ICE_GATHERING;
  return sorv_ice_start_gathering(s->agent);
}

// Takes the reply to our offer. The slot is looked up again by its pair of identities instead of
// being kept as a pointer, because it may have been released or reused while the request was out.
void on_offer_answer(sorv_rpc_client_entry* entry, void*, const uint8_t* frame, size_t len) {
  auto* oc = static_cast<offer_ctx*>(entry->cb_ctx);
  if (!oc || memcmp(oc->marker, "CECI", 4) != 0) return;
  sorv_core_ctx* core = oc->core;
  uint8_t luid[32], ruid[32];
  memcpy(luid, oc->luid, 32);
  memcpy(ruid, oc->ruid, 32);
  // Makes the record good for one answer only. The identities were copied out above because the
  // record can be reused from here on.
  memset(oc->marker, 0, sizeof oc->marker);
  sorv_ice_conn* s = sorv_ice_find_live(core, luid, ruid);
  if (!s || !s->agent) return;
  sorv_cbor_reader r;
  CborValue data;
  bool have = sorv_cbor_reader_find(&r, frame, len, "data", &data) == 0;
  if (entry->err) {
    CborValue msg;
    char text[128] = {};
    if (have && cbor_value_is_map(&data) && cbor_value_map_find_value(&data, "msg", &msg) == CborNoError &&
        cbor_value_is_text_string(&msg)) {
      size_t n = sizeof text - 1;
      cbor_value_copy_text_string(&msg, text, &n, nullptr);
    }
    // Both sides offered at once and the larger one refused ours. The smaller side keeps its slot
    // and waits: the other side's offer will replace it in sorv_ice_handle_offer. Other refusals,
    // such as "ICE already connected", fail the slot.
    if (strstr(text, "already in progress") && sorv_ice_compare_roles(core, s) < 0) return;
    sorv_platform_printf(core, "sorv_ice: offer refused: %s\n", text[0] ? text : "(no message)");
    fail(s);
    return;
  }
  char desc[SORV_ICE_DESCRIPTION_BYTES];
  size_t n = sizeof desc;
  // The answer is the description as a bare text string. One that is missing, of another type, too
  // long for the buffer or rejected by the library ends the attempt.
  if (!have || !cbor_value_is_text_string(&data) || cbor_value_copy_text_string(&data, desc, &n, nullptr) != CborNoError ||
      sorv_ice_set_remote(s->agent, desc) != 0) {
    fail(s);
    return;
  }
  // Moves forward only. If the agent has already reported a connection, the slot is CONNECTED and
  // must not be set back to CONNECTING.
  if (s->ice_state == SORV_ICE_GATHERING || s->ice_state == SORV_ICE_POLLING_ANSWER) s->ice_state = SORV_ICE_CONNECTING;
}

// Sends the local description over the relayed connection as the single argument of "iceOffer".
// Each failure marks the slot failed, and those after the record is filled also clear its marker.
void send_offer(sorv_core_ctx* core, sorv_ice_conn* s, const char* description) {
  sorv_connection* c = s->relay_conn;
  if (!c || c->state != SORV_CONN_CONNECTED) {
    fail(s);
    return;
  }
  // Each slot has its own record at the same index, so offers of different pairs do not disturb
  // each other.
  offer_ctx* oc = &table_of(core)->offers[s->index];
  memcpy(oc->marker, "CECI", 4);
  oc->core = core;
  memcpy(oc->luid, s->luid, 32);
  memcpy(oc->ruid, s->ruid, 32);
  size_t dlen = strlen(description);
  // Sixteen spare bytes cover the CBOR headers: one for the array and at most nine for the string.
  // A description of 600 bytes needs 1 + 3 + 600 = 604 of the 616 allocated.
  size_t cap = dlen + 16;
  auto* args = static_cast<uint8_t*>(malloc(cap));
  if (!args) {
    memset(oc->marker, 0, 4);
    fail(s);
    return;
  }
  CborEncoder enc, arr;
  cbor_encoder_init(&enc, args, cap, 0);
  bool ok = cbor_encoder_create_array(&enc, &arr, 1) == CborNoError &&
            cbor_encode_text_string(&arr, description, dlen) == CborNoError &&
            cbor_encoder_close_container(&enc, &arr) == CborNoError;
  sorv_rpc_client_entry* e =
      ok ? sorv_rpc_client_request(&c->client, "iceOffer", args, cbor_encoder_get_buffer_size(&enc, args),
                                   on_offer_answer, oc)
         : nullptr;
  free(args);
  if (!e) {
    memset(oc->marker, 0, 4);
    fail(s);
    return;
  }
  s->ice_state = SORV_ICE_POLLING_ANSWER;
}

// Both roles continue here once the local description is complete: the initiator sends it as an
// offer, the other side returns it as the answer to the request it has kept open.
void on_gathering_done(sorv_core_ctx* core, sorv_ice_agent* agent, void* user) {
  auto* s = static_cast<sorv_ice_conn*>(user);
  // A late callback, from an agent the slot no longer uses or for an attempt that is already over,
  // must not send anything.
  if (!s->in_use || s->ice_state == SORV_ICE_FAILED || s->ice_state == SORV_ICE_CLOSED || s->agent != agent) return;
  char desc[SORV_ICE_DESCRIPTION_BYTES];
  if (sorv_ice_get_local_description(agent, desc, sizeof desc) != 0) {
    fail(s);
    return;
  }
  if (s->initiator) {
    send_offer(core, s, desc);
    return;
  }
  if (!s->pending_offer) return;
  size_t dlen = strlen(desc);
  // Large enough for the longest description, 4,095 characters, plus its three-byte CBOR header.
  uint8_t buf[4200];
  CborEncoder enc;
  cbor_encoder_init(&enc, buf, sizeof buf, 0);
  if (cbor_encode_text_string(&enc, desc, dlen) != CborNoError) {
    fail(s);
    return;
  }
  sorv_rpc_server_request* req = s->pending_offer;
  // Has to come before the answer is sent: sending ends the request, and a link still in place
  // would run on_offer_cancelled and fail the slot.
  forget_offer(s);
  sorv_rpc_server_send_ack(req, buf, cbor_encoder_get_buffer_size(&enc, buf));
  s->ice_state = SORV_ICE_CONNECTING;
}

// Reacts to the agent's connection state. State 5 fails the slot even when it is READY; states 3
// and 4 start the uTP stream over the new path.
void on_agent_state(sorv_core_ctx* core, sorv_ice_agent* agent, int state, void* user) {
  auto* s = static_cast<sorv_ice_conn*>(user);
  if (!s->in_use || s->agent != agent) return;
  if (state == 5) {
    sorv_platform_printf(core, "sorv_ice: agent failed (slot %d)\n", s->index);
    fail(s);
    return;
  }
  // A READY slot has finished its swap, so a repeated connected state must not move it back to
  // CONNECTED.
  if ((state != 3 && state != 4) || s->ice_state == SORV_ICE_READY) return;
  if (s->ice_state == SORV_ICE_FAILED || s->ice_state == SORV_ICE_CLOSED) return;
  s->ice_state = SORV_ICE_CONNECTED;
  // States 3 and 4 usually both arrive. The first one opens the stream or starts waiting for it,
  // and the second one stops here.
  if (s->utp || s->awaiting_utp_accept) return;
  // Who opens the stream follows from comparing identities, not from who sent the offer, so both
  // sides reach matching decisions without another message.
  if (sorv_ice_compare_roles(core, s) > 0) {
    sorv_utp_socket* u = sorv_utp_socket_open_ice(core, agent);
    if (!u) {
      fail(s);
      return;
    }
    s->utp = u;
    install_upgrade_handlers(u, s);
  } else {
    s->awaiting_utp_accept = 1;
  }
}

// Hands datagrams from the path to uTP. Those that arrive before the slot has a socket or is
// waiting for one are dropped.
void on_agent_recv(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data, size_t len, void* user) {
  auto* s = static_cast<sorv_ice_conn*>(user);
  if (!s->in_use) return;
  if (s->utp) {
    sorv_utp_feed_ice_datagram(core, s->utp, data, len);
    return;
  }
  if (!s->awaiting_utp_accept) return;
  // Until the stream exists, each datagram is tried as its opening. One that opens no socket is
  // dropped and the slot goes on waiting.
  sorv_utp_socket* u = sorv_utp_accept_ice_datagram(core, agent, data, len);
  if (!u) return;
  s->utp = u;
  s->awaiting_utp_accept = 0;
  install_upgrade_handlers(u, s);
  // The handlers were installed only after the socket had been accepted, so the connect step is
  // called here directly.
  sorv_ice_utp_on_connect(core, u, s);
}

// Timer callback for the second attempt. It starts again only if the relayed connection is still
// the same one and still in use, and the pair has got neither a live slot nor a direct connection
// in the meantime.
void retry(sorv_core_ctx* core, void* context) {
  auto* r = static_cast<retry_rec*>(context);
  if (!r->in_use || !table_of(core)) return;
  // Freed first, so that the record becomes available again on each of the early returns below.
  r->in_use = 0;
  sorv_connection* c = sorv_core_connection_validate(core, r->relayed);
  if (!c || c->id != r->relayed_id || c->state != SORV_CONN_CONNECTED || !c->relayed) return;
  if (sorv_ice_find_live(core, r->luid, r->ruid)) return;
  for (int i = 0; core->peer->connections && i < SORV_CONNECTIONS; i++) {
    const sorv_connection& o = core->peer->connections[i];
    if (o.state == SORV_CONN_CONNECTED && !o.relayed && !memcmp(o.luid, r->luid, 32) && !memcmp(o.ruid, r->ruid, 32))
      return;
  }
  if (sorv_ice_begin_upgrade_conn(core, c) != 0) return;
  // Carries the count into the new slot. With the first attempt at 0 this one gets 1, and the
  // periodic pass schedules a retry only at 0, so there is no third attempt.
  if (sorv_ice_conn* s = sorv_ice_find_live(core, r->luid, r->ruid)) s->retries = r->retries + 1;
}

// Must run before the slot is released, since the identities and the relayed connection are read
// from it. Without a free record or a relayed connection no retry takes place.
void schedule_retry(sorv_core_ctx* core, sorv_ice_conn* s) {
  ice_table* t = table_of(core);
  retry_rec* r = nullptr;
  for (auto& x : t->retries)
    if (!x.in_use) {
      r = &x;
      break;
    }
  if (!r || !s->relay_conn) return;
  r->in_use = 1;
  memcpy(r->luid, s->luid, 32);
  memcpy(r->ruid, s->ruid, 32);
  r->relayed = s->relay_conn;
  r->relayed_id = s->relay_conn->id;
  r->retries = s->retries;
  // If the timer cannot be added, nothing would ever free the record, so it is given back here.
  if (!sorv_core_add_oneshot_timer(core, retry, r, SORV_ICE_RETRY_DELAY)) r->in_use = 0;
}

}  // namespace

// ---- context ----

namespace {

// The STUN server's address, for the context that asked for that name.
void stun_found(sorv_core_ctx* core, const char* name, int result, const uint8_t* addr) {
  ice_ctx* ctx = ctx_of(core);
  // The context may be gone, or may have been set up with another name, by the time the lookup
  // ends. Agents that already exist keep the configuration they were created with.
  if (!ctx || strcmp(ctx->stun_name, name) != 0) return;
  if (result != 0) {
    sorv_platform_printf(core, "sorv_ice: Failed to resolve STUN server %s\n", name);
    return;
  }
  snprintf(ctx->stun_host, sizeof ctx->stun_host, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
}

}  // namespace

// Sets up the core's ICE context once; a second call returns -1. The context is published and the
// uTP operations are set only after the library context exists, so a failure leaves nothing
// behind, and a lookup still running then finds no context in stun_found.
int sorv_ice_init_impl(sorv_core_ctx* core, const char* stun_host, uint16_t stun_port) {
  if (core->peer->ice) return -1;
  auto* ctx = static_cast<ice_ctx*>(calloc(1, sizeof(ice_ctx)));
  if (!ctx) {
    sorv_platform_printf(core, "sorv_ice: Failed to allocate ICE context\n");
    return -1;
  }
  ctx->initialized = 1;
  // Agents are made on the loop, and a name lookup there would stall it: the
  // agents get the address, once it is known. Until then (or without one)
  // they gather no reflexive candidate.
  if (stun_host && stun_host[0]) {
    snprintf(ctx->stun_name, sizeof ctx->stun_name, "%s", stun_host);
    uint8_t a[4];
    if (sorv_ipv4_literal(ctx->stun_name, a))
      snprintf(ctx->stun_host, sizeof ctx->stun_host, "%s", ctx->stun_name);
    else
      sorv_lookup_start(core, ctx->stun_name, stun_found);
  }
  ctx->stun_port = stun_port ? stun_port : SORV_DEFAULT_STUN_PORT;
  // An agent's index is its place in the pool for good; creating and destroying agents put it back
  // after each reset.
  for (int i = 0; i < SORV_ICE_AGENTS; i++) ctx->agents[i].index = i;
  ctx->lib = &ice::libnice();
  ctx->lib_ctx = ctx->lib->context_new();
  if (!ctx->lib_ctx) {
    free(ctx);
    sorv_platform_printf(core, "sorv_ice: Failed to allocate ICE context\n");
    return -1;
  }
  ctx->lib->set_log_level(ice::kLogWarn);
  core->peer->ice = ctx;
  sorv_utp_set_ice_ops(core, &kUtpIceOps);
  return 0;
}

void sorv_ice_use_library(sorv_core_ctx* core, const ice::Library* lib, const char* const* local_addresses, int count) {
  ice_ctx* ctx = ctx_of(core);
  if (!ctx) return;
  // Agents belong to the old library's context, so they have to go before that context is freed
  // and the function table is replaced.
  for (sorv_ice_agent& a : ctx->agents)
    if (a.in_use) sorv_ice_destroy_agent(&a);
  ctx->lib->context_free(ctx->lib_ctx);
  ctx->lib = lib ? lib : &ice::libnice();
  ctx->lib_ctx = ctx->lib->context_new();
  ctx->local_addresses = local_addresses;
  ctx->local_address_count = count;
}

// Can be called again: a table that already exists is kept and counts as success.
int sorv_ice_conn_table_init_impl(sorv_core_ctx* core) {
  if (core->peer->ice_conns) return 0;
  auto* t = static_cast<ice_table*>(calloc(1, sizeof(ice_table)));
  if (!t) return -1;
  for (int i = 0; i < SORV_ICE_CONNS; i++) t->conns[i].index = i;
  core->peer->ice_conns = t;
  return 0;
}

sorv_ice_conn* sorv_ice_conn_table_impl(sorv_core_ctx* core) {
  ice_table* t = table_of(core);
  return t ? t->conns : nullptr;
}

const char* sorv_ice_state_name_impl(sorv_core_ctx*, int state) {
  return state >= 0 && state <= 7 ? kStateNames[state] : "UNKNOWN";
}

// Tears down from the outside in: the slots with their agents, the remaining agents, the library
// context and then the STUN responder. Destroying an agent looks up the context through the core,
// so that pointer is cleared last in its block.
void sorv_ice_free(sorv_core_ctx* core) {
  if (ice_table* t = table_of(core)) {
    for (sorv_ice_conn& s : t->conns) {
      // A request that outlives the table must not call back into a freed slot.
      forget_offer(&s);
      if (s.agent) sorv_ice_destroy_agent(s.agent);
      free(s.preswap);
    }
    free(t);
    core->peer->ice_conns = nullptr;
  }
  if (ice_ctx* ctx = ctx_of(core)) {
    sorv_utp_set_ice_ops(core, nullptr);
    for (sorv_ice_agent& a : ctx->agents)
      if (a.in_use) sorv_ice_destroy_agent(&a);
    ctx->lib->context_free(ctx->lib_ctx);
    free(ctx);
    core->peer->ice = nullptr;
  }
  delete static_cast<ice::StunResponder*>(core->peer->stun);
  core->peer->stun = nullptr;
}

int sorv_ice_get_sockets_impl(sorv_core_ctx* core, int* socks, int max, int* next_deadline_ms) {
  ice_ctx* ctx = ctx_of(core);
  if (!ctx) {
    if (next_deadline_ms) *next_deadline_ms = 60000;
    return 0;
  }
  int timeout = -1;
  int n = ctx->lib->get_fds(ctx->lib_ctx, socks, max, &timeout);
  // A negative timeout means the library has nothing scheduled, which is reported as one minute,
  // the same as without a context.
  if (next_deadline_ms) *next_deadline_ms = timeout < 0 ? 60000 : timeout;
  return n;
}

// Lets the library do its pending work without waiting; the agent callbacks run inside this call.
// The deadline given back here is a fixed minute, while the library's own one comes from
// sorv_ice_get_sockets_impl.
void sorv_ice_process_impl(sorv_core_ctx* core, int* deadline_ms) {
  ice_ctx* ctx = ctx_of(core);
  if (deadline_ms) *deadline_ms = 60000;
  if (!ctx) return;
  // Every datagram a pass's arrivals make the uTP library send leaves in
  // one batch after the pass.
  sorv_utp_batch_open(core);
  // If the loop has already polled the descriptors and the library can take the results, they are
  // passed on instead of being polled again.
  if (core->peer->ice_poll.polled && ctx->lib->process_polled)
    ctx->lib->process_polled(ctx->lib_ctx, core->peer->ice_poll.fds, core->peer->ice_poll.revents,
                             core->peer->ice_poll.count);
  else
    ctx->lib->process(ctx->lib_ctx);
  // Poll results are good for one pass; the next one needs fresh results or takes the plain path.
  core->peer->ice_poll.polled = false;
  sorv_utp_batch_close(core);
}

// ---- agents ----

sorv_ice_agent* sorv_ice_create_agent(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                      int controlling) {
  // Takes the first free agent of the pool, resets it and creates its library counterpart with the
  // context's current settings. Returns null without a context, with the pool used up or when the
  // library refuses.
  ice_ctx* ctx = ctx_of(core);
  if (!ctx) return nullptr;
  sorv_ice_agent* a = nullptr;
  for (sorv_ice_agent& x : ctx->agents)
    if (!x.in_use) {
      a = &x;
      break;
    }
  if (!a) {
    sorv_platform_printf(core, "sorv_ice: Agent pool exhausted\n");
    return nullptr;
  }
  int index = a->index;
  *a = sorv_ice_agent{};
  a->index = index;
  a->in_use = 1;
  a->core = core;
  memcpy(a->luid, luid, 32);
  memcpy(a->ruid, ruid, 32);
  a->controlling = controlling ? 1 : 0;
  ice::AgentConfig cfg;
  // Stays null while the server's name is unresolved, so the library is not handed an empty host.
  cfg.stun_host = ctx->stun_host[0] ? ctx->stun_host : nullptr;
  cfg.stun_port = ctx->stun_port;
  if (ctx->turn_host[0]) {
    cfg.turn_host = ctx->turn_host;
    cfg.turn_port = ctx->turn_port;
    cfg.turn_user = ctx->turn_user;
    cfg.turn_password = ctx->turn_password;
  }
  cfg.bind_address = "0.0.0.0";
  cfg.local_addresses = ctx->local_addresses;
  cfg.local_address_count = ctx->local_address_count;
  cfg.controlling = a->controlling;
  cfg.callbacks.on_state = wrap_state;
  cfg.callbacks.on_candidate = wrap_candidate;
  cfg.callbacks.on_gathering_done = wrap_gathered;
  cfg.callbacks.on_recv = wrap_recv;
  // The library hands this pointer to the wrap_ functions, which forward to the callbacks set
  // later. Pool entries do not move, so it stays valid until the agent is destroyed.
  cfg.user = a;
  a->lib_agent = ctx->lib->agent_new(ctx->lib_ctx, cfg);
  if (!a->lib_agent) {
    sorv_platform_printf(core, "sorv_ice: Failed to create libjuice agent\n");
    *a = sorv_ice_agent{};
    // The entry is free again after the reset but needs its index back, or the next agent made
    // from it would carry index 0.
    a->index = index;
    return nullptr;
  }
  return a;
}

void sorv_ice_agent_set_callbacks(sorv_ice_agent* a, sorv_ice_state_fn on_state, sorv_ice_candidate_fn on_candidate,
                                  sorv_ice_gathered_fn on_gathering_done, sorv_ice_recv_fn on_datagram, void* user) {
  a->on_state = on_state;
  a->on_candidate = on_candidate;
  a->on_gathering_done = on_gathering_done;
  a->on_datagram = on_datagram;
  a->user = user;
}

int sorv_ice_start_gathering(sorv_ice_agent* a) {
  ice_ctx* ctx = ctx_of(a->core);
  int r = ctx->lib->gather(a->lib_agent);
  if (r != 0) {
    sorv_platform_printf(a->core, "sorv_ice: Failed to start gathering: %d\n", r);
    return -1;
  }
  a->state = 1;
  return 0;
}

int sorv_ice_get_local_description(sorv_ice_agent* a, char* buf, size_t cap) {
  ice_ctx* ctx = ctx_of(a->core);
  if (ctx->lib->get_local_description(a->lib_agent, buf, cap) != 0) return -1;
  snprintf(a->local_description, sizeof a->local_description, "%s", buf);
  return 0;
}

int sorv_ice_set_remote(sorv_ice_agent* a, const char* description) {
  ice_ctx* ctx = ctx_of(a->core);
  int r = ctx->lib->set_remote_description(a->lib_agent, description);
  if (r != 0) {
    sorv_platform_printf(a->core, "sorv_ice: Failed to set remote SDP: %d\n", r);
    return -1;
  }
  // Recorded only after the library has accepted it, so the agent does not show a description that
  // is not in effect.
  snprintf(a->remote_description, sizeof a->remote_description, "%s", description);
  return 0;
}

// Returns -1 until the agent reports state 3 or 4, and also for a null or released agent.
int sorv_ice_send(sorv_ice_agent* a, const uint8_t* data, size_t len) {
  if (!a || !a->in_use || (a->state != 3 && a->state != 4)) return -1;
  ice_ctx* ctx = ctx_of(a->core);
  int r = ctx->lib->send(a->lib_agent, data, len);
  if (r != 0) {
    sorv_platform_printf(a->core, "sorv_ice: Send failed: %d\n", r);
    return -1;
  }
  return 0;
}

// Does nothing for null or an agent already released, so the slot and pool loops in sorv_ice_free
// can both reach the same agent.
void sorv_ice_destroy_agent(sorv_ice_agent* a) {
  if (!a || !a->in_use) return;
  ice_ctx* ctx = ctx_of(a->core);
  if (ctx && a->lib_agent) ctx->lib->agent_free(a->lib_agent);
  // Datagrams may still be queued for this agent in an open batch. They have to be dropped before
  // the entry is reused, or they could go out through another agent.
  sorv_utp_batch_forget(a->core, a);
  int index = a->index;
  *a = sorv_ice_agent{};
  a->index = index;
}

// ---- slots ----

int sorv_ice_compare(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid) {
  // For differing identities the two sides get opposite signs, since each has the other's pair
  // swapped: with luid starting 0x20 and ruid 0x10 the result is positive here and negative on the
  // peer. That is what lets one side give way.
  int c = memcmp(luid, ruid, 32);
  if (c != 0) return c;
  if (!rhid) return -1;
  uint8_t host[32];
  sorv_core_get_host_id(core, host);
  return memcmp(host, rhid, 32);
}

int sorv_ice_compare_roles(sorv_core_ctx* core, const sorv_ice_conn* s) {
  return sorv_ice_compare(core, s->luid, s->ruid, s->relay_conn ? s->relay_conn->rhid : nullptr);
}

// Finds the pair's live slot and, on the way, releases its dead ones. A pointer to a slot of the
// same pair may therefore be stale after this call. The scan goes on after a match so that later
// dead slots are released too.
sorv_ice_conn* sorv_ice_find_live(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  ice_table* t = table_of(core);
  if (!t) return nullptr;
  sorv_ice_conn* found = nullptr;
  for (sorv_ice_conn& s : t->conns) {
    if (!s.in_use || !same_pair(s, luid, ruid)) continue;
    if (!live(s)) {
      sorv_ice_release_conn(core, &s);
      continue;
    }
    if (!found) found = &s;
  }
  return found;
}

void* sorv_ice_find_conn_impl(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  return sorv_ice_find_live(core, luid, ruid);
}

// The full way to end a slot: detach the offer, close the uTP side, void the outstanding request
// and then destroy the agent. The uTP streams go first because they send through the agent.
void sorv_ice_release_conn(sorv_core_ctx* core, sorv_ice_conn* s) {
  if (!s) return;
  forget_offer(s);
  if (s->agent) {
    sorv_utp_close_for_agent(core, s->agent);
  } else if (s->utp) {
    // Without an agent the socket is closed directly. Its callbacks are removed beforehand so that
    // closing does not call back into a slot about to be reset.
    sorv_utp_socket_set_callbacks(s->utp, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    sorv_utp_socket_close(core, s->utp);
  }
  ice_table* t = table_of(core);
  offer_ctx& oc = t->offers[s->index];
  memset(oc.marker, 0, sizeof oc.marker);
  drop_slot(core, s);
}

int sorv_ice_begin_upgrade_conn(sorv_core_ctx* core, sorv_connection* conn) {
  if (!core->peer->ice || !table_of(core)) return -1;
  // An attempt already under way for this pair counts as success, so callers may ask repeatedly.
  if (sorv_ice_find_live(core, conn->luid, conn->ruid)) return 0;
  sorv_ice_conn* s = take_slot(core, conn, 1);
  if (!s) return -1;
  if (start_agent(core, s, 1, nullptr) != 0) {
    drop_slot(core, s);
    return -1;
  }
  return 0;
}

void sorv_ice_begin_upgrade_impl(sorv_core_ctx* core, sorv_connection* conn) { sorv_ice_begin_upgrade_conn(core, conn); }

// Starts the answering side and keeps the request open; on_gathering_done sends the answer later.
// On -1 the request is unanswered and still the caller's.
int sorv_ice_accept_offer(sorv_core_ctx* core, sorv_connection* conn, const char* offer, sorv_rpc_server_request* req) {
  if (!core->peer->ice || !table_of(core)) return -1;
  if (sorv_ice_find_live(core, conn->luid, conn->ruid)) return -1;
  sorv_ice_conn* s = take_slot(core, conn, 0);
  if (!s) return -1;
  s->pending_offer = req;
  req->end_cb = on_offer_cancelled;
  req->data = s;
  if (start_agent(core, s, 0, offer) != 0) {
    // The caller answers the request with an error after this, and that must not reach the dropped
    // slot through on_offer_cancelled.
    forget_offer(s);
    drop_slot(core, s);
    return -1;
  }
  return 0;
}

// Decides between an incoming offer and what this side already has for the pair, then starts the
// answering side. Early failures are answered at once; success is answered when gathering ends.
void sorv_ice_handle_offer(sorv_rpc_server_request* req, const uint8_t* args, size_t len) {
  sorv_core_ctx* core = sorv_api_core_of(req);
  auto* c = static_cast<sorv_connection*>(req->caller);
  if (!table_of(core) || !core->peer->ice) {
    sorv_rpc_server_error(req, SORV_CODE_INTERNAL, "ICE not available");
    return;
  }
  if (sorv_ice_conn* s = sorv_ice_find_live(core, c->luid, c->ruid)) {
    if (s->ice_state == SORV_ICE_READY && s->reading_conn) {
      sorv_rpc_server_error(req, SORV_CODE_CONFLICT, "ICE already connected");
      return;
    }
    // Offers crossed. The larger side insists on its own and refuses this one; otherwise this side
    // drops its attempt below and takes the peer's offer, so one attempt survives.
    if (sorv_ice_compare(core, c->luid, c->ruid, c->rhid) > 0) {
      sorv_rpc_server_error(req, SORV_CODE_CONFLICT, "ICE already in progress");
      return;
    }
    sorv_ice_release_conn(core, s);
  }
  sorv_api_args a(args, len);
  const char* text;
  size_t n;
  // The offer is read into a buffer of 2,048 bytes: one that does not fit is
  // refused as missing rather than cut.
  if (!a.text(0, &text, &n) || n >= SORV_ICE_OFFER_BYTES) {
    sorv_rpc_server_error(req, SORV_CODE_BAD_ARGS, "Missing offer SDP");
    return;
  }
  char offer[SORV_ICE_OFFER_BYTES];
  memcpy(offer, text, n);
  // The argument has no terminator to rely on. After the check above n is at most 2,047, so the
  // added one fits.
  offer[n] = '\0';
  if (sorv_ice_accept_offer(core, c, offer, req) != 0) sorv_rpc_server_error(req, SORV_CODE_INTERNAL, "Failed to start ICE");
}

// ---- housekeeping ----

void sorv_ice_periodic_impl(sorv_core_ctx* core) {
  // Goes through the slots on each housekeeping pass and releases those that are finished, failed
  // or too slow. A failed attempt may earn one retry; a slot closed because its connection ended
  // does not.
  ice_table* t = table_of(core);
  if (!t) return;
  uint32_t now = sorv_core_time(core);
  for (sorv_ice_conn& s : t->conns) {
    if (!s.in_use) continue;
    if (s.pending_close) {
      s.pending_close = 0;
      sorv_ice_release_conn(core, &s);
      continue;
    }
    // The overall limit applies to attempts, not to finished slots: a READY slot passes at any
    // age. An unfinished one created at 1000 is still checked in detail at 1300 and goes straight
    // to release at 1301.
    if (s.ice_state == SORV_ICE_READY || now - s.created <= SORV_ICE_ATTEMPT_SECONDS) {
      if ((s.upgrade_state == SORV_UPGRADE_SENT_UPGRADE || s.upgrade_state == SORV_UPGRADE_SENT_LAST) &&
          s.upgrade_started && now - s.upgrade_started > SORV_ICE_SWAP_SECONDS) {
        sorv_platform_printf(core, "sorv_ice: swap handshake timed out (slot %d)\n", s.index);
        s.swap_target = nullptr;
        fail(&s);
      } else if (s.ice_state != SORV_ICE_FAILED && s.ice_state != SORV_ICE_CLOSED &&
                 !(s.ice_state == SORV_ICE_GATHERING && now - s.created > SORV_ICE_GATHER_SECONDS)) {
        continue;
      }
    }
    // Reached by failed, closed and timed-out slots alike. The retry is scheduled first because
    // releasing wipes the fields it copies.
    if (s.retries == 0) schedule_retry(core, &s);
    sorv_ice_release_conn(core, &s);
  }
}

// Removes a closing connection from the slots that refer to it, so that no slot keeps a dangling
// pointer.
void sorv_ice_on_connection_closed(sorv_core_ctx* core, sorv_connection* c) {
  ice_table* t = table_of(core);
  if (!t) return;
  for (sorv_ice_conn& s : t->conns) {
    if (!s.in_use) continue;
    if (s.relay_conn == c) {
      s.relay_conn = nullptr;
      // Up to this point the relay is still needed to exchange descriptions, so the attempt cannot
      // go on. From CONNECTING on, both sides have them and the slot is left running.
      if (s.ice_state == SORV_ICE_IDLE || s.ice_state == SORV_ICE_GATHERING || s.ice_state == SORV_ICE_POLLING_ANSWER)
        fail(&s);
    }
    if (s.swap_target == c) s.swap_target = nullptr;
    if (s.reading_conn == c) {
      s.reading_conn = nullptr;
      // The release is left to the next periodic pass instead of happening while the connection is
      // being closed.
      s.pending_close = 1;
    }
  }
}

// Detaches each offer still waiting for an answer and fails its slot; the slots are released in
// the next periodic pass.
void sorv_ice_fail_relayed(sorv_core_ctx* core) {
  ice_table* t = table_of(core);
  if (!t) return;
  for (sorv_ice_conn& s : t->conns) {
    if (!s.in_use || !s.pending_offer) continue;
    forget_offer(&s);
    fail(&s);
  }
}

// ---- STUN responder ----

int sorv_stun_server_start_impl(sorv_core_ctx* core, uint16_t port) {
  // A responder that is already running is kept, and the port given in the later call is ignored.
  if (core->peer->stun) return 0;
  auto* r = new (std::nothrow) ice::StunResponder;
  if (!r) {
    sorv_platform_printf(core, "stun_server: Failed to allocate context\n");
    return -1;
  }
  if (!r->start(port)) {
    delete r;
    sorv_platform_printf(core, "stun_server: Failed to create server\n");
    return -1;
  }
  // Stored only once it has started, so sorv_stun_server_port_impl reports 0 after a failed start.
  core->peer->stun = r;
  return 0;
}

uint16_t sorv_stun_server_port_impl(sorv_core_ctx* core) {
  auto* r = static_cast<ice::StunResponder*>(core->peer->stun);
  return r ? r->port() : 0;
}
