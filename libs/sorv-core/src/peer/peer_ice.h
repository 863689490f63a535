// Direct paths for relayed peer connections: the core's ICE context with its
// pool of 16 agents, the table of 8 ICE connection slots (one per pair of
// local and remote identity being moved off a relay), the `iceOffer`
// exchange with its tie-break, the slot housekeeping and its one retry, the
// move of the connection from the relay onto a uTP stream over the path
// (the swap), and the optional STUN responder.
//
// Core thread only. The ICE library runs no thread: the loop asks for its
// descriptors and deadline (sorv_ice_get_sockets) and lets it work without
// waiting (sorv_ice_process); every handler here runs inside that call, the
// uTP handlers inside the uTP calls, and the swap's receive step inside the
// connection's frame processing. The STUN responder is the one part with a
// thread of its own; the core only reads its port.
//
// Roles follow sorv_ice_compare_roles: the larger side answers a crossing
// offer with 409, opens the uTP stream and sends the swap request; the
// smaller side accepts the stream and answers with its last relay frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ice/agent.hpp"
#include "peer_seam.h"

enum {
  SORV_ICE_IDLE = 0,
  SORV_ICE_GATHERING = 1,
  SORV_ICE_POLLING_ANSWER = 2,
  SORV_ICE_CONNECTING = 3,
  SORV_ICE_CONNECTED = 4,
  SORV_ICE_READY = 5,
  SORV_ICE_FAILED = 6,
  SORV_ICE_CLOSED = 7,
};
enum { SORV_UPGRADE_NONE = 0, SORV_UPGRADE_SENT_UPGRADE = 1, SORV_UPGRADE_SENT_LAST = 2, SORV_UPGRADE_COMPLETE = 3 };

constexpr int SORV_ICE_AGENTS = 16;
constexpr size_t SORV_ICE_DESCRIPTION_BYTES = 4096;
constexpr size_t SORV_ICE_OFFER_BYTES = 2048;
constexpr size_t SORV_SWAP_REQUEST_BYTES = 11;
constexpr size_t SORV_LAST_FRAME_BYTES = 21;
// Seconds: gathering, the whole attempt, the swap handshake, the retry's delay.
constexpr uint32_t SORV_ICE_GATHER_SECONDS = 10;
constexpr uint32_t SORV_ICE_ATTEMPT_SECONDS = 300;
constexpr uint32_t SORV_ICE_SWAP_SECONDS = 10;
constexpr uint32_t SORV_ICE_RETRY_DELAY = 5;
// uTP bytes held back during a swap; more breaks the connection's frames.
constexpr uint64_t SORV_ICE_PRESWAP_MAX = 64ull << 20;

typedef void (*sorv_ice_state_fn)(sorv_core_ctx* core, sorv_ice_agent* agent, int state, void* user);
typedef void (*sorv_ice_candidate_fn)(sorv_core_ctx* core, sorv_ice_agent* agent, const char* candidate, void* user);
typedef void (*sorv_ice_gathered_fn)(sorv_core_ctx* core, sorv_ice_agent* agent, void* user);
typedef void (*sorv_ice_recv_fn)(sorv_core_ctx* core, sorv_ice_agent* agent, const uint8_t* data, size_t len,
                                 void* user);

struct sorv_ice_agent {
  uint8_t in_use;
  int index;  // 0..15; also picks the uTP pseudo address of accepted sockets
  sorv_core_ctx* core;
  ice::Agent* lib_agent;
  int state;  // 1 gathering .. 5 failed, 6 disconnected
  uint8_t ruid[32];
  uint8_t luid[32];
  uint8_t controlling;
  char local_description[SORV_ICE_DESCRIPTION_BYTES];
  char remote_description[SORV_ICE_DESCRIPTION_BYTES];
  sorv_ice_state_fn on_state;
  sorv_ice_candidate_fn on_candidate;
  sorv_ice_gathered_fn on_gathering_done;
  sorv_ice_recv_fn on_datagram;
  void* user;
  int selected_local_type;  // 0 host, 1 srflx, 2 prflx, 3 relay
  int selected_remote_type;
  char selected_local_address[64];
  char selected_remote_address[64];
  char selected_local_candidate[256];
  char selected_remote_candidate[256];
};

