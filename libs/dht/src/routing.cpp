// The routing table: buckets over the XOR metric whose boundaries use the
// first 160 bits of an id, their splitting, upkeep and refresh.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine.h"

// Hands out the address of the list head, so a caller can tell an unknown family (null) from a
// known one whose table is still empty (pointer to a null head).
dht_bucket** dht_buckets_of(dht_engine* e, int af) {
  if (af == AF_INET) return &e->buckets4;
  if (af == AF_INET6) return &e->buckets6;
  return nullptr;
}

// Index of the last set bit among the first 160, counted from the most
// significant bit of byte 0; -1 when none is set.
int dht_lowest_bit(const uint8_t* id) {
  int i = DHT_BOUNDARY_BITS / 8 - 1;
  while (i >= 0 && id[i] == 0) i--;
  if (i < 0) return -1;
  // id[i] is non-zero here, so the inner loop ends before j goes negative. With byte 2 equal to
  // 0x50 and the later bytes zero, j walks from 7 to 3 and the result is 8 * 2 + 3 = 19.
  int j = 7;
  while ((id[i] & (0x80 >> j)) == 0) j--;
  return 8 * i + j;
}

// Which of a and b is closer to target: -1 a, 1 b, 0 equal.
int dht_xor_compare(const uint8_t* target, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < DHT_ID_LEN; i++) {
    if (a[i] == b[i]) continue;
    uint8_t xa = a[i] ^ target[i], xb = b[i] ^ target[i];
    return xa < xb ? -1 : 1;
  }
  return 0;
}

bool dht_in_bucket(const uint8_t* id, const dht_bucket* b) {
  return memcmp(b->first, id, DHT_ID_LEN) <= 0 && (!b->next || memcmp(id, b->next->first, DHT_ID_LEN) < 0);
}

// Tests upper ends alone, so it relies on the list being sorted by first with the head at the
// lowest id. Once a table has one bucket each id finds a home, and null means an unknown family or
// an empty table.
dht_bucket* dht_find_bucket(dht_engine* e, const uint8_t* id, int af) {
  dht_bucket** head = dht_buckets_of(e, af);
  if (!head) return nullptr;
  for (dht_bucket* b = *head; b; b = b->next)
    if (!b->next || memcmp(id, b->next->first, DHT_ID_LEN) < 0) return b;
  return nullptr;
}

dht_bucket* dht_previous_bucket(dht_engine* e, dht_bucket* b) {
  dht_bucket** head = dht_buckets_of(e, b->af);
  for (dht_bucket* p = *head; p; p = p->next)
    if (p->next == b) return p;
  return nullptr;
}

dht_node* dht_find_node(dht_engine* e, const uint8_t* id, int af) {
  dht_bucket* b = dht_find_bucket(e, id, af);
  if (!b) return nullptr;
  for (dht_node* n = b->nodes; n; n = n->next)
    if (memcmp(n->id, id, DHT_ID_LEN) == 0) return n;
  return nullptr;
}

bool dht_node_good(dht_engine* e, const dht_node* n) {
  return n->pinged <= 2 && n->reply_time >= e->now - 7200 && n->time >= e->now - 900;
}

// Bigger buckets are refreshed more often: a max_count of 8 gives 600 seconds, 64 gives 75, 128
// gives 37, and from 160 on the floor of 30 holds. max_count must be at least 8, or the divisor is
// zero.
int dht_bucket_refresh_interval(int max_count) {
  int v = 600 / (max_count / 8);
  return v > 30 ? v : 30;
}

