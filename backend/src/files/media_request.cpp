/*
 * Turns the text of a media request into checked values. parse_media_uri cuts a URI into a host
 * and path segments, all views into the caller's text, then picks the route, looks the size name
 * up in a fixed table and copies the hash out last. video_range reads a Range header into an
 * inclusive span and falls back to one from byte 0 when it cannot use the header.
 */
#include "files/media_request.hpp"

#include <array>
#include <vector>

namespace files {

namespace {

// The names are literals, so an ImageSize copied from here stays valid after the URI text is gone.
constexpr std::array<ImageSize, 8> kSizes{{
    {"square100", 100, true},
    {"small", 360, false},
    {"720p", 720, false},
    {"1080p", 1080, false},
    {"2k", 1440, false},
    {"4k", 2160, false},
    {"8k", 4320, false},
    {"original", 0, false},
}};

constexpr size_t kMaxHashText = 128;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_hash_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxHashText) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

std::optional<MediaRoute> route_named(std::string_view name) {
  if (name == "file") return MediaRoute::file;
  if (name == "image") return MediaRoute::image;
  if (name == "video") return MediaRoute::video;
  return std::nullopt;
}

// A decimal number with an optional leading "+" that fits 64 bits.
std::optional<uint64_t> decimal(std::string_view text) {
  // Only one sign is dropped: "+" alone is then empty and "++5" fails on its second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + digit against the maximum without computing it, since the sum itself could
    // wrap. With n = 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::optional<ImageSize> image_size(std::string_view name) {
  for (const ImageSize& s : kSizes)
    if (s.name == name) return s;
  return std::nullopt;
}

base::Result<MediaRequest> parse_media_uri(std::string_view uri) {
  std::string_view rest = uri;
  std::string_view host;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority.size());
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    host = authority;
    // A port follows the last ":" unless the host is a bracketed address.
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
      host = host.substr(0, colon);
  }
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (path.empty()) path = "/";

  std::vector<std::string_view> segments;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) segments.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }

  // The host is tried first, and a path segment is consumed only when the host names no route.
  // Both URI forms thus leave the same segments: hash, then size for an image.
  std::optional<MediaRoute> route = route_named(host);
  if (!route && !segments.empty()) {
    route = route_named(segments.front());
    if (route) segments.erase(segments.begin());
  }
  const size_t wanted = route == MediaRoute::image ? 2 : 1;
  if (!route || segments.size() != wanted) {
    return base::err("unknown quorin:// route: host=" + std::string(host) + " path=" + std::string(path), kBadRequest);
  }
  MediaRequest request;
  request.route = *route;
  if (*route == MediaRoute::image) {
    // The count check above guarantees that segments[1] exists for an image.
    auto size = image_size(segments[1]);
    if (!size) return base::err("unknown size", kBadRequest);
    request.size = *size;
  }
  if (!valid_hash_text(segments[0])) return base::err("invalid hash", kBadRequest);
  request.hash = std::string(segments[0]);
  return request;
}

ByteRange video_range(std::optional<std::string_view> header, uint64_t size) {
  const uint64_t last = size == 0 ? 0 : size - 1;
  ByteRange whole{0, last, false};
  auto asked = [&]() -> std::optional<ByteRange> {
    if (!header) return std::nullopt;
    std::string_view value = *header;
    if (!valid_header_value(value)) return std::nullopt;
    constexpr std::string_view kUnit = "bytes=";
    if (value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
    value.remove_prefix(kUnit.size());
    const size_t dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // A suffix range such as "bytes=-500" ends here, because its start is empty.
    auto start = decimal(value.substr(0, dash));
    if (!start) return std::nullopt;
    uint64_t end = last;
    if (std::string_view end_text = value.substr(dash + 1); !end_text.empty()) {
      auto e = decimal(end_text);
      if (!e) return std::nullopt;
      end = std::min(*e, last);
    }
    // As end is at most last, this also refuses a start beyond the blob.
    if (*start > end) return std::nullopt;
    return ByteRange{*start, end, true};
  }();
  ByteRange r = asked.value_or(whole);
  // Both ends are inclusive, so a difference equal to the limit is one byte too many: 0 to 4194304
  // becomes 0 to 4194303. The fallback span is cut too.
  if (r.end - r.start >= kVideoPieceLimit) r.end = r.start + kVideoPieceLimit - 1;
  return r;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

}  // namespace files
