// The resampler: constant pictures stay constant, the triangle filter's
// halving weights, Lanczos-3's ringing at a step edge, copies at equal
// size, and which filter an output size picks.
#include <gtest/gtest.h>

#include <cmath>

#include "files/resample.hpp"
#include "picture_makers.hpp"

namespace files {
namespace {

using namespace picture_makers;

constexpr ResampleFilter kBoth[] = {ResampleFilter::kTriangle, ResampleFilter::kLanczos3};

// The weights behind each output pixel have to add up to exactly one after any rounding, or a flat
// 200 could come out as 199 or 201. The three channels differ, so mixing them up would show as
// well.
TEST(ResampleTest, ConstantPictureStaysExactlyConstant) {
  const Picture flat = painted(97, 61, [](uint32_t, uint32_t) { return std::array<uint8_t, 3>{37, 200, 255}; });
  // Covers shrinking, a single output pixel, enlarging, and shrinking along one axis while the
  // other keeps its size (97 x 20 and 5 x 61).
  const std::pair<uint32_t, uint32_t> sizes[] = {{48, 30}, {13, 7}, {1, 1}, {200, 150}, {97, 20}, {5, 61}};
  for (ResampleFilter filter : kBoth) {
    for (auto [w, h] : sizes) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(filter) << " " << w << "x" << h);
      const Picture out = resample(flat, w, h, filter);
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      for (size_t i = 0; i < out.rgb.size(); i += 3) {
        ASSERT_EQ(out.rgb[i], 37);
        ASSERT_EQ(out.rgb[i + 1], 200);
        ASSERT_EQ(out.rgb[i + 2], 255);
      }
    }
  }
}

TEST(ResampleTest, TriangleHalvingWeighsTheFourNearestOneThreeThreeOne) {
  // Values change along x only (each column its own), so the vertical pass
  // keeps them and the horizontal one is seen alone; then the same along y.
  auto value = [](uint32_t i) { return static_cast<uint8_t>((i * 89 + 17) % 256); };
  const uint32_t n = 40;
  const Picture columns = painted(n, 6, [&](uint32_t x, uint32_t) { return std::array<uint8_t, 3>{value(x), 0, 0}; });
  const Picture rows = painted(6, n, [&](uint32_t, uint32_t y) { return std::array<uint8_t, 3>{0, value(y), 0}; });
  const Picture across = resample(columns, n / 2, 6, ResampleFilter::kTriangle);
  const Picture down = resample(rows, 6, n / 2, ResampleFilter::kTriangle);
  // The first and last outputs are left out because their four neighbours run over the edge: i = 0
  // would need source pixel -1. For i = 1 the sources 1 to 4 hold 106, 195, 28 and 117, so the
  // expected value is (106 + 585 + 84 + 117) / 8 = 111.5.
  for (uint32_t i = 1; i + 1 < n / 2; ++i) {
    SCOPED_TRACE(i);
    const double expected =
        (value(2 * i - 1) + 3.0 * value(2 * i) + 3.0 * value(2 * i + 1) + value(2 * i + 2)) / 8.0;
    // Half a level is what rounding to a whole number may cost, so 111 and 112 both pass for
    // 111.5; the small extra absorbs floating-point error.
    EXPECT_LE(std::fabs(across.pixel(i, 3)[0] - expected), 0.5 + 1e-3);
    EXPECT_LE(std::fabs(down.pixel(3, i)[1] - expected), 0.5 + 1e-3);
  }
}

// Triangle weights are not negative, so the results stay between the two levels. Lanczos-3 has
// negative lobes and overshoots on both sides of the edge. The levels 64 and 192 leave room for
// that before values clip at 0 or 255.
TEST(ResampleTest, StepEdgeRingsWithLanczosOnly) {
  const Picture step = painted(64, 4, [](uint32_t x, uint32_t) {
    const uint8_t v = x < 32 ? 64 : 192;
    return std::array<uint8_t, 3>{v, v, v};
  });
  for (uint32_t width : {48u, 100u}) {  // shrinking and enlarging
    SCOPED_TRACE(width);
    auto range = [&](ResampleFilter f) {
      const Picture out = resample(step, width, 4, f);
      uint8_t lo = 255, hi = 0;
      for (uint8_t v : out.rgb) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      return std::pair{lo, hi};
    };
    const auto [tri_lo, tri_hi] = range(ResampleFilter::kTriangle);
    EXPECT_GE(tri_lo, 64);
    EXPECT_LE(tri_hi, 192);
    const auto [lan_lo, lan_hi] = range(ResampleFilter::kLanczos3);
    EXPECT_LT(lan_lo, 64);
    EXPECT_GT(lan_hi, 192);
  }
}

TEST(ResampleTest, EqualSizeCopiesThePixels) {
  const Picture p = gradient(31, 17, 5);
  for (ResampleFilter filter : kBoth) EXPECT_EQ(resample(p, 31, 17, filter).rgb, p.rgb);
}

// 720 is the last longer side that takes the triangle filter. The 721 x 1 cases show that neither
// the area nor the shorter side matters.
TEST(ResampleTest, FilterFollowsTheOutputsLongerSide) {
  EXPECT_EQ(filter_for(720, 405), ResampleFilter::kTriangle);
  EXPECT_EQ(filter_for(405, 720), ResampleFilter::kTriangle);
  EXPECT_EQ(filter_for(100, 100), ResampleFilter::kTriangle);
  EXPECT_EQ(filter_for(721, 1), ResampleFilter::kLanczos3);
  EXPECT_EQ(filter_for(1, 721), ResampleFilter::kLanczos3);
  EXPECT_EQ(filter_for(1080, 810), ResampleFilter::kLanczos3);
}

}  // namespace
}  // namespace files
