// Image variants of a 12-megapixel JPEG ("small" and "4k") against libjpeg
// decoding the same file alone, and the resampler's megapixels per second
// against a plain copy of the same buffer. The interesting figures are the
// ratios: how much a variant costs beyond the decode it cannot avoid, and
// how far the resampler is from moving bytes.
//
// Run with standard error sent elsewhere: every variant writes its line.
#include <benchmark/benchmark.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstring>

#include "files/resample.hpp"
#include "files/variants.hpp"
#include "picture_makers.hpp"

namespace {

using namespace picture_makers;

constexpr uint32_t kWidth = 4000;
constexpr uint32_t kHeight = 3000;

// A gradient with fine noise, so the JPEG carries detail as a photo does.
const files::Picture& photo() {
  static const files::Picture p = painted(kWidth, kHeight, [](uint32_t x, uint32_t y) {
    uint32_t h = x * 2654435761u ^ y * 2246822519u;
    h ^= h >> 15;
    const auto noise = static_cast<int>(h & 31) - 16;
    auto channel = [&](uint32_t base) {
      return static_cast<uint8_t>(std::clamp<int>(static_cast<int>(base) + noise, 0, 255));
    };
    return std::array<uint8_t, 3>{channel(x * 255 / kWidth), channel(y * 255 / kHeight),
                                  channel((x + y) * 255 / (kWidth + kHeight))};
  });
  return p;
}

const base::Bytes& photo_jpeg() {
  static const base::Bytes jpeg = make_jpeg(photo());
  return jpeg;
}

void BM_MakeVariant(benchmark::State& state) {
  const base::Bytes& jpeg = photo_jpeg();
  const auto target = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto out = files::make_variant(jpeg, target, false);
    if (!out.ok()) state.SkipWithError(out.error().text.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_MakeVariant)->Arg(files::kSmallTarget)->Arg(files::k4kTarget)->Unit(benchmark::kMillisecond);

// libjpeg alone: the same file decoded to RGB rows, nothing else.
void BM_LibjpegDecodeOnly(benchmark::State& state) {
  const base::Bytes& jpeg = photo_jpeg();
  std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
  for (auto _ : state) {
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, jpeg.data(), jpeg.size());
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_RGB;
    jpeg_start_decompress(&c);
    while (c.output_scanline < c.output_height) {
      JSAMPROW row = rgb.data() + size_t{c.output_scanline} * kWidth * 3;
      jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    benchmark::DoNotOptimize(rgb.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_LibjpegDecodeOnly)->Unit(benchmark::kMillisecond);

// The resampler from 12 megapixels to the "small" (triangle) and "4k"
// (Lanczos-3) sizes; items are source pixels.
void BM_Resample(benchmark::State& state) {
  const files::Picture& p = photo();
  const auto target = static_cast<uint32_t>(state.range(0));
  const files::VariantPlan plan = files::plan_variant(kWidth, kHeight, target, false);
  for (auto _ : state) {
    files::Picture out = files::resample(p, plan.out_width, plan.out_height, plan.filter);
    benchmark::DoNotOptimize(out.rgb.data());
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_Resample)->Arg(files::kSmallTarget)->Arg(files::k4kTarget)->Unit(benchmark::kMillisecond);

// A plain copy of the same buffer: the floor for touching every pixel.
void BM_PlainCopy(benchmark::State& state) {
  const files::Picture& p = photo();
  std::vector<uint8_t> copy(p.rgb.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), p.rgb.data(), p.rgb.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
