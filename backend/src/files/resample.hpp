// The resampler of the image variants: a separable convolution, first along
// the rows (horizontal pass) and then along the columns (vertical pass), in
// 32-bit floating point, rounded and clamped to 0..255 at the end.
//
// Output pixel i of a side has its centre at i + 0.5 in output units, which
// maps to (i + 0.5) * source / output in source units. When the side
// shrinks, the filter's support is widened by the reduction factor so every
// source pixel contributes; the weights of each output pixel are scaled to
// sum 1, so a constant picture stays exactly constant. When the output size
// equals the input's, the pixels are copied unchanged.
//
// Memory beyond the output: the weights, about 2 x support x the longer of
// source and output on each side (so a side is bounded by the decoder's
// longest side), and a ring of horizontally resampled rows as deep as one
// output row's span of source rows.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "files/picture.hpp"

namespace files {

enum class ResampleFilter {
  kTriangle,  // support 1 (bilinear)
  kLanczos3,  // support 3
};

// The filter for an output size: the triangle up to 720 pixels on the
// longer side, Lanczos-3 from 721 on.
ResampleFilter filter_for(uint32_t out_width, uint32_t out_height);

// `picture` resampled to out_width x out_height (both at least 1).
Picture resample(const Picture& picture, uint32_t out_width, uint32_t out_height, ResampleFilter filter);

}  // namespace files
