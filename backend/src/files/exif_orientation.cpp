#include "files/exif_orientation.hpp"

#include <cstring>
#include <string_view>

namespace files {

namespace {

constexpr std::string_view kExifHeader{"Exif\0\0", 6};

bool starts_with(base::ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF block
// of a PNG or WebP chunk as well.
base::ByteView without_exif_header(base::ByteView block) {
  return starts_with(block, kExifHeader) ? block.subspan(kExifHeader.size()) : block;
}

std::optional<base::ByteView> jpeg_exif(base::ByteView c) {
  size_t pos = 2;  // after SOI
  while (pos + 4 <= c.size()) {
    if (c[pos] != 0xFF) return std::nullopt;
    const uint8_t marker = c[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    // Markers without a length; the picture data begins at SOS, after
    // which no EXIF segment is looked for.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const size_t length = (size_t{c[pos + 2]} << 8) | c[pos + 3];
    if (length < 2 || pos + 2 + length > c.size()) return std::nullopt;
    base::ByteView body = c.subspan(pos + 4, length - 2);
    if (marker == 0xE1 && starts_with(body, kExifHeader)) return body.subspan(kExifHeader.size());
    pos += 2 + length;
  }
  return std::nullopt;
}

std::optional<base::ByteView> png_exif(base::ByteView c) {
  size_t pos = 8;  // after the signature
  while (pos + 12 <= c.size()) {
    const size_t length = be32(&c[pos]);
    if (length > c.size() - pos - 12) return std::nullopt;
    const base::ByteView type = c.subspan(pos + 4, 4);
    const base::ByteView data = c.subspan(pos + 8, length);
    if (starts_with(type, "eXIf")) return without_exif_header(data);
    if (starts_with(type, "IEND")) return std::nullopt;
    pos += 12 + length;
  }
  return std::nullopt;
}

std::optional<base::ByteView> webp_exif(base::ByteView c) {
  size_t pos = 12;  // after "RIFF", the size and "WEBP"
  while (pos + 8 <= c.size()) {
    const size_t length = le32(&c[pos + 4]);
    if (length > c.size() - pos - 8) return std::nullopt;
    if (starts_with(c.subspan(pos, 4), "EXIF")) return without_exif_header(c.subspan(pos + 8, length));
    pos += 8 + length + (length & 1);  // chunks are padded to an even size
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> tiff_orientation(base::ByteView t) {
  if (t.size() < 8) return std::nullopt;
  bool big_endian = false;
  if (t[0] == 'I' && t[1] == 'I') {
    big_endian = false;
  } else if (t[0] == 'M' && t[1] == 'M') {
    big_endian = true;
  } else {
    return std::nullopt;
  }
  auto u16 = [&](size_t at) -> uint32_t {
    return big_endian ? (uint32_t{t[at]} << 8) | t[at + 1] : (uint32_t{t[at + 1]} << 8) | t[at];
  };
  auto u32 = [&](size_t at) { return big_endian ? be32(&t[at]) : le32(&t[at]); };
  if (u16(2) != 42) return std::nullopt;

  const size_t ifd = u32(4);
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  const size_t entries = u16(ifd);
  for (size_t i = 0; i < entries; ++i) {
    const size_t entry = ifd + 2 + i * 12;
    if (entry > t.size() || t.size() - entry < 12) return std::nullopt;
    if (u16(entry) != kOrientationTag) continue;
    const uint32_t type = u16(entry + 2);
    const uint32_t count = u32(entry + 4);
    size_t unit = 0;
    switch (type) {
      case 1: unit = 1; break;  // BYTE
      case 3: unit = 2; break;  // SHORT
      case 4: unit = 4; break;  // LONG
      default: return std::nullopt;
    }
    if (count == 0) return std::nullopt;
    // Values of four bytes or fewer sit in the entry itself; longer ones at
    // an offset, of which only the first value is read.
    size_t at = entry + 8;
    if (uint64_t{count} * unit > 4) {
      at = u32(entry + 8);
      if (at > t.size() || t.size() - at < unit) return std::nullopt;
    }
    switch (unit) {
      case 1: return uint32_t{t[at]};
      case 2: return u16(at);
      default: return u32(at);
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> exif_orientation(base::ByteView content) {
  std::optional<base::ByteView> block;
  if (starts_with(content, "\xFF\xD8\xFF")) {
    block = jpeg_exif(content);
  } else if (starts_with(content, "\x89PNG\r\n\x1A\n")) {
    block = png_exif(content);
  } else if (starts_with(content, "RIFF") && content.size() >= 12 && std::memcmp(&content[8], "WEBP", 4) == 0) {
    block = webp_exif(content);
  }
  if (!block) return std::nullopt;
  return tiff_orientation(*block);
}

}  // namespace files
