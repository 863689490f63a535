// One DHT engine with a routing table, a mutable store and walks under way,
// fed runs of datagrams from its neighbours with a fake clock between them
// (see engine_world.h for the input's form): the node's handling of what a
// stranger sends, past the decoder.
#include <cstddef>
#include <cstdint>

#include "engine_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dht_fuzz::World world;
  world.run(data, size);
  return 0;
}
