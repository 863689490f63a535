/*
 * Turns stored picture bytes into a JPEG of the requested size in one straight pass: decode and
 * turn upright, plan the geometry, cut, resample, encode, then log the timings. plan_variant works
 * on numbers alone, so the output size is known and checked before an output buffer exists. Each
 * stage hands its picture on or drops it, which keeps large buffers from piling up. A failing
 * stage returns at once, before the log line is built.
 */
#include "files/variants.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/env.hpp"
#include "files/exif_orientation.hpp"
#include "files/image_decode.hpp"
#include "files/jpeg_encode.hpp"
#include "files/picture.hpp"

namespace files {

namespace {

// The largest side the JPEG encoder writes.
constexpr uint32_t kMaxJpegSide = 65500;

using Clock = std::chrono::steady_clock;

Clock::time_point now() { return base::env().monotonic_now(); }

// Zero when the clock went backwards.
std::chrono::nanoseconds since(Clock::time_point from, Clock::time_point to) {
  return to > from ? std::chrono::duration_cast<std::chrono::nanoseconds>(to - from) : std::chrono::nanoseconds{0};
}

// The quotient comes first and the product is truncated, and that order is part of the result: for
// 3808 scaled by 1080 / 4032 exact arithmetic gives 1020, while this gives 1019. Multiplying
// first, or using doubles, could change sizes by a pixel. The lower bound of 1 serves very thin
// pictures: 5000 x 2 at 100 gives 2 * 0.02 = 0.04, truncated to 0 and raised to 1.
uint32_t fitted_side(uint32_t side, uint32_t target, uint32_t longer) {
  const float quotient = static_cast<float>(target) / static_cast<float>(longer);
  return std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<float>(side) * quotient));
}

}  // namespace

VariantPlan plan_variant(uint32_t width, uint32_t height, uint32_t target, bool square) {
  VariantPlan plan;
  if (square) {
    const uint32_t side = std::min(width, height);
    // An odd remainder leaves its extra pixel on the right or bottom: 101 x 50 gives region_x = 51
    // / 2 = 25, with 26 columns cut off on the other side.
    plan.region_x = (width - side) / 2;
    plan.region_y = (height - side) / 2;
    plan.region_width = side;
    plan.region_height = side;
    plan.out_width = target;
    plan.out_height = target;
  } else {
    plan.region_width = width;
    plan.region_height = height;
    // The comparison is strict, so a target equal to the longer side keeps the picture's own size
    // and make_variant then skips the resampling.
    if (target < std::max(width, height)) {
      if (width < height) {
        plan.out_height = target;
        plan.out_width = fitted_side(width, target, height);
      } else {
        plan.out_width = target;
        plan.out_height = fitted_side(height, target, width);
      }
    } else {
      plan.out_width = width;
      plan.out_height = height;
    }
  }
  // The filter depends on the output size, not the source size, so this has to follow both
  // branches.
  plan.filter = filter_for(plan.out_width, plan.out_height);
  return plan;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  struct Unit {
    uint64_t ns;
    int digits;  // decimal places that unit can show
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  const uint64_t ns = duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
  // Nanoseconds are the fallback because a duration of 0 reaches none of the units in the loop.
  const Unit* unit = &kUnits[3];
  for (const Unit& u : kUnits) {
    if (ns >= u.ns) {
      unit = &u;
      break;
    }
  }
  std::string text = std::to_string(ns / unit->ns);
  uint64_t fraction = ns % unit->ns;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // The leading zeros lost by to_string are put back before trailing ones are dropped: 1'050'000
    // ns is 1 ms with a remainder of 50000, padded to "050000" and cut to "05", giving "1.05ms".
    // The remainder is below the unit, so it never has more digits than the unit allows, and it is
    // not zero, so the trimming stops at a digit.
    digits.insert(0, static_cast<size_t>(unit->digits) - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + unit->name;
}

base::Result<base::Bytes> make_variant(base::ByteView content, uint32_t target, bool square) {
  return make_variant(content, target, square, DecodeLimits{});
}

base::Result<base::Bytes> make_variant(base::ByteView content, uint32_t target, bool square,
                                       const DecodeLimits& limits) {
  const Clock::time_point t0 = now();
  QTRY(Picture picture, decode_picture(content, limits));
  // The orientation is read from the encoded content, and the turn has to come before planning
  // because a quarter turn swaps width and height.
  if (auto orientation = exif_orientation(content)) picture = orient(std::move(picture), *orientation);
  const Clock::time_point t1 = now();

  const VariantPlan plan = plan_variant(picture.width, picture.height, target, square);
  // The encoder would refuse these sides; refusing them before the resize
  // keeps a wild target from allocating the output first.
  if (plan.out_width == 0 || plan.out_height == 0 || plan.out_width > kMaxJpegSide ||
      plan.out_height > kMaxJpegSide)
    return base::err("encode: output size out of range (" + std::to_string(plan.out_width) + "x" +
                     std::to_string(plan.out_height) + ")");
  // The side check alone would admit 65500 x 65500, about 4.29 billion pixels, so the area has a
  // bound of its own.
  if (uint64_t{plan.out_width} * plan.out_height > kMaxPicturePixels)
    return base::err("resize: output too large (" + std::to_string(plan.out_width) + "x" +
                     std::to_string(plan.out_height) + ")");

  const Clock::time_point t2 = now();
  // Kept for the log line, since picture is moved from or emptied below.
  const uint32_t upright_width = picture.width;
  const uint32_t upright_height = picture.height;
  // A region that is the whole picture is the picture itself.
  Picture region = plan.region_width == picture.width && plan.region_height == picture.height
                       ? std::move(picture)
                       : crop(picture, plan.region_x, plan.region_y, plan.region_width, plan.region_height);
  // After a crop, picture still holds the whole decoded image; emptying it here releases that
  // before resample allocates the output. The same is done with region once resized exists.
  picture = Picture{};
  Picture resized = plan.out_width == region.width && plan.out_height == region.height
                        ? std::move(region)
                        : resample(region, plan.out_width, plan.out_height, plan.filter);
  region = Picture{};
  const Clock::time_point t3 = now();

  const Clock::time_point t4 = now();
  QTRY(base::Bytes jpeg, encode_jpeg(resized));
  const Clock::time_point t5 = now();

  // One write, so lines of variants made at once do not interleave.
  const std::string line = "[resize] " + std::to_string(upright_width) + "x" + std::to_string(upright_height) +
                           " \xE2\x86\x92 " + std::to_string(plan.out_width) + "x" +
                           std::to_string(plan.out_height) + "  decode " + format_duration(since(t0, t1)) +
                           "  resize " + format_duration(since(t2, t3)) + "  encode " +
                           format_duration(since(t4, t5)) + "  total " + format_duration(since(t0, t5)) + "\n";
  // The total runs from t0 to t5, so it also covers the planning and size checks between t1 and
  // t2, which no stage time includes.
  std::fwrite(line.data(), 1, line.size(), stderr);
  return jpeg;
}

}  // namespace files
