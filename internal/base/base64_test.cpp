/*
 * Pins the codec down from both sides: known pairs and the full byte range must survive encoding
 * and decoding, and malformed texts must fail with the sentinel and the exact byte position. Both
 * tests are tables whose rows run under a SCOPED_TRACE, so a failure names its row.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/matchers.h"

namespace viza::base::base64_test {
namespace {

using testing::ErrorIs;
using testing::HasErrorText;

// Lengths 0 to 6 meet each remainder modulo 3, hence no pad, one pad and two. The last pair also
// covers a zero byte and bytes above 0x7F.
TEST(Base64Test, RoundTripsEveryTailLength) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe\x3f", 4), "AP/+Pw=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64Encode(c.in), c.want);
    // A refused text yields "<failed>", which matches none of the inputs, so it shows up as a
    // mismatch.
    EXPECT_EQ(Base64Decode(c.want).value_or("<failed>"), c.in);
  }
  // 256 is 85 groups of three plus one byte, so this text ends in two pads.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value_or("<failed>"), all);
}

TEST(Base64Test, RefusesBadInputNamingTheByte) {
  struct Case {
    const char* name;
    std::string in;
    Base64DecodeOptions options;
    std::string error;  // empty: decodes
  };
  // Changes both options from their defaults, so rows using it also accept unused bits that are
  // set.
  const Base64DecodeOptions wrapped{.skipLineBreaks = true, .canonical = false};
  const Case cases[] = {
      {"missing padding", "Zm8", {}, "illegal base64 data at input byte 3"},
      {"foreign character", "Zm*v", {}, "illegal base64 data at input byte 2"},
      {"url alphabet", "Zm-_", {}, "illegal base64 data at input byte 2"},
      {"padding inside", "Zg==Zm8=", {}, "illegal base64 data at input byte 4"},
      {"padding early in the group", "Z===", {}, "illegal base64 data at input byte 1"},
      {"padding in the middle", "Zm=v", {}, "illegal base64 data at input byte 2"},
      {"unused bits set, one pad", "Zm9=", {}, "illegal base64 data at input byte 2"},
      {"unused bits set, two pads", "Zh==", {}, "illegal base64 data at input byte 1"},
      {"unused bits allowed", "Zh==", wrapped, ""},
      {"blank", "Zm9v YmFy", {}, "illegal base64 data at input byte 4"},
      {"line break when not skipped", "Zm9v\nYmFy", {}, "illegal base64 data at input byte 4"},
      {"line breaks skipped", "Zm9v\r\nYmFy\n", wrapped, ""},
      {"bytes counted as given", "Zm9v\r\nYm*y", wrapped, "illegal base64 data at input byte 8"},
      {"trailing after padding", "Zg==\nx", wrapped, "illegal base64 data at input byte 5"},
      {"short after skipping", "Zm9\nv\nY", wrapped, "illegal base64 data at input byte 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = Base64Decode(c.in, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    } else {
      EXPECT_THAT(r, ErrorIs(kInvalidBase64));
      // Skipped line breaks still count: in "Zm9v\r\nYm*y" the star is byte 8, though it is the
      // seventh character decoded.
      EXPECT_THAT(r, HasErrorText(c.error));
    }
  }
}

}  // namespace
}  // namespace viza::base::base64_test
