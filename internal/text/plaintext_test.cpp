/*
 * Checks PlainText through its public result alone. A table covers markup, character references,
 * blanks and control characters, and separate tests cover the code point limit, the byte cap and a
 * malformed reference that upsets the HTML library.
 */
#include "internal/text/plaintext.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/utf8.h"

namespace viza::text::plaintext_test {
namespace {

struct Case {
  // Shown by SCOPED_TRACE when a row fails, since the rows share one EXPECT_EQ.
  const char* name;
  std::string in;
  std::string want;
};

TEST(PlainTextTest, Table) {
  const Case cases[] = {
      {"blank only", "  \n \n\t ", ""},
      {"empty", "", ""},
      {"named reference", "Fish &amp; chips", "Fish & chips"},
      {"lone less-than stays", "a < b", "a < b"},
      {"lone ampersand stays", "salt & pepper", "salt & pepper"},
      {"unknown-looking reference still parsed", "x &#38; y", "x & y"},
      {"paragraphs", "<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"list", "<ul><li>One</li><li>Two</li></ul>", "\u2022 One\n\u2022 Two"},
      {"list after text", "Items:<ul><li>One</li></ul>", "Items:\n\u2022 One"},
      {"br", "x<br>y", "x\ny"},
      {"script vanishes", "a<script>alert(1)</script>b", "ab"},
      {"style vanishes", "<style>p{}</style>ok", "ok"},
      {"four line feeds", "one\n\n\n\ntwo", "one\n\ntwo"},
      {"crlf", "one\r\ntwo", "one\ntwo"},
      {"lone cr", "one\rtwo", "onetwo"},
      {"table rows", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "ab\nc"},
      {"blank runs", "a \t  b", "a b"},
      {"no-break space", "a\u00a0\u00a0b", "a b"},
      {"controls removed",
       std::string("a\x01\x7f"
                   "b\x0b"
                   "c"),
       "abc"},
      {"lines trimmed", "  a  \n\u3000b\u3000", "a\nb"},
      {"comment dropped", "a<!-- hidden -->b", "ab"},
      {"heading then text", "<h1>Title</h1>body", "Title\n\nbody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlainText(c.in), c.want);
  }
}

TEST(PlainTextTest, CutsAtThousandCodePointsWithEllipsis) {
  EXPECT_EQ(PlainText(std::string(1200, 'a')), std::string(1000, 'a') + "\u2026");
  // Exactly at the limit nothing is cut, so no ellipsis may appear.
  EXPECT_EQ(PlainText(std::string(1000, 'a')), std::string(1000, 'a'));

  // Code points, not bytes: 1,001 two-byte letters.
  std::string e;
  // These 2,002 bytes stay well under the byte cap, so the code point limit alone decides the cut.
  for (int i = 0; i < 1001; ++i) e += "\u00e9";
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "\u00e9";
  EXPECT_EQ(PlainText(e), want + "\u2026");

  // The cut text is trimmed before the ellipsis.
  std::string spaced = std::string(999, 'a') + " " + std::string(10, 'b');
  // The first 1,000 code points are 999 letters and the space; trimming drops the space, so the
  // ellipsis follows the last 'a' directly.
  EXPECT_EQ(PlainText(spaced), std::string(999, 'a') + "\u2026");
}

TEST(PlainTextTest, LongInputIsCutToValidUTF8) {
  // 16,383 ASCII bytes then a two-byte letter straddling the 16,384-byte cut.
  std::string s = std::string(16383, 'x') + "\u00e9" + "tail";
  // The cap keeps the first byte of the two-byte letter without its second, and that lone byte
  // must be dropped.
  std::string out = PlainText(s);
  EXPECT_EQ(out, std::string(1000, 'x') + "\u2026");
  // Invalid bytes inside the kept part vanish too.
  std::string bad =
      "ab\xff"
      "cd" +
      std::string(20000, ' ');
  // The trailing spaces matter: they bring the input to 20,005 bytes, over the cap, and so onto
  // the path that drops invalid bytes. They then shrink to one space, which is trimmed.
  EXPECT_EQ(PlainText(bad), "abcd");
}

TEST(PlainTextTest, OverlongCharacterReferenceStillGivesValidUTF8) {
  // The HTML library turns the overflowing hexadecimal reference into a stray
  // byte; what comes out must be text all the same.
  const std::string in = std::string(
                             "0-6\x01"
                             "F6\n&#x") +
                         std::string(15, 'C') + "0F6" + std::string(1, '\0') + "s<ol>";
  // The reference has no closing ';', so it is the "<ol>" that sends this input to the parser.
  std::string out = PlainText(in);
  EXPECT_TRUE(base::IsValidUTF8(out)) << out;
  // Only the start is compared, so the test does not depend on what the library makes of the
  // reference itself.
  EXPECT_EQ(out.substr(0, 3), "0-6");
}

}  // namespace
}  // namespace viza::text::plaintext_test
