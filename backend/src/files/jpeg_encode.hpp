// The JPEG encoder of the image variants: baseline sequential, quality 82
// (the standard quantisation tables scaled by (entry * 36 + 50) / 100, at
// least 1), the standard Huffman tables, Y, Cb and Cr each sampled 1 x 1,
// and a JFIF APP0 segment as the only marker besides the tables, so no
// EXIF from the source reaches the output.
//
// A side of zero or beyond the format's limit fails with "encode: " and
// the library's message.
//
// Thread safety: no shared state; any number of encodes run at once.
#pragma once

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "files/picture.hpp"

namespace files {

inline constexpr int kVariantQuality = 82;

base::Result<base::Bytes> encode_jpeg(const Picture& picture);

}  // namespace files
