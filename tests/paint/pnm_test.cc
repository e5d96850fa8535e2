/*
 * Checks the PNM decoder on small images written out as byte strings, then the painter's output
 * format. The first two tests are tables of headers and rasters, decoded one by one and compared
 * with either the exact size and pixels or the exact error text. The last passes plain grey
 * through the fusion with no layouts, so that only the change of format shows.
 */
#include "paint/pnm.h"

#include <gtest/gtest.h>

#include "paint/raster.h"

namespace tarn::paint {
namespace {

TEST(PnmTest, DecodesEveryGreyForm) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t width, height;
    std::string pixels;
  };
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once.
  const std::string bin = std::string("\x00\x07\x0f\x03", 4);
  // In bitmaps a 1 is black and a 0 white, so 101 decodes to 00 ff 00. Packed rows start at the
  // high bit: a0 gives 101 and 40 gives 010, the five low bits being padding.
  const Case cases[] = {
      {"binary grey, low maximum kept as is", "P5\n2 2\n15\n" + bin, 2, 2, bin},
      {"comments in the header", "P5 # made by hand\n2 # wide\n2\n255\n" + bin, 2, 2, bin},
      {"plain grey", "P2\n2 2\n15\n0 7\n15 3\n", 2, 2, bin},
      {"plain bitmap without separators", "P1\n3 1\n101", 3, 1, std::string("\x00\xff\x00", 3)},
      {"binary bitmap, rows padded to bytes", "P4\n3 2\n" + std::string("\xa0\x40", 2), 3, 2,
       std::string("\x00\xff\x00\xff\x00\xff", 6)},
  };
  for (const Case& c : cases) {
    auto img = DecodeGreyPnm(c.bytes);
    ASSERT_TRUE(img.ok()) << c.name << ": " << img.error().message();
    EXPECT_EQ(img->width, c.width) << c.name;
    EXPECT_EQ(img->height, c.height) << c.name;
    EXPECT_EQ(img->pixels, c.pixels) << c.name;
  }
}

TEST(PnmTest, RefusesWhatItCannotPaint) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Colour with its whole raster is refused for its type, but with a short raster for the missing
  // data.
  const Case cases[] = {
      {"colour", "P6\n1 1\n255\nabc", "not support image type"},
      {"plain colour", "P3\n1 1\n255\n1 2 3\n", "not support image type"},
      {"16-bit grey", "P5\n1 1\n65535\nab", "not support image type"},
      {"short raster", "P5\n4 4\n255\nabc", "pnm: unexpected end of data"},
      {"short colour raster", "P6\n4 4\n255\nabc", "pnm: unexpected end of data"},
      {"bad magic", "P9\n1 1\n255\na", "pnm: bad magic number"},
      {"zero width", "P5\n0 1\n255\n", "pnm: width is zero"},
      {"huge size", "P5\n100000 100000\n255\n", "pnm: image too large"},
      {"value above the maximum", "P2\n1 1\n15\n16\n", "pnm: bad grey value"},
      {"header without its closing blank", "P5\n1 1\n255", "pnm: header not ended by a blank"},
  };
  for (const Case& c : cases) {
    auto img = DecodeGreyPnm(c.bytes);
    ASSERT_FALSE(img.ok()) << c.name;
    EXPECT_EQ(img.error().message(), c.error) << c.name;
  }
}

TEST(PnmTest, FusionWritesBinaryGreyWithMaximum255) {
  // Nothing painted: the image comes back as P5 with the header's maximum raised, bytes unchanged.
  auto out = FusionEditLayout(std::string_view("P2\n2 1\n15\n3 15\n"), {});
  ASSERT_TRUE(out.ok());
  // The header takes 11 bytes and the two pixels 2, hence 13.
  EXPECT_EQ(*out, std::string("P5\n2 1\n255\n\x03\x0f", 13));
  EXPECT_EQ(FusionEditLayout(std::string_view("P6\n1 1\n255\nabc"), {}).error().message(), "not support image type");
}

}  // namespace
}  // namespace tarn::paint
