// The DHT's datagram decoder on arbitrary bytes (it reads a zero byte past
// the end, which the engine's receive buffer always has).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  buf.push_back(0);
  auto m = std::make_unique<dht_message>();
  std::memset(m.get(), 0, sizeof *m);
  (void)dht_parse_message(buf.data(), size, m.get());
  return 0;
}
