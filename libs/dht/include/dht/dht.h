// DHT engine: one Kademlia node speaking KRPC over UDP with 32-byte ids,
// get_peers/announce_peer and the engine's own mutable items
// (get_mutable/put_mutable).
//
// An engine is an object: its clock, random source, datagram output, hash
// and blacklist query are hooks given when it is created, and it keeps no
// global state, so any number of engines can live in one process (a test runs
// a few hundred behind a simulated switch). One engine is used from one
// thread; it takes no locks and never blocks.
//
// The caller owns the sockets and the loop: it hands every received datagram
// to dht_periodic (followed in memory by a zero byte) and calls dht_periodic
// without a datagram about once a second. Failures are -1 with errno set
// (EBUSY, EINVAL, EAFNOSUPPORT, ENOSPC, EPERM); nothing here prints.
//
// Events reach a callback only while the call that was given that callback
// runs: a search's later results go to the callback of the dht_periodic call
// that produced them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

enum {
  DHT_ID_LEN = 32,
  DHT_MAX_VALUE = 1152,       // largest mutable item value
  DHT_MAX_ITEMS = 4096,       // stored mutable items
  DHT_ITEM_LIFETIME = 7200,   // seconds an item stays after its last store
};

// Events given to a dht_callback.
enum {
  DHT_EVENT_VALUES = 1,         // IPv4 peers, 6 bytes each
  DHT_EVENT_VALUES6 = 2,        // IPv6 peers, 18 bytes each
  DHT_EVENT_SEARCH_DONE = 3,    // IPv4 search finished
  DHT_EVENT_SEARCH_DONE6 = 4,   // IPv6 search finished
  DHT_EVENT_MUTABLE = 5,        // mutable item value (IPv4 search)
  DHT_EVENT_MUTABLE6 = 6,       // mutable item value (IPv6 search)
  DHT_EVENT_PUT_DONE = 7,       // a put finished
};

typedef void (*dht_callback)(void* closure, int event, const uint8_t* target, const void* data, size_t data_len);

struct dht_hooks {
  void* user;
  // Whole seconds of a clock that only moves forward and starts well past
  // 7200 (Unix time does), since 0 stands for "never".
  int64_t (*now)(void* user);
  // Fills buf with random bytes: 0, or -1 when the source failed.
  int (*random_bytes)(void* user, void* buf, size_t len);
  // Sends one datagram on the given socket: bytes sent or a negative value.
  int (*sendto)(void* user, int sock, const void* buf, size_t len, const struct sockaddr* to, socklen_t tolen);
  // SHA-256 over a, b and c in order (a null or empty one is skipped); writes
  // the first min(out_len, 32) bytes of the digest.
  void (*hash)(void* user, void* out, size_t out_len, const void* a, size_t a_len, const void* b, size_t b_len,
               const void* c, size_t c_len);
  // Non-zero when the application refuses this address. May be null.
  int (*blacklisted)(void* user, const struct sockaddr* sa, socklen_t salen);
};

struct dht_engine;
struct dht_node;

// Creates an engine that is not started yet; null when out of memory.
dht_engine* dht_engine_create(const dht_hooks* hooks);
// Frees the engine and everything it holds (sockets stay the caller's).
void dht_engine_destroy(dht_engine* e);

// Starts the engine. A socket of -1 means that family is absent; client code
// is 4 bytes carried as `v` in every message sent, or null. 1 on success; -1
// with EBUSY when already started, -1 when the write-token secret cannot be
// drawn.
int dht_engine_init(dht_engine* e, int s4, int s6, const uint8_t id[DHT_ID_LEN], const uint8_t* client_code);

// Handles one datagram (buf == null or len == 0: none), then runs the
// housekeeping. buf[len] must be a zero byte (-1 with EINVAL otherwise).
// *tosleep (optional) receives the seconds until the next timer. Returns 1.
int dht_periodic(dht_engine* e, const void* buf, size_t len, const struct sockaddr* from, socklen_t fromlen,
                 int64_t* tosleep, dht_callback cb, void* closure);

// Searches. family is AF_INET or AF_INET6. 1 for a new search (or one that had
// finished), 0 when a running one was joined; -1 with EAFNOSUPPORT when that
// family has no table, ENOSPC when no search record is free.
int dht_start_search(dht_engine* e, const uint8_t target[DHT_ID_LEN], int port, int family, dht_callback cb,
                     void* closure);
int dht_get_mutable(dht_engine* e, const uint8_t target[DHT_ID_LEN], int family, dht_callback cb, void* closure);
// Stores the item locally and writes it to the nodes closest to the target
// (IPv4). -1 with EINVAL for a value of 0 or more than 1152 bytes, ENOSPC when
// the local store is full. When no walk can start, event 7 is reported at once
// and the result is the local store's (1 stored, 0 not newer).
int dht_put_mutable(dht_engine* e, const uint8_t target[DHT_ID_LEN], uint64_t seq, const void* value, size_t len,
                    dht_callback cb, void* closure);

// good + dubious nodes of the family's table; each output is optional.
int dht_count_nodes(dht_engine* e, int family, int* good, int* dubious, int* cached, int* incoming);
// Sends a ping; the result is the send result.
int dht_ping_address(dht_engine* e, const struct sockaddr* sa, socklen_t salen);
// confirm: 0 the node was named in a reply, 1 it sent us a query, 2 it
// answered ours. Returns the routing-table node or null.
dht_node* dht_insert_node(dht_engine* e, const uint8_t id[DHT_ID_LEN], const struct sockaddr* sa, socklen_t salen,
                          int confirm);

// Mutable item store.
struct dht_mutable_item;
// 1 stored or replaced, 0 refused (stored sequence number equal or higher),
// -1 when a new item would exceed DHT_MAX_ITEMS (or len is outside 1..1152).
int dht_store_mutable(dht_engine* e, const uint8_t target[DHT_ID_LEN], uint64_t seq, const void* value, size_t len);
const dht_mutable_item* dht_find_mutable(dht_engine* e, const uint8_t target[DHT_ID_LEN]);
// Reads a stored item's fields (any output may be null).
void dht_mutable_item_get(const dht_mutable_item* item, const uint8_t** target, uint64_t* seq, const uint8_t** value,
                          size_t* len, int64_t* time);
// Calls cb for each item, most recently added first, until it returns
// non-zero; returns how many calls returned zero (all items when cb is null).
typedef int (*dht_mutable_visitor)(void* data, const uint8_t* target, uint64_t seq, const uint8_t* value, size_t len,
                                   int64_t time);
int dht_foreach_mutable(dht_engine* e, dht_mutable_visitor cb, void* data);
int dht_mutable_count(dht_engine* e);