// ---- members of the peer table ----
int sorv_ice_init_impl(sorv_core_ctx* core, const char* stun_host, uint16_t stun_port);
int sorv_ice_conn_table_init_impl(sorv_core_ctx* core);
int sorv_stun_server_start_impl(sorv_core_ctx* core, uint16_t port);
uint16_t sorv_stun_server_port_impl(sorv_core_ctx* core);
int sorv_ice_get_sockets_impl(sorv_core_ctx* core, int* socks, int max, int* next_deadline_ms);
void sorv_ice_process_impl(sorv_core_ctx* core, int* deadline_ms);
void sorv_ice_periodic_impl(sorv_core_ctx* core);
void* sorv_ice_find_conn_impl(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
void sorv_ice_begin_upgrade_impl(sorv_core_ctx* core, sorv_connection* conn);
sorv_ice_conn* sorv_ice_conn_table_impl(sorv_core_ctx* core);
const char* sorv_ice_state_name_impl(sorv_core_ctx* core, int state);

// Runs the logic over another ICE library (tests), gathering on the given
// local addresses (none: the interfaces'). Agents that exist are destroyed.
void sorv_ice_use_library(sorv_core_ctx* core, const ice::Library* lib, const char* const* local_addresses, int count);

// ---- agents ----
sorv_ice_agent* sorv_ice_create_agent(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                      int controlling);
void sorv_ice_agent_set_callbacks(sorv_ice_agent* agent, sorv_ice_state_fn on_state, sorv_ice_candidate_fn on_candidate,
                                  sorv_ice_gathered_fn on_gathering_done, sorv_ice_recv_fn on_datagram, void* user);
int sorv_ice_start_gathering(sorv_ice_agent* agent);
int sorv_ice_get_local_description(sorv_ice_agent* agent, char* buf, size_t cap);
int sorv_ice_set_remote(sorv_ice_agent* agent, const char* description);
int sorv_ice_send(sorv_ice_agent* agent, const uint8_t* data, size_t len);
void sorv_ice_destroy_agent(sorv_ice_agent* agent);

// ---- slots and offers ----
int sorv_ice_begin_upgrade_conn(sorv_core_ctx* core, sorv_connection* conn);
int sorv_ice_accept_offer(sorv_core_ctx* core, sorv_connection* conn, const char* offer,
                          sorv_rpc_server_request* req);
sorv_ice_conn* sorv_ice_find_live(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32]);
void sorv_ice_release_conn(sorv_core_ctx* core, sorv_ice_conn* slot);
// > 0 when this side is the larger one: luid against ruid, then (equal
// uids) this host's id against rhid; -1 without rhid in that case.
int sorv_ice_compare(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid);
int sorv_ice_compare_roles(sorv_core_ctx* core, const sorv_ice_conn* slot);
// The core-to-core `iceOffer` method.
void sorv_ice_handle_offer(sorv_rpc_server_request* req, const uint8_t* args, size_t len);

// ---- the swap ----
void sorv_ice_swap_token(const sorv_connection* c, uint8_t token[8]);
int sorv_ice_send_last_frame(sorv_connection* c);
sorv_connection* sorv_ice_find_relayed_by_token(sorv_core_ctx* core, const uint8_t luid[32], const uint8_t ruid[32],
                                                const uint8_t token[8]);
void sorv_ice_utp_on_connect(sorv_core_ctx* core, sorv_utp_socket* s, void* slot);
void sorv_ice_utp_on_read(sorv_core_ctx* core, sorv_utp_socket* s, const uint8_t* data, size_t len, void* slot);
void sorv_ice_utp_on_writable(sorv_core_ctx* core, sorv_utp_socket* s, void* slot);
void sorv_ice_utp_on_error(sorv_core_ctx* core, sorv_utp_socket* s, int error, void* slot);
void sorv_ice_utp_on_close(sorv_core_ctx* core, sorv_utp_socket* s, void* slot);
