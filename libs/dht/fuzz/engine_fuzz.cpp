// One DHT engine with a routing table, a mutable store and walks under way,
// fed runs of datagrams from its neighbours with a fake clock between them
// (see engine_world.h for the input's form): the node's handling of what a
// stranger sends, past the decoder.
//
// A few hundred inputs a second, not thousands: every datagram changes the
// engine (its table, its walks, their tokens and timers), so no engine can
// be kept for the next input, and each input builds one, fills its table
// with sixteen neighbours and starts three walks that send at once; an
// input then runs up to 48 datagrams through the decoder and the engine's
// periodic pass.
#include <cstddef>
#include <cstdint>

#include "engine_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dht_fuzz::World world;
  world.run(data, size);
  return 0;
}
