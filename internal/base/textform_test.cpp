/*
 * Checks the text forms against tables of inputs and expected results, with rows chosen at the
 * points where a rule changes. Formatter output is compared as whole strings. Parser tests
 * separate texts that must yield a value from texts that must fail with a given sentinel, and a
 * few also pin the full error message. The loops add a trace so that a failure names its row.
 */
#include "internal/base/textform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/matchers.h"

namespace viza::base::textform_test {
namespace {

using namespace std::chrono_literals;
using testing::ErrorIs;
using testing::HasErrorText;

// The rows straddle both changes of form: 123456.0 has exponent 5 and stays decimal while 1e6 does
// not, and 0.0001 stays decimal while 0.00001 does not. The sum 0.1 + 0.2 is a different double
// from 0.3, so it needs all 17 digits.
TEST(FormatRealTest, ShortestWithExponentOutsideDecimalRange) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {1234567.0, "1.234567e+06"},
      {100000.0, "100000"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {0.5, "0.5"},
      {0.9, "0.9"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.0, "1"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {123456789.0, "1.23456789e+08"},
      {3.0e20, "3e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatReal(c.in), c.want);
  }
}

// Ties go to the even neighbour, so 1.5 and 2.5 both give "2". 0.49999999999999994 is the largest
// double below a half; adding 0.5 and cutting the fraction would wrongly give 1.
TEST(FormatFixed0Test, RoundsExactValueHalfToEven) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.5, "0"},
      {1.5, "2"},
      {2.5, "2"},
      {3.5, "4"},
      {2.5000001, "3"},
      {-0.4, "-0"},
      {-2.5, "-2"},
      {59.99, "60"},
      {1e21, "1000000000000000000000"},
      {0.49999999999999994, "0"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFixed0(c.in), c.want);
  }
}

