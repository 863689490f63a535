// Pictures for the image variant tests and benchmarks, made here with the
// same libraries the decoders use: JPEG (RGB, grey, CMYK, YCCK, with an
// EXIF segment), PNG (every colour type and depth, interlaced, with tRNS or
// an eXIf chunk), WebP (with or without alpha, with an EXIF chunk), and
// the TIFF-structured EXIF blocks they carry.
#pragma once

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "files/picture.hpp"

namespace picture_makers {

using base::Bytes;
using files::Picture;

// A picture whose pixel at (x, y) is fn(x, y).
inline Picture painted(uint32_t w, uint32_t h, const std::function<std::array<uint8_t, 3>(uint32_t, uint32_t)>& fn) {
  Picture p;
  p.width = w;
  p.height = h;
  p.rgb.resize(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      auto c = fn(x, y);
      std::memcpy(p.pixel(x, y), c.data(), 3);
    }
  return p;
}

// A smooth picture that differs from one seed to the next.
inline Picture gradient(uint32_t w, uint32_t h, uint32_t seed = 0) {
  return painted(w, h, [=](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>((x * 255) / (w > 1 ? w - 1 : 1) + seed),
                                  static_cast<uint8_t>((y * 255) / (h > 1 ? h - 1 : 1) + seed * 7),
                                  static_cast<uint8_t>((x + y + seed * 13) & 0xff)};
  });
}

// --- EXIF blocks.

enum class Order { kII, kMM };

// A TIFF block with IFD0 holding a software tag, the orientation tag (when
// `type` is 1, 3 or 4; 0 leaves it out) and a date tag, in tag order.
inline Bytes tiff_block(Order order, uint16_t type, uint32_t value) {
  Bytes b;
  auto u16 = [&](uint32_t v) {
    if (order == Order::kII) {
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(v >> 8));
    } else {
      b.push_back(static_cast<uint8_t>(v >> 8));
      b.push_back(static_cast<uint8_t>(v));
    }
  };
  auto u32 = [&](uint32_t v) {
    if (order == Order::kII) {
      u16(v & 0xffff);
      u16(v >> 16);
    } else {
      u16(v >> 16);
      u16(v & 0xffff);
    }
  };
  b.push_back(order == Order::kII ? 'I' : 'M');
  b.push_back(order == Order::kII ? 'I' : 'M');
  u16(42);
  u32(8);
  const bool with_tag = type == 1 || type == 3 || type == 4;
  u16(with_tag ? 3 : 2);
  // ImageWidth, SHORT, 1, 640
  u16(256);
  u16(3);
  u32(1);
  u16(640);
  u16(0);
  if (with_tag) {
    u16(274);
    u16(type);
    u32(1);
    if (type == 1) {
      b.push_back(static_cast<uint8_t>(value));
      b.push_back(0);
      b.push_back(0);
      b.push_back(0);
    } else if (type == 3) {
      u16(value);
      u16(0);
    } else {
      u32(value);
    }
  }
  // ResolutionUnit, SHORT, 1, 2
  u16(296);
  u16(3);
  u32(1);
  u16(2);
  u16(0);
  u32(0);  // no next IFD
  return b;
}

// --- JPEG.

enum class JpegLayout { kRgb, kGrey, kCmyk, kYcck };

struct JpegOptions {
  JpegLayout layout = JpegLayout::kRgb;
  int quality = 90;
  std::optional<Bytes> exif;  // TIFF block, written as APP1 "Exif\0\0"
  // 0: baseline. From 2 on: progressive in exactly that many scans, the DC
  // of every component in one, then the AC coefficients of each component
  // cut into bands of one coefficient and a last band of the rest.
  int progressive_scans = 0;
  bool full_chroma = false;  // every component sampled 1 x 1
};

// The scan script of JpegOptions::progressive_scans for `components`
// components (at most 1 + 63 per component).
inline std::vector<jpeg_scan_info> spectral_scans(int scans, int components) {
  std::vector<jpeg_scan_info> script;
  jpeg_scan_info dc{};
  dc.comps_in_scan = components;
  for (int c = 0; c < components; ++c) dc.component_index[c] = c;
  script.push_back(dc);
  int left = scans - 1;
  for (int c = 0; c < components; ++c) {
    const int bands = std::min(63, left - (components - 1 - c));
    left -= bands;
    for (int b = 0; b < bands; ++b) {
      jpeg_scan_info ac{};
      ac.comps_in_scan = 1;
      ac.component_index[0] = c;
      ac.Ss = 1 + b;
      ac.Se = b + 1 == bands ? 63 : 1 + b;
      script.push_back(ac);
    }
  }
  return script;
}

