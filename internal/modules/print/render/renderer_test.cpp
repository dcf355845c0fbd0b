/*
 * Checks rendered labels, test pages and receipts by decoding the PNGs and looking at sizes,
 * single pixels and the ink inside known rectangles. Most label tests start from one fully filled
 * payload, change a field or the spec, and render it through a shared Renderer. The rectangles are
 * the layout's zones for a 60 × 40 mm label at 203 DPI, so a change to the layout arithmetic means
 * working them out again. Image fitting and blending are tested directly, and a last test renders
 * from several threads.
 */
#include "internal/modules/print/render/renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/modules/print/render/imaging.h"
#include "internal/modules/print/render/render_testing.h"

namespace viza::print::renderer_test {
namespace {

using base::testing::HasErrorMessage;
using base::testing::IsOk;
using testing::DecodePNG;
using ::testing::HasSubstr;
using testing::Ink;
using testing::NonWhite;
using testing::SharedRenderer;

// Makes a one-colour PNG. rgba is packed as 0xRRGGBBAA, so 0x000000FF is opaque black, which shows
// up as ink.
std::string LogoPNG(int w, int h, std::uint32_t rgba) {
  base::Image img = base::NewImage(w, h);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = static_cast<std::uint8_t>(rgba >> 24);
    img.pixels[i + 1] = static_cast<std::uint8_t>(rgba >> 16);
    img.pixels[i + 2] = static_cast<std::uint8_t>(rgba >> 8);
    img.pixels[i + 3] = static_cast<std::uint8_t>(rgba);
  }
  return *base::EncodePNG(img);
}

// Sets a value for each optional zone of the layout. The EAN-13 data has 12 digits, leaving the
// check digit to the barcode generator.
LabelPayload FullLabel() {
  LabelPayload p;
  p.ProductName = "Organic Whole Milk";
  p.Price = "1,250.00";
  p.Description = "Fresh from local farms";
  p.LogoImage = LogoPNG(100, 40, 0x000000FF);
  p.BarcodeType = "ean13";
  p.BarcodeData = "590123412345";
  p.BatchNumber = "B42";
  p.PrintDate = "2026-03-05";
  return p;
}

base::Image Label(const LabelPayload& p, LabelSpec spec) {
  auto png = SharedRenderer().RenderLabel(p, spec);
  // Records the failure but goes on, and the empty image returned below avoids dereferencing an
  // error.
  EXPECT_THAT(png, IsOk());
  return png.ok() ? DecodePNG(*png) : base::Image{};
}

TEST(NewRendererTest, BadFontNamesTheFace) {
  const FontFiles good = SharedRenderer().Fonts();
  // Only one of the three fonts is bad in each case, so the message has to name that one and not
  // merely the first.
  EXPECT_THAT(NewRendererFromFonts({good.regular, "not a font", good.fallback}),
              HasErrorMessage(HasSubstr("load fonts: parse Inter-Bold: ")));
  EXPECT_THAT(NewRendererFromFonts({good.regular, good.bold, ""}),
              HasErrorMessage(HasSubstr("load fonts: parse NotoSans-Regular: ")));
}

// Sizes are truncated, not rounded: 60 mm at 300 DPI is 708.66 and gives 708, and 150 mm at 203
// DPI is 1198.8 and gives 1198. A DPI of 0 or -5 gives the 203 DPI size.
TEST(RenderLabelTest, SizeInDots) {
  const struct {
    LabelSpec spec;
    int w, h;
  } cases[] = {
      {{60, 40, 203, "column"}, 479, 319},    {{60, 40, 0, "column"}, 479, 319},
      {{60, 40, -5, "sidebyside"}, 479, 319}, {{60, 40, 300, "column"}, 708, 472},
      {{100, 150, 203, ""}, 799, 1198},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const base::Image img = Label(FullLabel(), c.spec);
    EXPECT_EQ(img.width, c.w);
    EXPECT_EQ(img.height, c.h);
  }
}

// Covers a zero, a negative, a NaN and an enormous side. The last would be about 8e9 pixels each
// way, so it has to be refused before an image is allocated.
TEST(RenderLabelTest, SizesWithoutPixelsFailAtEncoding) {
  for (const LabelSpec& spec : {LabelSpec{0, 40, 203, ""}, LabelSpec{60, -1, 203, ""},
                                LabelSpec{NAN, 40, 203, ""}, LabelSpec{1e9, 1e9, 203, ""}}) {
    EXPECT_THAT(SharedRenderer().RenderLabel(FullLabel(), spec),
                HasErrorMessage(HasSubstr("encode PNG: ")));
  }
}

TEST(RenderLabelTest, ZonesHoldTheirContent) {
  const base::Image img = Label(FullLabel(), {60, 40, 203, "column"});
  // Zones of the column layout at this size.
  EXPECT_GT(Ink(img, 23, 15, 433, 66), 0);   // logo
  EXPECT_GT(Ink(img, 23, 81, 433, 79), 0);   // name
  EXPECT_GT(Ink(img, 23, 160, 433, 39), 0);  // description
  EXPECT_GT(Ink(img, 23, 199, 433, 39), 0);  // price
  EXPECT_GT(Ink(img, 23, 281, 433, 23), 0);  // metadata
  // The dot pattern has dots at rows 6 and 12 of this strip, so a count of 0 relies on Ink passing
  // over their light grey.
  EXPECT_EQ(Ink(img, 0, 0, 479, 15), 0);     // top padding
  // Reads the printed bars back. The trailing 7 is the check digit: 17 + 3 × 22 = 83, which needs
  // 7 to reach 90.
  EXPECT_EQ(testing::ReadCodes(*SharedRenderer().RenderLabel(FullLabel(), {60, 40, 203, "column"})),
            "5901234123457\n");
}

TEST(RenderLabelTest, DotPatternUnderContent) {
  LabelPayload p;
  p.ProductName = "x";
  const base::Image at203 = Label(p, {60, 40, 203, ""});
  // The first dot covers pixels 6 and 7 each way, so 5 and 8 are white and the next dot starts at
  // 12.
  EXPECT_EQ(at203.At(6, 6), 0xE8E8E8FFu);
  EXPECT_EQ(at203.At(7, 7), 0xE8E8E8FFu);
  EXPECT_EQ(at203.At(8, 8), 0xFFFFFFFFu);
  EXPECT_EQ(at203.At(5, 6), 0xFFFFFFFFu);
  EXPECT_EQ(at203.At(12, 474 - 474 + 12), 0xE8E8E8FFu);
  const base::Image at300 = Label(p, {60, 40, 300, ""});
  // At 300 DPI the spacing is 8, which moves the first dot off (6, 6).
  EXPECT_EQ(at300.At(8, 8), 0xE8E8E8FFu);
  EXPECT_EQ(at300.At(6, 6), 0xFFFFFFFFu);
}

TEST(RenderLabelTest, UnknownBarcodeLeavesItsZoneWhite) {
  LabelPayload p = FullLabel();
  p.BarcodeType = "upc";
  const base::Image img = Label(p, {60, 40, 203, "column"});
  // Counts any pixel that is not white, so it also proves that the dots were cleared from the zone
  // although no barcode was drawn.
  EXPECT_EQ(NonWhite(img, 23, 238, 433, 39), 0);
  EXPECT_GT(Ink(img, 23, 81, 433, 79), 0);
}

// The capitalised name must give the same bytes as the column layout. Comparing whole PNGs works
// because equal input renders to equal output.
TEST(RenderLabelTest, LayoutNameIsExact) {
  const LabelPayload p = FullLabel();
  auto column = SharedRenderer().RenderLabel(p, {60, 40, 203, "column"});
  auto upper = SharedRenderer().RenderLabel(p, {60, 40, 203, "SideBySide"});
  auto side = SharedRenderer().RenderLabel(p, {60, 40, 203, "sidebyside"});
  EXPECT_EQ(*column, *upper);
  EXPECT_NE(*column, *side);
}

// The word has no space to wrap at and is too wide even at the smallest size, so the size search
// falls back to 6 points and lets it overflow.
TEST(RenderLabelTest, LongDescriptionOverflowsRatherThanBreaking) {
  LabelPayload p;
  p.ProductName = "Tea";
  p.Description = "Pneumonoultramicroscopicsilicovolcanoconiosisandmoreandmoreletters";
  const base::Image img = Label(p, {60, 40, 203, "column"});
  // The description zone is (23, 202, 433, 101); the word starts at its
  // left edge and spills past its right edge.
  EXPECT_EQ(Ink(img, 0, 202, 23, 101), 0);
  EXPECT_GT(Ink(img, 23, 202, 5, 101), 0);
  EXPECT_GT(Ink(img, 456, 202, 23, 101), 0);
}

// A logo that fails to decode leaves its zone without ink, and the product name is still drawn in
// its usual place.
TEST(RenderLabelTest, UndecodableLogoIsLeftOut) {
  LabelPayload p = FullLabel();
  p.LogoImage = "not an image";
  const base::Image img = Label(p, {60, 40, 203, "column"});
  EXPECT_EQ(Ink(img, 23, 15, 433, 66), 0);
  EXPECT_GT(Ink(img, 23, 81, 433, 79), 0);
}

TEST(FitWithinBoundsTest, ShrinksKeepingAspectNeverEnlarges) {
  auto big = fitWithinBounds(base::NewImage(1000, 500), 200, 200);
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ(big->width, 200);
  EXPECT_EQ(big->height, 100);
  // Already inside the bounds, so the size must stay as it is.
  auto small = fitWithinBounds(base::NewImage(50, 20), 200, 200);
  EXPECT_EQ(small->width, 50);
  EXPECT_EQ(small->height, 20);
  // Scaling to a width of 100 would make the height 0.1, so it has to be held at one row.
  auto thin = fitWithinBounds(base::NewImage(1000, 1), 100, 100);
  EXPECT_EQ(thin->height, 1);
}

TEST(DrawImageOverTest, BlendsOverThePage) {
  base::Image page = NewWhiteImage(4, 1);
  base::Image src = base::NewImage(3, 1);
  // Three RGBA pixels: opaque black, black at alpha 128, and a red that is fully transparent and
  // must leave the page unchanged.
  const std::uint8_t px[] = {0, 0, 0, 255, 0, 0, 0, 128, 200, 0, 0, 0};
  std::copy(std::begin(px), std::end(px), src.pixels.begin());
  drawImageOver(Canvas::Of(page), src, 1, 0);
  EXPECT_EQ(page.At(0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(page.At(1, 0), 0x000000FFu);
  // Half-covered black over white: 255 × (255 - 128) / 255 = 127, or 0x7F, while the page stays
  // opaque.
  EXPECT_EQ(page.At(2, 0), 0x7F7F7FFFu);
  EXPECT_EQ(page.At(3, 0), 0xFFFFFFFFu);
}

TEST(RenderTestPageTest, SizesAndStrokes) {
  // Sizes and DPI of zero still give a page, at the minimum of 100 × 100.
  const base::Image empty = DecodePNG(SharedRenderer().RenderTestPage(0, 0, 0));
  EXPECT_EQ(empty.width, 100);
  EXPECT_EQ(empty.height, 100);
  const base::Image page = DecodePNG(SharedRenderer().RenderTestPage(60, 40, 203));
  ASSERT_EQ(page.width, 479);
  ASSERT_EQ(page.height, 319);
  EXPECT_EQ(page.At(0, 100), 0x000000FFu);  // frame
  EXPECT_EQ(page.At(478, 100), 0x000000FFu);
  EXPECT_EQ(page.At(240, 79), 0x000000FFu);  // rule at H / 4
  // The rule is two pixels thick: 319 / 4 = 79, so rows 79 and 80 are black and row 78 is still
  // white.
  EXPECT_EQ(page.At(240, 80), 0x000000FFu);
  EXPECT_EQ(page.At(240, 78), 0xFFFFFFFFu);
  EXPECT_EQ(page.At(239, 235), 0x000000FFu);  // cross-hair centre
  EXPECT_EQ(page.At(20, 172), 0x000000FFu);   // first diagonal dot, below the size line
  EXPECT_EQ(page.At(459, 172), 0x000000FFu);  // and its mirror
  // The size line "60x40mm 203dpi" (84 pixels from x 20, rows 159 to 165) has
  // nothing else beside or under it.
  EXPECT_GT(Ink(page, 20, 159, 84, 7), 0);
  EXPECT_EQ(Ink(page, 104, 157, 370, 13), 0);
  EXPECT_EQ(Ink(page, 2, 166, 474, 6), 0);
}

TEST(RenderTestPageTest, HeadingLettersHavePatterns) {
  const base::Image page = DecodePNG(SharedRenderer().RenderTestPage(60, 40, 203));
  // "BRISKO VIZA" at scale 3: every letter cell is 15 × 21 and starts
  // 18 pixels after the previous one. A letter without a pattern would be a
  // solid block.
  const std::string heading = "BRISKO VIZA";
  for (std::size_t i = 0; i < heading.size(); ++i) {
    SCOPED_TRACE(heading.substr(i, 1));
    const int ink = Ink(page, 20 + 18 * static_cast<int>(i), 20, 15, 21);
    // The space is the one cell that must be blank. The others need some ink but less than the 315
    // pixels of a full cell.
    if (heading[i] == ' ') {
      EXPECT_EQ(ink, 0);
    } else {
      EXPECT_GT(ink, 0);
      EXPECT_LT(ink, 15 * 21);
    }
  }
}

TEST(RendererTest, RendersConcurrently) {
  const Renderer& r = SharedRenderer();
  // The expected bytes are made before a thread starts, so each concurrent render is compared with
  // an undisturbed one.
  const std::string want = *r.RenderLabel(FullLabel(), {60, 40, 203, "column"});
  // One payload for every render: the test receipt carries the time it was made.
  const ReceiptPayload receiptPayload = TestReceiptPayload();
  const std::string wantReceipt = *r.RenderReceipt(receiptPayload, {80, 0, 203, 3, 15});
  std::vector<std::thread> threads;
  // Atomic because the four threads all add to it.
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        if (*r.RenderLabel(FullLabel(), {60, 40, 203, "column"}) != want) ++mismatches;
        auto receipt = r.RenderReceipt(receiptPayload, {80, 0, 203, 3, 15});
        if (!receipt.ok() || *receipt != wantReceipt) ++mismatches;
      }
    });
  }
  // The threads use this function's locals by reference, so they must finish before the count is
  // read and the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(wantReceipt.size(), 1000u);
}

}  // namespace
}  // namespace viza::print::renderer_test
