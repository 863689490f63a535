// Image variants: a stored picture (JPEG, PNG or WebP, any bytes at all as
// far as this code is concerned) made into a JPEG of a named size for the
// media routes, which keep the result in the sealed variant cache.
//
// The picture is decoded (image_decode.hpp), turned upright by its EXIF
// orientation (exif_orientation.hpp), then either centre-cropped to a
// square and resampled to target x target (enlarged if need be), or fitted
// inside target on its longer side without ever being enlarged; resampled
// with the triangle filter up to 720 output pixels and Lanczos-3 above
// (resample.hpp); and encoded at quality 82 (jpeg_encode.hpp).
//
// Every variant made writes one line to standard error:
//   "[resize] WxH → OWxOH  decode D  resize R  encode E  total T"
// with W x H the upright picture and each time in the largest unit of s,
// ms, µs and ns in which it is at least 1. A failure writes nothing and
// returns the error text: "decode: ..." for content that is not a supported
// picture or is damaged or too large, "encode: ..." for an output side of
// zero or beyond the JPEG limit, "resize: ..." for an output beyond the
// pixel bound of decoded pictures.
//
// Thread safety: no state kept or shared; any number of calls run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "files/image_decode.hpp"
#include "files/resample.hpp"

namespace files {

// The targets of the size names: "square100" is kSquareTarget with the
// square flag; the others are fitted without it.
inline constexpr uint32_t kSquareTarget = 100;
inline constexpr uint32_t kSmallTarget = 360;
inline constexpr uint32_t k720pTarget = 720;
inline constexpr uint32_t k1080pTarget = 1080;
inline constexpr uint32_t k2kTarget = 1440;
inline constexpr uint32_t k4kTarget = 2160;
inline constexpr uint32_t k8kTarget = 4320;

// What is cut from the upright picture and what it becomes.
struct VariantPlan {
  uint32_t region_x = 0;
  uint32_t region_y = 0;
  uint32_t region_width = 0;
  uint32_t region_height = 0;
  uint32_t out_width = 0;
  uint32_t out_height = 0;
  ResampleFilter filter = ResampleFilter::kTriangle;
};

// The geometry for an upright picture of width x height. The fitted side is
// computed in 32-bit floating point, the quotient first, and truncated:
// 4032 x 3808 at 1080 gives 1080 x 1019.
VariantPlan plan_variant(uint32_t width, uint32_t height, uint32_t target, bool square);

// The JPEG bytes of the variant, or the error text.
base::Result<base::Bytes> make_variant(base::ByteView content, uint32_t target, bool square);
// The same within lower decoding bounds: the fuzz target's, or the size the
// header declared, for which the caller holds variant_memory.
base::Result<base::Bytes> make_variant(base::ByteView content, uint32_t target, bool square,
                                       const DecodeLimits& limits);

// What making one variant holds at its peak besides its content, for a
// picture of `pixels` pixels: the decoded picture (three bytes a pixel) and
// the decoder's working memory, which the later whole-picture copies (the
// upright picture, the cut region) never exceed; then kOutputBytesPerPixel
// for each output pixel (the resized picture, the encoder's growing buffer,
// the bytes returned) and kVariantFixedBytes (resampling weights and rows,
// the libraries' row buffers). Outputs are at most target x target, never
// larger than the picture unless square, and never past the pixel bound.
inline constexpr uint64_t kOutputBytesPerPixel = 9;
inline constexpr uint64_t kVariantFixedBytes = uint64_t{32} << 20;
inline constexpr uint64_t variant_memory(uint64_t pixels, uint32_t target, bool square) {
  uint64_t out = uint64_t{target} * target;
  if (!square && pixels < out) out = pixels;
  if (out > kMaxPicturePixels) out = kMaxPicturePixels;
  return 3 * pixels + decoder_memory(pixels) + kOutputBytesPerPixel * out + kVariantFixedBytes;
}

// A duration as the "[resize] " line writes it: 999ns, 1µs, 12.5ms, 2.25s.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace files
