// Searches: get_peers walks (with an optional announce) and mutable-item
// walks (get_mutable, with an optional put), their node lists and steps.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine.h"

dht_search* dht_find_search(dht_engine* e, uint16_t tid, int af) {
  for (dht_search* sr = e->searches; sr; sr = sr->next)
    if (sr->tid == tid && sr->af == af) return sr;
  return nullptr;
}

// Keeps sr->nodes sorted by distance to sr->id, without duplicates and at most DHT_SEARCH_NODES
// long; the walk depends on that order. A known id has its address updated in place. The returned
// pointer is good only until the array is next shifted.
dht_search_node* dht_search_add_node(dht_engine* e, dht_search* sr, const uint8_t* id, const sockaddr* sa,
                                     socklen_t salen, bool replied, const uint8_t* token, int token_len) {
  if (sa->sa_family != sr->af || salen > static_cast<socklen_t>(sizeof(sockaddr_storage))) return nullptr;
  dht_search_node* n = nullptr;
  int i = 0;
  for (; i < sr->numnodes; i++) {
    if (memcmp(id, sr->nodes[i].id, DHT_ID_LEN) == 0) {
      n = &sr->nodes[i];
      break;
    }
    if (dht_xor_compare(sr->id, id, sr->nodes[i].id) < 0) break;
  }
  if (!n) {
    if (i >= DHT_SEARCH_NODES) return nullptr;
    // In a full list the farthest entry is dropped to make room. Inserting at index 1 of three
    // entries moves the two at 1 and 2 to 2 and 3.
    if (sr->numnodes == DHT_SEARCH_NODES) sr->numnodes--;
    if (sr->numnodes > i)
      memmove(&sr->nodes[i + 1], &sr->nodes[i], static_cast<size_t>(sr->numnodes - i) * sizeof(dht_search_node));
    n = &sr->nodes[i];
    memset(n, 0, sizeof *n);
    memcpy(n->id, id, DHT_ID_LEN);
    sr->numnodes++;
  }
  memcpy(&n->ss, sa, salen);
  n->sslen = salen;
  // A reply clears the unanswered count, so the later announce or put starts with its own three
  // tries.
  if (replied) {
    n->replied = true;
    n->reply_time = e->now;
    n->request_time = 0;
    n->pinged = 0;
  }
  // A missing, empty or overlong token leaves the one already held in place.
  if (token && token_len > 0 && token_len < DHT_MAX_TOKEN) {
    memcpy(n->token, token, static_cast<size_t>(token_len));
    n->token_len = token_len;
  }
  return n;
}

namespace {

void mark_routing_node(dht_engine* e, int af, const uint8_t* id) {
  dht_node* node = dht_find_node(e, id, af);
  if (node) dht_pinged(e, node, nullptr);
}

// The query is counted twice, on the search's own entry and on the routing node of the same id if
// there is one, so silence met during a search also ages the routing table.
void counted_query(dht_engine* e, dht_search* sr, dht_search_node* n) {
  n->pinged++;
  n->request_time = e->now;
  mark_routing_node(e, sr->af, n->id);
}

// The search is marked done before the callback runs. A put reports its own event, a get that
// found a value delivers it, and a get without one ends with the same event as a peer search.
void search_done(dht_engine* e, dht_search* sr, dht_callback cb, void* closure) {
  sr->done = true;
  sr->step_time = e->now;
  if (!cb) return;
  if (sr->put)
    cb(closure, DHT_EVENT_PUT_DONE, sr->id, nullptr, 0);
  else if (sr->is_mutable && sr->found_len > 0)
    cb(closure, sr->af == AF_INET ? DHT_EVENT_MUTABLE : DHT_EVENT_MUTABLE6, sr->id, sr->found_value, sr->found_len);
  else
    cb(closure, sr->af == AF_INET ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6, sr->id, nullptr, 0);
}

// Tells whether the walk ends with a write: a mutable search needs a pending put, a peer search a
// non-zero port to announce.
bool search_writes(const dht_search* sr) { return sr->is_mutable ? sr->put : sr->port != 0; }

}  // namespace

