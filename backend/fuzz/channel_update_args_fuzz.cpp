// The reader of the arguments the page hands `channel.update`: the input is
// one CBOR value. Whatever it holds, an accepted value names a 32-byte new
// owner and a channel hash written as exactly 64 hexadecimal digits.
#include <cstdint>

#include "base/cbor.hpp"
#include "videos/video_lists.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto decoded = cbor::decode(base::ByteView(data, size));
  if (!decoded.ok()) return 0;
  auto read = videos::channel_update_shape().read(decoded.value());
  if (!read.ok()) {
    if (read.error().code != 400 || read.error().text != videos::kChannelUpdateExpected) __builtin_trap();
    return 0;
  }
  if (std::get<2>(read.value()).size() != 32) __builtin_trap();
  const std::string* text = (*decoded.value().as_array())[1].as_text();
  if (!text || text->size() != 64) __builtin_trap();
  return 0;
}
