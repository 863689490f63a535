#include "files/image_decode.hpp"

#include "files/jpeg_errors.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>

#include <cstring>
#include <string>

namespace files {

namespace {

// The libraries' own allocations, beyond the pixel buffer that the size
// check already bounds: libjpeg's working memory (a progressive picture of
// the largest accepted size keeps its coefficients, two bytes each per
// sample), each PNG ancillary chunk, and the sides libpng accepts at all.
constexpr long kJpegMemoryLimit = 1L << 30;
constexpr png_alloc_size_t kPngChunkLimit = 8u << 20;
constexpr uint32_t kPngSideLimit = 1u << 24;

constexpr const char* kNotSupported = "decode: the image format is not supported";

bool has_prefix(base::ByteView bytes, const char* prefix, size_t n) {
  return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

base::Error too_large(uint64_t width, uint64_t height) {
  return base::err("decode: image too large (" + std::to_string(width) + "x" + std::to_string(height) + ")");
}

bool acceptable_size(uint64_t width, uint64_t height, uint64_t max_pixels) {
  return width != 0 && height != 0 && width * height <= max_pixels;
}

// A fresh working picture of the given size, for the decoders to fill.
Picture blank_picture(uint32_t width, uint32_t height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.rgb.resize(size_t{width} * height * 3);
  return p;
}

// --- JPEG. libjpeg reports errors by calling error_exit, which must not
// return; ours keeps the message and jumps back to the one setjmp below.
// The steps between setjmp and a jump run only C code and touch no object
// of that frame, so the jump skips no destructor; everything the decode
// owns lives in JpegDecode, which the caller cleans up.

struct JpegDecode {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  Picture picture;
  std::vector<uint8_t> cmyk_row;
  uint32_t declared_width = 0;
  uint32_t declared_height = 0;
  uint64_t max_pixels = kMaxPicturePixels;
  bool refused = false;
};

// Adobe's writers store CMYK inverted (0 is full ink); others store it
// plainly. Either way, ink darkens the channel it absorbs.
void cmyk_to_rgb(const uint8_t* in, uint8_t* out, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    const unsigned k = inverted ? in[3] : 255u - in[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? in[c] : 255u - in[c];
      out[c] = static_cast<uint8_t>((v * k + 127) / 255);
    }
  }
}

// Returns true when the picture was decoded or refused for its size; false
// after a library error (the message is in d.errors).
bool run_jpeg(JpegDecode& d, base::ByteView content) {
  if (setjmp(d.errors.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.mem->max_memory_to_use = kJpegMemoryLimit;
  jpeg_mem_src(&d.cinfo, content.data(), static_cast<unsigned long>(content.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  d.declared_width = d.cinfo.image_width;
  d.declared_height = d.cinfo.image_height;
  if (!acceptable_size(d.declared_width, d.declared_height, d.max_pixels)) {
    d.refused = true;
    return true;
  }
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&d.cinfo);
  d.picture = blank_picture(d.cinfo.output_width, d.cinfo.output_height);
  if (cmyk) d.cmyk_row.resize(size_t{d.cinfo.output_width} * 4);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const uint32_t y = d.cinfo.output_scanline;
    JSAMPROW row = cmyk ? d.cmyk_row.data() : d.picture.pixel(0, y);
    if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) break;
    if (cmyk) cmyk_to_rgb(d.cmyk_row.data(), d.picture.pixel(0, y), d.picture.width, d.cinfo.saw_Adobe_marker);
  }
  jpeg_finish_decompress(&d.cinfo);
  return true;
}

base::Result<Picture> decode_jpeg(base::ByteView content, uint64_t max_pixels) {
  JpegDecode d;
  d.max_pixels = max_pixels;
  d.cinfo.err = jpeg_std_error(&d.errors.pub);
  d.errors.pub.error_exit = jpeg_fail;
  d.errors.pub.output_message = jpeg_quiet;
  const bool ran = run_jpeg(d, content);
  jpeg_destroy_decompress(&d.cinfo);
  if (!ran) return base::err(std::string("decode: ") + d.errors.message);
  if (d.refused) return too_large(d.declared_width, d.declared_height);
  return std::move(d.picture);
}

// --- PNG, by the same pattern: libpng's error callback keeps the message
// and jumps back through png_longjmp.

struct PngDecode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  base::ByteView content;
  size_t position = 0;
  Picture picture;
  std::vector<png_bytep> rows;
  char message[256] = {};
  png_uint_32 declared_width = 0;
  png_uint_32 declared_height = 0;
  uint64_t max_pixels = kMaxPicturePixels;
  bool refused = false;
  bool bad_layout = false;
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* d = static_cast<PngDecode*>(png_get_error_ptr(png));
  std::snprintf(d->message, sizeof d->message, "%s", message ? message : "damaged picture");
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_content(png_structp png, png_bytep out, size_t length) {
  auto* d = static_cast<PngDecode*>(png_get_io_ptr(png));
  if (length > d->content.size() - d->position) png_error(png, "unexpected end of data");
  std::memcpy(out, d->content.data() + d->position, length);
  d->position += length;
}

bool run_png(PngDecode& d) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_user_limits(d.png, kPngSideLimit, kPngSideLimit);
  png_set_chunk_malloc_max(d.png, kPngChunkLimit);
  png_set_read_fn(d.png, &d, png_read_content);
  png_read_info(d.png, d.info);
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(d.png, d.info, &d.declared_width, &d.declared_height, &bit_depth, &color_type, nullptr, nullptr,
               nullptr);
  if (!acceptable_size(d.declared_width, d.declared_height, d.max_pixels)) {
    d.refused = true;
    return true;
  }
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(d.png);
  if (bit_depth == 16) png_set_strip_16(d.png);
  // Transparency, whether an alpha channel or a tRNS chunk, is dropped.
  png_set_strip_alpha(d.png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(d.png);
  png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  if (png_get_channels(d.png, d.info) != 3 || png_get_bit_depth(d.png, d.info) != 8 ||
      png_get_rowbytes(d.png, d.info) != size_t{d.declared_width} * 3) {
    d.bad_layout = true;
    return true;
  }
  d.picture = blank_picture(d.declared_width, d.declared_height);
  d.rows.resize(d.declared_height);
  for (uint32_t y = 0; y < d.declared_height; ++y) d.rows[y] = d.picture.pixel(0, y);
  png_read_image(d.png, d.rows.data());
  return true;
}

base::Result<Picture> decode_png(base::ByteView content, uint64_t max_pixels) {
  PngDecode d;
  d.max_pixels = max_pixels;
  d.content = content;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, png_fail, png_quiet);
  if (!d.png) return base::err("decode: out of memory");
  d.info = png_create_info_struct(d.png);
  if (!d.info) {
    png_destroy_read_struct(&d.png, nullptr, nullptr);
    return base::err("decode: out of memory");
  }
  const bool ran = run_png(d);
  png_destroy_read_struct(&d.png, &d.info, nullptr);
  if (!ran) return base::err(std::string("decode: ") + d.message);
  if (d.refused) return too_large(d.declared_width, d.declared_height);
  if (d.bad_layout) return base::err("decode: unsupported PNG pixel layout");
  return std::move(d.picture);
}

// --- WebP.

const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "damaged WebP data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data cut short";
    default: return "WebP decoding failed";
  }
}

