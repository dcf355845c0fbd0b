/*
 * Checks the strict UTF-8 decoder at the edges of its ranges, then the functions built on it. One
 * table drives the decoder, the code point walker and the validity check with the same inputs, so
 * they must agree on what is well formed. Further tests cover encoding, dropping bad bytes, and
 * white space.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace viza::base::utf8_test {
namespace {

TEST(UTF8Test, DecodesWellFormedAndRefusesTheRest) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that a row can hold a NUL byte.
    std::string in;
    size_t len;  // 0: not a sequence
    char32_t cp;
  };
  const Case cases[] = {
      {"ascii", "A", 1, 'A'},
      {"nul", std::string(1, '\0'), 1, 0},
      {"two bytes", "\xc3\xa9", 2, 0xE9},
      {"smallest two", "\xc2\x80", 2, 0x80},
      {"largest two", "\xdf\xbf", 2, 0x7FF},
      {"three bytes", "\xe2\x82\xac", 3, 0x20AC},
      {"smallest three", "\xe0\xa0\x80", 3, 0x800},
      {"last before surrogates", "\xed\x9f\xbf", 3, 0xD7FF},
      {"first after surrogates", "\xee\x80\x80", 3, 0xE000},
      {"four bytes", "\xf0\x9f\x98\x80", 4, 0x1F600},
      {"largest", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      // Overlong forms of "/", U+07FF and U+FFFF.
      {"overlong C0", "\xc0\xaf", 0, 0},
      {"overlong C1", "\xc1\xbf", 0, 0},
      {"overlong E0", "\xe0\x9f\xbf", 0, 0},
      {"overlong F0", "\xf0\x8f\xbf\xbf", 0, 0},
      {"high surrogate", "\xed\xa0\x80", 0, 0},
      {"low surrogate", "\xed\xbf\xbf", 0, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead F5", "\xf5\x80\x80\x80", 0, 0},
      {"lead FF", "\xff", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"truncated two", "\xc3", 0, 0},
      {"truncated three", "\xe2\x82", 0, 0},
      {"truncated four", "\xf0\x9f\x98", 0, 0},
      {"ascii where a continuation belongs", "\xe2\x82x", 0, 0},
      {"new lead where a continuation belongs", "\xc3\xc3\xa9", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects this value, so a decoder that returned a length without writing cp would
    // fail.
    char32_t cp = 0xDEAD;
    EXPECT_EQ(DecodeUTF8(c.in, 0, &cp), c.len);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    // The walker gives U+FFFD and steps one byte over what does not decode.
    size_t pos = 0;
    EXPECT_EQ(NextCodePoint(c.in, pos), c.len != 0 ? c.cp : kReplacementChar);
    // A bad sequence moves the walker by one byte even if several of its bytes fit together, as in
    // E2 82.
    EXPECT_EQ(pos, c.len != 0 ? c.len : 1u);
    // Valid alone and inside text, or invalid wherever it stands.
    EXPECT_EQ(IsValidUTF8(c.in), c.len == c.in.size());
    // A truncated sequence stays invalid here because the "c" that follows is not a continuation
    // byte.
    EXPECT_EQ(IsValidUTF8("ab" + c.in + "cd"), c.len == c.in.size());
  }
}

TEST(UTF8Test, DecodesInsideLongerText) {
  // A sequence cut by the end of the text is not read past it.
  const std::string s = "a\xc3\xa9\xe2\x82";
  char32_t cp;
  EXPECT_EQ(DecodeUTF8(s, 1, &cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  // E2 announces three bytes but only two are left.
  EXPECT_EQ(DecodeUTF8(s, 3, &cp), 0u);
  std::u32string walked;
  for (size_t pos = 0; pos < s.size();) walked.push_back(NextCodePoint(s, pos));
  // Six bytes would be needed for three whole characters; here E2 and 82 fail separately, and each
  // gives its own U+FFFD.
  EXPECT_EQ(walked, std::u32string({'a', 0xE9, kReplacementChar, kReplacementChar}));
}

TEST(UTF8Test, AppendRoundTripsEveryLength) {
  // The smallest and largest code point of each encoded length, from one byte to four.
  for (char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    std::string s;
    AppendUTF8(s, cp);
    char32_t back = 0;
    // Comparing with s.size() also shows that no extra bytes were appended.
    ASSERT_EQ(DecodeUTF8(s, 0, &back), s.size());
    EXPECT_EQ(back, cp);
  }
}

TEST(UTF8Test, DropInvalidKeepsOnlyWholeSequences) {
  // The literals are split because a hex escape takes in any hex digit after it, and "b" and "c"
  // are hex digits. The lone FF, the encoded surrogate ED A0 80 and the cut-off E2 82 disappear,
  // while C3 A9 stays.
  EXPECT_EQ(DropInvalidUTF8("a\xff"
                            "b\xc3\xa9\xed\xa0\x80"
                            "c\xe2\x82"),
            "ab\xc3\xa9"
            "c");
  EXPECT_EQ(DropInvalidUTF8(""), "");
}

TEST(UTF8Test, TrimsUnicodeSpaceButNotInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A raw A0 byte is a stray continuation, not U+00A0, which is C2 A0 in UTF-8, so it ends the
  // trim and the space before it stays.
  const Case cases[] = {
      {"ascii space", " \t\n\v\f\rx y\r\n", "x y"},
      {"no-break spaces", "\u00A0\u202Fx\u00A0", "x"},
      {"ideographic and line separators", "\u3000\u2028x\u2029\u3000", "x"},
      {"next line and en quad to hair space", "\u0085\u2000\u200Ax\u2005", "x"},
      {"ogham and math space", "\u1680x\u205F", "x"},
      {"zero width space is not space", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"inner space kept", "a \u3000 b", "a \u3000 b"},
      {"all space", " \u3000\u00A0 ", ""},
      {"empty", "", ""},
      {"invalid byte stops the trim", "\xff x \xa0", "\xff x \xa0"},
      {"stray continuation after space", "x\u3000\x80", "x\u3000\x80"},
      {"truncated space", "x \xe3\x80", "x \xe3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want);
  }
}

TEST(UTF8Test, UnicodeSpaceIsTheWhiteSpaceProperty) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2007,
                      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsUnicodeSpace(cp)) << static_cast<uint32_t>(cp);
  }
  // Near misses: control characters, U+200B just past the range of spaces, and other invisible
  // characters that do not count as white space.
  for (char32_t cp : {0x00, 0x08, 0x1C, 0x41, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(IsUnicodeSpace(cp)) << static_cast<uint32_t>(cp);
  }
}

}  // namespace
}  // namespace viza::base::utf8_test