namespace {

void ping_cached(dht_engine* e, dht_bucket* b) {
  if (b->cachedlen == 0) return;
  uint8_t tid[4];
  dht_make_tid(tid, "pn", 0);
  dht_send_ping(e, reinterpret_cast<sockaddr*>(&b->cached), b->cachedlen, tid, 4);
  b->cachedlen = 0;
}

// Depth of a bucket: one past the deepest set bit of its first id and of the
// next bucket's; DHT_BOUNDARY_BITS or more means it cannot split.
int bucket_depth(const dht_bucket* b) {
  int b1 = dht_lowest_bit(b->first);
  // The first bit not yet fixed by a boundary is the depth. A sole bucket starting at zero gives
  // -1 twice and so depth 0; once its neighbour starts at 0x80, both have depth 1.
  int b2 = b->next ? dht_lowest_bit(b->next->first) : -1;
  return (b1 > b2 ? b1 : b2) + 1;
}

dht_node* random_node(dht_engine* e, dht_bucket* b) {
  if (b->count == 0) return nullptr;
  int k = static_cast<int>(dht_random_u32(e) % static_cast<uint32_t>(b->count));
  dht_node* n = b->nodes;
  while (k-- > 0 && n) n = n->next;
  return n;
}

// A random id inside the bucket's range.
void bucket_random(dht_engine* e, const dht_bucket* b, uint8_t* out) {
  int depth = bucket_depth(b);
  memcpy(out, b->first, DHT_ID_LEN);
  if (depth >= DHT_BOUNDARY_BITS) return;
  uint8_t r[DHT_ID_LEN];
  if (e->hooks.random_bytes(e->hooks.user, r, sizeof r) != 0) memset(r, 0, sizeof r);
  int bit = depth;
  int byte = bit / 8;
  // Bits before depth stay as in first, which keeps the id in range, and the rest come from r. For
  // depth 3, 0xff00 >> 3 cut to one byte is 0xe0, so the top three bits survive.
  uint8_t keep = static_cast<uint8_t>(0xff00 >> (bit % 8));
  out[byte] = static_cast<uint8_t>((out[byte] & keep) | (r[byte] & ~keep));
  for (int i = byte + 1; i < DHT_ID_LEN; i++) out[i] = r[i];
}

bool one_in(dht_engine* e, uint32_t n) { return dht_random_u32(e) % n == 0; }

// The bucket a refresh queries instead of b (its neighbours when b is empty,
// sometimes when it is not); null when there is nothing to query.
dht_bucket* refresh_choice(dht_engine* e, dht_bucket* b) {
  dht_bucket* q = b;
  if (q->next && (q->count == 0 || one_in(e, 8))) q = q->next;
  if (q->count == 0 || one_in(e, 8)) {
    dht_bucket* p = dht_previous_bucket(e, q);
    if (p && p->count > 0) q = p;
  }
  return q;
}

// Both families are asked for only when both sockets are open and the other family's bucket around
// target has room, or else one time in 37. With -1 dht_send_find_node writes no want key.
int want_for(dht_engine* e, int af, const uint8_t* target) {
  if (e->s4 < 0 || e->s6 < 0) return -1;
  dht_bucket* other = dht_find_bucket(e, target, af == AF_INET ? AF_INET6 : AF_INET);
  if ((other && other->count < other->max_count) || one_in(e, 37)) return WANT4 | WANT6;
  return -1;
}

void send_refresh(dht_engine* e, dht_bucket* q, const uint8_t* target) {
  dht_node* n = random_node(e, q);
  if (!n) return;
  uint8_t tid[4];
  dht_make_tid(tid, "fn", 0);
  dht_send_find_node(e, reinterpret_cast<sockaddr*>(&n->ss), n->sslen, tid, 4, target, want_for(e, q->af, target));
  dht_pinged(e, n, q);
}

bool insert_into(dht_engine* e, dht_node* n);

}  // namespace

// Each query counts as unanswered until dht_insert_node with confirm 2 resets the counter. From
// the third on the node may soon be replaced, so the bucket's cached address is pinged as a
// successor. b may be null and is then looked up.
void dht_pinged(dht_engine* e, dht_node* n, dht_bucket* b) {
  n->pinged++;
  n->pinged_time = e->now;
  if (n->pinged >= 3) {
    if (!b) b = dht_find_bucket(e, n->id, n->ss.ss_family);
    if (b) ping_cached(e, b);
  }
}

namespace {

// Puts an already allocated node back after a split: into a bucket with
// room, splitting the own bucket when that one is full; dropped otherwise.
bool insert_into(dht_engine* e, dht_node* n) {
  for (;;) {
    // Looked up afresh in each round, because after a split the node may belong to the new half.
    dht_bucket* b = dht_find_bucket(e, n->id, n->ss.ss_family);
    if (!b) break;
    if (b->count < b->max_count) {
      n->next = b->nodes;
      b->nodes = n;
      b->count++;
      return true;
    }
    if (!dht_in_bucket(e->myid, b) || !dht_split_bucket(e, b)) break;
  }
  free(n);
  return false;
}

}  // namespace

