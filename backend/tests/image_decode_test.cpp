// Decoding stored pictures: every pixel layout of the three formats becomes
// 8-bit RGB, other content and damaged pictures fail with "decode: ", and
// pictures that declare more pixels than the bound are refused before any
// pixel buffer exists.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "files/image_decode.hpp"
#include "picture_makers.hpp"

namespace files {
namespace {

using base::Bytes;
using namespace picture_makers;

// Averages the absolute difference over the channel bytes, in levels of 0 to 255. The loop runs
// over a's bytes and reads b at the same index, so b must hold at least as many. An empty a gives
// 0/0, a NaN, which fails a less-than check.
double mean_difference(const Picture& a, const Picture& b) {
  double sum = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int{a.rgb[i]} - int{b.rgb[i]});
  return sum / static_cast<double>(a.rgb.size());
}

// The source as the layout keeps it: grey is the channel average; a
// palette keeps the top 3, 3 and 2 bits of red, green and blue.
Picture as_kept(const Picture& p, const PngOptions& o) {
  if (o.color_type == PNG_COLOR_TYPE_PALETTE)
    return painted(p.width, p.height, [&](uint32_t x, uint32_t y) {
      const uint8_t* s = p.pixel(x, y);
      // Whole-number division drops the low bits and the factor spreads the steps out again: red
      // and green become 0 to 7 times 36, blue 0 to 3 times 85. A channel value of 200 is kept as
      // 216 in red or green (6 * 36) and as 255 in blue (3 * 85).
      return std::array<uint8_t, 3>{static_cast<uint8_t>((s[0] / 32) * 36), static_cast<uint8_t>((s[1] / 32) * 36),
                                    static_cast<uint8_t>((s[2] / 64) * 85)};
    });
  // Grey with and without alpha both lack the colour bit. A palette's type carries it, so without
  // its own branch above a palette picture would be expected back unchanged.
  if (!(o.color_type & PNG_COLOR_MASK_COLOR))
    return painted(p.width, p.height, [&](uint32_t x, uint32_t y) {
      const uint8_t* s = p.pixel(x, y);
      uint8_t v = static_cast<uint8_t>((s[0] + s[1] + s[2]) / 3);
      if (o.bit_depth < 8) {  // the top bits, scaled back to the full range
        const unsigned top = v >> (8 - o.bit_depth);
        // Dividing by the highest value of the depth maps the top step to 255. For an average of
        // 200, 1 bit gives 1 * 255 / 1 = 255, 2 bits give 3 * 255 / 3 = 255 and 4 bits give 12 *
        // 255 / 15 = 204.
        v = static_cast<uint8_t>(top * 255 / ((1u << o.bit_depth) - 1));
      }
      return std::array<uint8_t, 3>{v, v, v};
    });
  // Alpha, tRNS, interlacing and 16-bit samples are expected to leave the colours of an RGB
  // picture as they were.
  return p;
}

// PNG is lossless, so whatever changes comes from the layout alone. as_kept works that change out,
// and the decoded bytes can be compared for equality instead of within a tolerance.
TEST(ImageDecodeTest, EveryPngLayoutBecomesExactRgb) {
  struct Case {
    const char* name;
    PngOptions options;
  };
  const Case cases[] = {
      {"rgb", png_layout(PNG_COLOR_TYPE_RGB)},
      {"rgb with alpha", png_layout(PNG_COLOR_TYPE_RGB_ALPHA)},
      {"rgb with tRNS", png_layout(PNG_COLOR_TYPE_RGB, 8, false, true)},
      {"rgb 16-bit", png_layout(PNG_COLOR_TYPE_RGB, 16)},
      {"rgb with alpha 16-bit", png_layout(PNG_COLOR_TYPE_RGB_ALPHA, 16)},
      {"grey", png_layout(PNG_COLOR_TYPE_GRAY)},
      {"grey 1-bit", png_layout(PNG_COLOR_TYPE_GRAY, 1)},
      {"grey 2-bit", png_layout(PNG_COLOR_TYPE_GRAY, 2)},
      {"grey 4-bit", png_layout(PNG_COLOR_TYPE_GRAY, 4)},
      {"grey 16-bit", png_layout(PNG_COLOR_TYPE_GRAY, 16)},
      {"grey with tRNS", png_layout(PNG_COLOR_TYPE_GRAY, 8, false, true)},
      {"grey with alpha", png_layout(PNG_COLOR_TYPE_GRAY_ALPHA)},
      {"grey with alpha 16-bit", png_layout(PNG_COLOR_TYPE_GRAY_ALPHA, 16)},
      {"palette", png_layout(PNG_COLOR_TYPE_PALETTE)},
      {"palette with tRNS", png_layout(PNG_COLOR_TYPE_PALETTE, 8, false, true)},
      {"interlaced", png_layout(PNG_COLOR_TYPE_RGB, 8, true)},
      {"interlaced palette with tRNS", png_layout(PNG_COLOR_TYPE_PALETTE, 8, true, true)},
  };
  // A width of 37 leaves the last byte of a packed row partly filled: 37 bits at 1 bit a pixel, 74
  // at 2 and 148 at 4, none a multiple of 8. A decoder that unpacks whole bytes into pixels would
  // go wrong at the row ends.
  const Picture source = gradient(37, 23, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_picture(make_png(source, c.options));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(decoded->width, 37u);
    EXPECT_EQ(decoded->height, 23u);
    EXPECT_EQ(decoded->rgb, as_kept(source, c.options).rgb);
  }
}

// These encodings lose detail, so the result may differ from the source by less than 6 levels on
// average. Swapped or inverted channels should move the mean much further than coding noise does.
TEST(ImageDecodeTest, JpegAndWebpLayoutsBecomeRgb) {
  const Picture source = gradient(40, 24, 9);
  struct Case {
    const char* name;
    Bytes content;
    Picture expected;
  };
  const Picture grey = as_kept(source, png_layout(PNG_COLOR_TYPE_GRAY));
  const Case cases[] = {
      {"jpeg", make_jpeg(source), source},
      {"grey jpeg", make_jpeg(source, jpeg_layout(JpegLayout::kGrey)), grey},
      {"Adobe CMYK jpeg", make_jpeg(source, jpeg_layout(JpegLayout::kCmyk)), source},
      {"Adobe YCCK jpeg", make_jpeg(source, jpeg_layout(JpegLayout::kYcck)), source},
      {"webp", make_webp(source), source},
      {"webp with alpha", make_webp(source, webp_alpha()), source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_picture(c.content);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(decoded->width, 40u);
    EXPECT_EQ(decoded->height, 24u);
    // Must come before mean_difference, which indexes both buffers by the first one's length.
    // Being an ASSERT, it leaves the test before a short buffer could be read past its end.
    ASSERT_EQ(decoded->rgb.size(), c.expected.rgb.size());
    EXPECT_LT(mean_difference(*decoded, c.expected), 6.0);
  }
}

// The standard fixes the output of mt19937 for a given seed, so the same n and seed give the same
// bytes on every run and platform. Each byte is the low eight bits of one draw.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(gen());
  return b;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Two kinds of failure are kept apart. Content of no supported format must give one exact text,
// while a damaged JPEG, PNG or WebP only has to fail with the "decode: " prefix, because its
// wording may depend on where the decoder stopped.
TEST(ImageDecodeTest, OtherContentAndDamagedPicturesFailWithDecode) {
  const Bytes jpeg = make_jpeg(gradient(64, 64));
  const Bytes png = make_png(gradient(64, 64));
  const Bytes webp = make_webp(gradient(64, 64));
  Bytes gif = text_bytes("GIF89a");
  gif.insert(gif.end(), {1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2,
                         0x44, 1, 0, 0x3b});
  Bytes tiff = tiff_block(Order::kII, 3, 1);
  Bytes heif{0, 0, 0, 0x18};
  // The explicit length of 20 keeps the four zero bytes inside the literal; without it the view
  // would end at the first of them. Together with the four size bytes before it the box is 24
  // bytes long, the 0x18 stored there.
  for (char ch : std::string_view("ftypheic\0\0\0\0mif1heic", 20)) heif.push_back(static_cast<uint8_t>(ch));
  Bytes riff_not_webp = text_bytes("RIFF\x10\0\0\0WAVEfmt ");

  struct Case {
    const char* name;
    Bytes content;
    const char* unsupported;  // the text for content of no supported format
  };
  const char* kUnsupported = "decode: the image format is not supported";
  const Case cases[] = {
      {"GIF", gif, kUnsupported},
      {"TIFF", tiff, kUnsupported},
      {"HEIF", heif, kUnsupported},
      {"random bytes", random_bytes(4096, 1), kUnsupported},
      {"RIFF that is not WebP", riff_not_webp, kUnsupported},
      {"nothing", {}, kUnsupported},
      {"JPEG cut inside its header", Bytes(jpeg.begin(), jpeg.begin() + 100), nullptr},
      {"JPEG signature alone", Bytes(jpeg.begin(), jpeg.begin() + 3), nullptr},
      {"PNG cut inside its data", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2)), nullptr},
      {"PNG signature alone", Bytes(png.begin(), png.begin() + 8), nullptr},
      {"WebP cut short", Bytes(webp.begin(), webp.begin() + 20), nullptr},
      {"WebP with damaged data", [&] {
         Bytes b = webp;
         // Starting at byte 40 leaves the opening RIFF and WebP signature whole, so the content is
         // still recognised as WebP. XOR with a value other than zero changes every byte it
         // touches.
         for (size_t i = 40; i < b.size(); i += 3) b[i] ^= 0x5A;
         return b;
       }(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_picture(c.content);
    ASSERT_FALSE(decoded.ok());
    // rfind with position 0 can only match at the very start, which makes it a test for a prefix.
    EXPECT_EQ(decoded.error().text.rfind("decode: ", 0), 0u) << decoded.error().text;
    if (c.unsupported) {
      EXPECT_EQ(decoded.error().text, c.unsupported);
    }
  }
}

// Peak resident memory since the last reset, through /proc.
struct PeakMemory {
  // Writing 5 to clear_refs makes the kernel set the process's peak resident size back to its
  // current one. The flush pushes the write out before good() is asked; otherwise a refused write
  // would only show when the stream closes. A file that did not open gives false too.
  static bool reset() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
  }
  // Finds the status line that starts with the field name and its colon, so a longer name with the
  // same beginning does not match. stoull skips the blanks before the number and stops at the unit
  // after it. A field that is not found gives 0.
  static uint64_t kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
      if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    return 0;
  }
};

