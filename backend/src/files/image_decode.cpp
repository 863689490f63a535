#include "files/image_decode.hpp"

#include "files/jpeg_errors.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <malloc.h>
#include <png.h>
#include <webp/decode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// --- libwebp's allocator. libwebp takes every block it uses through these
// three functions and offers no allocator of its own to plug in, so the
// process provides them (the dynamic linker binds the library's calls to the
// program's definitions, as it does for malloc). Outside a decode they are
// libwebp's own: malloc and calloc under its overflow checks, and free.
// Inside decode_webp they count against the decode's working memory and
// refuse past it, which the library reports as running out of memory.

namespace files {
namespace {

struct CountedMemory {
  uint64_t used = 0;
  uint64_t limit = 0;
  bool refused = false;

  // Whether `size` more bytes fit; notes the refusal when they do not.
  bool admit(uint64_t size) {
    if (size > limit - used) {
      refused = true;
      return false;
    }
    return true;
  }
  void release(uint64_t size) { used -= size < used ? size : used; }
};

// The decode running on this thread, if any.
thread_local CountedMemory* webp_counted = nullptr;

// libwebp's own bound on one block.
constexpr uint64_t kWebpMaxBlock = uint64_t{1} << 34;

void* webp_allocate(uint64_t count, size_t size, bool zeroed) {
  if (count == 0 || size == 0) return nullptr;
  if (size > kWebpMaxBlock / count) return nullptr;
  const uint64_t total = count * size;
  if (webp_counted && !webp_counted->admit(total)) return nullptr;
  void* block = zeroed ? std::calloc(static_cast<size_t>(count), size) : std::malloc(static_cast<size_t>(total));
  if (block && webp_counted) webp_counted->used += malloc_usable_size(block);
  return block;
}

}  // namespace
}  // namespace files

extern "C" {
void* WebPSafeMalloc(uint64_t count, size_t size) { return files::webp_allocate(count, size, false); }
void* WebPSafeCalloc(uint64_t count, size_t size) { return files::webp_allocate(count, size, true); }
void WebPSafeFree(void* const block) {
  if (block && files::webp_counted) files::webp_counted->release(malloc_usable_size(block));
  std::free(block);
}
}

