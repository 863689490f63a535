// The working picture of the image variants: 8-bit RGB, three bytes a pixel
// (red, green, blue), rows top to bottom stored back to back. Every decoded
// picture becomes one of these; the resampler and the encoder take nothing
// else.
//
// Thread safety: plain values; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace files {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes

  size_t stride() const { return size_t{width} * 3; }
  const uint8_t* pixel(uint32_t x, uint32_t y) const { return rgb.data() + size_t{y} * stride() + size_t{x} * 3; }
  uint8_t* pixel(uint32_t x, uint32_t y) { return rgb.data() + size_t{y} * stride() + size_t{x} * 3; }
};

// The picture turned upright for an EXIF orientation value: 2 mirrors left
// to right, 3 turns half round, 4 mirrors top to bottom, 5 mirrors top to
// bottom then turns a quarter clockwise, 6 turns a quarter clockwise, 7
// mirrors top to bottom then turns a quarter counter-clockwise, 8 turns a
// quarter counter-clockwise. Any other value gives the picture unchanged.
// Each value takes one pass over the pixels into a new buffer.
Picture orient(Picture picture, uint32_t orientation);

// The region (x, y, width, height) copied into a picture of its own. The
// region must lie inside the picture.
Picture crop(const Picture& picture, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

}  // namespace files
