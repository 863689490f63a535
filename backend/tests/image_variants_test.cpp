// Image variants end to end: the geometry of each size, EXIF orientation
// applied, the encoder's output walked marker by marker, pixel layouts of
// every format, failures, concurrency and the "[resize] " line.
#include <gtest/gtest.h>

#include <cctype>
#include <string_view>
#include <thread>

#include "files/image_decode.hpp"
#include "files/jpeg_encode.hpp"
#include "files/variants.hpp"
#include "picture_makers.hpp"

namespace files {
namespace {

using base::Bytes;
using namespace picture_makers;

// One segment of a JPEG: its marker and its body (without the length).
struct Segment {
  uint8_t marker;
  Bytes body;
};

// The segments up to and including SOS, then EOI when the data ends with
// it; a broken structure ends the list early.
std::vector<Segment> segments_of(const Bytes& jpeg) {
  std::vector<Segment> out;
  // Anything that does not open with the SOI marker gives an empty list, and size_of then reports
  // 0 x 0.
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return out;
  out.push_back({0xD8, {}});
  size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const uint8_t marker = jpeg[pos + 1];
    // The length is stored high byte first and counts its own two bytes but not the marker. Stored
    // as 00 10 it is 16: the body has 14 bytes and the next marker follows 18 bytes after this
    // one.
    const size_t length = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    // A length below 2 would put the end of the body before its start, and one past the data would
    // read beyond the buffer. Both end the list.
    if (length < 2 || pos + 2 + length > jpeg.size()) break;
    out.push_back({marker, Bytes(jpeg.begin() + static_cast<long>(pos + 4),
                                 jpeg.begin() + static_cast<long>(pos + 2 + length))});
    pos += 2 + length;
    // Entropy-coded data follows SOS and has no length to step over, so the walk stops here and
    // only looks at the last two bytes for EOI.
    if (marker == 0xDA) {
      if (jpeg[jpeg.size() - 2] == 0xFF && jpeg[jpeg.size() - 1] == 0xD9) out.push_back({0xD9, {}});
      break;
    }
  }
  return out;
}

struct Size {
  uint32_t width;
  uint32_t height;
  bool operator==(const Size&) const = default;
};

// Lets gtest print a readable size when a comparison fails, and lets a trace message take one.
std::ostream& operator<<(std::ostream& os, const Size& s) { return os << s.width << "x" << s.height; }

// The size a SOF0 segment declares.
Size size_of(const Bytes& jpeg) {
  // In the frame header the precision comes first, then the height in bytes 1 and 2 and the width
  // in bytes 3 and 4, high byte first. A width stored as 01 68 is 360. A file without a SOF0
  // segment, such as a progressive one, gives 0 x 0.
  for (const Segment& s : segments_of(jpeg))
    if (s.marker == 0xC0 && s.body.size() >= 5)
      return {(uint32_t{s.body[3]} << 8) | s.body[4], (uint32_t{s.body[1]} << 8) | s.body[2]};
  return {0, 0};
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure the
// caller carries on with empty bytes, so its own comparisons may fail too.
Bytes must_make(const Bytes& content, uint32_t target, bool square = false) {
  auto made = make_variant(content, target, square);
  EXPECT_TRUE(made.ok()) << made.error().text;
  return made.ok() ? *made : Bytes{};
}

// Variants write their line to standard error; the tests that do not look
// at it keep it out of the output.
class ImageVariantsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::internal::CaptureStderr(); }
  void TearDown() override {
    // A capture that was started has to be ended once, and only once. A test that has fetched its
    // text through captured() already ended it, hence the flag; such a test can call captured()
    // only one time.
    if (!captured_) (void)testing::internal::GetCapturedStderr();
  }
  std::string captured() {
    captured_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool captured_ = false;
};

TEST_F(ImageVariantsTest, GeometryOfEachSize) {
  struct Case {
    const char* name;
    Size picture;
    uint32_t orientation;  // 0: no EXIF
    uint32_t target;
    Size result;
  };
  // The longer side becomes the target and the other follows in proportion, never below 1: 1 x
  // 10,000 would scale to a width of 0.036. In the last case 3808 * 1080 / 4032 is exactly 1020,
  // yet 1019 is expected, since the single-precision result falls just short and is truncated.
  // Exact arithmetic would change that size.
  const Case cases[] = {
      {"landscape to small", {4000, 3000}, 0, kSmallTarget, {360, 270}},
      {"landscape turned upright to small", {4000, 3000}, 6, kSmallTarget, {270, 360}},
      {"portrait to 720p", {1000, 2000}, 0, k720pTarget, {360, 720}},
      {"one pixel wide to small", {1, 10000}, 0, kSmallTarget, {1, 360}},
      {"smaller than the target", {200, 100}, 0, kSmallTarget, {200, 100}},
      {"square to small", {1000, 1000}, 0, kSmallTarget, {360, 360}},
      {"truncated in single precision", {4032, 3808}, 0, k1080pTarget, {1080, 1019}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JpegOptions options;
    if (c.orientation) options.exif = tiff_block(Order::kII, 3, c.orientation);
    const Bytes content = make_jpeg(gradient(c.picture.width, c.picture.height), options);
    const Bytes out = must_make(content, c.target);
    EXPECT_EQ(size_of(out), c.result);
    // Also holds for the picture already smaller than the target: it keeps its size but is encoded
    // again, not handed back as it came.
    EXPECT_NE(out, content);
  }
}

TEST_F(ImageVariantsTest, SquareCropsTheCentreAndEnlargesSmallPictures) {
  struct Case {
    Size picture;
    VariantPlan plan;
  };
  // The region is the largest centred square, its offset rounded down: (301 - 200) / 2 gives 50
  // and (80 - 50) / 2 gives 15. The second region is only 50 pixels wide and is enlarged to 100,
  // which the variants that are not square do not do.
  const Case cases[] = {
      {{301, 200}, {50, 0, 200, 200, 100, 100, ResampleFilter::kTriangle}},
      {{50, 80}, {0, 15, 50, 50, 100, 100, ResampleFilter::kTriangle}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.picture);
    const VariantPlan plan = plan_variant(c.picture.width, c.picture.height, kSquareTarget, true);
    EXPECT_EQ(plan.region_x, c.plan.region_x);
    EXPECT_EQ(plan.region_y, c.plan.region_y);
    EXPECT_EQ(plan.region_width, c.plan.region_width);
    EXPECT_EQ(plan.region_height, c.plan.region_height);
    EXPECT_EQ(plan.out_width, 100u);
    EXPECT_EQ(plan.out_height, 100u);
    EXPECT_EQ(size_of(must_make(make_png(gradient(c.picture.width, c.picture.height)), kSquareTarget, true)),
              (Size{100, 100}));
  }
}

TEST_F(ImageVariantsTest, SevenHundredTwentyPixelsUseTheTriangleAndMoreUseLanczos) {
  EXPECT_EQ(plan_variant(4000, 3000, k720pTarget, false).filter, ResampleFilter::kTriangle);
  EXPECT_EQ(plan_variant(4000, 3000, k1080pTarget, false).filter, ResampleFilter::kLanczos3);
  EXPECT_EQ(plan_variant(3000, 4000, k720pTarget, false).filter, ResampleFilter::kTriangle);
  // A picture kept at its own 721 pixels is only copied, whatever the name.
  EXPECT_EQ(plan_variant(721, 500, k1080pTarget, false).out_width, 721u);

  // The variant is exactly the chosen filter's resampling, encoded.
  const Picture source = gradient(1440, 1080, 3);
  // PNG gives back exactly the source pixels, so the expected bytes can be built from source
  // itself and compared for equality.
  const Bytes content = make_png(source);
  // The filter is written out here instead of taken from the plan, so a wrong choice inside
  // make_variant shows as different bytes. The longer sides are 720 and 1080, one on each side of
  // the switch between filters.
  for (auto [target, filter] : {std::pair{k720pTarget, ResampleFilter::kTriangle},
                                std::pair{k1080pTarget, ResampleFilter::kLanczos3}}) {
    SCOPED_TRACE(target);
    const VariantPlan plan = plan_variant(1440, 1080, target, false);
    auto expected = encode_jpeg(resample(source, plan.out_width, plan.out_height, filter));
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(must_make(content, target), *expected);
  }
}

// Orientation 6 asks for a quarter turn clockwise, which swaps 64 x 32 to 32 x 64 and brings the
// red left half to the top. Both sides are below the target, so no resampling takes part.
TEST_F(ImageVariantsTest, OrientationSixTurnsTheLeftHalfToTheTop) {
  const Picture halves = painted(64, 32, [](uint32_t x, uint32_t) {
    return x < 32 ? std::array<uint8_t, 3>{230, 20, 20} : std::array<uint8_t, 3>{20, 20, 230};
  });
  const Bytes content = make_jpeg(halves, jpeg_exif(tiff_block(Order::kMM, 3, 6)));
  auto out = decode_picture(must_make(content, kSmallTarget));
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->width, 32u);
  ASSERT_EQ(out->height, 64u);
  // The two samples lie in the middle of their halves, 24 rows from the seam at row 32, where
  // compression could blend the colours. The loose thresholds allow for two lossy encodings of 230
  // and 20.
  const uint8_t* top = out->pixel(16, 8);
  const uint8_t* bottom = out->pixel(16, 56);
  EXPECT_GT(top[0], 180);
  EXPECT_LT(top[2], 70);
  EXPECT_LT(bottom[0], 70);
  EXPECT_GT(bottom[2], 180);
}

// ITU-T T.81 Annex K, natural order.
constexpr uint8_t kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural-order position of each zig-zag position.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Annex K's Huffman tables as a DHT body: class and id, the 16 code length
// counts, then the values. The AC values are listed up to the last code
// shorter than 16 bits; the 16-bit codes take the rest of the run/size
// values in ascending order.
Bytes huffman_body(uint8_t class_id, const std::array<uint8_t, 16>& counts, std::vector<uint8_t> values) {
  // The high four bits hold the table class, 0 for DC and 1 for AC. DC tables are passed complete
  // and skip this step.
  if (class_id >> 4) {
    std::vector<bool> seen(256);
    for (uint8_t v : values) seen[v] = true;
    // A value packs the zero run into the high four bits and the size into the low four, so run 2
    // with size 3 is 0x23. Sizes start at 1, so 0x00 and 0xf0 are not produced here and have to be
    // in the list passed in. For table 0x10 the 37 listed values and 125 added ones make 162.
    for (unsigned run = 0; run < 16; ++run)
      for (unsigned size = 1; size <= 10; ++size)
        if (!seen[run << 4 | size]) values.push_back(static_cast<uint8_t>(run << 4 | size));
  }
  Bytes body{class_id};
  body.insert(body.end(), counts.begin(), counts.end());
  body.insert(body.end(), values.begin(), values.end());
  return body;
}

std::vector<Bytes> annex_k_huffman() {
  std::vector<uint8_t> dc{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The order of ids, 0x00, 0x10, 0x01, 0x11, is part of the contract: expect_baseline_output
  // compares these bodies one by one with the DHT segments in the order they are written.
  return {
      huffman_body(0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, dc),
      huffman_body(0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
                   {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
                    0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42,
                    0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82}),
      huffman_body(0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, dc),
      huffman_body(0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
                   {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
                    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
                    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1}),
  };
}

// The table with id `id` in natural order, scaled as quality 82 scales.
Bytes quantisation_body(uint8_t id, const uint8_t (&table)[64]) {
  Bytes body{id};
  // Quality 82 means a scale of 200 - 2 * 82 = 36 percent, and adding 50 rounds to the nearest
  // whole number: 16 becomes 626 / 100 = 6 and 99 becomes 36. A divisor may not be 0, hence the
  // lower limit of 1. The file stores entries in zig-zag order, so k is mapped back to its natural
  // position.
  for (int k = 0; k < 64; ++k) body.push_back(static_cast<uint8_t>(std::max(1, (table[kZigzag[k]] * 36 + 50) / 100)));
  return body;
}

// Checks the structure segment by segment instead of comparing with a stored file. An ASSERT in
// here leaves only this helper; the calling test goes on to its next case.
void expect_baseline_output(const Bytes& jpeg, Size size) {
  const std::vector<Segment> segs = segments_of(jpeg);
  std::vector<uint8_t> markers;
  for (const Segment& s : segs) markers.push_back(s.marker);
  // The exact list also rules out extras: an APP1 segment carrying the source's EXIF, a comment or
  // a restart interval would each add a marker and fail here.
  EXPECT_EQ(markers, (std::vector<uint8_t>{0xD8, 0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0xD9}));
  // The checks below reach into segs by fixed position, and EXPECT does not stop on a mismatch, so
  // a list of another length has to leave here.
  if (markers.size() != 11) return;

  EXPECT_EQ(Bytes(segs[1].body.begin(), segs[1].body.begin() + 5), (Bytes{'J', 'F', 'I', 'F', 0}));
  EXPECT_EQ(segs[2].body, quantisation_body(0, kLuminance));
  EXPECT_EQ(segs[3].body, quantisation_body(1, kChrominance));

  // SOF0: precision 8, the size, three components each 1 x 1.
  const Bytes& sof = segs[4].body;
  ASSERT_EQ(sof.size(), 6u + 3 * 3);
  EXPECT_EQ(sof[0], 8);
  EXPECT_EQ(size_of(jpeg), size);
  EXPECT_EQ(sof[5], 3);
  // Each component takes three bytes from offset 6: id, sampling, table. The sampling byte is at
  // 7, 10 and 13, and 0x11 means one by one, so colour is kept at full resolution.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(sof[6 + c * 3 + 1], 0x11) << "component " << c;

  const std::vector<Bytes> huffman = annex_k_huffman();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(segs[5 + i].body, huffman[i]) << "DHT " << i;
}

TEST_F(ImageVariantsTest, OutputIsBaselineJfifWithTheStandardTables) {
  // The natural-order beginnings of the scaled tables.
  const Bytes lum = quantisation_body(0, kLuminance);
  const Bytes chrom = quantisation_body(1, kChrominance);
  // Undoes the zig-zag: for each natural position it looks for the k that maps to it and skips the
  // id byte in front. Comparing with written-out numbers ties quantisation_body to fixed values,
  // so the checks that use it do not rest on its arithmetic alone.
  auto natural = [](const Bytes& body, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 64; ++k)
        if (kZigzag[k] == i) out.push_back(body[1 + k]);
    return out;
  };
  EXPECT_EQ(natural(lum, 8), (std::vector<int>{6, 4, 4, 6, 9, 14, 18, 22}));
  EXPECT_EQ(natural(chrom, 8), (std::vector<int>{6, 6, 9, 17, 36, 36, 36, 36}));

  const Bytes tiff = tiff_block(Order::kII, 3, 1);
  struct Case {
    const char* name;
    Bytes content;
    Size size;
  };
  // Whatever the source layout, grey and CMYK included, the output must have the same eleven
  // markers and three components. The sources with EXIF also show that none of it is carried over.
  const Case cases[] = {
      {"JPEG with EXIF", make_jpeg(gradient(500, 300), jpeg_exif(tiff)), {360, 216}},
      {"PNG with EXIF", make_png(gradient(300, 500), png_exif(tiff)), {216, 360}},
      {"WebP with EXIF", make_webp(gradient(200, 100), webp_exif(tiff)), {200, 100}},
      {"PNG with transparency", make_png(gradient(120, 90), png_layout(PNG_COLOR_TYPE_RGB_ALPHA)), {120, 90}},
      {"16-bit PNG", make_png(gradient(640, 480), png_layout(PNG_COLOR_TYPE_RGB, 16)), {360, 270}},
      {"palette PNG", make_png(gradient(90, 120), png_layout(PNG_COLOR_TYPE_PALETTE)), {90, 120}},
      {"grey JPEG", make_jpeg(gradient(800, 400), jpeg_layout(JpegLayout::kGrey)), {360, 180}},
      {"CMYK JPEG", make_jpeg(gradient(400, 800), jpeg_layout(JpegLayout::kCmyk)), {180, 360}},
      {"WebP with alpha", make_webp(gradient(64, 48), webp_alpha()), {64, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_baseline_output(must_make(c.content, kSmallTarget), c.size);
  }
}

TEST_F(ImageVariantsTest, FailuresCarryTheirStagesPrefix) {
  const Bytes png = make_png(gradient(10, 10));
  const Bytes jpeg = make_jpeg(gradient(10, 10));
  struct Case {
    const char* name;
    Bytes content;
    uint32_t target;
    bool square;
    const char* prefix;
  };
  // The expected prefix fixes which check speaks first. A square of 70,000 is past the pixel bound
  // as well, yet must fail as "encode: ", so the limit on a side is tested before the pixel count.
  // A square of 20,000 fits the side limit but has 400 million pixels and fails as "resize: ".
  const Case cases[] = {
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, kSmallTarget, false, "decode: "},
      {"JPEG cut inside its header", Bytes(jpeg.begin(), jpeg.begin() + 60), kSmallTarget, false, "decode: "},
      {"PNG declaring too many pixels", png_declaring(png, 9000, 9000), kSmallTarget, false,
       "decode: image too large (9000x9000)"},
      {"target zero", png, 0, false, "encode: "},
      {"square target zero", png, 0, true, "encode: "},
      {"square beyond the JPEG limit", png, 70000, true, "encode: "},
      {"square beyond the pixel bound", png, 20000, true, "resize: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_variant(c.content, c.target, c.square);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().text.rfind(c.prefix, 0), 0u) << made.error().text;
  }
  EXPECT_EQ(captured(), "") << "a failed variant writes no line";
}

// Any state shared between calls would show as bytes that differ from those of the run made alone.
// The jobs mix the three formats, several orientations and both square and proportional targets,
// so different code paths overlap.
TEST_F(ImageVariantsTest, ConcurrentVariantsMatchTheSameVariantsMadeAlone) {
  struct Job {
    Bytes content;
    uint32_t target;
    bool square;
  };
  std::vector<Job> jobs;
  for (uint32_t i = 0; i < 8; ++i) {
    const Picture p = gradient(300 + i * 97, 200 + i * 61, i);
    const Bytes content = i % 3 == 0 ? make_jpeg(p, jpeg_exif(tiff_block(Order::kII, 3, 1 + i)))
                          : i % 3 == 1 ? make_png(p)
                                       : make_webp(p);
    jobs.push_back({content, i % 4 == 0 ? kSquareTarget : 150 + i * 20, i % 4 == 0});
  }
  std::vector<Bytes> alone;
  for (const Job& j : jobs) alone.push_back(must_make(j.content, j.target, j.square));
  // Sized before the threads start, so each thread writes only its own element and nothing
  // reallocates. That is why no lock is needed.
  std::vector<Bytes> together(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i)
    threads.emplace_back([&, i] {
      // A failure leaves the element empty, which the comparison after the join reports as a
      // difference from the variant made alone.
      auto made = make_variant(jobs[i].content, jobs[i].target, jobs[i].square);
      if (made.ok()) together[i] = *made;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(together[i], alone[i]) << "job " << i;
}

// Whether `text` is "[resize] " + head + the four timings + a line end, each
// timing two spaces, its label, a space, a decimal number and a unit.
bool is_resize_line(std::string_view text, std::string_view head) {
  const std::string_view start = "[resize] ";
  // substr cuts the count to what is left, so a text that is too short compares unequal instead of
  // throwing. A prefix is removed only once it has matched.
  if (text.substr(0, start.size()) != start) return false;
  text.remove_prefix(start.size());
  if (text.substr(0, head.size()) != head) return false;
  text.remove_prefix(head.size());
  for (std::string_view label : {"decode", "resize", "encode", "total"}) {
    const std::string lead = "  " + std::string(label) + " ";
    if (text.substr(0, lead.size()) != lead) return false;
    text.remove_prefix(lead.size());
    size_t digits = 0;
    // Accepts a run of digits and points without checking that it forms one number; the exact form
    // of durations is tested separately below. The cast matters because isdigit is undefined for
    // negative char values, which the bytes of the micro sign can be.
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
      ++digits;
    if (digits == 0) return false;
    text.remove_prefix(digits);
    bool unit = false;
    for (std::string_view u : {"ms", "\xC2\xB5s", "ns", "s"}) {
      if (text.substr(0, u.size()) == u) {
        text.remove_prefix(u.size());
        unit = true;
        break;
      }
    }
    if (!unit) return false;
  }
  // Only the line end may remain, so trailing text or a second line makes the result false.
  return text == "\n";
}

TEST_F(ImageVariantsTest, EachVariantWritesOneResizeLine) {
  (void)must_make(make_jpeg(gradient(4000, 3000)), kSmallTarget);
  const std::string out = captured();
  EXPECT_TRUE(is_resize_line(out, "4000x3000 \xE2\x86\x92 360x270")) << out;
  // Tries the checker itself on a line with a single space before "decode", so that a pass above
  // also says something about the spacing.
  EXPECT_FALSE(is_resize_line("[resize] 4000x3000 \xE2\x86\x92 360x270 decode 1ms  resize 1ms  encode 1ms  total 1ms\n",
                              "4000x3000 \xE2\x86\x92 360x270"))
      << "one space before a label is not the line";
}

TEST(VariantDurationTest, LargestUnitOfAtLeastOne) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* text;
  };
  // The unit changes exactly at 1,000: 999,999 ns still counts in microseconds. Fractions keep
  // full nanosecond precision without trailing zeros, seconds are the largest unit even from a
  // minute on, and a negative duration is written as zero.
  const Case cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {999'999, "999.999\xC2\xB5s"},
      {12'500'000, "12.5ms"},
      {1'000'001, "1.000001ms"},
      {2'250'000'000, "2.25s"},
      {60'000'000'007, "60.000000007s"},
      {-5, "0ns"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_duration(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace files
