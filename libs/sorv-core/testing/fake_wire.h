// A peer connection's transport held in memory, for tests and benchmarks of
// the link layers above it: it keeps what the connection sends, takes at
// most `limit` bytes a call (0: nothing for now, as a full socket), or
// fails every send. Core thread only.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "peer/peer_link.h"

namespace sorvtest {

struct Wire {
  std::vector<uint8_t> out;
  size_t limit = SIZE_MAX;
  bool fail = false;

  // What a send of `n` bytes hands this wire: the count it took, or -1.
  ssize_t take(const uint8_t* d, size_t n) {
    if (fail) return -1;
    size_t k = std::min(n, limit);
    out.insert(out.end(), d, d + k);
    return static_cast<ssize_t>(k);
  }
  // The send function of a connection whose transport handle is its Wire.
  static ssize_t send(sorv_connection* c, const uint8_t* d, size_t n) { return static_cast<Wire*>(c->transport)->take(d, n); }
};

}  // namespace sorvtest
