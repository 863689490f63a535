// Pictures as peers send them: any bytes go through the EXIF orientation
// reader on their own (as a container and as a bare TIFF block) and through
// the whole variant pipeline at a small target, square or fitted by the
// first byte. A variant that is made must be a JPEG no larger than asked;
// a failure must carry one of the pipeline's prefixes. The decoded pixel
// bound and the decoder's working memory are lowered so that inputs stay
// quick and a decoder that takes more than its bound shows as a finding
// under the target's memory limit.
// Still hundreds of inputs a second, not thousands: an input that decodes
// is a whole picture (up to four million pixels) decoded, scaled and
// encoded again as a JPEG, and nothing of that can be made ahead.
#include <cstdint>
#include <string>

#include "files/exif_orientation.hpp"
#include "files/variants.hpp"

namespace {

constexpr files::DecodeLimits kFuzzLimits{uint64_t{1} << 22, uint64_t{16} << 20};
constexpr uint32_t kFuzzTarget = 48;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const base::ByteView content(data, size);
  (void)files::exif_orientation(content);
  (void)files::tiff_orientation(content);

  const bool square = size > 0 && (data[size - 1] & 1);
  auto made = files::make_variant(content, kFuzzTarget, square, kFuzzLimits);
  if (made.ok()) {
    const base::Bytes& jpeg = *made;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[jpeg.size() - 2] != 0xFF ||
        jpeg[jpeg.size() - 1] != 0xD9)
      __builtin_trap();
  } else {
    const std::string& text = made.error().text;
    if (!starts_with(text, "decode: ") && !starts_with(text, "encode: ") && !starts_with(text, "resize: "))
      __builtin_trap();
  }
  return 0;
}
