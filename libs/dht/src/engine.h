// Private state of a DHT engine, shared by its source files and its tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "dht/dht.h"

// Defines the limits and the in-memory state that the engine's parts work on, and the calls
// between them. One dht_engine owns everything: a bucket list per address family, the searches,
// and the stores of peers and mutable items, all as singly linked lists. An incoming datagram is
// decoded into a dht_message, acted on through the routing, search and store functions, and
// answered by the dht_send_ functions. Times are int64_t values on the scale of the now hook and
// are compared with the engine's now field. There is no locking, so calls on one engine must not
// overlap.
enum {
  DHT_BUCKET_MAX = 128,         // capacity of the initial and far buckets
  DHT_BUCKET_MIN = 8,           // the own bucket halves down to this
  DHT_BOUNDARY_BITS = 160,      // only these leading bits decide bucket ranges
  DHT_SEARCH_NODES = 14,
  DHT_MAX_SEARCHES = 1024,
  DHT_SEARCH_EXPIRE = 3720,
  DHT_MAX_TOKEN = 40,           // a search node keeps tokens shorter than this
  DHT_TOKEN_LEN = 8,
  DHT_MAX_HASHES = 16384,
  DHT_MAX_PEERS = 2048,
  DHT_PEER_LIFETIME = 1920,
  DHT_BLACKLIST = 10,
  DHT_LIMITER_MAX = 400,
  DHT_LIMITER_RATE = 100,
  DHT_ERROR_CODE = 203,
  DHT_SMALL_BUF = 512,
  DHT_BIG_BUF = 2048,
};

// One known node in a routing bucket. The gap between time and reply_time matters: a node may send
// us queries without ever having answered one of ours.
struct dht_node {
  uint8_t id[DHT_ID_LEN];
  sockaddr_storage ss;
  socklen_t sslen;
  int64_t time;         // last message received from it; 0 never
  int64_t reply_time;   // last answer to one of our queries; 0 never
  int64_t pinged_time;  // last query sent to it
  // dht_blacklist_node sets this to 3 and then calls dht_pinged, which takes the node to the
  // failed count of 4.
  int pinged;           // queries since its last answer
  dht_node* next;
};

// A range of ids for one family, kept in a linked list. Buckets are made with calloc, so an
// all-zero bucket has to remain a valid empty one.
struct dht_bucket {
  int af;
  uint8_t first[DHT_ID_LEN];
  int count;
  int max_count;
  int64_t time;  // a node of this bucket last answered us
  dht_node* nodes;
  // The address of a candidate waiting for a place; a cachedlen of 0 means there is none.
  sockaddr_storage cached;
  socklen_t cachedlen;
  dht_bucket* next;
};

// A node taking part in one search. It is separate from dht_node, so the same peer can appear in
// both with its own timers and ping count.
struct dht_search_node {
  uint8_t id[DHT_ID_LEN];
  sockaddr_storage ss;
  socklen_t sslen;
  int64_t request_time;
  int64_t reply_time;
  int pinged;
  // The write token this node gave us; it has to be sent back to that node when announcing or
  // putting.
  uint8_t token[DHT_MAX_TOKEN];
  int token_len;
  bool replied;
  // Set by handle_reply when the node confirms our announce or put.
  bool acked;
};

// One lookup, for peers or for a mutable item, in a single address family. Replies find it through
// tid together with the family they came from.
struct dht_search {
  uint16_t tid;
  int af;
  int64_t step_time;
  uint8_t id[DHT_ID_LEN];
  uint16_t port;
  bool done;
  // Decides which replies count: "gm" and "pm" for a mutable search, "gp" and "ap" for a peer
  // search. handle_reply treats a mismatch as an unknown search.
  bool is_mutable;
  dht_search_node nodes[DHT_SEARCH_NODES];
  int numnodes;
  // The highest seq seen so far and its value. It means something only when found_len is above 0,
  // since 0 is also a possible seq.
  uint64_t found_seq;
  uint8_t found_value[DHT_MAX_VALUE];
  size_t found_len;
  bool put;
  uint64_t put_seq;
  uint8_t put_value[DHT_MAX_VALUE];
  size_t put_len;
  dht_search* next;
};

// An announced peer. The ip holds 4 or 16 bytes in network order as told by len, and port is in
// host order.
struct dht_peer {
  int64_t time;
  uint8_t ip[16];
  uint16_t len;
  uint16_t port;
};

// The peers announced for one hash. The array has room for maxpeers entries, of which the first
// numpeers are in use; both are 0 while peers is null.
struct dht_storage {
  uint8_t id[DHT_ID_LEN];
  int numpeers, maxpeers;
  dht_peer* peers;
  dht_storage* next;
};

// A stored value and its version. The value sits inside the struct, so an update never moves the
// item and pointers to it stay valid until it expires.
struct dht_mutable_item {
  uint8_t target[DHT_ID_LEN];
  uint64_t seq;
  uint8_t value[DHT_MAX_VALUE];
  size_t len;
  int64_t time;
  dht_mutable_item* next;
};

