// Decoding of stored pictures into the working picture. The format is chosen
// from the leading bytes: FF D8 FF is JPEG, 89 "PNG" 0D 0A 1A 0A is PNG,
// "RIFF" at 0 with "WEBP" at 8 is WebP; anything else fails with "decode: "
// and a text saying the format is not supported.
//
// Pictures come from peers as sent, so a few hundred bytes may declare
// billions of pixels. The declared size is read first and a zero side, or
// more than kMaxPicturePixels pixels, fails with
// "decode: image too large (WxH)" before any pixel buffer exists; the
// libraries' own allocations are capped as well. A library's complaint about
// damaged content comes back as "decode: " and the library's message; no
// content stops the process or leaks.
//
// Every pixel layout (grey, grey with alpha, palette, transparency, 16-bit
// and interlaced PNG; grey and Adobe CMYK/YCCK JPEG; WebP with or without
// alpha) becomes 8-bit RGB. Alpha is dropped, not blended.
//
// Thread safety: no shared state; any number of decodes run at once.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "files/picture.hpp"

namespace files {

// 2^28: above every camera's output, and WebP's own limit.
inline constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 28;

// `max_pixels` lowers the bound (the fuzz target keeps its inputs quick).
base::Result<Picture> decode_picture(base::ByteView content, uint64_t max_pixels = kMaxPicturePixels);

}  // namespace files
