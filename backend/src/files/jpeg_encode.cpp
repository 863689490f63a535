#include "files/jpeg_encode.hpp"

#include "files/jpeg_errors.hpp"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <cstdlib>
#include <string>

namespace files {

namespace {

// As in the decoder: error_exit keeps the message and jumps back to the
// one setjmp; everything the encode owns lives in JpegEncode.
// The output grows in a malloc'd buffer that this struct owns at every
// moment, so it is released whether or not the encode got to its end.
struct JpegEncode {
  jpeg_compress_struct cinfo{};
  JpegErrors errors{};
  jpeg_destination_mgr destination{};
  unsigned char* buffer = nullptr;
  size_t capacity = 0;
  size_t size = 0;  // bytes written, known once the encode has finished
};

constexpr size_t kFirstCapacity = 64 * 1024;

JpegEncode& encode_of(j_compress_ptr cinfo) { return *static_cast<JpegEncode*>(cinfo->client_data); }

void destination_start(j_compress_ptr cinfo) {
  JpegEncode& e = encode_of(cinfo);
  e.buffer = static_cast<unsigned char*>(std::malloc(kFirstCapacity));
  if (!e.buffer) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  e.capacity = kFirstCapacity;
  e.destination.next_output_byte = e.buffer;
  e.destination.free_in_buffer = e.capacity;
}

// Called when the buffer is full: doubles it.
boolean destination_full(j_compress_ptr cinfo) {
  JpegEncode& e = encode_of(cinfo);
  auto* bigger = static_cast<unsigned char*>(std::realloc(e.buffer, e.capacity * 2));
  if (!bigger) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  e.buffer = bigger;
  e.destination.next_output_byte = e.buffer + e.capacity;
  e.destination.free_in_buffer = e.capacity;
  e.capacity *= 2;
  return TRUE;
}

void destination_end(j_compress_ptr cinfo) {
  JpegEncode& e = encode_of(cinfo);
  e.size = e.capacity - e.destination.free_in_buffer;
}

bool run_encode(JpegEncode& e, const Picture& picture) {
  if (setjmp(e.errors.jump)) return false;
  jpeg_create_compress(&e.cinfo);
  e.cinfo.client_data = &e;
  e.destination.init_destination = destination_start;
  e.destination.empty_output_buffer = destination_full;
  e.destination.term_destination = destination_end;
  e.cinfo.dest = &e.destination;
  e.cinfo.image_width = picture.width;
  e.cinfo.image_height = picture.height;
  e.cinfo.input_components = 3;
  e.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.cinfo);
  jpeg_set_quality(&e.cinfo, kVariantQuality, TRUE);
  for (int c = 0; c < e.cinfo.num_components; ++c) {
    e.cinfo.comp_info[c].h_samp_factor = 1;
    e.cinfo.comp_info[c].v_samp_factor = 1;
  }
  e.cinfo.optimize_coding = FALSE;
  e.cinfo.write_JFIF_header = TRUE;
  e.cinfo.write_Adobe_marker = FALSE;
  jpeg_start_compress(&e.cinfo, TRUE);
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    // libjpeg's row type is not const; it only reads the rows it is given.
    JSAMPROW row = const_cast<uint8_t*>(picture.pixel(0, e.cinfo.next_scanline));
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

}  // namespace

base::Result<base::Bytes> encode_jpeg(const Picture& picture) {
  JpegEncode e;
  e.cinfo.err = jpeg_std_error(&e.errors.pub);
  e.errors.pub.error_exit = jpeg_fail;
  e.errors.pub.output_message = jpeg_quiet;
  const bool ran = run_encode(e, picture);
  jpeg_destroy_compress(&e.cinfo);
  base::Bytes out;
  if (ran) out.assign(e.buffer, e.buffer + e.size);
  std::free(e.buffer);
  if (!ran) return base::err(std::string("encode: ") + e.errors.message);
  return out;
}

}  // namespace files