// Reduces results of different value types to one type, so that decode_picture and picture_size
// can stand in the two branches of one conditional expression. An empty optional means success.
template <typename T>
std::optional<std::string> error_of(const base::Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error().text;
}

TEST(ImageDecodeTest, DeclaredSizeBeyondTheBoundIsRefusedBeforeAnyPixelBuffer) {
  // A progressive JPEG keeps every coefficient, so its declared size alone
  // would cost memory.
  JpegOptions progressive;
  progressive.progressive_scans = 10;
  progressive.full_chroma = true;
  const Bytes small_progressive = make_jpeg(gradient(16, 16), progressive);
  struct Case {
    const char* name;
    Bytes content;
    const char* error;  // exact text, or null for any "decode: " text
  };
  // The pixel bound is 2^26 = 67,108,864. 8,193 x 8,192 is 67,117,056 and 65,500 x 1,025 is
  // 67,137,500, both just past it. Only the header declares these sizes; the data behind it is
  // that of a tiny picture.
  const Case cases[] = {
      {"PNG of 100,000 x 100,000", png_declaring(make_png(gradient(4, 4)), 100000, 100000), nullptr},
      {"PNG of 1 x 67,108,865", png_declaring(make_png(gradient(4, 4)), 1, (1u << 26) + 1), nullptr},
      {"PNG of 8,193 x 8,192", png_declaring(make_png(gradient(4, 4)), 8193, 8192),
       "decode: image too large (8193x8192)"},
      {"JPEG of 65,500 x 65,500", jpeg_declaring(make_jpeg(gradient(4, 4)), 65500, 65500),
       "decode: image too large (65500x65500)"},
      {"JPEG of 65,500 x 1,025", jpeg_declaring(make_jpeg(gradient(4, 4)), 65500, 1025),
       "decode: image too large (65500x1025)"},
      {"progressive JPEG of 16,384 x 16,384", jpeg_declaring(small_progressive, 16384, 16384),
       "decode: image too large (16384x16384)"},
  };
  // The reset comes after the cases are built, so the memory spent on making the pictures does not
  // count towards the peak measured below.
  ASSERT_TRUE(PeakMemory::reset()) << "no peak reset through /proc/self/clear_refs";
  const uint64_t before = PeakMemory::kib("VmRSS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.content.size(), 2048u);
    // Full decoding and reading the size alone must both refuse, with the same text where one is
    // given.
    for (bool whole : {true, false}) {
      const std::optional<std::string> decoded =
          whole ? error_of(decode_picture(c.content)) : error_of(picture_size(c.content));
      ASSERT_TRUE(decoded.has_value()) << (whole ? "decoded" : "sized");
      if (c.error) {
        EXPECT_EQ(*decoded, c.error);
      } else {
        EXPECT_EQ(decoded->rfind("decode: ", 0), 0u) << *decoded;
      }
    }
  }
  const uint64_t peak = PeakMemory::kib("VmHWM");
  // Resident memory counts pages that were touched. At three bytes a pixel even the smallest of
  // these pictures needs about 192 MiB, so filling one such buffer would break the 64 MiB
  // allowance. Taking the smaller of the two values keeps the unsigned subtraction from wrapping
  // when the peak reads below the start.
  EXPECT_LT(peak - std::min(peak, before), 64u * 1024) << "peak grew from " << before << " KiB to " << peak << " KiB";
}

