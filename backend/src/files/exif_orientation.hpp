// The EXIF orientation of a stored picture, read from the picture's own
// bytes: the APP1 "Exif\0\0" segment of a JPEG, the `eXIf` chunk of a PNG or
// the `EXIF` chunk of a WebP. The block is a TIFF structure in either byte
// order ("II" or "MM"); the value is the first one of tag 274 in IFD0,
// stored as BYTE, SHORT or LONG. Every offset and count is checked against
// the block's bounds and no IFD chain is followed, so any bytes at all give
// a value or none, never a read outside the input.
//
// The value is returned as stored (0 and 9 included); deciding which values
// mean a turn is the caller's business.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace files {

inline constexpr uint16_t kOrientationTag = 274;

// The orientation of a JPEG, PNG or WebP picture; none for other content,
// for a picture without an EXIF block or tag, or when the block is damaged.
std::optional<uint32_t> exif_orientation(base::ByteView content);

// The orientation held by one TIFF-structured EXIF block.
std::optional<uint32_t> tiff_orientation(base::ByteView tiff);

}  // namespace files
