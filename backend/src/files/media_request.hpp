// Reading a media request: which route a URI names, with its hash and size
// name, and which bytes a video request's Range header asks for. Pure
// functions of their text, so the page (or anything else that reaches the
// loopback server) cannot make them do more than answer.
//
// A URI names its route by its host ("quorin://image/<hash>/small") or, under
// any other host, by its first path segment
// ("http://127.0.0.1:<port>/image/<hash>/small"). Empty segments do not
// count, and the query and fragment are ignored. Checks, in this order:
// the route and its number of parameters (400 "unknown quorin:// route:
// host=<host> path=<path>"), the size name of `image` (400 "unknown size"),
// the hash text (400 "invalid hash": 1 to 128 hexadecimal digits; the store
// itself accepts only 64).
//
// Thread safety: no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace files {

// The HTTP statuses the media routes answer with; they are not page-method
// codes, though the numbers agree.
enum HttpStatus : int { kBadRequest = 400, kNotFound = 404, kServerError = 500 };

enum class MediaRoute { file, image, video };

// An `image` size name and what the variant maker gets for it; "original"
// has no target.
struct ImageSize {
  std::string_view name;
  uint32_t target = 0;  // 0: the stored bytes unchanged
  bool square = false;
};

struct MediaRequest {
  MediaRoute route = MediaRoute::file;
  std::string hash;
  ImageSize size;  // `image` only
};

// The size named exactly `name`, or none.
std::optional<ImageSize> image_size(std::string_view name);

// The route of `uri`, or the error whose code is the HTTP status (400) and
// whose text is the answer's body.
base::Result<MediaRequest> parse_media_uri(std::string_view uri);

// At most this many bytes answer one video request.
inline constexpr uint64_t kVideoPieceLimit = 4194304;

// The bytes one video answer carries, already cut to kVideoPieceLimit.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;      // inclusive
  bool usable = false;   // the request's Range header was used
  uint64_t length() const { return end - start + 1; }
};

// The range of a blob of `size` bytes (at least 1) that a Range header value
// (or none) asks for. Only "bytes=<start>-[<end>]" in visible ASCII is
// used; anything else (suffix ranges, lists, a start past the end) is
// answered as if there were no header, from byte 0.
ByteRange video_range(std::optional<std::string_view> header, uint64_t size);

// Whether `value` may be sent as a header value: visible ASCII, spaces and
// tabs.
bool valid_header_value(std::string_view value);

}  // namespace files
