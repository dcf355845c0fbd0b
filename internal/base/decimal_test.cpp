/*
 * Checks Decimal through its public interface, mostly with tables of decimal text whose expected
 * results are compared as strings, since == ignores scale and would miss a wrong number of places.
 * The tables cover parsing, printing, rounding, arithmetic, division, ordering and conversion,
 * with values placed on both sides of the int64 limits so that the inline and the big coefficient
 * paths both run. The TaxExamples fixture then chains these operations into small invoice
 * calculations with a prorated discount, checking both the unrounded and the rounded amounts.
 */
#include "internal/base/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/matchers.h"

namespace viza::base::decimal_test {
namespace {

using ::viza::base::testing::ErrorIs;
using ::viza::base::testing::IsOk;

// Shorthand for literals in the tests. Bad text is recorded as a failure and yields zero, so the
// test carries on without reading a value out of a failed Result.
Decimal D(std::string_view text) {
  Result<Decimal> r = Decimal::Parse(text);
  EXPECT_THAT(r, IsOk()) << text;
  return r.ok() ? *r : Decimal();
}

constexpr auto kHalfEven = RoundingMode::kHalfEven;
constexpr auto kHalfAway = RoundingMode::kHalfAwayFromZero;

TEST(DecimalParse, AcceptsDecimalTextAndKeepsScale) {
  struct Case {
    const char* in;
    const char* out;
    int32_t exponent;
  };
  // The exponent column shows what the text alone cannot: "0e5" prints "0" yet keeps exponent 5,
  // and "1.5e3" is held as 15 with exponent 2. The smallest int64 has 19 digits, so it is read
  // through cpp_int and then stored inline.
  const Case cases[] = {
      {"12", "12", 0},
      {"12.50", "12.50", -2},
      {"-0.50", "-0.50", -2},
      {"+3", "3", 0},
      {"3.", "3", 0},
      {".5", "0.5", -1},
      {"007.10", "7.10", -2},
      {"0", "0", 0},
      {"-0", "0", 0},
      {"0.00", "0.00", -2},
      {"-0.000", "0.000", -3},
      {"1.5e3", "1500", 2},
      {"2E-4", "0.0002", -4},
      {"1.25e+1", "12.5", -1},
      {"0e5", "0", 5},
      {"123456789012345678901234567890.5", "123456789012345678901234567890.5", -1},
      {"-9223372036854775808", "-9223372036854775808", 0},
      {"0.000000000000000000000001", "0.000000000000000000000001", -24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Decimal> d = Decimal::Parse(c.in);
    // ASSERT, not EXPECT, because the next lines dereference d.
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->String(), c.out);
    EXPECT_EQ(d->Exponent(), c.exponent);
  }
}

TEST(DecimalParse, RejectsAnythingElse) {
  // The near misses each break one rule: "." and "e5" have no digit before the exponent, "1e",
  // "1e+" and "1.e" have none after it, and "1e5x" leaves text unread. The lone non-ASCII digit is
  // refused because only '0' to '9' count.
  const char* cases[] = {"",      " ", " 1",   "1 ",  "1.2.3", "abc",  "1e",  "1e+",
                         ".",     "-", "+",    "--1", "1,000", "0x10", "NaN", "Infinity",
                         "1_000", "١", "1e5x", "e5",  "1.e",   "+-1",  "1..", "\t1"};
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    EXPECT_THAT(Decimal::Parse(in), ErrorIs(kInvalidDecimal));
  }
  // Pins the full message, with the input in quotes after the sentinel's text.
  EXPECT_EQ(Decimal::Parse("1.2.3").error().Message(), "invalid decimal \"1.2.3\"");
}

TEST(DecimalParse, RejectsExponentsThatWouldExplode) {
  // The field is far too long for an int64, so this also covers the early stop in Parse, which
  // ends here at 999999 and is then rejected.
  EXPECT_THAT(Decimal::Parse("1e999999999999999999999"), ErrorIs(kInvalidDecimal));
  // -10001 is one past the limit, while 10000 on the next line is exactly on it and is accepted.
  EXPECT_THAT(Decimal::Parse("1e-10001"), ErrorIs(kInvalidDecimal));
  EXPECT_THAT(Decimal::Parse("1e10000"), IsOk());
  // The limit is on the resulting exponent, so digits can offset the field.
  EXPECT_THAT(Decimal::Parse("0.5e10001"), IsOk());
}

TEST(DecimalFormat, TrimmedAndFixed) {
  struct Case {
    const char* in;
    const char* trimmed;
    int32_t places;
    const char* fixed;
  };
  // "-0.005" to two places has quotient 0 and remainder -5, so the sign of the -0.01 must come
  // from the remainder. "-0.004" rounds to a zero coefficient and loses its minus. "1250" with -2
  // places divides by 100, giving 12 remainder 50, a tie that becomes 13 and prints "1300".
  const Case cases[] = {
      {"12.50", "12.5", 2, "12.50"},
      {"12.5", "12.5", 2, "12.50"},
      {"10.00", "10", 0, "10"},
      {"0.00", "0", 2, "0.00"},
      {"100", "100", 2, "100.00"},
      {"1e3", "1000", 1, "1000.0"},
      {"2.675", "2.675", 2, "2.68"},
      {"7.5", "7.5", 0, "8"},
      {"-0.005", "-0.005", 2, "-0.01"},
      {"-0.004", "-0.004", 2, "0.00"},
      {"1234.5678", "1234.5678", 2, "1234.57"},
      {"1250", "1250", -2, "1300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Decimal d = D(c.in);
    EXPECT_EQ(d.StringTrimmed(), c.trimmed);
    EXPECT_EQ(d.StringFixed(c.places), c.fixed);
    // Trimmed keeps the value with the trimmed text's scale.
    EXPECT_EQ(d.Trimmed(), d);
    // Equality would pass even if nothing had been trimmed, so the text is what proves the new
    // scale.
    EXPECT_EQ(d.Trimmed().String(), c.trimmed);
  }
  // A long coefficient loses only its zeros.
  Decimal long16 = D("0.07500000000000000000000000000000");
  EXPECT_EQ(long16.Trimmed().String(), "0.075");
  EXPECT_EQ(long16.Trimmed().Exponent(), -3);
}

TEST(DecimalRound, ModesAtZeroPlaces) {
  struct Case {
    const char* in;
    const char* halfEven;
    const char* halfAway;
    const char* truncate;
    const char* floor;
    const char* ceil;
  };
  // Positive and negative rows mirror each other, which separates floor and ceil from truncation:
  // -1.1 gives -2, -1 and -1. The ties 2.5 and 5.5 separate the half modes, as half-even leaves 2
  // alone but moves 5 to 6. The 1.0 rows have no remainder, so every mode must agree.
  const Case cases[] = {
      {"5.5", "6", "6", "5", "5", "6"},       {"2.5", "2", "3", "2", "2", "3"},
      {"1.6", "2", "2", "1", "1", "2"},       {"1.1", "1", "1", "1", "1", "2"},
      {"1.0", "1", "1", "1", "1", "1"},       {"-1.0", "-1", "-1", "-1", "-1", "-1"},
      {"-1.1", "-1", "-1", "-1", "-2", "-1"}, {"-1.6", "-2", "-2", "-1", "-2", "-1"},
      {"-2.5", "-2", "-3", "-2", "-3", "-2"}, {"-5.5", "-6", "-6", "-5", "-6", "-5"},
      {"0.4", "0", "0", "0", "0", "1"},       {"-0.4", "0", "0", "0", "-1", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Decimal d = D(c.in);
    EXPECT_EQ(d.Round(0, RoundingMode::kHalfEven).String(), c.halfEven);
    EXPECT_EQ(d.Round(0, RoundingMode::kHalfAwayFromZero).String(), c.halfAway);
    EXPECT_EQ(d.Round(0, RoundingMode::kTruncate).String(), c.truncate);
    EXPECT_EQ(d.Round(0, RoundingMode::kFloor).String(), c.floor);
    EXPECT_EQ(d.Round(0, RoundingMode::kCeil).String(), c.ceil);
  }
}

TEST(DecimalRound, MoneyPlacesHalfEvenAgainstHalfAway) {
  struct Case {
    const char* in;
    int32_t places;
    const char* halfEven;
    const char* halfAway;
  };
  // "0.1251" leaves 51 of 100, just over half, so both modes go up; "0.1249999" stays just under.
  // "0.5" to 25 places needs 24 more zeros, beyond the int64 power table, and "9.5e-30" drops 31
  // digits, so both are worked out in cpp_int. The 20-digit rows check ties on coefficients that
  // start out big.
  const Case cases[] = {
      // The tax engine's own example: only a tie tells the modes apart.
      {"0.125", 2, "0.12", "0.13"},
      {"0.135", 2, "0.14", "0.14"},
      {"-0.125", 2, "-0.12", "-0.13"},
      {"0.1251", 2, "0.13", "0.13"},
      {"0.1249999", 2, "0.12", "0.12"},
      {"0.005", 2, "0.00", "0.01"},
      {"2.675", 2, "2.68", "2.68"},
      {"3.40125", 2, "3.40", "3.40"},
      {"0.4875125", 2, "0.49", "0.49"},
      {"6.97674418604651162790675", 2, "6.98", "6.98"},
      {"1.5", 2, "1.50", "1.50"},
      {"12345678901234567890.125", 2, "12345678901234567890.12", "12345678901234567890.13"},
      {"-12345678901234567890.135", 2, "-12345678901234567890.14", "-12345678901234567890.14"},
      {"0.5", 25, "0.5000000000000000000000000", "0.5000000000000000000000000"},
      {"9.5e-30", 0, "0", "0"},
      {"5e-1", 0, "0", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Decimal d = D(c.in);
    Decimal even = d.Round(c.places, kHalfEven);
    Decimal away = d.Round(c.places, kHalfAway);
    EXPECT_EQ(even.String(), c.halfEven);
    EXPECT_EQ(away.String(), c.halfAway);
    // The scale must match the request even when the rounded value is zero.
    EXPECT_EQ(even.Exponent(), -c.places);
  }
}

TEST(DecimalArithmetic, ExactAcrossScalesAndSizes) {
  struct Case {
    const char* a;
    const char* b;
    const char* sum;
    const char* difference;
    const char* product;
  };
  // The rows at the int64 limits make the sum, the difference or the product overflow in turn. In
  // the "92233720368547758.07" row the sum must scale a full int64 by 10^16 and so turns big,
  // while the product is the same coefficient times 1 and stays inline with exponent -20. "1.5"
  // minus itself prints "0.0", because a zero result keeps its scale.
  const Case cases[] = {
      {"0.1", "0.2", "0.3", "-0.1", "0.02"},
      {"12.50", "1", "13.50", "11.50", "12.50"},
      {"1.10", "3", "4.10", "-1.90", "3.30"},
      {"1.5", "1.5", "3.0", "0.0", "2.25"},
      {"-2.5", "0.25", "-2.25", "-2.75", "-0.625"},
      {"1e3", "0.001", "1000.001", "999.999", "1"},
      {"9223372036854775807", "1", "9223372036854775808", "9223372036854775806",
       "9223372036854775807"},
      {"-9223372036854775808", "-1", "-9223372036854775809", "-9223372036854775807",
       "9223372036854775808"},
      {"1000000000000000000", "1000000000000000000", "2000000000000000000", "0",
       "1000000000000000000000000000000000000"},
      {"92233720368547758.07", "0.000000000000000001", "92233720368547758.070000000000000001",
       "92233720368547758.069999999999999999", "0.09223372036854775807"},
      {"123456789012345678901234567890", "-123456789012345678901234567890", "0",
       "246913578024691357802469135780",
       "-15241578753238836750495351562536198787501905199875019052100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " and " + c.b);
    Decimal a = D(c.a), b = D(c.b);
    EXPECT_EQ((a + b).String(), c.sum);
    EXPECT_EQ((a - b).String(), c.difference);
    EXPECT_EQ((a * b).String(), c.product);
    // Swapping the factors must change neither the value nor the scale.
    EXPECT_EQ((b * a).String(), c.product);
  }
  // A value that grew past 64 bits and came back compares and prints as if it never left.
  Decimal max = D("9223372036854775807");
  // The first sum needs a big coefficient and the subtraction brings it back. ToMinorUnits fails
  // on a big coefficient, so its success below shows that the value is stored inline again.
  Decimal back = max + Decimal(1) - Decimal(1);
  EXPECT_EQ(back, max);
  EXPECT_EQ(back.ToMinorUnits(0).value(), INT64_MAX);

  // Runs the compound operators from a default zero: 0.10, then 0.30, then 0.25.
  Decimal total;
  total += D("0.10");
  total *= Decimal(3);
  total -= D("0.05");
  EXPECT_EQ(total.String(), "0.25");
}

TEST(DecimalDiv, RoundsToTheGivenPlaces) {
  struct Case {
    const char* a;
    const char* b;
    int32_t places;
    RoundingMode mode;
    const char* out;
  };
  // The signs are spread over dividend and divisor because Div moves a negative divisor's sign to
  // the numerator before rounding; floor and ceil would swap if that were skipped. "12.5" / "5" to
  // 0 places becomes 125 / 50, a tie at 2 that half-even keeps. "10" / "4" to -1 places becomes 10
  // / 40, under half, so it rounds to zero tens.
  const Case cases[] = {
      {"1", "3", 16, kHalfAway, "0.3333333333333333"},
      {"2", "3", 16, kHalfAway, "0.6666666666666667"},
      {"2", "3", 16, RoundingMode::kTruncate, "0.6666666666666666"},
      {"-2", "3", 16, kHalfAway, "-0.6666666666666667"},
      {"2", "-3", 16, RoundingMode::kFloor, "-0.6666666666666667"},
      {"2", "-3", 16, RoundingMode::kCeil, "-0.6666666666666666"},
      {"1", "-8", 2, kHalfEven, "-0.12"},
      {"1", "-8", 2, kHalfAway, "-0.13"},
      {"-1", "-8", 2, kHalfAway, "0.13"},
      {"7.5", "100", 16, kHalfAway, "0.0750000000000000"},
      {"100", "1.075", 20, kHalfAway, "93.02325581395348837209"},
      {"1e5", "1e-5", 0, kHalfAway, "10000000000"},
      {"12.5", "5", 0, kHalfEven, "2"},
      {"0", "7", 2, kHalfEven, "0.00"},
      {"10", "4", -1, kHalfEven, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    Result<Decimal> q = D(c.a).Div(D(c.b), c.places, c.mode);
    ASSERT_THAT(q, IsOk());
    EXPECT_EQ(q->String(), c.out);
  }
  // A zero divisor is refused whatever its scale, and so is zero divided by zero.
  EXPECT_THAT(D("10").Div(D("0.00"), 2, kHalfEven), ErrorIs(kDivisionByZero));
  EXPECT_THAT(Decimal().Div(Decimal(), 2, kHalfEven), ErrorIs(kDivisionByZero));
}

TEST(DecimalCompare, ByValueNotScale) {
  EXPECT_EQ(D("1.0"), D("1.00"));
  // Aligning to exponent -3 turns the 1 of 1e3 into 1000000, the same coefficient as 1000.000.
  EXPECT_EQ(D("1e3"), D("1000.000"));
  EXPECT_EQ(D("0"), D("-0.00"));
  EXPECT_NE(D("1.01"), D("1.001"));
  EXPECT_LT(D("1.49"), D("1.5"));
  EXPECT_LE(D("1.50"), D("1.5"));
  // At exponent -4 these are -10000 and -10001, so the longer number is the smaller one.
  EXPECT_GT(D("-1"), D("-1.0001"));

  // Mixes inline and big coefficients, neighbours on either side of the int64 maximum, and
  // exponents of ±9000, where aligning can need powers of ten far beyond the cached ones.
  std::vector<Decimal> values = {D("123456789012345678901234567890"),
                                 D("2.5"),
                                 D("-123456789012345678901234567890.1"),
                                 D("0"),
                                 D("2.49999999999999999999999"),
                                 D("-0.001"),
                                 D("9223372036854775807"),
                                 D("9223372036854775808"),
                                 D("1e-9000"),
                                 D("-1e9000")};
  std::sort(values.begin(), values.end());
  const std::vector<Decimal> want = {D("-1e9000"),
                                     D("-123456789012345678901234567890.1"),
                                     D("-0.001"),
                                     D("0"),
                                     D("1e-9000"),
                                     D("2.49999999999999999999999"),
                                     D("2.5"),
                                     D("9223372036854775807"),
                                     D("9223372036854775808"),
                                     D("123456789012345678901234567890")};
  // Compares element by element with Decimal's own ==, so it checks order and value but not scale.
  EXPECT_EQ(values, want);
}

TEST(DecimalSign, NegAbsSignIsZero) {
  struct Case {
    const char* in;
    int sign;
    const char* neg;
    const char* abs;
  };
  // Negating the smallest int64 gives a value one above the int64 maximum, which has to move to a
  // big coefficient. Zero keeps its two places and gains no minus.
  const Case cases[] = {
      {"12.50", 1, "-12.50", "12.50"},
      {"-0.01", -1, "0.01", "0.01"},
      {"0.00", 0, "0.00", "0.00"},
      {"-9223372036854775808", -1, "9223372036854775808", "9223372036854775808"},
      {"-123456789012345678901234567890", -1, "123456789012345678901234567890",
       "123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Decimal d = D(c.in);
    EXPECT_EQ(d.Sign(), c.sign);
    EXPECT_EQ(d.IsZero(), c.sign == 0);
    EXPECT_EQ(d.Neg().String(), c.neg);
    EXPECT_EQ((-d).String(), c.neg);
    EXPECT_EQ(d.Abs().String(), c.abs);
  }
}

TEST(DecimalMinorUnits, RoundTripAndOverflow) {
  struct Case {
    const char* in;
    int32_t places;
    int64_t units;
  };
  // "-12.345" gives -1235, not -1234, because ties move away from zero on both sides. The two long
  // rows land exactly on the largest and smallest int64, and the negative one reaches a unit
  // further from zero.
  const Case cases[] = {
      {"12.345", 2, 1235},
      {"-12.345", 2, -1235},
      {"12.5", 2, 1250},
      {"0.004", 2, 0},
      {"1500", 0, 1500},
      {"92233720368547758.07", 2, INT64_MAX},
      {"-92233720368547758.08", 2, INT64_MIN},
      {"1.2345", 3, 1235},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<int64_t> units = D(c.in).ToMinorUnits(c.places);
    ASSERT_THAT(units, IsOk());
    EXPECT_EQ(*units, c.units);
  }
  // One minor unit above the int64 maximum. The next line overflows by far, with no rounding
  // involved.
  EXPECT_THAT(D("92233720368547758.08").ToMinorUnits(2), ErrorIs(kDecimalOverflow));
  EXPECT_THAT(D("1e30").ToMinorUnits(0), ErrorIs(kDecimalOverflow));

  EXPECT_EQ(Decimal::FromMinorUnits(1250, 2).String(), "12.50");
  EXPECT_EQ(Decimal::FromMinorUnits(-5, 2).String(), "-0.05");
  EXPECT_EQ(Decimal::FromMinorUnits(7, 0).String(), "7");
  // The scales match, so the units come back without any multiplication that could overflow.
  EXPECT_EQ(Decimal::FromMinorUnits(INT64_MIN, 2).ToMinorUnits(2).value(), INT64_MIN);
}

// Exact == on doubles is intended: the literal and the converted Decimal should both be the double
// nearest to the same decimal number, so no tolerance is needed.
TEST(DecimalToDouble, NearestDouble) {
  EXPECT_EQ(D("12.5").ToDouble(), 12.5);
  EXPECT_EQ(D("0.1").ToDouble(), 0.1);
  EXPECT_EQ(D("-1234567.89").ToDouble(), -1234567.89);
  EXPECT_EQ(D("123456789012345678901234567890").ToDouble(), 1.2345678901234568e29);
  EXPECT_EQ(Decimal(-3).ToDouble(), -3.0);
}

// The tax engine's worked examples carried out with Decimal: they need
// exact products, division to 16 and 20 places, and both rounding modes.
class TaxExamples : public ::testing::Test {
 protected:
  // Turns a percentage into a fraction with 16 places: "7.5" becomes 0.0750000000000000. The
  // trailing zeros stay and lengthen the products, which is why the tests print them with
  // StringTrimmed.
  static Decimal RateFraction(const char* rate) {
    return D(rate).Div(Decimal(100), 16, kHalfAway).value();
  }
  // Every share but the last is D × t ÷ S at 16 places, then 2, half away;
  // the last takes the remainder.
  static std::vector<Decimal> Prorate(const std::vector<Decimal>& totals, const Decimal& discount) {
    Decimal sum;
    for (const Decimal& t : totals) sum += t;
    std::vector<Decimal> shares(totals.size());
    // Returns all-zero shares when there is nothing to spread. This also catches an empty list,
    // whose sum is zero, before shares.back() would be called on it, and it rules out a zero
    // divisor below.
    if (discount.Sign() <= 0 || sum.Sign() <= 0) return shares;
    Decimal given;
    // Written as i + 1 < size() so that the last entry is left out without subtracting from an
    // unsigned size.
    for (size_t i = 0; i + 1 < totals.size(); ++i) {
      // Multiplying first keeps the numerator exact, so rounding starts at the division: 10.00 ×
      // 50.00 / 107.50 is 4.6511627906976744 at 16 places, then 4.65.
      shares[i] = (discount * totals[i]).Div(sum, 16, kHalfAway).value().Round(2, kHalfAway);
      given += shares[i];
    }
    shares.back() = discount - given;
    return shares;
  }
};

TEST_F(TaxExamples, ExclusiveHalfUpInvoice) {
  const std::vector<Decimal> totals = {Decimal(2) * D("25.00"), Decimal(1) * D("57.50")};
  const std::vector<Decimal> shares = Prorate(totals, D("10.00"));
  EXPECT_EQ(totals[0].String(), "50.00");
  EXPECT_EQ(shares[0].String(), "4.65");
  EXPECT_EQ(shares[1].String(), "5.35");
  EXPECT_EQ(shares[0] + shares[1], D("10"));

  const Decimal vat = RateFraction("7.5"), levy = RateFraction("1");
  struct Want {
    const char* base;
    const char* vat;
    const char* levyCharge;
    const char* levy;
    const char* vatRounded;
    const char* levyRounded;
  };
  // First row: 50.00 less its share 4.65 is 45.35; 7.5% of that is 3.40125; the levy is 1% of base
  // plus VAT, 48.75125, which is 0.4875125.
  const Want want[] = {{"45.35", "3.40125", "48.75125", "0.4875125", "3.40", "0.49"},
                       {"52.15", "3.91125", "56.06125", "0.5606125", "3.91", "0.56"}};
  Decimal unroundedSum, roundedSum;
  for (size_t i = 0; i < totals.size(); ++i) {
    SCOPED_TRACE(i);
    const Decimal base = totals[i] - shares[i];
    const Decimal vatTax = base * vat;
    // At 18 fraction digits this coefficient is 48751250000000000000 in the first row, past the
    // int64 range, so the levy is computed from a big coefficient.
    const Decimal levyCharge = base + vatTax;  // "previous_row"
    const Decimal levyTax = levyCharge * levy;
    EXPECT_EQ(base.StringTrimmed(), want[i].base);
    EXPECT_EQ(vatTax.StringTrimmed(), want[i].vat);
    EXPECT_EQ(levyCharge.StringTrimmed(), want[i].levyCharge);
    EXPECT_EQ(levyTax.StringTrimmed(), want[i].levy);
    EXPECT_EQ(vatTax.Round(2, kHalfAway).String(), want[i].vatRounded);
    EXPECT_EQ(levyTax.Round(2, kHalfAway).String(), want[i].levyRounded);
    unroundedSum += vatTax + levyTax;
    roundedSum += vatTax.Round(2, kHalfAway) + levyTax.Round(2, kHalfAway);
  }
  EXPECT_EQ(unroundedSum.StringTrimmed(), "8.360625");
  EXPECT_EQ(unroundedSum.Round(2, kHalfAway).String(), "8.36");
  // Here rounding each tax first, 3.40 + 0.49 + 3.91 + 0.56, gives the same 8.36 as rounding the
  // exact sum 8.360625 once.
  EXPECT_EQ(roundedSum, unroundedSum.Round(2, kHalfAway));
}

// Shows the two orders of rounding drifting apart: three lines of 0.333 rounded singly add up to
// 0.99, but their exact sum 0.999 rounds to 1.00. Adding the 0.01 difference to one line makes it
// 0.34 and closes the gap.
TEST_F(TaxExamples, InvoiceAdjustment) {
  const Decimal tax = D("0.333");
  const Decimal rounded = tax.Round(2, kHalfAway);
  EXPECT_EQ(rounded.String(), "0.33");
  EXPECT_EQ((rounded + rounded + rounded).String(), "0.99");
  const Decimal invoice = (tax + tax + tax).Round(2, kHalfAway);
  EXPECT_EQ(invoice.String(), "1.00");
  const Decimal adjusted = rounded + (invoice - (rounded + rounded + rounded));
  EXPECT_EQ(adjusted.String(), "0.34");
}

// Takes the tax out of a price that already contains it: 100 / 1.075 is the net amount, and the
// tax is net × 0.075. Rounded to two places they are 93.02 and 6.98, which add up to 100 again.
TEST_F(TaxExamples, Inclusive) {
  const Decimal fraction = RateFraction("7.5");
  const Decimal net = D("100").Div(Decimal(1) + fraction, 20, kHalfAway).value();
  EXPECT_EQ(net.String(), "93.02325581395348837209");
  const Decimal tax = net * fraction;
  EXPECT_EQ(tax.StringTrimmed(), "6.97674418604651162790675");
  // Cutting at 20 places leaves ...2790, and trimming then drops the final zero, so the text shows
  // 19 places.
  EXPECT_EQ(tax.Round(20, RoundingMode::kTruncate).StringTrimmed(), "6.9767441860465116279");
  EXPECT_EQ(tax.Round(2, kHalfAway).String(), "6.98");
  EXPECT_EQ(net.Round(2, kHalfAway).String(), "93.02");
}

TEST_F(TaxExamples, DiscountShares) {
  // Totals that add to zero or less are not spread.
  for (const auto& s : Prorate({D("5"), D("-5")}, D("2"))) EXPECT_TRUE(s.IsZero());
  // A percentage discount with extra decimals leaves them in the last share.
  const std::vector<Decimal> shares = Prorate({D("50"), D("50")}, D("10.125"));
  // 10.125 × 50 / 100 is 5.0625, rounded to 5.06. The last share is the plain difference 10.125 -
  // 5.06, so it keeps three places.
  EXPECT_EQ(shares[0].String(), "5.06");
  EXPECT_EQ(shares[1].String(), "5.065");
  EXPECT_EQ(shares[0] + shares[1], D("10.125"));
}

}  // namespace
}  // namespace viza::base::decimal_test