inline Bytes make_jpeg(const Picture& p, const JpegOptions& o = {}) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = p.width;
  c.image_height = p.height;
  switch (o.layout) {
    case JpegLayout::kRgb:
      c.input_components = 3;
      c.in_color_space = JCS_RGB;
      break;
    case JpegLayout::kGrey:
      c.input_components = 1;
      c.in_color_space = JCS_GRAYSCALE;
      break;
    case JpegLayout::kCmyk:
    case JpegLayout::kYcck:
      c.input_components = 4;
      c.in_color_space = JCS_CMYK;
      break;
  }
  jpeg_set_defaults(&c);
  if (o.layout == JpegLayout::kCmyk) jpeg_set_colorspace(&c, JCS_CMYK);
  if (o.layout == JpegLayout::kYcck) jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (o.full_chroma)
    for (int k = 0; k < c.num_components; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  std::vector<jpeg_scan_info> script;
  if (o.progressive_scans > 0) {
    script = spectral_scans(o.progressive_scans, c.num_components);
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&c, TRUE);
  if (o.exif) {
    Bytes app1{'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), o.exif->begin(), o.exif->end());
    jpeg_write_marker(&c, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  std::vector<uint8_t> row(size_t{p.width} * 4);
  while (c.next_scanline < c.image_height) {
    const uint8_t* src = p.pixel(0, c.next_scanline);
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* s = src + size_t{x} * 3;
      switch (o.layout) {
        case JpegLayout::kRgb: std::memcpy(&row[size_t{x} * 3], s, 3); break;
        case JpegLayout::kGrey: row[x] = static_cast<uint8_t>((s[0] + s[1] + s[2]) / 3); break;
        default:  // Adobe's inverted CMYK: the channel value itself, no ink
          row[size_t{x} * 4 + 0] = s[0];
          row[size_t{x} * 4 + 1] = s[1];
          row[size_t{x} * 4 + 2] = s[2];
          row[size_t{x} * 4 + 3] = 255;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

// --- PNG.

struct PngOptions {
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  bool transparency_chunk = false;  // tRNS (palette or single colour)
  std::optional<Bytes> exif;        // eXIf chunk
  // zTXt chunks before the picture data, each this many bytes of one letter
  // once inflated (a few kilobytes deflated).
  int compressed_texts = 0;
  size_t text_bytes = 0;
};

inline void png_append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
inline void png_no_flush(png_structp) {}

// The picture written in the chosen layout; grey is the channel average,
// alpha a pattern, a palette the picture's colours reduced to 3 bits each
// of red and green and 2 of blue.
inline Bytes make_png(const Picture& p, const PngOptions& o = {}) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, p.width, p.height, o.bit_depth, o.color_type,
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  std::vector<png_byte> alpha;
  if (o.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 256; ++i)
      palette.push_back(png_color{static_cast<png_byte>((i >> 5) * 36), static_cast<png_byte>(((i >> 2) & 7) * 36),
                                  static_cast<png_byte>((i & 3) * 85)});
    png_set_PLTE(png, info, palette.data(), 256);
    if (o.transparency_chunk) {
      for (int i = 0; i < 256; ++i) alpha.push_back(static_cast<png_byte>(i));
      png_set_tRNS(png, info, alpha.data(), 256, nullptr);
    }
  } else if (o.transparency_chunk) {
    png_color_16 colour{};
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  if (o.exif) png_set_eXIf_1(png, info, static_cast<png_uint_32>(o.exif->size()), const_cast<png_bytep>(o.exif->data()));
  std::string letters(o.text_bytes, 'a');
  std::vector<png_text> texts(static_cast<size_t>(o.compressed_texts));
  for (png_text& t : texts) {
    t.compression = PNG_TEXT_COMPRESSION_zTXt;
    t.key = const_cast<char*>("Comment");
    t.text = letters.data();
    t.text_length = letters.size();
  }
  if (!texts.empty()) png_set_text(png, info, texts.data(), static_cast<int>(texts.size()));
  png_write_info(png, info);
  if (o.bit_depth == 16) png_set_swap(png);  // rows below are little-endian samples

  const bool grey = !(o.color_type & PNG_COLOR_MASK_COLOR) && o.color_type != PNG_COLOR_TYPE_PALETTE;
  const bool has_alpha = o.color_type & PNG_COLOR_MASK_ALPHA;
  const int channels = o.color_type == PNG_COLOR_TYPE_PALETTE ? 1 : (grey ? 1 : 3) + (has_alpha ? 1 : 0);
  const int bytes_per_sample = o.bit_depth == 16 ? 2 : 1;
  std::vector<std::vector<png_byte>> rows(p.height,
                                          std::vector<png_byte>(size_t{p.width} * channels * bytes_per_sample + 8));
  for (uint32_t y = 0; y < p.height; ++y) {
    std::vector<png_byte>& row = rows[y];
    std::fill(row.begin(), row.end(), 0);
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* s = p.pixel(x, y);
      std::vector<unsigned> samples;
      if (o.color_type == PNG_COLOR_TYPE_PALETTE) {
        samples.push_back(((s[0] / 32u) << 5) | ((s[1] / 32u) << 2) | (s[2] / 64u));
      } else if (grey) {
        samples.push_back((s[0] + s[1] + s[2]) / 3u);
      } else {
        samples = {s[0], s[1], s[2]};
      }
      if (has_alpha) samples.push_back((x * 37 + y * 11) & 0xff);
      for (size_t k = 0; k < samples.size(); ++k) {
        const size_t i = size_t{x} * channels + k;
        if (o.bit_depth == 16) {
          const unsigned v = samples[k] * 257;
          row[i * 2] = static_cast<png_byte>(v & 0xff);
          row[i * 2 + 1] = static_cast<png_byte>(v >> 8);
        } else if (o.bit_depth == 8) {
          row[i] = static_cast<png_byte>(samples[k]);
        } else {  // 1, 2 or 4 bits: the top bits of the sample, packed high first
          const unsigned bits = static_cast<unsigned>(o.bit_depth);
          const unsigned v = samples[k] >> (8 - bits);
          const size_t bit = i * bits;
          row[bit / 8] |= static_cast<png_byte>(v << (8 - bits - bit % 8));
        }
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// --- WebP.

struct WebpOptions {
  bool alpha = false;
  std::optional<Bytes> exif;  // EXIF chunk
};

inline Bytes make_webp(const Picture& p, const WebpOptions& o = {}) {
  uint8_t* encoded = nullptr;
  size_t size = 0;
  if (o.alpha) {
    std::vector<uint8_t> rgba(size_t{p.width} * p.height * 4);
    for (size_t i = 0; i < size_t{p.width} * p.height; ++i) {
      std::memcpy(&rgba[i * 4], &p.rgb[i * 3], 3);
      rgba[i * 4 + 3] = static_cast<uint8_t>(i * 7);
    }
    size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(p.width), static_cast<int>(p.height),
                                  static_cast<int>(p.width * 4), &encoded);
  } else {
    size = WebPEncodeRGB(p.rgb.data(), static_cast<int>(p.width), static_cast<int>(p.height),
                         static_cast<int>(p.stride()), 90.0f, &encoded);
  }
  Bytes out(encoded, encoded + size);
  WebPFree(encoded);
  if (!o.exif) return out;

  WebPData image{out.data(), out.size()};
  WebPMux* mux = WebPMuxCreate(&image, 1);
  WebPData exif{o.exif->data(), o.exif->size()};
  WebPMuxSetChunk(mux, "EXIF", &exif, 1);
  WebPData assembled{};
  WebPMuxAssemble(mux, &assembled);
  Bytes with_exif(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return with_exif;
}

// A lossless WebP of side x side pixels, written bit by bit, whose pixels
// use `groups` different sets of Huffman codes (through an entropy image of
// one pixel per 4 x 4 block, so at most (side / 4)^2 of them). Each set is
// five one-symbol codes and costs 20 bits, the picture itself no bits at
// all: the decoder's tables for all the sets come from a few bytes each.
// The picture is black.
inline Bytes webp_lossless_groups(uint32_t side, uint32_t groups) {
  Bytes data{0x2f};
  uint64_t pending = 0;
  int filled = 0;
  auto put = [&](uint32_t value, int bits) {
    pending |= uint64_t{value} << filled;
    filled += bits;
    while (filled >= 8) {
      data.push_back(static_cast<uint8_t>(pending));
      pending >>= 8;
      filled -= 8;
    }
  };
  auto one_symbol_code = [&] { put(1, 1), put(0, 1), put(0, 1), put(0, 1); };
  // All 256 literals at 8 bits (then `zeros` unused symbols): the lengths
  // coded with a code of two one-bit codes, 0 for length 0 and 1 for 8.
  auto flat_code = [&](int zeros) {
    put(0, 1);
    put(12 - 4, 4);  // code length codes up to 8 in their order: 17 18 0 1 2 3 4 5 16 6 7 8
    for (int length : {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1}) put(static_cast<uint32_t>(length), 3);
    put(0, 1);  // every symbol's length follows
    for (int i = 0; i < 256; ++i) put(1, 1);
    for (int i = 0; i < zeros; ++i) put(0, 1);
  };
  auto flat_symbol = [&](uint32_t symbol) {  // the code is the symbol, read from its top bit
    for (int b = 7; b >= 0; --b) put((symbol >> b) & 1, 1);
  };
  put(side - 1, 14);
  put(side - 1, 14);
  put(0, 1);  // no alpha
  put(0, 3);  // version
  put(0, 1);  // no transform
  put(0, 1);  // no colour cache
  put(1, 1);  // an entropy image follows
  put(0, 3);  // of one pixel per 4 x 4 block
  const uint32_t blocks = (side + 3) / 4;
  put(0, 1);      // its own colour cache: none
  flat_code(24);  // green: the low byte of the set's number
  flat_code(0);   // red: the high byte
  one_symbol_code();  // blue
  one_symbol_code();  // alpha
  one_symbol_code();  // distance
  for (uint32_t i = 0; i < blocks * blocks; ++i) {
    const uint32_t group = i < groups ? i : 0;
    flat_symbol(group & 0xff);
    flat_symbol(group >> 8);
  }
  for (uint32_t g = 0; g < groups; ++g)
    for (int code = 0; code < 5; ++code) one_symbol_code();
  put(0, 32);
  put(0, 32);
  if (filled) data.push_back(static_cast<uint8_t>(pending));

  Bytes riff{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0};
  auto le32 = [&](size_t at, size_t v) {
    for (int k = 0; k < 4; ++k) riff[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
  };
  if (data.size() % 2) data.push_back(0);
  le32(16, data.size());
  le32(4, data.size() + 12);
  riff.insert(riff.end(), data.begin(), data.end());
  return riff;
}

// --- Damage and forgery.

// The CRC of PNG chunks (type and data).
inline uint32_t png_crc(const uint8_t* data, size_t n) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return crc ^ 0xffffffffu;
}

inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A PNG whose IHDR declares width x height, its CRC made to match.
inline Bytes png_declaring(Bytes png, uint32_t width, uint32_t height) {
  put_be32(&png[16], width);
  put_be32(&png[20], height);
  put_be32(&png[29], png_crc(&png[12], 17));
  return png;
}

// A JPEG whose SOF declares width x height.
inline Bytes jpeg_declaring(Bytes jpeg, uint16_t width, uint16_t height) {
  for (size_t i = 2; i + 9 < jpeg.size();) {
    const uint8_t marker = jpeg[i + 1];
    const size_t length = (size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    if (marker == 0xC0 || marker == 0xC2) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
    i += 2 + length;
  }
  return jpeg;
}

// Options in one call each (designated initialisers that leave members out
// draw warnings).
inline PngOptions png_layout(int color_type, int bit_depth = 8, bool interlaced = false, bool transparency = false) {
  PngOptions o;
  o.color_type = color_type;
  o.bit_depth = bit_depth;
  o.interlaced = interlaced;
  o.transparency_chunk = transparency;
  return o;
}
inline PngOptions png_exif(Bytes tiff) {
  PngOptions o;
  o.exif = std::move(tiff);
  return o;
}
inline JpegOptions jpeg_layout(JpegLayout layout) {
  JpegOptions o;
  o.layout = layout;
  return o;
}
inline JpegOptions jpeg_exif(Bytes tiff) {
  JpegOptions o;
  o.exif = std::move(tiff);
  return o;
}
inline WebpOptions webp_alpha() {
  WebpOptions o;
  o.alpha = true;
  return o;
}
inline WebpOptions webp_exif(Bytes tiff) {
  WebpOptions o;
  o.exif = std::move(tiff);
  return o;
}

}  // namespace picture_makers
