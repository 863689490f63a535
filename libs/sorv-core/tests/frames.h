// The payloads of a stream of app frames as the core writes them (version
// byte, 32-bit big-endian length, payload); a cut-off last frame is left
// out. Shared by the tests and the fuzz targets.
#pragma once

#include <cstdint>
#include <vector>

namespace sorvtest {

inline std::vector<std::vector<uint8_t>> split_frames(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0;
  while (i + 5 <= stream.size()) {
    uint32_t len = static_cast<uint32_t>(stream[i + 1]) << 24 | static_cast<uint32_t>(stream[i + 2]) << 16 |
                   static_cast<uint32_t>(stream[i + 3]) << 8 | stream[i + 4];
    if (i + 5 + len > stream.size()) break;
    out.emplace_back(stream.begin() + static_cast<long>(i) + 5, stream.begin() + static_cast<long>(i + 5 + len));
    i += 5 + len;
  }
  return out;
}

}  // namespace sorvtest