// Only picture_size is asked, since the files hold the data of a 4 x 4 picture under a larger
// header. 8,192 x 8,192 is exactly the pixel bound; 65,500 x 1,024 is 67,072,000 pixels, below it,
// so that case is about the side.
TEST(ImageDecodeTest, SizesAtTheBoundsAreRead) {
  struct Case {
    const char* name;
    Bytes content;
    PictureSize size;
  };
  const Case cases[] = {
      {"PNG at the pixel bound", png_declaring(make_png(gradient(4, 4)), 8192, 8192), {8192, 8192}},
      {"PNG at the longest side", png_declaring(make_png(gradient(4, 4)), 65500, 1024), {65500, 1024}},
      {"JPEG at the longest side", jpeg_declaring(make_jpeg(gradient(4, 4)), 1024, 65500), {1024, 65500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = picture_size(c.content);
    ASSERT_TRUE(size.ok()) << size.error().text;
    EXPECT_EQ(size->width, c.size.width);
    EXPECT_EQ(size->height, c.size.height);
  }
  // With 65,501 pixels in all the pixel bound cannot be what refuses this picture; the limit on a
  // side is.
  const Bytes longer = png_declaring(make_png(gradient(4, 4)), 65501, 1);
  EXPECT_FALSE(picture_size(longer).ok()) << "one pixel past the longest side";
}

// The same content is decoded twice, with a bound of 4,096 pixels and then 4,095, which shows for
// each format that the bound itself is still accepted. Limits are made afresh for each format, so
// the other fields keep their defaults.
TEST(ImageDecodeTest, PixelBoundDecodesUpToItAndNoFurther) {
  const Picture p = gradient(64, 64);
  JpegOptions progressive;
  progressive.progressive_scans = 10;
  const std::pair<const char*, Bytes> formats[] = {
      {"JPEG", make_jpeg(p)}, {"progressive JPEG", make_jpeg(p, progressive)}, {"PNG", make_png(p)},
      {"WebP", make_webp(p)}, {"lossless WebP", make_webp(p, webp_alpha())}};
  for (const auto& [name, content] : formats) {
    SCOPED_TRACE(name);
    DecodeLimits limits;
    limits.max_pixels = 64 * 64;
    auto inside = decode_picture(content, limits);
    ASSERT_TRUE(inside.ok()) << inside.error().text;
    EXPECT_EQ(inside->width, 64u);
    limits.max_pixels = 64 * 64 - 1;
    auto past = decode_picture(content, limits);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().text, "decode: image too large (64x64)");
  }
}

TEST(ImageDecodeTest, ScansPastTheBoundAreRefused) {
  const Picture p = gradient(32, 24);
  // The last accepted count, the first refused one and one far beyond. The expected text below
  // spells out 100, so a change of kMaxJpegScans has to be checked against that text as well.
  for (int scans : {kMaxJpegScans, kMaxJpegScans + 1, 190}) {
    SCOPED_TRACE(scans);
    JpegOptions o;
    o.progressive_scans = scans;
    o.full_chroma = true;
    const Bytes content = make_jpeg(p, o);
    auto decoded = decode_picture(content);
    if (scans <= kMaxJpegScans) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      EXPECT_LT(mean_difference(*decoded, p), 6.0);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().text, "decode: the picture has more than 100 scans");
    }
  }
}

