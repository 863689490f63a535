// Writes the image variant fuzz target's seeds: one small picture of each
// format, each with an EXIF orientation, made with the test pictures'
// makers. Usage: seeds_backend-images <corpus folder> (fills
// <corpus folder>/image_variants).
#include <filesystem>
#include <fstream>

#include "picture_makers.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace picture_makers;
  const std::filesystem::path dir = std::filesystem::path(argv[1]) / "image_variants";
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const base::Bytes& bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
  };
  const files::Picture p = gradient(12, 9, 5);
  write("jpeg-exif-mm", make_jpeg(p, jpeg_exif(tiff_block(Order::kMM, 3, 6))));
  write("png-exif-ii", make_png(p, png_exif(tiff_block(Order::kII, 4, 8))));
  write("png-palette-interlaced", make_png(p, png_layout(PNG_COLOR_TYPE_PALETTE, 8, true, true)));
  write("webp-exif", make_webp(p, webp_exif(tiff_block(Order::kII, 1, 3))));
  write("webp-alpha", make_webp(p, webp_alpha()));
  write("jpeg-grey", make_jpeg(p, jpeg_layout(JpegLayout::kGrey)));
  return 0;
}