struct dht_engine {
  dht_hooks hooks;
  // -1 stands for no socket; dht_engine_init takes any value of 0 or more as already started.
  int s4 = -1, s6 = -1;
  uint8_t myid[DHT_ID_LEN] = {};
  bool have_v = false;
  // Nine bytes, five of prefix and four of code, with no terminating zero, so it must be written
  // by length and not as a string.
  uint8_t my_v[9] = {};  // "1:v4:" and the client code
  // Set on creation and refreshed by dht_engine_init and dht_periodic, so all work within one call
  // sees the same time.
  int64_t now = 0;

  dht_bucket* buckets4 = nullptr;
  dht_bucket* buckets6 = nullptr;
  dht_storage* storage = nullptr;
  int numstorage = 0;
  dht_search* searches = nullptr;
  int numsearches = 0;
  uint16_t search_id = 0;
  int64_t search_time = 0;  // 0: none
  int64_t mybucket4_grow_time = 0, mybucket6_grow_time = 0;
  int64_t expire_stuff_time = 0;
  int64_t confirm_nodes_time = 0;

  // dht_check_token accepts tokens made with either one; new tokens are made with secret.
  uint8_t secret[8] = {}, oldsecret[8] = {};
  int64_t rotate_secrets_time = 0;

  // A ring: next_blacklisted is the slot to overwrite next, which is the oldest once the ring is
  // full.
  sockaddr_storage blacklist[DHT_BLACKLIST] = {};
  int next_blacklisted = 0;

  int64_t token_bucket_time = 0;
  // Queries that may still be handled before dht_rate_limit has to refill.
  int token_bucket_tokens = 0;

  dht_mutable_item* items = nullptr;
  int numitems = 0;
};

// ---- wire (wire.cpp) ----
struct dht_message {
  // Transaction id chosen by the querying side. Answers repeat it unchanged, so its length must
  // travel with it.
  uint8_t tid[16];
  int tid_len;
  uint8_t id[DHT_ID_LEN];
  uint8_t info_hash[DHT_ID_LEN];
  uint8_t target[DHT_ID_LEN];
  int port;
  int implied_port;
  uint8_t token[128];
  int token_len;
  // Room for 16 IPv4 entries of 38 bytes; nodes6 below holds 16 IPv6 entries of 50.
  uint8_t nodes[608];
  int nodes_len;
  uint8_t nodes6[800];
  int nodes6_len;
  uint8_t values[2048];
  int values_len;
  uint8_t values6[2048];
  int values6_len;
  int want;  // -1 absent, else WANT4 | WANT6
  // Tells a missing seq from a seq of 0; a put without one is refused.
  bool has_seq;
  uint64_t seq;
  uint8_t blob[DHT_MAX_VALUE];
  int blob_len;
};

// Bits that can be combined, so a query can ask for nodes of both families.
enum { WANT4 = 1, WANT6 = 2 };

// The query kinds are positive, so a caller can sort out errors and replies first and pass the
// rest on as queries.
enum {
  DHT_MSG_ERROR = -1,  // unparseable
  DHT_MSG_REPLY = 0,
  DHT_MSG_PING = 1,
  DHT_MSG_FIND_NODE,
  DHT_MSG_GET_PEERS,
  DHT_MSG_ANNOUNCE_PEER,
  DHT_MSG_GET_MUTABLE,
  DHT_MSG_PUT_MUTABLE,
};

// Decodes buf[0..len) (buf[len] is a zero byte that is never read past).
int dht_parse_message(const uint8_t* buf, size_t len, dht_message* m);

