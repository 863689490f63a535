// The engine object: start, housekeeping, write tokens, the query limiter,
// the blacklist and the stores of announced peers and mutable items.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "engine.h"

// Owns the life of an engine and the small state around routing and searches: write-token secrets,
// query limiter, blacklist, announced peers and mutable items. A caller creates the engine with
// its hooks, starts it with dht_engine_init, then calls dht_periodic with a datagram or with none.
// That call reads the clock once into e->now, passes an acceptable datagram to
// dht_process_message, then runs the timers that are due. Ages and limits here are measured
// against e->now, not a fresh clock reading. Creation fails with EINVAL unless the now,
// random_bytes, sendto and hash hooks are set.
dht_engine* dht_engine_create(const dht_hooks* hooks) {
  if (!hooks || !hooks->now || !hooks->random_bytes || !hooks->sendto || !hooks->hash) {
    errno = EINVAL;
    return nullptr;
  }
  dht_engine* e = new (std::nothrow) dht_engine;
  if (!e) return nullptr;
  e->hooks = *hooks;
  e->now = hooks->now(hooks->user);
  return e;
}

namespace {

// Each peers array is a separate allocation and must go before the entry that points to it. The
// list ends empty with a zero count, so the engine stays usable, which dht_engine_init relies on.
void free_storage(dht_engine* e) {
  while (e->storage) {
    dht_storage* next = e->storage->next;
    free(e->storage->peers);
    free(e->storage);
    e->storage = next;
  }
  e->numstorage = 0;
}

void free_items(dht_engine* e) {
  while (e->items) {
    dht_mutable_item* next = e->items->next;
    free(e->items);
    e->items = next;
  }
  e->numitems = 0;
}

// The next run falls 120 to 359 after now; the random part keeps engines that started together
// from expiring in step.
void expire_all(dht_engine* e, dht_callback cb, void* closure) {
  dht_expire_buckets(e, e->buckets4);
  dht_expire_buckets(e, e->buckets6);
  dht_expire_storage(e);
  dht_expire_mutable(e);
  dht_expire_searches(e, cb, closure);
  e->expire_stuff_time = e->now + 120 + dht_random_u32(e) % 240;
}

}  // namespace

// The lists hang off plain pointers that delete does not follow, so they are released first. The
// sockets are not closed here and remain the caller's. A null engine is accepted.
void dht_engine_destroy(dht_engine* e) {
  if (!e) return;
  dht_free_buckets(e->buckets4);
  dht_free_buckets(e->buckets6);
  dht_free_searches(e);
  free_storage(e);
  free_items(e);
  delete e;
}

// When the random hook fails the result is 0, so timers built on it take their shortest delay,
// such as 900 in dht_rotate_secrets.
uint32_t dht_random_u32(dht_engine* e) {
  uint32_t v = 0;
  if (e->hooks.random_bytes(e->hooks.user, &v, sizeof v) != 0) v = 0;
  return v;
}

int dht_rotate_secrets(dht_engine* e) {
  e->rotate_secrets_time = e->now + 900 + dht_random_u32(e) % 1800;
  // The outgoing secret must be saved before the new one is drawn: dht_check_token still accepts
  // tokens made with it, so a token handed out just before a rotation stays valid for at least
  // another 900.
  memcpy(e->oldsecret, e->secret, sizeof e->secret);
  return e->hooks.random_bytes(e->hooks.user, e->secret, sizeof e->secret) == 0 ? 0 : -1;
}

