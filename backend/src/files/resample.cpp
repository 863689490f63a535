#include "files/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace files {

namespace {

constexpr uint32_t kTriangleUpTo = 720;

float triangle(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

float sinc(float x) {
  if (x == 0.0f) return 1.0f;
  const float a = x * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

// The source span and normalised weights of every output pixel of one side.
struct Taps {
  std::vector<uint32_t> first;  // first source index of each output pixel
  std::vector<uint32_t> count;  // number of weights of each output pixel
  std::vector<uint32_t> offset; // where its weights begin in `weights`
  std::vector<float> weights;
};

Taps taps_for(uint32_t in, uint32_t out, ResampleFilter filter) {
  const float support = filter == ResampleFilter::kTriangle ? 1.0f : 3.0f;
  float (*kernel)(float) = filter == ResampleFilter::kTriangle ? triangle : lanczos3;
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float scale = std::max(ratio, 1.0f);
  const float reach = support * scale;

  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  for (uint32_t i = 0; i < out; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio;
    const int64_t last_index = int64_t{in} - 1;
    const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - reach)), 0, last_index);
    const int64_t right = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(centre + reach)), left + 1, int64_t{in});
    const float at = centre - 0.5f;  // the centre in source pixel indices
    t.first[i] = static_cast<uint32_t>(left);
    t.offset[i] = static_cast<uint32_t>(t.weights.size());
    float sum = 0.0f;
    for (int64_t j = left; j < right; ++j) {
      const float w = kernel((static_cast<float>(j) - at) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    // The span always holds the source pixel nearest the centre, so for the
    // two kernels used the sum is positive.
    for (size_t k = t.offset[i]; k < t.weights.size(); ++k) t.weights[k] /= sum;
    t.count[i] = static_cast<uint32_t>(right - left);
  }
  return t;
}

uint8_t to_byte(float v) {
  const float r = std::round(v);
  return static_cast<uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

ResampleFilter filter_for(uint32_t out_width, uint32_t out_height) {
  return std::max(out_width, out_height) <= kTriangleUpTo ? ResampleFilter::kTriangle : ResampleFilter::kLanczos3;
}

Picture resample(const Picture& picture, uint32_t out_width, uint32_t out_height, ResampleFilter filter) {
  if (out_width == picture.width && out_height == picture.height) return picture;

  // Horizontal pass: a source row to out_width pixels, kept in floats.
  const Taps across = taps_for(picture.width, out_width, filter);
  const size_t row_floats = size_t{out_width} * 3;
  auto resample_row = [&](uint32_t y, float* dst) {
    const uint8_t* src = picture.pixel(0, y);
    for (uint32_t x = 0; x < out_width; ++x, dst += 3) {
      const float* w = across.weights.data() + across.offset[x];
      const uint8_t* s = src + size_t{across.first[x]} * 3;
      float r = 0, g = 0, b = 0;
      for (uint32_t k = 0; k < across.count[x]; ++k, s += 3) {
        r += w[k] * s[0];
        g += w[k] * s[1];
        b += w[k] * s[2];
      }
      dst[0] = r;
      dst[1] = g;
      dst[2] = b;
    }
  };

  // Vertical pass: each output row from the span of source rows its taps
  // cover. The spans only move down, so the rows of the horizontal pass are
  // made as the spans first reach them and kept in a ring as deep as the
  // widest span: row r sits in slot r % depth, and when it is overwritten
  // no later span reaches back to it. The intermediate stays a few rows,
  // not a whole picture of floats; the sums are those of the whole-picture
  // pass, term for term.
  const Taps down = taps_for(picture.height, out_height, filter);
  uint32_t depth = 1;
  for (uint32_t c : down.count) depth = std::max(depth, c);
  std::vector<float> ring(size_t{depth} * row_floats);
  uint32_t made = 0;  // source rows resampled so far
  Picture out;
  out.width = out_width;
  out.height = out_height;
  out.rgb.resize(size_t{out_width} * out_height * 3);
  std::vector<float> acc(row_floats);
  for (uint32_t y = 0; y < out_height; ++y) {
    const uint32_t first = down.first[y];
    for (; made < first + down.count[y]; ++made) {
      if (made < first) continue;  // above this span, and so above every later one
      resample_row(made, ring.data() + size_t{made % depth} * row_floats);
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = down.weights.data() + down.offset[y];
    for (uint32_t k = 0; k < down.count[y]; ++k) {
      const float* src = ring.data() + size_t{(first + k) % depth} * row_floats;
      const float wk = w[k];
      for (size_t i = 0; i < row_floats; ++i) acc[i] += wk * src[i];
    }
    uint8_t* dst = out.pixel(0, y);
    for (size_t i = 0; i < row_floats; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

}  // namespace files