// With n null it picks the farthest entry that is still eligible: fewer than three tries, no reply
// yet, and no request in the last 10 seconds. A given n must pass the same tests. Returns 1 when a
// query was attempted, whatever the send returned.
int dht_search_send_get(dht_engine* e, dht_search* sr, dht_search_node* n) {
  if (!n) {
    for (int i = sr->numnodes - 1; i >= 0; i--) {
      dht_search_node* c = &sr->nodes[i];
      if (c->pinged < 3 && !c->replied && c->request_time < e->now - 10) {
        n = c;
        break;
      }
    }
    if (!n) return 0;
  }
  if (n->pinged >= 3 || n->replied || n->request_time >= e->now - 10) return 0;
  uint8_t tid[4];
  dht_make_tid(tid, sr->is_mutable ? "gm" : "gp", sr->tid);
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&n->ss);
  if (sr->is_mutable)
    dht_send_get_mutable(e, sa, n->sslen, tid, 4, sr->id);
  else
    dht_send_get_peers(e, sa, n->sslen, tid, 4, sr->id);
  counted_query(e, sr, n);
  return 1;
}

// One turn of the walk. While one of the eight closest live nodes has not replied, it queries;
// once they all have, it finishes, or first writes to them until each has acknowledged. Nodes with
// three unanswered queries are skipped, so farther ones move up into the eight.
void dht_search_step(dht_engine* e, dht_search* sr, dht_callback cb, void* closure) {
  int live = 0;
  bool all_replied = true;
  for (int i = 0; i < sr->numnodes && live < 8; i++) {
    dht_search_node* n = &sr->nodes[i];
    if (n->pinged >= 3) continue;
    if (!n->replied) {
      all_replied = false;
      break;
    }
    live++;
  }

  if (!all_replied) {
    // At most one round of four queries leaves every 10 seconds or so. A new search has step_time
    // zero, which lets its first round through at once.
    if (sr->step_time + 10 >= e->now) return;
    int sent = 0;
    for (int i = 0; i < sr->numnodes && sent < 4; i++) sent += dht_search_send_get(e, sr, &sr->nodes[i]);
    sr->step_time = e->now;
    return;
  }

  // No live node is left to ask, or there is nothing to write, so the search ends here.
  if (live == 0 || !search_writes(sr)) {
    search_done(e, sr, cb, closure);
    return;
  }

  bool all_acked = true;
  live = 0;
  for (int i = 0; i < sr->numnodes && live < 8; i++) {
    dht_search_node* n = &sr->nodes[i];
    if (n->pinged >= 3) continue;
    live++;
    // Without a token no write can be sent to this node, so it counts as acknowledged rather than
    // holding up the end of the search.
    if (n->token_len == 0) n->acked = true;
    if (n->acked) continue;
    all_acked = false;
    uint8_t tid[4];
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&n->ss);
    if (sr->is_mutable) {
      dht_make_tid(tid, "pm", sr->tid);
      dht_send_put_mutable(e, sa, n->sslen, tid, 4, sr->id, sr->put_seq, sr->put_value, sr->put_len, n->token,
                           n->token_len);
    } else {
      dht_make_tid(tid, "ap", sr->tid);
      dht_send_announce_peer(e, sa, n->sslen, tid, 4, sr->id, sr->port, n->token, n->token_len);
    }
    counted_query(e, sr, n);
  }
  if (all_acked)
    search_done(e, sr, cb, closure);
  else
    sr->step_time = e->now;
}

// Hands a node to the searches of its family whose lists still have room and queries it right
// away; full lists are left alone even if the node would be closer.
void dht_offer_to_searches(dht_engine* e, const uint8_t* id, const sockaddr* sa, socklen_t salen) {
  for (dht_search* sr = e->searches; sr; sr = sr->next) {
    if (sr->af != sa->sa_family || sr->numnodes >= DHT_SEARCH_NODES) continue;
    dht_search_node* n = dht_search_add_node(e, sr, id, sa, salen, false, nullptr, 0);
    if (n) dht_search_send_get(e, sr, n);
  }
}

void dht_search_forget_address(dht_engine* e, const sockaddr* sa, socklen_t) {
  for (dht_search* sr = e->searches; sr; sr = sr->next) {
    for (int i = 0; i < sr->numnodes;) {
      dht_search_node* n = &sr->nodes[i];
      if (dht_same_address(sa, &n->ss)) {
        // The next entry slides into index i, so i must not advance after a removal.
        memmove(&sr->nodes[i], &sr->nodes[i + 1], static_cast<size_t>(sr->numnodes - i - 1) * sizeof *n);
        sr->numnodes--;
      } else {
        i++;
      }
    }
  }
}