int dht_engine_init(dht_engine* e, int s4, int s6, const uint8_t id[DHT_ID_LEN], const uint8_t* client_code) {
  // A socket or a bucket marks the engine as started, and a second start is refused without
  // touching its state.
  if (e->s4 >= 0 || e->s6 >= 0 || e->buckets4 || e->buckets6) {
    errno = EBUSY;
    return -1;
  }
  e->now = e->hooks.now(e->hooks.user);
  // Searches and announced peers left from before the start are dropped, while stored mutable
  // items are kept.
  dht_free_searches(e);
  free_storage(e);
  for (int af : {AF_INET, AF_INET6}) {
    if ((af == AF_INET ? s4 : s6) < 0) continue;
    dht_bucket* b = static_cast<dht_bucket*>(calloc(1, sizeof(dht_bucket)));
    if (!b) {
      // IPv4 is handled first, so when an allocation fails buckets6 is still null and only
      // buckets4 can need freeing.
      dht_free_buckets(e->buckets4);
      e->buckets4 = nullptr;
      errno = ENOMEM;
      return -1;
    }
    b->af = af;
    b->max_count = DHT_BUCKET_MAX;
    *dht_buckets_of(e, af) = b;
  }
  memcpy(e->myid, id, DHT_ID_LEN);
  e->have_v = client_code != nullptr;
  if (client_code) {
    memcpy(e->my_v, "1:v4:", 5);
    memcpy(e->my_v + 5, client_code, 4);
  }
  // Counting the own buckets as just grown lets dht_periodic refresh the neighbourhood during the
  // first 150 after the start.
  e->mybucket4_grow_time = e->mybucket6_grow_time = e->now;
  e->confirm_nodes_time = e->now + dht_random_u32(e) % 3;
  e->search_id = static_cast<uint16_t>(dht_random_u32(e));
  e->search_time = 0;
  e->token_bucket_time = e->now;
  e->token_bucket_tokens = DHT_LIMITER_MAX;
  if (dht_rotate_secrets(e) < 0) {
    dht_free_buckets(e->buckets4);
    dht_free_buckets(e->buckets6);
    e->buckets4 = e->buckets6 = nullptr;
    return -1;
  }
  // The sockets are set only once nothing can fail any more, so after a failed allocation or
  // secret the engine can be initialised again.
  e->s4 = s4;
  e->s6 = s6;
  expire_all(e, nullptr, nullptr);
  return 1;
}

bool dht_valid_address(const sockaddr* sa, socklen_t salen) {
  if (!sa) return false;
  // The upper bound matters as much as the lower: dht_blacklist_node copies salen bytes into a
  // sockaddr_storage after this check.
  if (sa->sa_family == AF_INET) return salen >= sizeof(sockaddr_in) && salen <= sizeof(sockaddr_storage);
  if (sa->sa_family == AF_INET6) return salen >= sizeof(sockaddr_in6) && salen <= sizeof(sockaddr_storage);
  return false;
}

bool dht_is_martian(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    return sin->sin_port == 0 || a[0] == 0 || a[0] == 127 || a[0] >= 224;
  }
  if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
    static const uint8_t zeros[16] = {};
    static const uint8_t v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The 0xc0 mask keeps the top two bits of the second byte, so fe80 to febf (link-local) match.
    // Fifteen zero bytes followed by 0 or 1 are the unspecified and loopback addresses.
    return sin6->sin6_port == 0 || a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) ||
           (memcmp(a, zeros, 15) == 0 && (a[15] == 0 || a[15] == 1)) || memcmp(a, v4mapped, 12) == 0;
  }
  return false;
}

