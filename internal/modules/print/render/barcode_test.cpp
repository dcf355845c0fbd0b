/*
 * Tests the barcode functions from the outside, through the images and error texts they return.
 * Some symbols are encoded as PNG and read back to prove that they decode, while others are
 * inspected pixel by pixel for size, colour, centring and bar width. The last test goes through
 * the ways a request can be refused.
 */
#include "internal/modules/print/render/barcode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/modules/print/render/png.h"
#include "internal/modules/print/render/render_testing.h"

namespace viza::print::barcode_test {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;

// Success gives an empty string, so an expected error that does not occur fails the text
// comparison.
std::string ErrorText(const base::Result<base::Image>& r) {
  return r.ok() ? "" : r.error().Message();
}

// Column x of a linear code is one colour from top to bottom.
bool IsUniformColumn(const base::Image& img, int x) {
  for (int y = 1; y < img.height; ++y) {
    if (img.At(x, y) != img.At(x, 0)) return false;
  }
  return true;
}

TEST(GenerateBarcodeTest, CodesReadBack) {
  const struct {
    const char* type;
    const char* data;
    int w, h;
    const char* want;
  } cases[] = {
      {"qr", "https://example.com/o/42?x=1", 200, 200, "https://example.com/o/42?x=1"},
      {"ean13", "590123412345", 300, 80, "5901234123457"},
      {"ean13", "5901234123457", 300, 80, "5901234123457"},
      {"code128", "ORDER-0042", 300, 60, "ORDER-0042"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    auto img = generateBarcode(c.type, c.data, c.w, c.h);
    ASSERT_THAT(img, IsOk());
    // For a linear code the minimum is taken of c.w with itself, so the full width is expected.
    EXPECT_EQ(img->width, std::min(c.w, std::string(c.type) == "qr" ? c.h : c.w));
    auto png = EncodePagePNG(*img);
    ASSERT_THAT(png, IsOk());
    EXPECT_EQ(testing::ReadCodes(*png), std::string(c.want) + "\n");
  }
}

TEST(GenerateBarcodeTest, QRIsSquareCentredAndCrisp) {
  auto img = generateBarcode("qr", "hello", 300, 100);
  ASSERT_THAT(img, IsOk());
  EXPECT_EQ(img->width, 100);
  EXPECT_EQ(img->height, 100);
  // Whole pixels per module: only black and white, and the symbol centred.
  int minX = img->width, maxX = -1;
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      const std::uint32_t p = img->At(x, y);
      ASSERT_TRUE(p == 0x000000FFu || p == 0xFFFFFFFFu) << x << "," << y;
      if (p == 0x000000FFu) minX = std::min(minX, x), maxX = std::max(maxX, x);
    }
  }
  // One pixel of difference is allowed because an odd remainder cannot be split evenly.
  EXPECT_LE(std::abs(minX - (img->width - 1 - maxX)), 1);
  // 21 modules at 4 pixels: 84 wide, 8 white each side.
  EXPECT_EQ(maxX - minX + 1, 84);
}

TEST(GenerateBarcodeTest, ColoursAndLevel) {
  auto low = GenerateQR("https://example.com/a/long/path/for/density", 400, 400,
                        {{0, 0, 128, 255}, {255, 255, 0, 255}, QRErrorCorrection::kL});
  auto high = GenerateQR("https://example.com/a/long/path/for/density", 400, 400,
                         {kBlack, kWhite, QRErrorCorrection::kH});
  ASSERT_THAT(low, IsOk());
  ASSERT_THAT(high, IsOk());
  // Pixels compare as 0xRRGGBBAA. The corner lies in the margin around the symbol, so it shows the
  // background.
  EXPECT_EQ(low->At(0, 0), 0xFFFF00FFu);
  bool foreground = false;
  // Row 200 crosses the middle of the symbol, where one foreground pixel is enough.
  for (int x = 0; x < low->width && !foreground; ++x) foreground = low->At(x, 200) == 0x000080FFu;
  EXPECT_TRUE(foreground);
  EXPECT_EQ(testing::ReadCodes(*EncodePagePNG(*high)),
            "https://example.com/a/long/path/for/density\n");
}

TEST(GenerateBarcodeTest, LinearBarsAreWholePixelsFullHeight) {
  auto img = generateBarcode("code128", "ABC", 200, 30);
  ASSERT_THAT(img, IsOk());
  EXPECT_EQ(img->width, 200);
  EXPECT_EQ(img->height, 30);
  int run = 0, minRun = 1000;
  for (int x = 0; x < img->width; ++x) {
    ASSERT_TRUE(IsUniformColumn(*img, x)) << x;
    // A run is recorded when the colour changes, so the right margin is never counted. The left
    // margin is, but at (200 - 136) / 2 = 32 pixels it cannot be the minimum.
    if (x > 0 && img->At(x, 0) != img->At(x - 1, 0)) {
      minRun = std::min(minRun, run);
      run = 0;
    }
    ++run;
  }
  // "ABC" is 68 modules: 2 pixels each, so no bar or gap is thinner.
  EXPECT_EQ(minRun, 2);
}

TEST(GenerateBarcodeTest, Errors) {
  EXPECT_EQ(ErrorText(generateBarcode("upc", "123", 100, 100)), "unsupported barcode type: upc");
  EXPECT_THAT(ErrorText(generateBarcode("ean13", "12345", 300, 100)),
              HasSubstr("encode barcode (ean13): "));
  // The length is right, but the check digit for 590123412345 is 7, so here it is zint that
  // refuses, not the length test.
  EXPECT_THAT(ErrorText(generateBarcode("ean13", "5901234123458", 300, 100)),
              HasSubstr("encode barcode (ean13): "));
  // Code 128 has no way to encode these characters.
  EXPECT_THAT(ErrorText(generateBarcode("code128", "日本", 300, 100)),
              HasSubstr("encode barcode (code128): "));
  // One pixel short of the 95 modules, so the scale rounds down to 0.
  EXPECT_THAT(ErrorText(generateBarcode("ean13", "590123412345", 94, 100)),
              HasSubstr("scale barcode: "));
  // The side is min(20, 300) = 20, less than the 21 modules needed.
  EXPECT_THAT(ErrorText(generateBarcode("qr", "hello", 20, 300)), HasSubstr("scale barcode: "));
  // The width would allow 300 / 68 = 4 pixels per module; the zero height alone causes the error.
  EXPECT_THAT(ErrorText(generateBarcode("code128", "ABC", 300, 0)), HasSubstr("scale barcode: "));
}

}  // namespace
}  // namespace viza::print::barcode_test
