// Decoding of stored pictures into the working picture. The format is chosen
// from the leading bytes: FF D8 FF is JPEG, 89 "PNG" 0D 0A 1A 0A is PNG,
// "RIFF" at 0 with "WEBP" at 8 is WebP; anything else fails with "decode: "
// and a text saying the format is not supported.
//
// Pictures come from peers as sent, so a few hundred bytes may declare
// billions of pixels, thousands of progressive scans, or decoding tables far
// larger than the picture. Every decode is bounded before it starts:
// - the declared size is read first; a zero side, a side past
//   kMaxPictureSide or more pixels than the bound fails with
//   "decode: image too large (WxH)" before any pixel buffer exists;
// - a JPEG that reaches scan kMaxJpegScans + 1 fails with
//   "decode: the picture has more than 100 scans" (each scan is a pass over
//   the whole picture, so scans are time);
// - the decoder's working memory beyond the decoded picture is capped at
//   decoder_memory(pixels): libjpeg's own memory manager limit, libpng's
//   allocator and libwebp's allocator count against it, and a decode that
//   would pass it fails with "decode: the picture needs more than N MiB of
//   working memory".
// A library's complaint about damaged content comes back as "decode: " and
// the library's message; no content stops the process or leaks.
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

// 2^26 pixels (8192 x 8192, 64 megapixels): above the cameras of phones and
// of nearly every other camera, and small enough that the decoded picture
// with everything a variant needs (variant_memory) fits the variants'
// memory budget beside the others being made.
inline constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 26;
// The longest side, libjpeg's own limit and the encoder's: it bounds what
// resampling one side costs, whatever the other.
inline constexpr uint32_t kMaxPictureSide = 65500;
// Common encoders write ten scans or fewer; crafted pictures write thousands
// of empty ones, each a pass over every block.
inline constexpr int kMaxJpegScans = 100;
// The decoder's working memory beyond the decoded picture: a progressive
// JPEG without chroma subsampling keeps every coefficient, two bytes for
// each of three samples a pixel; lossless WebP keeps four bytes a pixel and
// its decoding tables, which a crafted picture makes large whatever its size.
inline constexpr uint64_t kDecoderBytesPerPixel = 6;
inline constexpr uint64_t kDecoderFixedBytes = uint64_t{64} << 20;

inline constexpr uint64_t decoder_memory(uint64_t pixels, uint64_t fixed = kDecoderFixedBytes) {
  return kDecoderBytesPerPixel * pixels + fixed;
}

// The bounds of one decode. Lower ones keep the fuzz target's inputs quick
// and let tests reach each bound with small pictures; the media route
// lowers the pixels to the size the header declared, for which it holds
// memory.
struct DecodeLimits {
  uint64_t max_pixels = kMaxPicturePixels;
  // The fixed part of the working memory: decoder_memory(pixels, this).
  uint64_t fixed_memory = kDecoderFixedBytes;
};

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t pixels() const { return uint64_t{width} * height; }
};

// The size the picture declares, read from its header alone with the same
// libraries and checks as decode_picture (a size past the bounds fails as
// there); nothing the size of the picture is allocated.
base::Result<PictureSize> picture_size(base::ByteView content, const DecodeLimits& limits = {});

base::Result<Picture> decode_picture(base::ByteView content, const DecodeLimits& limits = {});

}  // namespace files