// Compares family, port and address field by field, so padding and the IPv6 flow label and scope
// do not count. Two ports on one IP are different nodes.
bool dht_same_address(const sockaddr* a, const sockaddr_storage* b) {
  if (a->sa_family != b->ss_family) return false;
  if (a->sa_family == AF_INET) {
    const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(a);
    const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && memcmp(&x->sin_addr, &y->sin_addr, 4) == 0;
  }
  if (a->sa_family == AF_INET6) {
    const sockaddr_in6* x = reinterpret_cast<const sockaddr_in6*>(a);
    const sockaddr_in6* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return false;
}

bool dht_node_blacklisted(dht_engine* e, const sockaddr* sa, socklen_t salen) {
  if (e->hooks.blacklisted && e->hooks.blacklisted(e->hooks.user, sa, salen)) return true;
  // Unused slots are all zero, and family 0 matches neither IP family, so the whole ring can be
  // scanned without a fill count.
  for (int i = 0; i < DHT_BLACKLIST; i++)
    if (dht_same_address(sa, &e->blacklist[i])) return true;
  return false;
}

void dht_blacklist_node(dht_engine* e, const uint8_t* id, const sockaddr* sa, socklen_t salen) {
  if (!dht_valid_address(sa, salen)) return;
  // Only the node at the sender's address: a broken reply must not fail
  // another node whose id it quotes.
  dht_node* n = id ? dht_find_node(e, id, sa->sa_family) : nullptr;
  if (n && dht_same_address(sa, &n->ss)) {
    n->pinged = 3;
    dht_pinged(e, n, nullptr);  // pinged 4: failed; the bucket tries its cached candidate
  }
  dht_search_forget_address(e, sa, salen);
  // The slot is cleared first because salen may be shorter than it. The index runs from 0 to 9 and
  // wraps, so an eleventh entry replaces the oldest.
  memset(&e->blacklist[e->next_blacklisted], 0, sizeof(sockaddr_storage));
  memcpy(&e->blacklist[e->next_blacklisted], sa, salen);
  e->next_blacklisted = (e->next_blacklisted + 1) % DHT_BLACKLIST;
}

// Tokens are added only once the bucket is empty, by the time since the last refill: 3 later gives
// 300, and anything past 4 gives the cap of 400. Testing elapsed first keeps the product small.
// With no time passed, or a clock that went back, the refill is 0 and the query is refused.
bool dht_rate_limit(dht_engine* e) {
  if (e->token_bucket_tokens == 0) {
    int64_t elapsed = e->now - e->token_bucket_time;
    int64_t refill = elapsed > DHT_LIMITER_MAX / DHT_LIMITER_RATE ? int64_t{DHT_LIMITER_MAX} : int64_t{DHT_LIMITER_RATE} * elapsed;
    e->token_bucket_tokens = refill > 0 ? static_cast<int>(refill) : 0;
    e->token_bucket_time = e->now;
  }
  if (e->token_bucket_tokens == 0) return false;
  e->token_bucket_tokens--;
  return true;
}

// Hashes a secret with the sender's IP and port, so a token can be checked later without storing
// anything per sender. Any family but AF_INET is read as IPv6, so the address must have been
// validated before.
void dht_make_token(dht_engine* e, const sockaddr* sa, bool old, uint8_t out[DHT_TOKEN_LEN]) {
  const void* ip;
  size_t iplen;
  uint16_t port;
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(sa);
    ip = &sin->sin_addr;
    iplen = 4;
    port = ntohs(sin->sin_port);
  } else {
    const sockaddr_in6* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip = &sin6->sin6_addr;
    iplen = 16;
    port = ntohs(sin6->sin6_port);
  }
  // A fixed low-byte-first order makes the hash input independent of the host's byte order.
  uint8_t port_le[2] = {static_cast<uint8_t>(port & 0xff), static_cast<uint8_t>(port >> 8)};
  e->hooks.hash(e->hooks.user, out, DHT_TOKEN_LEN, old ? e->oldsecret : e->secret, sizeof e->secret, ip, iplen,
                port_le, 2);
}

bool dht_check_token(dht_engine* e, const uint8_t* token, int token_len, const sockaddr* sa) {
  if (token_len != DHT_TOKEN_LEN) return false;
  uint8_t t[DHT_TOKEN_LEN];
  dht_make_token(e, sa, false, t);
  if (memcmp(t, token, DHT_TOKEN_LEN) == 0) return true;
  dht_make_token(e, sa, true, t);
  return memcmp(t, token, DHT_TOKEN_LEN) == 0;
}

dht_storage* dht_find_storage(dht_engine* e, const uint8_t* id) {
  for (dht_storage* st = e->storage; st; st = st->next)
    if (memcmp(st->id, id, DHT_ID_LEN) == 0) return st;
  return nullptr;
}