namespace files {

namespace {

// The libraries' own limits beyond the counted memory: each PNG ancillary
// chunk and how many of them are kept.
constexpr png_alloc_size_t kPngChunkLimit = 8u << 20;
constexpr png_uint_32 kPngChunkCount = 1000;

constexpr const char* kNotSupported = "decode: the image format is not supported";

bool has_prefix(base::ByteView bytes, const char* prefix, size_t n) {
  return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

base::Error too_large(uint64_t width, uint64_t height) {
  return base::err("decode: image too large (" + std::to_string(width) + "x" + std::to_string(height) + ")");
}

base::Error needs_memory(uint64_t limit) {
  return base::err("decode: the picture needs more than " + std::to_string(limit >> 20) + " MiB of working memory");
}

bool acceptable_size(uint64_t width, uint64_t height, uint64_t max_pixels) {
  return width != 0 && height != 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= max_pixels;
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
  jpeg_progress_mgr progress{};
  Picture picture;
  std::vector<uint8_t> cmyk_row;
  uint32_t declared_width = 0;
  uint32_t declared_height = 0;
  DecodeLimits limits;
  uint64_t memory_limit = 0;
  bool header_only = false;
  bool refused = false;
  bool too_many_scans = false;
};

// Called by libjpeg before each step of reading the picture's data; a
// progressive picture is read whole, scan by scan, before any row comes out.
void jpeg_count_scans(j_common_ptr common) {
  auto* d = static_cast<JpegDecode*>(common->client_data);
  if (d->cinfo.input_scan_number > kMaxJpegScans) {
    d->too_many_scans = true;
    std::longjmp(d->errors.jump, 1);
  }
}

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

// Returns true when the picture was decoded (or its header read), or
// refused for its size; false after a library error or a refusal of the
// scans (the message is in d.errors, the flag in d).
bool run_jpeg(JpegDecode& d, base::ByteView content) {
  if (setjmp(d.errors.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.client_data = &d;
  d.progress.progress_monitor = jpeg_count_scans;
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, content.data(), static_cast<unsigned long>(content.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  d.declared_width = d.cinfo.image_width;
  d.declared_height = d.cinfo.image_height;
  if (!acceptable_size(d.declared_width, d.declared_height, d.limits.max_pixels)) {
    d.refused = true;
    return true;
  }
  if (d.header_only) return true;
  // What libjpeg's memory manager may hand out: the whole-picture
  // coefficient buffers of progressive and multi-scan pictures come from
  // it, and past the limit it would need a backing store, which fails.
  d.memory_limit = decoder_memory(uint64_t{d.declared_width} * d.declared_height, d.limits.fixed_memory);
  d.cinfo.mem->max_memory_to_use = static_cast<long>(d.memory_limit);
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

base::Result<Picture> decode_jpeg(base::ByteView content, const DecodeLimits& limits, bool header_only,
                                  PictureSize* size) {
  JpegDecode d;
  d.limits = limits;
  d.header_only = header_only;
  d.cinfo.err = jpeg_std_error(&d.errors.pub);
  d.errors.pub.error_exit = jpeg_fail;
  d.errors.pub.output_message = jpeg_quiet;
  const bool ran = run_jpeg(d, content);
  const int code = d.errors.pub.msg_code;
  jpeg_destroy_decompress(&d.cinfo);
  if (d.too_many_scans)
    return base::err("decode: the picture has more than " + std::to_string(kMaxJpegScans) + " scans");
  if (!ran && (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY) && d.memory_limit != 0)
    return needs_memory(d.memory_limit);
  if (!ran) return base::err(std::string("decode: ") + d.errors.message);
  if (d.refused) return too_large(d.declared_width, d.declared_height);
  if (size) *size = PictureSize{d.declared_width, d.declared_height};
  return std::move(d.picture);
}

// --- PNG, by the same pattern: libpng's error callback keeps the message
// and jumps back through png_longjmp. Every block libpng takes for the
// decode comes from png_counted_* and counts against its working memory.

struct PngDecode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  base::ByteView content;
  size_t position = 0;
  Picture picture;
  std::vector<png_bytep> rows;
  char message[256] = {};
  CountedMemory memory;
  png_uint_32 declared_width = 0;
  png_uint_32 declared_height = 0;
  DecodeLimits limits;
  bool header_only = false;
  bool refused = false;
  bool bad_layout = false;
};

// Each block carries its size in front, aligned as malloc aligns.
constexpr size_t kPngBlockHead = alignof(std::max_align_t);

png_voidp png_counted_malloc(png_structp png, png_alloc_size_t size) {
  auto* memory = static_cast<CountedMemory*>(png_get_mem_ptr(png));
  if (size > SIZE_MAX - kPngBlockHead || !memory->admit(size)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kPngBlockHead));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  memory->used += size;
  return block + kPngBlockHead;
}

void png_counted_free(png_structp png, png_voidp pointer) {
  if (!pointer) return;
  auto* block = static_cast<unsigned char*>(pointer) - kPngBlockHead;
  png_alloc_size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  static_cast<CountedMemory*>(png_get_mem_ptr(png))->release(size);
  std::free(block);
}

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
  png_set_user_limits(d.png, kMaxPictureSide, kMaxPictureSide);
  png_set_chunk_malloc_max(d.png, kPngChunkLimit);
  png_set_chunk_cache_max(d.png, kPngChunkCount);
  png_set_read_fn(d.png, &d, png_read_content);
  png_read_info(d.png, d.info);
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(d.png, d.info, &d.declared_width, &d.declared_height, &bit_depth, &color_type, nullptr, nullptr,
               nullptr);
  if (!acceptable_size(d.declared_width, d.declared_height, d.limits.max_pixels)) {
    d.refused = true;
    return true;
  }
  if (d.header_only) return true;
  d.memory.limit = decoder_memory(uint64_t{d.declared_width} * d.declared_height, d.limits.fixed_memory);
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

base::Result<Picture> decode_png(base::ByteView content, const DecodeLimits& limits, bool header_only,
                                 PictureSize* size) {
  PngDecode d;
  d.limits = limits;
  d.header_only = header_only;
  d.content = content;
  // Until the header is read: what the chunks before it may take.
  d.memory.limit = limits.fixed_memory;
  d.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &d, png_fail, png_quiet, &d.memory, png_counted_malloc,
                                   png_counted_free);
  if (!d.png) return base::err("decode: out of memory");
  d.info = png_create_info_struct(d.png);
  if (!d.info) {
    png_destroy_read_struct(&d.png, nullptr, nullptr);
    return base::err("decode: out of memory");
  }
  const bool ran = run_png(d);
  png_destroy_read_struct(&d.png, &d.info, nullptr);
  if (!ran && d.memory.refused) return needs_memory(d.memory.limit);
  if (!ran) return base::err(std::string("decode: ") + d.message);
  if (d.refused) return too_large(d.declared_width, d.declared_height);
  if (d.bad_layout) return base::err("decode: unsupported PNG pixel layout");
  if (size) *size = PictureSize{d.declared_width, d.declared_height};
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

// Sets webp_counted for the life of one decode.
class CountWebpMemory {
 public:
  explicit CountWebpMemory(CountedMemory& memory) { webp_counted = &memory; }
  ~CountWebpMemory() { webp_counted = nullptr; }
  CountWebpMemory(const CountWebpMemory&) = delete;
  CountWebpMemory& operator=(const CountWebpMemory&) = delete;
};

base::Result<Picture> decode_webp(base::ByteView content, const DecodeLimits& limits, bool header_only,
                                  PictureSize* size) {
  WebPBitstreamFeatures features{};
  CountedMemory memory;
  memory.limit = limits.fixed_memory;
  VP8StatusCode status;
  {
    CountWebpMemory counting(memory);
    status = WebPGetFeatures(content.data(), content.size(), &features);
  }
  if (status != VP8_STATUS_OK) return base::err(std::string("decode: ") + webp_status_text(status));
  if (features.width <= 0 || features.height <= 0 ||
      !acceptable_size(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height),
                       limits.max_pixels))
    return too_large(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height));
  if (features.has_animation) return base::err("decode: animated WebP is not supported");
  const PictureSize declared{static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height)};
  if (header_only) {
    if (size) *size = declared;
    return Picture{};
  }
  Picture picture = blank_picture(declared.width, declared.height);
  memory.limit = decoder_memory(declared.pixels(), limits.fixed_memory);
  bool decoded = false;
  {
    CountWebpMemory counting(memory);
    // Decoding into RGB leaves any alpha channel out.
    decoded = WebPDecodeRGBInto(content.data(), content.size(), picture.rgb.data(), picture.rgb.size(),
                                static_cast<int>(picture.stride())) != nullptr;
  }
  if (!decoded && memory.refused) return needs_memory(memory.limit);
  if (!decoded) return base::err("decode: damaged WebP data");
  if (size) *size = declared;
  return picture;
}

base::Result<Picture> decode(base::ByteView content, const DecodeLimits& limits, bool header_only,
                             PictureSize* size) {
  if (has_prefix(content, "\xFF\xD8\xFF", 3)) return decode_jpeg(content, limits, header_only, size);
  if (has_prefix(content, "\x89PNG\r\n\x1A\n", 8)) return decode_png(content, limits, header_only, size);
  if (has_prefix(content, "RIFF", 4) && content.size() >= 12 && std::memcmp(content.data() + 8, "WEBP", 4) == 0)
    return decode_webp(content, limits, header_only, size);
  return base::err(kNotSupported);
}

}  // namespace

base::Result<PictureSize> picture_size(base::ByteView content, const DecodeLimits& limits) {
  PictureSize size;
  auto read = decode(content, limits, true, &size);
  if (!read.ok()) return std::move(read.error());
  return size;
}

base::Result<Picture> decode_picture(base::ByteView content, const DecodeLimits& limits) {
  return decode(content, limits, false, nullptr);
}

}  // namespace files