dht_bucket* dht_split_bucket(dht_engine* e, dht_bucket* b) {
  if (!dht_in_bucket(e->myid, b)) return nullptr;  // only the own bucket splits
  int depth = bucket_depth(b);
  if (depth >= DHT_BOUNDARY_BITS) return nullptr;
  dht_bucket* nb = static_cast<dht_bucket*>(calloc(1, sizeof(dht_bucket)));
  if (!nb) return nullptr;
  // The cache holds an address without an id, so it cannot be assigned to either half; it is
  // pinged and cleared before the range changes.
  ping_cached(e, b);
  nb->af = b->af;
  memcpy(nb->first, b->first, DHT_ID_LEN);
  // Setting the first free bit gives the start of the upper half: a sole bucket yields 0x80, and
  // splitting the part below that yields 0x40.
  nb->first[depth / 8] |= static_cast<uint8_t>(0x80 >> (depth % 8));
  nb->time = b->time;
  nb->next = b->next;
  b->next = nb;
  int old_max = b->max_count;
  // The half with the own id gets the smaller capacity and the far half keeps the old one, so 128
  // turns into 64 near and 128 far.
  int near_max = old_max < 16 ? DHT_BUCKET_MIN : old_max / 2;
  if (dht_in_bucket(e->myid, b)) {
    b->max_count = near_max;
    nb->max_count = old_max;
  } else {
    b->max_count = old_max;
    nb->max_count = near_max;
  }
  // The list is detached and the count zeroed before reinsertion, because insert_into may split b
  // again while this loop runs. Each next is read before its node is relinked or freed.
  dht_node* nodes = b->nodes;
  b->nodes = nullptr;
  b->count = 0;
  while (nodes) {
    dht_node* n = nodes;
    nodes = n->next;
    insert_into(e, n);
  }
  return b;
}

namespace {

// confirm 0 leaves both times at zero, 1 sets the time last heard from, and 2 sets the reply time
// as well; dht_node_good needs both to be recent.
void set_times(dht_engine* e, dht_node* n, int confirm) {
  n->time = confirm >= 1 ? e->now : 0;
  n->reply_time = confirm >= 2 ? e->now : 0;
  n->pinged = 0;
  n->pinged_time = 0;
}

}  // namespace

