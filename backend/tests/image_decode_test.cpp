// Decoding stored pictures: every pixel layout of the three formats becomes
// 8-bit RGB, other content and damaged pictures fail with "decode: ", and
// pictures that declare more pixels than the bound are refused before any
// pixel buffer exists.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "files/image_decode.hpp"
#include "picture_makers.hpp"

namespace files {
namespace {

using base::Bytes;
using namespace picture_makers;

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
      return std::array<uint8_t, 3>{static_cast<uint8_t>((s[0] / 32) * 36), static_cast<uint8_t>((s[1] / 32) * 36),
                                    static_cast<uint8_t>((s[2] / 64) * 85)};
    });
  if (!(o.color_type & PNG_COLOR_MASK_COLOR))
    return painted(p.width, p.height, [&](uint32_t x, uint32_t y) {
      const uint8_t* s = p.pixel(x, y);
      uint8_t v = static_cast<uint8_t>((s[0] + s[1] + s[2]) / 3);
      if (o.bit_depth < 8) {  // the top bits, scaled back to the full range
        const unsigned top = v >> (8 - o.bit_depth);
        v = static_cast<uint8_t>(top * 255 / ((1u << o.bit_depth) - 1));
      }
      return std::array<uint8_t, 3>{v, v, v};
    });
  return p;
}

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
    ASSERT_EQ(decoded->rgb.size(), c.expected.rgb.size());
    EXPECT_LT(mean_difference(*decoded, c.expected), 6.0);
  }
}

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(gen());
  return b;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ImageDecodeTest, OtherContentAndDamagedPicturesFailWithDecode) {
  const Bytes jpeg = make_jpeg(gradient(64, 64));
  const Bytes png = make_png(gradient(64, 64));
  const Bytes webp = make_webp(gradient(64, 64));
  Bytes gif = text_bytes("GIF89a");
  gif.insert(gif.end(), {1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2,
                         0x44, 1, 0, 0x3b});
  Bytes tiff = tiff_block(Order::kII, 3, 1);
  Bytes heif{0, 0, 0, 0x18};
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
         for (size_t i = 40; i < b.size(); i += 3) b[i] ^= 0x5A;
         return b;
       }(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_picture(c.content);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().text.rfind("decode: ", 0), 0u) << decoded.error().text;
    if (c.unsupported) {
      EXPECT_EQ(decoded.error().text, c.unsupported);
    }
  }
}

// Peak resident memory since the last reset, through /proc.
struct PeakMemory {
  static bool reset() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
  }
  static uint64_t kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
      if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
    return 0;
  }
};

TEST(ImageDecodeTest, DeclaredSizeBeyondTheBoundIsRefusedBeforeAnyPixelBuffer) {
  Bytes progressive;
  {
    // A progressive JPEG keeps every coefficient; without chroma
    // subsampling, at the largest accepted size, that is six bytes a pixel,
    // beyond libjpeg's own memory cap.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = 16;
    c.image_height = 16;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_simple_progression(&c);
    for (int k = 0; k < 3; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    const Picture p = gradient(16, 16);
    while (c.next_scanline < 16) {
      JSAMPROW r = const_cast<uint8_t*>(p.pixel(0, c.next_scanline));
      jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    progressive.assign(buf, buf + size);
    std::free(buf);
  }
  struct Case {
    const char* name;
    Bytes content;
    const char* error;  // exact text, or null for any "decode: " text
  };
  const Case cases[] = {
      {"PNG of 100,000 x 100,000", png_declaring(make_png(gradient(4, 4)), 100000, 100000),
       "decode: image too large (100000x100000)"},
      {"PNG of 1 x 268,435,457", png_declaring(make_png(gradient(4, 4)), 1, (1u << 28) + 1), nullptr},
      {"PNG of 16,385 x 16,385", png_declaring(make_png(gradient(4, 4)), 16385, 16385),
       "decode: image too large (16385x16385)"},
      {"JPEG of 65,500 x 65,500", jpeg_declaring(make_jpeg(gradient(4, 4)), 65500, 65500),
       "decode: image too large (65500x65500)"},
      {"JPEG of 65,535 x 2", jpeg_declaring(make_jpeg(gradient(4, 4)), 65535, 2), nullptr},
      {"progressive JPEG of 16,384 x 16,384", jpeg_declaring(progressive, 16384, 16384), nullptr},
  };
  ASSERT_TRUE(PeakMemory::reset()) << "no peak reset through /proc/self/clear_refs";
  const uint64_t before = PeakMemory::kib("VmRSS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.content.size(), 1024u);
    auto decoded = decode_picture(c.content);
    ASSERT_FALSE(decoded.ok());
    if (c.error) {
      EXPECT_EQ(decoded.error().text, c.error);
    } else {
      EXPECT_EQ(decoded.error().text.rfind("decode: ", 0), 0u) << decoded.error().text;
    }
  }
  const uint64_t peak = PeakMemory::kib("VmHWM");
  EXPECT_LT(peak - std::min(peak, before), 64u * 1024) << "peak grew from " << before << " KiB to " << peak << " KiB";
}

TEST(ImageDecodeTest, LargestAcceptedSideIsDecoded) {
  // The bound is on pixels, not on sides: a long thin picture is fine.
  auto decoded = decode_picture(make_png(gradient(1, 10000)));
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded->height, 10000u);
}

}  // namespace
}  // namespace files
