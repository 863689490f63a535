#include "files/picture.hpp"

#include <cstring>

namespace files {

namespace {

// Where the pixel at (x, y) of the upright picture comes from in the
// decoded one, for each orientation that changes anything.
struct SourceOf {
  uint32_t orientation;
  uint32_t w;  // decoded width
  uint32_t h;  // decoded height

  void operator()(uint32_t x, uint32_t y, uint32_t& sx, uint32_t& sy) const {
    switch (orientation) {
      case 2: sx = w - 1 - x; sy = y; break;          // mirror left to right
      case 3: sx = w - 1 - x; sy = h - 1 - y; break;  // half turn
      case 4: sx = x; sy = h - 1 - y; break;          // mirror top to bottom
      case 5: sx = y; sy = x; break;                  // transpose
      case 6: sx = y; sy = h - 1 - x; break;          // quarter clockwise
      case 7: sx = w - 1 - y; sy = h - 1 - x; break;  // transverse
      case 8: sx = w - 1 - y; sy = x; break;          // quarter counter-clockwise
      default: sx = x; sy = y; break;
    }
  }
};

}  // namespace

Picture orient(Picture picture, uint32_t orientation) {
  if (orientation < 2 || orientation > 8 || picture.width == 0 || picture.height == 0) return picture;
  const bool turned = orientation >= 5;
  Picture out;
  out.width = turned ? picture.height : picture.width;
  out.height = turned ? picture.width : picture.height;
  out.rgb.resize(picture.rgb.size());
  const SourceOf source{orientation, picture.width, picture.height};
  for (uint32_t y = 0; y < out.height; ++y) {
    uint8_t* dst = out.pixel(0, y);
    for (uint32_t x = 0; x < out.width; ++x, dst += 3) {
      uint32_t sx = 0, sy = 0;
      source(x, y, sx, sy);
      std::memcpy(dst, picture.pixel(sx, sy), 3);
    }
  }
  return out;
}

Picture crop(const Picture& picture, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  Picture out;
  out.width = width;
  out.height = height;
  out.rgb.resize(size_t{width} * height * 3);
  for (uint32_t row = 0; row < height; ++row)
    std::memcpy(out.pixel(0, row), picture.pixel(x, y + row), out.stride());
  return out;
}

}  // namespace files