// The last two rows are the ends of the range. The minimum has a magnitude one greater than the
// maximum, hence the final 8 instead of 7, and cannot be negated as a signed number.
TEST(FormatDurationTest, LargestUnitsFirst) {
  const struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {2us, "2\u00B5s"},
      {1500ns, "1.5\u00B5s"},
      {150ms, "150ms"},
      {1001us, "1.001ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {-90s, "-1m30s"},
      {1h, "1h0m0s"},
      {27h + 3min, "27h3m0s"},
      {2h + 1ns, "2h0m0.000000001s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

// The input is a std::string with an explicit length where it holds a NUL, since a plain literal
// would end there. The bytes C0 AF are an overlong "/" and ED A0 80 encodes the surrogate U+D800;
// both are invalid UTF-8 and are escaped byte by byte.
TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\u00e9 \u20ac \U0001F600", "\"caf\u00e9 \u20ac \U0001F600\""},
      {"\u00a0\u200b\u2028\ufeff", R"("\u00a0\u200b\u2028\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"bad \xff\xfe end", R"("bad \xff\xfe end")"},
      {"cut \xe2\x82", R"("cut \xe2\x82")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(ParseIntTest, StrictBaseTen) {
  const struct {
    const char* in;
    int64_t want;
  } good[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  // A reader like strtol skips leading blanks and stops at the first bad character, so it would
  // take " 1", "2.9" and "1e3"; these rows hold ParseInt to the whole text.
  for (const char* in :
       {"", "+", "-", " 1", "1 ", "1.0", "2.9", "0x10", "1e3", "--1", "+-1", "1_000"}) {
    SCOPED_TRACE(in);
    EXPECT_THAT(ParseInt(in), ErrorIs(kInvalidSyntax));
  }
  // The first two lie one past either end of int64_t. The third exceeds even uint64_t, so it would
  // wrap if the limit were tested only after the last digit.
  for (const char* in : {"9223372036854775808", "-9223372036854775809", "99999999999999999999"}) {
    SCOPED_TRACE(in);
    EXPECT_THAT(ParseInt(in), ErrorIs(kOutOfRange));
  }
  EXPECT_THAT(ParseInt("12a"), HasErrorText(R"(parse integer "12a": invalid syntax)"));
}

TEST(ParseRealTest, WholeTextMustBeANumber) {
  const struct {
    const char* in;
    double want;
  } good[] = {
      {"0", 0},
      {"1", 1},
      {"0.9", 0.9},
      {"-2.5", -2.5},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1.5E-3", 0.0015},
      {"1e-400", 0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.in);
    auto r = ParseReal(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Exact equality is intended: the literal and the parsed text must round to the same double.
    EXPECT_EQ(*r, c.want);
  }
  for (const char* in : {"inf", "+Inf", "-infinity", "INFINITY"}) {
    SCOPED_TRACE(in);
    auto r = ParseReal(in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(std::isinf(*r));
    EXPECT_EQ(*r < 0, in[0] == '-');
  }
  for (const char* in : {"nan", "NaN", "-nan"}) {
    SCOPED_TRACE(in);
    auto r = ParseReal(in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // NaN is unequal to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(*r));
  }
  // -0.0 == 0.0 is true, so only the sign bit shows that an underflowing negative text keeps its
  // sign.
  EXPECT_TRUE(std::signbit(*ParseReal("-1e-400")));
  // Several rows start with a valid number, such as "0x1p3" with its "0" and "infx" with its
  // "inf", and must fail because of what follows.
  for (const char* in :
       {"", " 1", "1 ", "1,5", "1.2.3", "e5", "1e", "0x1p3", "++1", "+-1", "abc", "1_0", "infx"}) {
    SCOPED_TRACE(in);
    EXPECT_THAT(ParseReal(in), ErrorIs(kInvalidSyntax));
  }
  // The last two both equal 1e309, though one has an exponent of only 306, so the digits before
  // and after the point must count in the range decision.
  for (const char* in : {"1e400", "-1e400", "1000e306", "0.001e312"}) {
    SCOPED_TRACE(in);
    EXPECT_THAT(ParseReal(in), ErrorIs(kOutOfRange));
  }
}

TEST(ParseBoolTest, OnlyTheTwelveForms) {
  for (const char* in : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(in);
    auto r = ParseBool(in);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
  for (const char* in : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(in);
    auto r = ParseBool(in);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  // "tRUE" shows that the words are compared exactly and not without regard to case.
  for (const char* in : {"", "yes", "no", "tRUE", "2", " true", "true ", "on"}) {
    SCOPED_TRACE(in);
    EXPECT_THAT(ParseBool(in), ErrorIs(kInvalidSyntax));
  }
}

TEST(EscapeTest, QueryAndPathForms) {
  const struct {
    std::string in;
    const char* query;
    const char* path;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a+b", "a%2Bb", "a+b"},
      {"x/y?z#w", "x%2Fy%3Fz%23w", "x%2Fy%3Fz%23w"},
      {"k=v&k2=v2", "k%3Dv%26k2%3Dv2", "k=v&k2=v2"},
      {"$:@;,", "%24%3A%40%3B%2C", "$:@%3B%2C"},
      {"!*'()%", "%21%2A%27%28%29%25", "%21%2A%27%28%29%25"},
      {"caf\u00e9", "caf%C3%A9", "caf%C3%A9"},
      {std::string("\0\n", 2), "%00%0A", "%00%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
    // Reading each form back with its own inverse must give the input again, including NUL and
    // non-ASCII bytes.
    auto q = QueryUnescape(c.query);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    EXPECT_EQ(*q, c.in);
    auto p = PathUnescape(c.path);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(*p, c.in);
  }
}

TEST(EscapeTest, UnescapeDiffersOnPlusAndRefusesBadEscapes) {
  // The raw plus becomes a blank, while both encoded ones, in either letter case, must remain plus
  // signs.
  EXPECT_EQ(*QueryUnescape("a+b%2b%2Bc"), "a b++c");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  for (const char* in : {"%", "%4", "%zz", "ab%g1", "%%"}) {
    SCOPED_TRACE(in);
    EXPECT_THAT(QueryUnescape(in), ErrorIs(kInvalidEscape));
    EXPECT_THAT(PathUnescape(in), ErrorIs(kInvalidEscape));
  }
  // The message quotes at most three characters from the "%" on, so the trailing "y" is absent; at
  // the end of the text it quotes what is left.
  EXPECT_THAT(QueryUnescape("x%zzy"), HasErrorText(R"(invalid URL escape "%zz")"));
  EXPECT_THAT(PathUnescape("x%4"), HasErrorText(R"(invalid URL escape "%4")"));
}

}  // namespace
}  // namespace viza::base::textform_test