// Loops only to try again after splitting the own bucket. A returned node stays owned by its
// bucket; null means the node was refused or found no place, and its address may then wait in the
// bucket's cache.
dht_node* dht_insert_node(dht_engine* e, const uint8_t id[DHT_ID_LEN], const sockaddr* sa, socklen_t salen,
                          int confirm) {
  if (!dht_valid_address(sa, salen)) return nullptr;
  if (memcmp(id, e->myid, DHT_ID_LEN) == 0) return nullptr;
  if (dht_is_martian(sa) || dht_node_blacklisted(e, sa, salen)) return nullptr;

  for (;;) {
    dht_bucket* b = dht_find_bucket(e, id, sa->sa_family);
    if (!b) return nullptr;
    bool mybucket = dht_in_bucket(e->myid, b);
    if (confirm == 2) b->time = e->now;

    for (dht_node* n = b->nodes; n; n = n->next) {
      if (memcmp(n->id, id, DHT_ID_LEN) != 0) continue;
      // An unconfirmed report changes the address only of a node not heard from for 15 minutes.
      if (confirm >= 1 || n->time < e->now - 900) {
        memcpy(&n->ss, sa, salen);
        n->sslen = salen;
      }
      if (confirm >= 1) n->time = e->now;
      if (confirm >= 2) {
        n->reply_time = e->now;
        n->pinged = 0;
        n->pinged_time = 0;
        dht_offer_to_searches(e, id, sa, salen);
      }
      return n;
    }

    if (mybucket) {
      if (sa->sa_family == AF_INET) e->mybucket4_grow_time = e->now;
      else e->mybucket6_grow_time = e->now;
    }

    // A node that stopped answering makes room in place.
    for (dht_node* n = b->nodes; n; n = n->next) {
      // The silent node's memory is reused in place, so the links and count stay as they are. The
      // 15 seconds since its last query leave time for a late reply.
      if (n->pinged >= 3 && n->pinged_time < e->now - 15) {
        memcpy(n->id, id, DHT_ID_LEN);
        memcpy(&n->ss, sa, salen);
        n->sslen = salen;
        set_times(e, n, confirm);
        if (confirm == 2) dht_offer_to_searches(e, id, sa, salen);
        return n;
      }
    }

    if (b->count < b->max_count) {
      dht_node* n = static_cast<dht_node*>(calloc(1, sizeof(dht_node)));
      if (!n) return nullptr;
      memcpy(n->id, id, DHT_ID_LEN);
      memcpy(&n->ss, sa, salen);
      n->sslen = salen;
      set_times(e, n, confirm);
      n->next = b->nodes;
      b->nodes = n;
      b->count++;
      if (confirm == 2) dht_offer_to_searches(e, id, sa, salen);
      return n;
    }

    // Full: probe one dubious node; the own bucket splits when all are good.
    bool dubious = false;
    for (dht_node* n = b->nodes; n; n = n->next) {
      if (dht_node_good(e, n)) continue;
      dubious = true;
      // One probe at most leaves per call, and nodes probed in the last 15 seconds are passed over
      // in favour of the next dubious one.
      if (n->pinged_time < e->now - 15) {
        uint8_t tid[4];
        dht_make_tid(tid, "pn", 0);
        dht_send_ping(e, reinterpret_cast<sockaddr*>(&n->ss), n->sslen, tid, 4);
        n->pinged++;
        n->pinged_time = e->now;
        break;
      }
    }
    if (mybucket && !dubious) {
      if (!dht_split_bucket(e, b)) return nullptr;
      continue;
    }
    // A confirmed address displaces the cached one, while an unconfirmed one only fills an empty
    // slot.
    if (confirm >= 1 || b->cachedlen == 0) {
      memcpy(&b->cached, sa, salen);
      b->cachedlen = salen;
    }
    if (confirm == 2) dht_offer_to_searches(e, id, sa, salen);
    return nullptr;
  }
}

// Nodes are removed at four unanswered queries, one later than dht_insert_node may overwrite them.
// pp points at the link itself, so removing the head needs no special case.
void dht_expire_buckets(dht_engine* e, dht_bucket* b) {
  for (; b; b = b->next) {
    bool changed = false;
    dht_node** pp = &b->nodes;
    while (*pp) {
      dht_node* n = *pp;
      if (n->pinged >= 4) {
        *pp = n->next;
        free(n);
        b->count--;
        changed = true;
      } else {
        pp = &n->next;
      }
    }
    if (changed) ping_cached(e, b);
  }
}

// Sends one query at most per call. The bucket's time is not touched here but by an insert with
// confirm 2, so a bucket whose query goes unanswered is due again on the next call.
int dht_refresh_buckets(dht_engine* e, int af) {
  dht_bucket** head = dht_buckets_of(e, af);
  for (dht_bucket* b = head ? *head : nullptr; b; b = b->next) {
    if (b->time >= e->now - dht_bucket_refresh_interval(b->max_count)) continue;
    uint8_t target[DHT_ID_LEN];
    bucket_random(e, b, target);
    dht_bucket* q = refresh_choice(e, b);
    if (!q || q->count == 0) continue;
    send_refresh(e, q, target);
    return 1;
  }
  return 0;
}

int dht_refresh_neighbourhood(dht_engine* e, int af) {
  dht_bucket* b = dht_find_bucket(e, e->myid, af);
  if (!b) return 0;
  uint8_t target[DHT_ID_LEN];
  memcpy(target, e->myid, DHT_ID_LEN);
  // Only byte 19 changes, so the target shares at least its first 152 bits with the own id and the
  // answers describe the closest neighbours.
  target[19] = static_cast<uint8_t>(dht_random_u32(e));
  dht_bucket* q = refresh_choice(e, b);
  if (!q) return 0;
  send_refresh(e, q, target);
  return 1;
}

void dht_free_buckets(dht_bucket* b) {
  while (b) {
    dht_bucket* next = b->next;
    dht_node* n = b->nodes;
    while (n) {
      dht_node* nn = n->next;
      free(n);
      n = nn;
    }
    free(b);
    b = next;
  }
}
