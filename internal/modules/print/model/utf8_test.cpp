/*
 * Checks that trimming takes no-break and ideographic spaces from the ends but keeps inner ones.
 */
#include "internal/modules/print/model/utf8.h"

#include <gtest/gtest.h>

namespace viza::print::utf8_test {
namespace {

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("\u00A0 x y\u3000\t"), "x y");
  EXPECT_TRUE(IsBlank(" \u202F\n"));
  EXPECT_FALSE(IsBlank(" . "));
}

}  // namespace
}  // namespace viza::print::utf8_test
