// A datagram link for tests on a virtual clock: it drops, duplicates,
// reorders and delays what it is given at settable rates, drawn from a seeded
// generator, so every run of a test sees the same network. What the caller
// keeps with each datagram (its addresses, the end it goes to) is `Route`.
// Test code only; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <vector>

namespace utptest {

struct Impairment {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;        // share of datagrams held back by up to 3 extra delays
  uint32_t delay_us = 5000;  // one way
  // The link's rate, bytes per second, each way (0: no limit), and the
  // queue in front of it: a datagram that finds more than queue_bytes
  // waiting is lost (0: no limit).
  uint64_t rate = 0;
  uint64_t queue_bytes = 0;
};

template <class Route>
class ImpairedLink {
 public:
  explicit ImpairedLink(uint64_t seed = 1) : rng_(seed) {}

  // A datagram sent at `now_us` on `lane` (one per direction, for the
  // rate): lost, or due once or twice later.
  void transmit(uint64_t now_us, const Impairment& imp, const uint8_t* buf, size_t len, const Route& route,
                uint64_t lane = 0) {
    std::uniform_real_distribution<double> u(0, 1);
    transmitted++;
    uint64_t sent_at = now_us;
    if (imp.rate != 0) {
      uint64_t& busy = busy_until_[lane];
      if (busy < now_us) busy = now_us;
      if (imp.queue_bytes != 0 && (busy - now_us) * imp.rate / 1000000 + len > imp.queue_bytes) {
        overflowed++;
        return;
      }
      busy += (len * 1000000 + imp.rate - 1) / imp.rate;
      sent_at = busy;
    }
    if (u(rng_) < imp.drop) {
      dropped++;
      return;
    }
    int copies = u(rng_) < imp.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      uint64_t delay = imp.delay_us;
      if (u(rng_) < imp.reorder) delay += uint64_t(u(rng_) * 3 * imp.delay_us);
      queue_.push({sent_at + delay, order_++, route, std::vector<uint8_t>(buf, buf + len)});
    }
  }

  bool empty() const { return queue_.empty(); }
  // When the next datagram is due; UINT64_MAX when none is in flight.
  uint64_t next_at() const { return queue_.empty() ? UINT64_MAX : queue_.top().at; }

  // Takes the next datagram due by `now_us`, in the order they fall due
  // (the order sent among those due at once).
  bool pop_due(uint64_t now_us, Route* route, std::vector<uint8_t>* bytes) {
    if (queue_.empty() || queue_.top().at > now_us) return false;
    *route = queue_.top().route;
    *bytes = queue_.top().bytes;
    queue_.pop();
    return true;
  }

  // Datagrams handed to the link, and those it lost.
  uint64_t transmitted = 0;
  uint64_t dropped = 0;
  // Lost because the queue in front of the rate was full.
  uint64_t overflowed = 0;

 private:
  struct InFlight {
    uint64_t at;
    uint64_t order;
    Route route;
    std::vector<uint8_t> bytes;
    bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  std::mt19937_64 rng_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> queue_;
  uint64_t order_ = 0;
  std::map<uint64_t, uint64_t> busy_until_;  // per lane: when its last datagram has left
};

}  // namespace utptest
