// The readers of read positions and playback positions: a CBOR value from
// the input is read as a read cursor's flat rendering (a peer's document),
// as the time of a mark and as the options of the playback methods (the
// page's arguments). Readers never fail on a shape; a read cursor either
// gives its byte strings back unchanged or names the missing one, and every
// number stays inside the signed 64-bit range.
#include <cmath>
#include <cstdint>

#include "base/cbor.hpp"
#include "videos/playback.hpp"
#include "read_cursors/read_cursors.hpp"
#include "render/hook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  const cbor::CborValue& v = *value;

  auto row = render::read_cursor_row(v);
  if (row.ok()) {
    if (!v.get("uid") || !v.get("uid")->as_bytes() || *v.get("uid")->as_bytes() != row.value().uid) __builtin_trap();
    if (*v.get("discussionHash")->as_bytes() != row.value().discussion) __builtin_trap();
  } else if (row.error().text != render::kMissingUid && row.error().text != render::kMissingDiscussion) {
    __builtin_trap();
  }
  (void)render::cursor_number(&v);

  const cbor::CborValue args = cbor::CborValue::array({cbor::CborValue::bytes(base::Bytes(32, 1)),
                                                       cbor::CborValue::bytes(base::Bytes(32, 2)), v});
  (void)read_cursors::mark_shape().read(args);
  (void)read_cursors::mark_shape().read(v);

  if (auto n = videos::number_value(v); n && !v.is_integer() && !v.is_float()) __builtin_trap();
  (void)videos::progress_list_shape().read(cbor::CborValue::array({v}));
  (void)videos::progress_set_shape().read(cbor::CborValue::array({cbor::CborValue::text("h"), v, v}));
  return 0;
}
