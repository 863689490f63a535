// A media request as anything on the loopback server may send it: the URI
// up to the first line break, then a Range header value. Whatever arrives,
// the route is refused with 400 or names a route with a hash of 1 to 128
// hexadecimal digits (and a known size for pictures), and the range of a
// blob of any size lies inside the blob, holds at most 4 MiB, and starts at
// 0 unless the header was used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/media_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string_view uri = input.substr(0, split);
  const std::optional<std::string_view> range =
      split == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(input.substr(split + 1));

  auto request = files::parse_media_uri(uri);
  if (request.ok()) {
    const std::string& h = request->hash;
    if (h.empty() || h.size() > 128 || h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      __builtin_trap();
    if (request->route == files::MediaRoute::image && !files::image_size(request->size.name)) __builtin_trap();
  } else if (request.error().code != 400 || request.error().text.empty()) {
    __builtin_trap();
  }

  for (uint64_t blob : {uint64_t{1}, uint64_t{1000}, uint64_t{10485760}, UINT64_MAX}) {
    const files::ByteRange r = files::video_range(range, blob);
    if (r.start > r.end || r.end >= blob || r.end - r.start >= files::kVideoPieceLimit) __builtin_trap();
    if (!r.usable && r.start != 0) __builtin_trap();
    if (r.usable && (!range || !files::valid_header_value(*range))) __builtin_trap();
  }
  return 0;
}
