// Turning pictures upright: the eight transforms on a small picture of
// distinct pixels, and the EXIF orientation reader over the three
// containers, both byte orders, every stored type and damaged blocks.
#include <gtest/gtest.h>

#include "files/exif_orientation.hpp"
#include "files/picture.hpp"
#include "picture_makers.hpp"

namespace files {
namespace {

using base::Bytes;
using namespace picture_makers;

// Pixel (x, y) of the 3 x 2 source is labelled by one number, 10 * y + x,
// in its red channel.
Picture labelled() {
  return painted(3, 2, [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(10 * y + x), 0, 0};
  });
}

std::vector<std::vector<int>> labels_of(const Picture& p) {
  std::vector<std::vector<int>> rows(p.height);
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) rows[y].push_back(p.pixel(x, y)[0]);
  return rows;
}

TEST(PictureOrientTest, EightTransformsOfDistinctPixels) {
  // Source:  0  1  2
  //         10 11 12
  struct Case {
    uint32_t orientation;
    std::vector<std::vector<int>> rows;
  };
  const Case cases[] = {
      {0, {{0, 1, 2}, {10, 11, 12}}},
      {1, {{0, 1, 2}, {10, 11, 12}}},
      {2, {{2, 1, 0}, {12, 11, 10}}},
      {3, {{12, 11, 10}, {2, 1, 0}}},
      {4, {{10, 11, 12}, {0, 1, 2}}},
      {5, {{0, 10}, {1, 11}, {2, 12}}},
      {6, {{10, 0}, {11, 1}, {12, 2}}},
      {7, {{12, 2}, {11, 1}, {10, 0}}},
      {8, {{2, 12}, {1, 11}, {0, 10}}},
      {9, {{0, 1, 2}, {10, 11, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const Picture out = orient(labelled(), c.orientation);
    EXPECT_EQ(out.width, c.rows[0].size());
    EXPECT_EQ(out.height, c.rows.size());
    EXPECT_EQ(labels_of(out), c.rows);
  }
}

TEST(PictureOrientTest, CropCopiesTheRegion) {
  const Picture out = crop(labelled(), 1, 0, 2, 2);
  EXPECT_EQ(labels_of(out), (std::vector<std::vector<int>>{{1, 2}, {11, 12}}));
}

enum class Container { kJpeg, kPng, kWebp };

Bytes picture_with_exif(Container container, const Bytes& tiff) {
  const Picture p = gradient(8, 8);
  switch (container) {
    case Container::kJpeg: return make_jpeg(p, jpeg_exif(tiff));
    case Container::kPng: return make_png(p, png_exif(tiff));
    case Container::kWebp: return make_webp(p, webp_exif(tiff));
  }
  return {};
}

TEST(ExifOrientationTest, EveryContainerOrderTypeAndValue) {
  for (Container container : {Container::kJpeg, Container::kPng, Container::kWebp}) {
    for (Order order : {Order::kII, Order::kMM}) {
      for (uint16_t type : {1, 3, 4}) {
        for (uint32_t value : {0u, 1u, 6u, 8u, 9u}) {
          SCOPED_TRACE(testing::Message() << "container " << static_cast<int>(container) << " order "
                                          << static_cast<int>(order) << " type " << type << " value " << value);
          const Bytes content = picture_with_exif(container, tiff_block(order, type, value));
          EXPECT_EQ(exif_orientation(content), value);
        }
      }
      SCOPED_TRACE(testing::Message() << "no tag, container " << static_cast<int>(container));
      EXPECT_EQ(exif_orientation(picture_with_exif(container, tiff_block(order, 0, 0))), std::nullopt);
    }
  }
}

TEST(ExifOrientationTest, PicturesWithoutExifOrOtherContentGiveNone) {
  const Picture p = gradient(8, 8);
  EXPECT_EQ(exif_orientation(make_jpeg(p)), std::nullopt);
  EXPECT_EQ(exif_orientation(make_png(p)), std::nullopt);
  EXPECT_EQ(exif_orientation(make_webp(p)), std::nullopt);
  Bytes tiff = tiff_block(Order::kII, 3, 6);
  EXPECT_EQ(exif_orientation(tiff), std::nullopt);  // a bare TIFF is not a container read here
  EXPECT_EQ(exif_orientation({}), std::nullopt);
}

TEST(ExifOrientationTest, DamagedBlocksGiveNoneWithoutReadingPastThem) {
  const Bytes good = tiff_block(Order::kMM, 3, 6);
  ASSERT_EQ(tiff_orientation(good), 6u);

  // Cut at every length short of the orientation's value: none, or (once
  // the value is in) the value; never a read past the end, which ASan sees.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    const auto got = tiff_orientation(cut);
    if (n < 34) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, 6u);
    }
  }

  // Offsets into the MM block: IFD0 at 8, its count at 8..9, the
  // orientation entry at 22 (tag 22..23, type 24..25, count 26..29, value
  // 30..33).
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, uint8_t>> changes;
  };
  const Case cases[] = {
      {"IFD0 offset past the end", {{7, 0xF0}}},
      {"IFD0 offset at the last byte", {{7, static_cast<uint8_t>(good.size() - 1)}}},
      {"entry count past the end, tag not met", {{9, 0x7F}, {23, 0x13}}},
      {"byte order mark", {{0, 'X'}}},
      {"mixed byte order mark", {{1, 'I'}}},
      {"magic", {{3, 43}}},
      {"type other than BYTE, SHORT or LONG", {{25, 5}}},
      {"count of zero", {{29, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    for (auto [at, value] : c.changes) bad[at] = value;
    EXPECT_EQ(tiff_orientation(bad), std::nullopt);
  }

  // A LONG list stored at an offset past the block's end.
  Bytes far = good;
  far[25] = 4;  // LONG
  far[29] = 2;  // two of them: eight bytes, so they sit at an offset
  far[30] = 0x7F;
  far[31] = 0;  // offset 0x7F000000
  EXPECT_EQ(tiff_orientation(far), std::nullopt);
  // An offset whose first value would end past the block.
  far[30] = 0;
  far[33] = static_cast<uint8_t>(good.size() - 2);
  EXPECT_EQ(tiff_orientation(far), std::nullopt);
  // The same list at an offset inside the block is read.
  far[33] = 0;  // offset 0: the first LONG there is "MM\0*"
  EXPECT_EQ(tiff_orientation(far), 0x4D4D002Au);
}

TEST(ExifOrientationTest, ContainersCutShortGiveNone) {
  for (Container container : {Container::kJpeg, Container::kPng, Container::kWebp}) {
    const Bytes content = picture_with_exif(container, tiff_block(Order::kII, 3, 6));
    for (size_t n = 0; n < content.size(); ++n) {
      const Bytes cut(content.begin(), content.begin() + static_cast<long>(n));
      const auto got = exif_orientation(cut);
      if (got) {
        EXPECT_EQ(*got, 6u);
      }
    }
  }
}

}  // namespace
}  // namespace files
