/*
 * Checks both layouts against zones worked out by hand for one label size, then runs the column
 * layout through all 32 option sets. The fixed numbers pin padding, truncation and gaps; the sweep
 * checks that zones are stacked without holes whatever is switched on.
 */
#include "internal/modules/print/layouts/layouts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace viza::print::layouts::layouts_test {
namespace {

// 60 × 40 mm at 203 dpi.
constexpr int kW = 479, kH = 319;

TEST(ColumnLayoutTest, FullLabelZones) {
  const LayoutResult r = ColumnLayout{}.Calculate(kW, kH, {true, true, true, true, true});
  // The body is 266 pixels: 0.25 gives 66, 0.3 gives 79 and 0.15 gives 39. The stack ends at 277,
  // four pixels above the metadata, all lost to truncation.
  EXPECT_EQ(r.Logo, (Zone{23, 15, 433, 66}));
  EXPECT_EQ(r.ProductName, (Zone{23, 81, 433, 79}));
  EXPECT_EQ(r.Description, (Zone{23, 160, 433, 39}));
  EXPECT_EQ(r.Price, (Zone{23, 199, 433, 39}));
  EXPECT_EQ(r.Barcode, (Zone{23, 238, 433, 39}));
  EXPECT_EQ(r.Metadata, (Zone{23, 281, 433, 23}));
}

TEST(ColumnLayoutTest, NameOnlyTakesTheWholeBody) {
  const LayoutResult r = ColumnLayout{}.Calculate(kW, kH, {});
  EXPECT_EQ(r.ProductName, (Zone{23, 15, 433, 289}));
  EXPECT_FALSE(r.Logo || r.Description || r.Price || r.Barcode || r.Metadata);
}

// Every combination stacks its zones without gaps or overlap and fills the
// body up to rounding, so a wrong share in the table shows here.
TEST(ColumnLayoutTest, EveryCombinationFillsTheBody) {
  for (int bits = 0; bits < 32; ++bits) {
    // The bits follow the field order of LayoutOpts, which is not the index order of the share
    // table.
    const LayoutOpts o{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0,
                       (bits & 16) != 0};
    SCOPED_TRACE(bits);
    const LayoutResult r = ColumnLayout{}.Calculate(kW, kH, o);
    std::vector<Zone> stack;
    if (r.Logo) stack.push_back(*r.Logo);
    stack.push_back(r.ProductName);
    // Listed in stacking order, since the loop below expects each zone to start where the last one
    // ended.
    for (const auto* z : {&r.Description, &r.Price, &r.Barcode}) {
      if (*z) stack.push_back(**z);
    }
    EXPECT_EQ(r.Logo.has_value(), o.HasLogo);
    EXPECT_EQ(r.Description.has_value(), o.HasDesc);
    EXPECT_EQ(r.Barcode.has_value(), o.HasBarcode);
    EXPECT_EQ(r.Price.has_value(), o.HasPrice);
    EXPECT_EQ(r.Metadata.has_value(), o.HasMetadata);
    int y = 15;
    for (const Zone& z : stack) {
      EXPECT_EQ(z.Y, y);
      EXPECT_GT(z.Height, 0);
      y += z.Height;
    }
    // 304 is 319 − 15 of padding; metadata takes another 23.
    const int bodyEnd = o.HasMetadata ? 281 : 304;
    EXPECT_LE(y, bodyEnd);
    // Truncation costs a zone less than a pixel, so the shortfall cannot exceed the number of
    // zones.
    EXPECT_GE(y, bodyEnd - static_cast<int>(stack.size()));
  }
}

TEST(ColumnLayoutTest, MetadataIsAtLeastTwelvePixels) {
  const LayoutResult r = ColumnLayout{}.Calculate(200, 100, {false, false, false, false, true});
  // padV 5; 0.08 × 90 is 7, raised to 12.
  EXPECT_EQ(r.Metadata, (Zone{10, 83, 180, 12}));
  EXPECT_EQ(r.ProductName, (Zone{10, 5, 180, 78}));
}

TEST(SideBySideLayoutTest, WithoutLogoTheNameSpansTheContent) {
  const LayoutResult r = SideBySideLayout{}.Calculate(kW, kH, {false, false, true, true, false});
  // bodyH 289, topH 158, bottom band 131 from y 173.
  EXPECT_EQ(r.ProductName, (Zone{23, 15, 433, 158}));
  EXPECT_EQ(r.Price, (Zone{23, 173, 216, 131}));
  // Half of 433 is 216; the barcode starts one padding further, at 23 + 216 + 23 = 262, and gets
  // 433 − 216 − 23 = 194.
  EXPECT_EQ(r.Barcode, (Zone{262, 173, 194, 131}));
  EXPECT_FALSE(r.Logo);
}

TEST(SideBySideLayoutTest, LogoLeftNameAndDescriptionRight) {
  const LayoutResult r = SideBySideLayout{}.Calculate(kW, kH, {true, true, false, true, true});
  // bodyH 266, topH 146, leftW 129.
  EXPECT_EQ(r.Logo, (Zone{23, 15, 129, 146}));
  // The name takes 0.6 of 146, cut to 87, and the description the remaining 59.
  EXPECT_EQ(r.ProductName, (Zone{175, 15, 281, 87}));
  EXPECT_EQ(r.Description, (Zone{175, 102, 281, 59}));
  EXPECT_EQ(r.Price, (Zone{23, 161, 433, 120}));
  EXPECT_FALSE(r.Barcode);
  EXPECT_EQ(r.Metadata, (Zone{23, 281, 433, 23}));
}

}  // namespace
}  // namespace viza::print::layouts::layouts_test
