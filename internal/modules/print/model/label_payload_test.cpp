/*
 * Checks that label content and geometry survive being written and read back, and that the label
 * reader tolerates odd keys and unparsable text.
 */
#include "internal/modules/print/model/label_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::print::label_payload_test {
namespace {

using base::testing::IsOk;

TEST(LabelCodecTest, RoundTripAndLenientReading) {
  LabelPayload p;
  p.Attribution.source = "local";
  p.Attribution.staff_id = "s1";
  p.ProductName = "Tea";
  p.Price = "3.10";
  // The explicit length of 6 keeps the zero byte and what follows it; without it the string would
  // end after four bytes and binary logos would go untested.
  p.LogoImage = std::string("\x89PNG\0\x01", 6);
  p.BarcodeType = "ean13";
  p.BarcodeData = "4006381333931";
  auto json = MarshalLabelPayload(p);
  ASSERT_THAT(json, IsOk());
  EXPECT_THAT(*json, ::testing::StartsWith("{\"_print\":{"));
  LabelPayload back = UnmarshalLabelPayload(*json);
  EXPECT_EQ(back.ProductName, "Tea");
  EXPECT_EQ(back.LogoImage, p.LogoImage);
  EXPECT_EQ(back.Attribution, p.Attribution);
  // A key in another case still fills its field, and the unknown key is ignored.
  EXPECT_EQ(UnmarshalLabelPayload("{\"productname\": \"x\", \"extra\": 1}").ProductName, "x");
  EXPECT_EQ(UnmarshalLabelPayload("not json").ProductName, "");
  LabelSpec spec{50, 30, 203, "sidebyside"};
  auto sj = MarshalLabelSpec(spec);
  ASSERT_THAT(sj, IsOk());
  LabelSpec sb = UnmarshalLabelSpec(*sj);
  EXPECT_EQ(sb.WidthMM, 50);
  EXPECT_EQ(sb.DPI, 203);
  EXPECT_EQ(sb.Layout, "sidebyside");
}

}  // namespace
}  // namespace viza::print::label_payload_test