// Growable-free writer into a fixed buffer; overflow sticks.
struct dht_writer {
  // The target buffer belongs to the caller. Because overflow stays set, a message can be built
  // with many puts and checked once at the end.
  uint8_t* buf;
  size_t cap;
  size_t len;
  bool overflow;
};
void dht_put(dht_writer* w, const void* data, size_t n);
void dht_puts(dht_writer* w, const char* s);
void dht_putf(dht_writer* w, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Messages out (wire.cpp). Each returns the send result; -1 with errno on failure.
int dht_send_datagram(dht_engine* e, const void* buf, size_t len, const sockaddr* sa, socklen_t salen);
int dht_send_ping(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len);
int dht_send_pong(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len);
int dht_send_find_node(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                       const uint8_t* target, int want);
int dht_send_nodes_peers(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                         const uint8_t* nodes, int nodes_len, const uint8_t* nodes6, int nodes6_len, int af,
                         dht_storage* st, const uint8_t* token, int token_len);
int dht_send_get_peers(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                       const uint8_t* info_hash);
int dht_send_announce_peer(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                           const uint8_t* info_hash, unsigned port, const uint8_t* token, int token_len);
int dht_send_get_mutable(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                         const uint8_t* target);
int dht_send_put_mutable(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                         const uint8_t* target, uint64_t seq, const uint8_t* value, size_t value_len,
                         const uint8_t* token, int token_len);
int dht_send_mutable_reply(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                           const dht_mutable_item* item, const uint8_t* nodes, int nodes_len, const uint8_t* nodes6,
                           int nodes6_len, const uint8_t* token, int token_len);
int dht_send_error(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len, int code,
                   const char* message);
// Closest good nodes for a reply (want < 0: the sender's family).
void dht_closest_nodes(dht_engine* e, int af, const uint8_t* target, uint8_t* out, int* out_len);
int dht_send_closest_nodes(dht_engine* e, const sockaddr* sa, socklen_t salen, const uint8_t* tid, int tid_len,
                           const uint8_t* target, int want, int af, dht_storage* st, const uint8_t* token,
                           int token_len);

// A two-letter prefix and a 16-bit number fill the four bytes, which is why handle_reply rejects
// any other length.
void dht_make_tid(uint8_t tid[4], const char* prefix, uint16_t seqno);
bool dht_tid_match(const uint8_t* tid, int tid_len, const char* prefix, uint16_t* seqno);

// ---- helpers (engine.cpp) ----
uint32_t dht_random_u32(dht_engine* e);
// An IPv4 or IPv6 address whose length covers its structure.
bool dht_valid_address(const sockaddr* sa, socklen_t salen);
bool dht_is_martian(const sockaddr* sa);
bool dht_same_address(const sockaddr* a, const sockaddr_storage* b);
bool dht_node_blacklisted(dht_engine* e, const sockaddr* sa, socklen_t salen);
// A null id is allowed: the address is then blacklisted without touching a routing node.
void dht_blacklist_node(dht_engine* e, const uint8_t* id, const sockaddr* sa, socklen_t salen);
bool dht_rate_limit(dht_engine* e);
void dht_make_token(dht_engine* e, const sockaddr* sa, bool old, uint8_t out[DHT_TOKEN_LEN]);
bool dht_check_token(dht_engine* e, const uint8_t* token, int token_len, const sockaddr* sa);
int dht_rotate_secrets(dht_engine* e);
dht_storage* dht_find_storage(dht_engine* e, const uint8_t* id);
int dht_store_peer(dht_engine* e, const uint8_t* id, const uint8_t* ip, int iplen, unsigned short port);
void dht_expire_storage(dht_engine* e);
void dht_expire_mutable(dht_engine* e);

// ---- routing (routing.cpp) ----
int dht_lowest_bit(const uint8_t* id);
int dht_xor_compare(const uint8_t* target, const uint8_t* a, const uint8_t* b);
bool dht_in_bucket(const uint8_t* id, const dht_bucket* b);
dht_bucket* dht_find_bucket(dht_engine* e, const uint8_t* id, int af);
dht_bucket* dht_previous_bucket(dht_engine* e, dht_bucket* b);
dht_node* dht_find_node(dht_engine* e, const uint8_t* id, int af);
bool dht_node_good(dht_engine* e, const dht_node* n);
int dht_bucket_refresh_interval(int max_count);
dht_bucket* dht_split_bucket(dht_engine* e, dht_bucket* b);
void dht_pinged(dht_engine* e, dht_node* n, dht_bucket* b);
void dht_expire_buckets(dht_engine* e, dht_bucket* b);
int dht_refresh_buckets(dht_engine* e, int af);
int dht_refresh_neighbourhood(dht_engine* e, int af);
void dht_free_buckets(dht_bucket* b);
// The result may be null, which dht_count_nodes checks before following it.
dht_bucket** dht_buckets_of(dht_engine* e, int af);

// ---- searches (search.cpp) ----
dht_search* dht_find_search(dht_engine* e, uint16_t tid, int af);
dht_search_node* dht_search_add_node(dht_engine* e, dht_search* sr, const uint8_t* id, const sockaddr* sa,
                                     socklen_t salen, bool replied, const uint8_t* token, int token_len);
// With a null node the caller names no particular target, as handle_reply does after each search
// reply.
int dht_search_send_get(dht_engine* e, dht_search* sr, dht_search_node* n);
void dht_search_step(dht_engine* e, dht_search* sr, dht_callback cb, void* closure);
void dht_offer_to_searches(dht_engine* e, const uint8_t* id, const sockaddr* sa, socklen_t salen);
void dht_expire_searches(dht_engine* e, dht_callback cb, void* closure);
void dht_free_searches(dht_engine* e);
void dht_search_forget_address(dht_engine* e, const sockaddr* sa, socklen_t salen);
void dht_step_searches(dht_engine* e, dht_callback cb, void* closure);

// ---- messages in (receive.cpp) ----
void dht_process_message(dht_engine* e, const uint8_t* buf, size_t len, const sockaddr* from, socklen_t fromlen,
                         dht_callback cb, void* closure);