// Each format's working memory beyond the picture counts against the
// decode's limit, through the library's own memory manager or allocator.
TEST(ImageDecodeTest, WorkingMemoryPastTheLimitIsRefused) {
  // Progressive JPEGs declaring more than their data holds: the coefficient
  // buffers of the declared size come first. Four samples a pixel need eight
  // bytes, more than six and one MiB at a megapixel; three need six.
  JpegOptions cmyk;
  cmyk.layout = JpegLayout::kCmyk;
  cmyk.progressive_scans = 10;
  cmyk.full_chroma = true;
  JpegOptions rgb;
  rgb.progressive_scans = 10;
  rgb.full_chroma = true;
  DecodeLimits one_mib;
  // At 1,024 x 1,024 pixels, six bytes a pixel come to 6 MiB, and this fixed part makes the 7 MiB
  // named in the expected error. The CMYK coefficients need 4 * 2 bytes a pixel, 8 MiB, and are
  // refused; the RGB ones need 6 MiB and fit.
  one_mib.fixed_memory = uint64_t{1} << 20;
  // Texts before the picture data, each inflated from a few kilobytes to
  // 1 MiB; libpng drops those its allocator refuses, and decodes the rest.
  // Kept, they would be 20 MiB; under AddressSanitizer, which holds freed
  // blocks for a while, the inflating buffers would double that.
  PngOptions twenty_texts;
  twenty_texts.compressed_texts = 20;
  twenty_texts.text_bytes = 1 << 20;
  DecodeLimits eight_mib;
  eight_mib.fixed_memory = uint64_t{8} << 20;
  struct Case {
    const char* name;
    Bytes content;
    DecodeLimits limits;
    const char* error;  // null: decoded
    uint64_t peak_kib;  // the most the decode may add to the peak (freed blocks a sanitizer holds count)
  };
  const Case cases[] = {
      {"CMYK progressive JPEG", jpeg_declaring(make_jpeg(gradient(16, 16), cmyk), 1024, 1024), one_mib,
       "decode: the picture needs more than 7 MiB of working memory", 2048},
      {"RGB progressive JPEG", jpeg_declaring(make_jpeg(gradient(16, 16), rgb), 1024, 1024), one_mib, nullptr,
       12 << 10},
      {"PNG with twenty 1 MiB texts", make_png(gradient(8, 8), twenty_texts), eight_mib, nullptr, 24 << 10},
      // Every set of codes takes a table of thousands of entries.
      {"lossless WebP with 65,536 code sets", webp_lossless_groups(1024, 65536), {},
       "decode: the picture needs more than 70 MiB of working memory", 16 << 10},
      {"lossless WebP with 4,096 code sets", webp_lossless_groups(256, 4096), {}, nullptr, 70 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.content.size(), 512u << 10);
    // The peak is reset and the starting size read for each case, because each has its own
    // allowance. The input was built earlier and is therefore part of the starting size.
    ASSERT_TRUE(PeakMemory::reset());
    const uint64_t before = PeakMemory::kib("VmRSS");
    auto decoded = decode_picture(c.content, c.limits);
    // Read straight after the decode, before the checks below can allocate memory of their own.
    const uint64_t peak = PeakMemory::kib("VmHWM");
    if (c.error) {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().text, c.error);
    } else {
      EXPECT_TRUE(decoded.ok()) << decoded.error().text;
    }
    // Applies to decoded pictures too, whose pixels are still held at this point. The RGB
    // progressive JPEG has 6 MiB of coefficients and 3 MiB of pixels, which leaves some room under
    // its 12 MiB.
    EXPECT_LT(peak - std::min(peak, before), c.peak_kib) << "peak grew from " << before << " KiB to " << peak;
  }
}

TEST(ImageDecodeTest, LargestAcceptedSideIsDecoded) {
  // The bound is on pixels, not on sides: a long thin picture is fine.
  auto decoded = decode_picture(make_png(gradient(1, 10000)));
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded->height, 10000u);
}

}  // namespace
}  // namespace files
