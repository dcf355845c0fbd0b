/*
 * Checks the ASCII helpers on literal inputs and tables of cases, with bytes just outside the
 * letter ranges and UTF-8 text as the main edges. The table loops set SCOPED_TRACE, so a failure
 * names its case.
 */
#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace viza::base::strings_test {
namespace {

TEST(StringsTest, CaseFoldingTouchesOnlyASCIILetters) {
  // UTF-8 bytes and punctuation next to the letter ranges stay as they are.
  const std::string in = "AZaz@[`{09 \xc3\x89\xc3\xa9";
  // '@' and '[' border A-Z, '`' and '{' border a-z, so a range check off by one would alter one of
  // them.
  EXPECT_EQ(ToLowerASCII(in), "azaz@[`{09 \xc3\x89\xc3\xa9");
  EXPECT_EQ(ToUpperASCII(in), "AZAZ@[`{09 \xc3\x89\xc3\xa9");
  EXPECT_EQ(ToLowerASCII('Q'), 'q');
  EXPECT_EQ(ToUpperASCII('\xe9'), '\xe9');

  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"HTTPS", "https", true},
      {"https", "http", false},
      {"@", "`", false},  // one bit apart, but not letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é are not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want);
    // Swapped arguments must give the same answer, whichever side holds the capitals.
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want);
  }
}

TEST(StringsTest, CountText) {
  EXPECT_EQ(CountText(1, "copy", "copies"), "1 copy");
  EXPECT_EQ(CountText(0, "copy", "copies"), "0 copies");
  EXPECT_EQ(CountText(12, "tab", "tabs"), "12 tabs");
  // Only exactly 1 takes the singular; -1 takes the plural.
  EXPECT_EQ(CountText(-1, "item", "items"), "-1 items");
}

TEST(StringsTest, TrimsASCIISpaceAndCutsets) {
  struct Case {
    const char* name;
    // Owns its bytes with an explicit length, so the nul case can hold two bytes where a C string
    // would end at the first.
    std::string in;
    std::string_view cutset;  // empty: TrimASCIISpace
    std::string want;
  };
  const Case cases[] = {
      {"every ASCII space", " \t\n\v\f\rx y \r\n", "", "x y"},
      {"only space", " \t\r\n", "", ""},
      {"empty", "", "", ""},
      {"no-break space is not ASCII space", "\u00A0x\u00A0", "", "\u00A0x\u00A0"},
      {"nul is not space", std::string("\0x", 2), "", std::string("\0x", 2)},
      {"header blanks", "\t value \r\n", " \t\r\n", "value"},
      {"list item blanks keep a line break", " a\n ", " \t", "a\n"},
      {"all cut", "  \t", " \t", ""},
      {"nothing to cut", "abc", " ", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cutset.empty() ? TrimASCIISpace(c.in) : Trim(c.in, c.cutset), c.want);
  }
}

}  // namespace
}  // namespace viza::base::strings_test
