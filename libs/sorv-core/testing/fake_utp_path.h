// An ICE path held in memory, for tests and fuzz targets that need a uTP
// stream without sockets or an ICE library: two ends, each an agent index on
// a core (both ends may sit on one core), joined so that what the uTP
// transport sends on one end queues on the path until sorv_fake_path_deliver
// hands it to the other end the way the ICE layer does (to the record bound
// to that end's agent, else as a datagram that may open a stream). A tap sees
// every datagram before it is delivered and may change or drop it.
//
// The transport reads its clock and random source through the core's
// platform hooks, so a core with a fake clock gives a stream that replays the
// same way every run. Core thread only; no state outside the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core.h"
#include "peer/peer.h"
#include "peer/utp_transport.h"

struct sorv_fake_path;

// What the transport takes for an ICE agent.
struct sorv_fake_path_end {
  int index;  // the agent's index (the pseudo address of accepted streams)
  int side;   // 0 or 1
  sorv_core_ctx* core;
  sorv_fake_path* path;
};

struct sorv_fake_datagram {
  int from;  // the side that sent it
  std::vector<uint8_t> bytes;
};

// Sees a datagram sent from `from` before it is delivered: false drops it.
typedef bool (*sorv_fake_path_tap_fn)(sorv_fake_path* path, int from, std::vector<uint8_t>* bytes, void* user);

struct sorv_fake_path {
  sorv_fake_path_end ends[2];
  std::deque<sorv_fake_datagram> queue;
  sorv_fake_path_tap_fn tap = nullptr;
  void* tap_user = nullptr;
  uint64_t sent[2] = {0, 0};  // datagrams each side sent
};

inline sorv_ice_agent* sorv_fake_path_agent(sorv_fake_path* p, int side) {
  return reinterpret_cast<sorv_ice_agent*>(&p->ends[side]);
}

inline const sorv_utp_ice_ops* sorv_fake_path_ops() {
  static const sorv_utp_ice_ops ops = {
      [](sorv_core_ctx*, sorv_ice_agent* agent, const uint8_t* data, size_t len) {
        auto* e = reinterpret_cast<sorv_fake_path_end*>(agent);
        e->path->sent[e->side]++;
        e->path->queue.push_back({e->side, std::vector<uint8_t>(data, data + len)});
        return 0;
      },
      [](sorv_core_ctx*, const sorv_ice_agent* agent) {
        return reinterpret_cast<const sorv_fake_path_end*>(agent)->index;
      },
      nullptr,  // no direct path: every datagram goes through send
  };
  return &ops;
}

// Joins agent `index_a` of core `a` (side 0) to agent `index_b` of core `b`
// (side 1), giving a core without one its uTP context: 0, or -1 when a
// context could not be made. The path must stay put while it is joined.
inline int sorv_fake_path_join(sorv_fake_path* p, sorv_core_ctx* a, int index_a, sorv_core_ctx* b, int index_b) {
  p->ends[0] = {index_a, 0, a, p};
  p->ends[1] = {index_b, 1, b, p};
  p->queue.clear();
  p->sent[0] = p->sent[1] = 0;
  for (sorv_core_ctx* core : {a, b}) {
    if (!core->peer->utp && sorv_utp_init_impl(core) != 0) return -1;
    sorv_utp_set_ice_ops(core, sorv_fake_path_ops());
  }
  return 0;
}

// The record bound to a side's agent, or null.
inline sorv_utp_socket* sorv_fake_path_socket(sorv_fake_path* p, int side) {
  sorv_utp_socket* pool = sorv_utp_socket_pool_impl(p->ends[side].core);
  for (int i = 0; pool && i < SORV_UTP_SOCKETS; i++)
    if (pool[i].in_use && pool[i].ice_agent == sorv_fake_path_agent(p, side)) return &pool[i];
  return nullptr;
}

// One datagram into a side as if it had come over the path.
inline void sorv_fake_path_arrive(sorv_fake_path* p, int side, const uint8_t* data, size_t len) {
  sorv_fake_path_end& to = p->ends[side];
  if (sorv_utp_socket* s = sorv_fake_path_socket(p, side))
    sorv_utp_feed_ice_datagram(to.core, s, data, len);
  else
    sorv_utp_accept_ice_datagram(to.core, sorv_fake_path_agent(p, side), data, len);
}

// Hands over everything queued, including what the deliveries send back,
// up to `limit` datagrams (a stream that answers every datagram with another
// would otherwise run for ever): the number delivered.
inline size_t sorv_fake_path_deliver(sorv_fake_path* p, size_t limit = 10000) {
  size_t n = 0;
  while (!p->queue.empty() && n < limit) {
    sorv_fake_datagram d = std::move(p->queue.front());
    p->queue.pop_front();
    if (p->tap && !p->tap(p, d.from, &d.bytes, p->tap_user)) continue;
    sorv_fake_path_arrive(p, 1 - d.from, d.bytes.data(), d.bytes.size());
    n++;
  }
  return n;
}

// The loop's pass for both cores: deliveries, then time-outs and the
// deferred acknowledgements.
inline void sorv_fake_path_pass(sorv_fake_path* p) {
  sorv_fake_path_deliver(p);
  sorv_utp_check_timeouts_impl(p->ends[0].core);
  if (p->ends[1].core != p->ends[0].core) sorv_utp_check_timeouts_impl(p->ends[1].core);
  sorv_fake_path_deliver(p);
}

// Side 0 opens a stream and side 1 accepts it: 0 with both records once
// both are connected, -1 when they are not after `passes` passes.
inline int sorv_fake_path_open(sorv_fake_path* p, sorv_utp_socket** opener, sorv_utp_socket** accepted,
                               int passes = 8) {
  *opener = sorv_utp_socket_open_ice(p->ends[0].core, sorv_fake_path_agent(p, 0));
  *accepted = nullptr;
  if (!*opener) return -1;
  for (int i = 0; i < passes; i++) {
    sorv_fake_path_pass(p);
    *accepted = sorv_fake_path_socket(p, 1);
    if ((*opener)->state == 2 && *accepted && (*accepted)->state == 2) return 0;
  }
  return -1;
}
