// The app frame parser of one slot: the preamble, frame headers and
// payloads as the input gives them, and every frame handed on to the login
// or, for a logged-in slot, to the app API. The first byte chooses the slot's
// state and how the bytes are split over reads; the same bytes read in one
// piece must make the core write exactly the same.
// About a hundred inputs a second: the two readings each need a core in the
// very same state, and each gets a fresh one with its API server and app
// slot, whose making and freeing is most of an input's time.
#include <cbor.h>

#include <algorithm>

#include "cbor_helpers.h"
#include "fuzz_core.h"

namespace {

sorvfuzz::Bytes run(uint8_t mode, const uint8_t* data, size_t size, size_t chunk) {
  sorvfuzz::FuzzCore f;
  if (!f.open_app_slot()) __builtin_trap();
  if (mode & 1) f.log_in(mode & 2);
  const sorv_app_slot& s = f.core->app->server.slots[0];
  for (size_t off = 0; off < size && s.in_use && s.parse_state != SORV_PARSE_CLOSING; off += chunk)
    sorv_app_frame_parse(f.core, 0, data + off, static_cast<uint32_t>(std::min(chunk, size - off)));
  return f.written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  data++;
  size--;
  const size_t chunk = 1 + static_cast<size_t>(mode >> 2) * 7;
  sorvfuzz::Bytes split = run(mode, data, size, chunk);
  sorvfuzz::Bytes whole = run(mode, data, size, size ? size : 1);
  if (split != whole) __builtin_trap();
  sorvfuzz::require_whole_frames(whole);
  return 0;
}