namespace {

void add_bucket_nodes(dht_engine* e, dht_search* sr, const dht_bucket* b) {
  for (const dht_node* n = b->nodes; n; n = n->next)
    dht_search_add_node(e, sr, n->id, reinterpret_cast<const sockaddr*>(&n->ss), n->sslen, false, nullptr, 0);
}

// Prefers a finished search older than DHT_SEARCH_EXPIRE, then a new record while the limit
// allows, then the oldest finished one whatever its age. Unfinished searches are never taken, so
// null means that all records are busy or memory ran out with none finished.
dht_search* take_record(dht_engine* e) {
  dht_search* oldest = nullptr;
  for (dht_search* sr = e->searches; sr; sr = sr->next)
    if (sr->done && (!oldest || sr->step_time < oldest->step_time)) oldest = sr;
  if (oldest && oldest->step_time < e->now - DHT_SEARCH_EXPIRE) return oldest;
  if (e->numsearches < DHT_MAX_SEARCHES) {
    dht_search* sr = static_cast<dht_search*>(calloc(1, sizeof(dht_search)));
    if (!sr) return oldest;
    sr->next = e->searches;
    e->searches = sr;
    e->numsearches++;
    return sr;
  }
  return oldest;
}

struct put_request {
  uint64_t seq;
  const void* value;
  size_t len;
};

// Matches finished searches too, which begin_search then restarts with the nodes they gathered.
dht_search* find_running(dht_engine* e, const uint8_t* id, int af, bool is_mutable) {
  for (dht_search* sr = e->searches; sr; sr = sr->next)
    if (sr->af == af && sr->is_mutable == is_mutable && memcmp(sr->id, id, DHT_ID_LEN) == 0) return sr;
  return nullptr;
}

// The shared start of every search. Returns 1 new or restarted, 0 joined,
// -1 with errno; *out_sr receives the search.
int begin_search(dht_engine* e, const uint8_t* id, int port, int af, bool is_mutable, const put_request* put,
                 dht_callback cb, void* closure) {
  dht_bucket** head = dht_buckets_of(e, af);
  if (!head || !*head) {
    errno = EAFNOSUPPORT;
    return -1;
  }

  if (!is_mutable && cb) {
    dht_storage* st = dht_find_storage(e, id);
    for (int i = 0; st && i < st->numpeers; i++) {
      const dht_peer* p = &st->peers[i];
      uint8_t buf[18];
      // The event carries the address followed by the port in network order, 6 bytes for IPv4 and
      // 18 for IPv6, which is the full size of buf.
      memcpy(buf, p->ip, p->len);
      buf[p->len] = static_cast<uint8_t>(p->port >> 8);
      buf[p->len + 1] = static_cast<uint8_t>(p->port & 0xff);
      cb(closure, p->len == 4 ? DHT_EVENT_VALUES : DHT_EVENT_VALUES6, id, buf, p->len + 2u);
    }
  }
  const dht_mutable_item* local = is_mutable ? dht_find_mutable(e, id) : nullptr;
  if (is_mutable && !put && local && cb)
    cb(closure, af == AF_INET ? DHT_EVENT_MUTABLE : DHT_EVENT_MUTABLE6, id, local->value, local->len);

  int result;
  dht_search* sr = find_running(e, id, af, is_mutable);
  if (sr) {
    result = sr->done ? 1 : 0;
    sr->done = false;
    int k = 0;
    for (int i = 0; i < sr->numnodes; i++) {
      dht_search_node* n = &sr->nodes[i];
      // Only nodes that replied in the last two hours are kept, packed to the front in their
      // order. Their tokens and flags are cleared, so each is asked again and supplies a fresh
      // token.
      if (n->pinged >= 3 || n->reply_time < e->now - 7200) continue;
      n->pinged = 0;
      n->token_len = 0;
      n->replied = false;
      n->acked = false;
      if (k != i) sr->nodes[k] = *n;
      k++;
    }
    sr->numnodes = k;
  } else {
    sr = take_record(e);
    if (!sr) {
      errno = ENOSPC;
      return -1;
    }
    // The record may be a reused one in the middle of the list, so its link must survive the
    // clearing.
    dht_search* next = sr->next;
    memset(sr, 0, sizeof *sr);
    sr->next = next;
    sr->tid = e->search_id++;
    sr->af = af;
    memcpy(sr->id, id, DHT_ID_LEN);
    sr->is_mutable = is_mutable;
    if (is_mutable && !put && local) {
      sr->found_seq = local->seq;
      memcpy(sr->found_value, local->value, local->len);
      sr->found_len = local->len;
    }
    result = 1;
  }
  sr->port = is_mutable ? 0 : static_cast<uint16_t>(port);
  if (put) {
    sr->put = true;
    sr->put_seq = put->seq;
    // Relies on dht_put_mutable having limited the length to DHT_MAX_VALUE.
    memcpy(sr->put_value, put->value, put->len);
    sr->put_len = put->len;
  }

  // Cannot be null here, since the table was found non-empty above. The neighbouring buckets, and
  // then the own one, are added only while the list has room.
  dht_bucket* b = dht_find_bucket(e, id, af);
  add_bucket_nodes(e, sr, b);
  if (sr->numnodes < DHT_SEARCH_NODES) {
    if (b->next) add_bucket_nodes(e, sr, b->next);
    dht_bucket* prev = dht_previous_bucket(e, b);
    if (prev) add_bucket_nodes(e, sr, prev);
  }
  if (sr->numnodes < DHT_SEARCH_NODES) {
    dht_bucket* mine = dht_find_bucket(e, e->myid, af);
    if (mine && mine != b) add_bucket_nodes(e, sr, mine);
  }

  // The first step runs inside the call, so a search that finds no nodes at all finishes, and
  // calls back, before this function returns.
  dht_search_step(e, sr, cb, closure);
  e->search_time = e->now;
  return result;
}

}  // namespace