base::Result<Picture> decode_webp(base::ByteView content, uint64_t max_pixels) {
  WebPBitstreamFeatures features{};
  const VP8StatusCode status = WebPGetFeatures(content.data(), content.size(), &features);
  if (status != VP8_STATUS_OK) return base::err(std::string("decode: ") + webp_status_text(status));
  if (features.width <= 0 || features.height <= 0 ||
      !acceptable_size(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height), max_pixels))
    return too_large(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height));
  if (features.has_animation) return base::err("decode: animated WebP is not supported");
  Picture picture = blank_picture(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height));
  // Decoding into RGB leaves any alpha channel out.
  if (!WebPDecodeRGBInto(content.data(), content.size(), picture.rgb.data(), picture.rgb.size(),
                         static_cast<int>(picture.stride())))
    return base::err("decode: damaged WebP data");
  return picture;
}

}  // namespace

base::Result<Picture> decode_picture(base::ByteView content, uint64_t max_pixels) {
  if (has_prefix(content, "\xFF\xD8\xFF", 3)) return decode_jpeg(content, max_pixels);
  if (has_prefix(content, "\x89PNG\r\n\x1A\n", 8)) return decode_png(content, max_pixels);
  if (has_prefix(content, "RIFF", 4) && content.size() >= 12 && std::memcmp(content.data() + 8, "WEBP", 4) == 0)
    return decode_webp(content, max_pixels);
  return base::err(kNotSupported);
}

}  // namespace files
