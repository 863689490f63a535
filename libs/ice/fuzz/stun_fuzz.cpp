// Whatever arrives at the STUN responder's socket.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ice/stun_responder.hpp"

// Feeds raw bytes to stun_binding_answer and traps unless it returns 0, or 32 with bytes 8 to 19
// matching the request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t out[64];
  size_t n = ice::stun_binding_answer(data, size, 0x7f000001, 4242, out, sizeof out);
  if (n != 0 && (n != 32 || memcmp(out + 8, data + 8, 12) != 0)) __builtin_trap();
  return 0;
}