int dht_start_search(dht_engine* e, const uint8_t target[DHT_ID_LEN], int port, int family, dht_callback cb,
                     void* closure) {
  return begin_search(e, target, port, family, false, nullptr, cb, closure);
}

int dht_get_mutable(dht_engine* e, const uint8_t target[DHT_ID_LEN], int family, dht_callback cb, void* closure) {
  return begin_search(e, target, 0, family, true, nullptr, cb, closure);
}

int dht_put_mutable(dht_engine* e, const uint8_t target[DHT_ID_LEN], uint64_t seq, const void* value, size_t len,
                    dht_callback cb, void* closure) {
  if (!value || len < 1 || len > DHT_MAX_VALUE) {
    errno = EINVAL;
    return -1;
  }
  // The value is stored locally before the walk, so it is kept even if no node can be reached.
  // With no IPv4 table or no free search record, the done event fires at once and the storing
  // result is returned.
  int stored = dht_store_mutable(e, target, seq, value, len);
  if (stored < 0) {
    errno = ENOSPC;
    return -1;
  }
  put_request put{seq, value, len};
  if (e->buckets4) {
    int r = begin_search(e, target, 0, AF_INET, true, &put, cb, closure);
    if (r >= 0) return r;
  }
  if (cb) cb(closure, DHT_EVENT_PUT_DONE, target, nullptr, 0);
  return stored;
}

void dht_step_searches(dht_engine* e, dht_callback cb, void* closure) {
  // Six seconds suffice to repeat unacknowledged writes; the query phase has its own 10 second
  // limit inside dht_search_step.
  for (dht_search* sr = e->searches; sr; sr = sr->next)
    if (!sr->done && sr->step_time + 6 <= e->now) dht_search_step(e, sr, cb, closure);
  e->search_time = 0;
  for (dht_search* sr = e->searches; sr; sr = sr->next) {
    if (sr->done) continue;
    // The random part spreads the wakeups: a step_time of 1000 gives 1010 to 1019. The earliest of
    // these wins, and zero stands for no unfinished search.
    int64_t t = sr->step_time + 10 + dht_random_u32(e) % 10;
    if (e->search_time == 0 || t < e->search_time) e->search_time = t;
  }
}

void dht_expire_searches(dht_engine* e, dht_callback cb, void* closure) {
  dht_search** pp = &e->searches;
  while (*pp) {
    dht_search* sr = *pp;
    // Finished and stalled searches age alike by their last step. An unfinished one is reported
    // first, because the event's id points into the record about to be freed.
    if (sr->step_time < e->now - DHT_SEARCH_EXPIRE) {
      if (!sr->done && cb)
        cb(closure, sr->af == AF_INET ? DHT_EVENT_SEARCH_DONE : DHT_EVENT_SEARCH_DONE6, sr->id, nullptr, 0);
      *pp = sr->next;
      free(sr);
      e->numsearches--;
    } else {
      pp = &sr->next;
    }
  }
}

// Drops the searches without any callback, even those still under way.
void dht_free_searches(dht_engine* e) {
  while (e->searches) {
    dht_search* next = e->searches->next;
    free(e->searches);
    e->searches = next;
  }
  e->numsearches = 0;
}