// Returns 1 for a new peer, 0 when a known one is renewed or the list is full, and -1 on a bad
// address length, a full hash table or lack of memory.
int dht_store_peer(dht_engine* e, const uint8_t* id, const uint8_t* ip, int iplen, unsigned short port) {
  if (iplen != 4 && iplen != 16) return -1;
  dht_storage* st = dht_find_storage(e, id);
  if (!st) {
    if (e->numstorage >= DHT_MAX_HASHES) return -1;
    st = static_cast<dht_storage*>(calloc(1, sizeof(dht_storage)));
    if (!st) return -1;
    memcpy(st->id, id, DHT_ID_LEN);
    st->next = e->storage;
    e->storage = st;
    e->numstorage++;
  }
  for (int i = 0; i < st->numpeers; i++) {
    dht_peer* p = &st->peers[i];
    if (p->port == port && p->len == iplen && memcmp(p->ip, ip, static_cast<size_t>(iplen)) == 0) {
      p->time = e->now;
      return 0;
    }
  }
  if (st->numpeers >= st->maxpeers) {
    if (st->maxpeers >= DHT_MAX_PEERS) return 0;
    // Capacity runs 2, 4, 8 up to 2048. DHT_MAX_PEERS is tested before doubling, so it has to stay
    // a power of two to be an exact limit.
    int n = st->maxpeers == 0 ? 2 : st->maxpeers * 2;
    dht_peer* grown = static_cast<dht_peer*>(realloc(st->peers, static_cast<size_t>(n) * sizeof(dht_peer)));
    // A failed realloc leaves the old array valid, so st->peers may only be replaced after this
    // check.
    if (!grown) return -1;
    st->peers = grown;
    st->maxpeers = n;
  }
  dht_peer* p = &st->peers[st->numpeers++];
  memset(p, 0, sizeof *p);
  p->time = e->now;
  memcpy(p->ip, ip, static_cast<size_t>(iplen));
  p->len = static_cast<uint16_t>(iplen);
  p->port = port;
  return 1;
}

void dht_expire_storage(dht_engine* e) {
  dht_storage** pp = &e->storage;
  while (*pp) {
    dht_storage* st = *pp;
    for (int i = 0; i < st->numpeers;) {
      if (st->peers[i].time < e->now - DHT_PEER_LIFETIME) {
        // The last peer fills the gap and i stays put, so the moved peer is examined next. The
        // order of peers is not kept.
        st->peers[i] = st->peers[st->numpeers - 1];
        st->numpeers--;
      } else {
        i++;
      }
    }
    if (st->numpeers == 0) {
      *pp = st->next;
      free(st->peers);
      free(st);
      e->numstorage--;
    } else {
      // The link advances only past a kept entry; after a removal it already points at the next
      // one.
      pp = &st->next;
    }
  }
}

// Returns 1 when stored, 0 when the held seq is equal or higher, and -1 for a bad length, a full
// table or lack of memory. With seq 5 held, 5 is ignored and 6 overwrites the item in place.
int dht_store_mutable(dht_engine* e, const uint8_t target[DHT_ID_LEN], uint64_t seq, const void* value, size_t len) {
  if (!value || len < 1 || len > DHT_MAX_VALUE) return -1;
  dht_mutable_item* it = const_cast<dht_mutable_item*>(dht_find_mutable(e, target));
  if (it) {
    if (it->seq >= seq) return 0;
  } else {
    if (e->numitems >= DHT_MAX_ITEMS) return -1;
    it = static_cast<dht_mutable_item*>(calloc(1, sizeof(dht_mutable_item)));
    if (!it) return -1;
    memcpy(it->target, target, DHT_ID_LEN);
    it->next = e->items;
    e->items = it;
    e->numitems++;
  }
  it->seq = seq;
  memcpy(it->value, value, len);
  it->len = len;
  it->time = e->now;
  return 1;
}

const dht_mutable_item* dht_find_mutable(dht_engine* e, const uint8_t target[DHT_ID_LEN]) {
  for (dht_mutable_item* it = e->items; it; it = it->next)
    if (memcmp(it->target, target, DHT_ID_LEN) == 0) return it;
  return nullptr;
}

// The pointers handed out lead into the item itself: they are borrowed, and end when
// dht_expire_mutable frees it. Null outputs are skipped.
void dht_mutable_item_get(const dht_mutable_item* item, const uint8_t** target, uint64_t* seq, const uint8_t** value,
                          size_t* len, int64_t* time) {
  if (target) *target = item->target;
  if (seq) *seq = item->seq;
  if (value) *value = item->value;
  if (len) *len = item->len;
  if (time) *time = item->time;
}

// A non-zero result from the callback stops the walk, and that item is not counted. The next link
// is read after the callback, which therefore must not cause the current item to be freed.
int dht_foreach_mutable(dht_engine* e, dht_mutable_visitor cb, void* data) {
  int n = 0;
  for (dht_mutable_item* it = e->items; it; it = it->next) {
    if (cb && cb(data, it->target, it->seq, it->value, it->len, it->time) != 0) break;
    n++;
  }
  return n;
}

int dht_mutable_count(dht_engine* e) { return e->numitems; }

void dht_expire_mutable(dht_engine* e) {
  dht_mutable_item** pp = &e->items;
  while (*pp) {
    dht_mutable_item* it = *pp;
    if (it->time < e->now - DHT_ITEM_LIFETIME) {
      *pp = it->next;
      free(it);
      e->numitems--;
    } else {
      pp = &it->next;
    }
  }
}

int dht_count_nodes(dht_engine* e, int family, int* good, int* dubious, int* cached, int* incoming) {
  int g = 0, d = 0, c = 0, in = 0;
  dht_bucket** head = dht_buckets_of(e, family);
  for (dht_bucket* b = head ? *head : nullptr; b; b = b->next) {
    for (dht_node* n = b->nodes; n; n = n->next) {
      if (dht_node_good(e, n)) {
        g++;
        // Counts good nodes whose latest message was not an answer to us, that is, nodes that last
        // contacted us by themselves.
        if (n->time > n->reply_time) in++;
      } else {
        d++;
      }
    }
    if (b->cachedlen > 0) c++;
  }
  if (good) *good = g;
  if (dubious) *dubious = d;
  if (cached) *cached = c;
  if (incoming) *incoming = in;
  return g + d;
}

int dht_ping_address(dht_engine* e, const struct sockaddr* sa, socklen_t salen) {
  uint8_t tid[4];
  // The "pn" prefix is what handle_reply looks for to confirm the node when its pong arrives.
  dht_make_tid(tid, "pn", 0);
  return dht_send_ping(e, sa, salen, tid, 4);
}

int dht_periodic(dht_engine* e, const void* buf, size_t len, const struct sockaddr* from, socklen_t fromlen,
                 int64_t* tosleep, dht_callback cb, void* closure) {
  e->now = e->hooks.now(e->hooks.user);
  if (buf && len > 0) {
    const uint8_t* data = static_cast<const uint8_t*>(buf);
    // The parser expects a zero byte just past the data, so the caller's buffer must hold len + 1
    // bytes. Without the zero the call ends before any timer runs.
    if (data[len] != 0) {
      errno = EINVAL;
      return -1;
    }
    if (dht_valid_address(from, fromlen) && !dht_is_martian(from) && !dht_node_blacklisted(e, from, fromlen))
      dht_process_message(e, data, len, from, fromlen, cb, closure);
  }

  if (e->now >= e->rotate_secrets_time) dht_rotate_secrets(e);
  if (e->now >= e->expire_stuff_time) expire_all(e, cb, closure);
  if (e->search_time > 0 && e->now >= e->search_time) dht_step_searches(e, cb, closure);
  if (e->now >= e->confirm_nodes_time) {
    // The bitwise | makes both families refresh; || would skip IPv6 whenever IPv4 had sent
    // something.
    int sent = dht_refresh_buckets(e, AF_INET) | dht_refresh_buckets(e, AF_INET6);
    if (!sent) {
      if (e->buckets4 && e->mybucket4_grow_time >= e->now - 150) sent |= dht_refresh_neighbourhood(e, AF_INET);
      if (e->buckets6 && e->mybucket6_grow_time >= e->now - 150) sent |= dht_refresh_neighbourhood(e, AF_INET6);
    }
    // After a query went out the next look comes in 5 to 14, otherwise in 60 to 179.
    e->confirm_nodes_time = e->now + (sent ? 5 + dht_random_u32(e) % 10 : 60 + dht_random_u32(e) % 120);
  }
  if (tosleep) {
    // Only the node and search timers shorten the sleep; secret rotation and expiry run on the
    // first call after they fall due.
    int64_t next = e->confirm_nodes_time;
    if (e->search_time > 0 && e->search_time < next) next = e->search_time;
    *tosleep = next > e->now ? next - e->now : 0;
  }
  return 1;
}
