/*
 * Implements exact decimal arithmetic on a coefficient and a power of ten, trying 64-bit integers
 * first and redoing the work in cpp_int when a step would overflow. Public members and operators
 * forward to DecimalAccess, which reads the private fields and builds results through Small or
 * Make. Make puts a coefficient back into small_ whenever it fits, and ToMinorUnits relies on
 * that. Operands of a sum or comparison are brought to the smaller exponent, so no digit is lost.
 * An exponent that leaves int32 ends the process instead of wrapping.
 */
#include "internal/base/decimal.h"

#include <fmt/format.h>

#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>

namespace viza::base {

using boost::multiprecision::cpp_int;

// Defined here so that the header needs just a forward declaration and does not pull in Boost.
struct Decimal::Big {
  cpp_int value;
};

namespace {

constexpr int kMaxSmallPow = 18;  // 10^18 is the largest power of ten in an int64

constexpr std::array<int64_t, kMaxSmallPow + 1> kPow10 = [] {
  std::array<int64_t, kMaxSmallPow + 1> p{};
  p[0] = 1;
  for (int i = 1; i <= kMaxSmallPow; ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// n must lie in 0..79: the index is unchecked, and a negative n would convert to a huge one. The
// table is built once, on the first call.
const cpp_int& BigPow10Cached(int64_t n) {
  static const std::array<cpp_int, 80> table = [] {
    std::array<cpp_int, 80> t;
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  return table[static_cast<size_t>(n)];
}

// n must not be negative. Powers from 10^80 up are computed afresh on every call.
cpp_int BigPow10(int64_t n) {
  if (n < 80) return BigPow10Cached(n);
  return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n));
}

// Multiplies c by 10^n in place; false when the result would not fit.
bool ScaleSmall(int64_t& c, int64_t n) {
  // Zero stays zero at any scale, so it passes even when n is beyond the table.
  if (c == 0 || n == 0) return true;
  if (n > kMaxSmallPow) return false;
  // On overflow c is left holding the wrapped product, so the caller must drop it and start again
  // from the original coefficient.
  return !__builtin_mul_overflow(c, kPow10[static_cast<size_t>(n)], &c);
}

[[noreturn]] void DieExponentOverflow() {
  std::fputs("viza::base::Decimal: exponent out of range\n", stderr);
  std::abort();
}

// Takes an int64 so that callers can add or negate int32 exponents without wrapping before the
// check.
int32_t CheckedExponent(int64_t e) {
  if (e < std::numeric_limits<int32_t>::min() || e > std::numeric_limits<int32_t>::max()) {
    DieExponentOverflow();
  }
  return static_cast<int32_t>(e);
}

// Moves a truncated quotient q (with remainder r of a division by the
// positive d) to the neighbour that mode asks for.
template <class I>
I AdjustQuotient(I q, const I& r, const I& d, RoundingMode mode) {
  if (r == 0) return q;
  const bool negative = r < 0;
  switch (mode) {
    case RoundingMode::kTruncate:
      return q;
    case RoundingMode::kFloor:
      // Truncation has already moved a negative quotient up, so floor steps down just for those:
      // -11 / 10 gives q = -1, r = -1 and becomes -2. The I(...) casts turn cpp_int expression
      // objects into values, giving both arms of the conditional one type.
      return negative ? I(q - 1) : q;
    case RoundingMode::kCeil:
      return negative ? q : I(q + 1);
    case RoundingMode::kHalfAwayFromZero:
    case RoundingMode::kHalfEven: {
      // Doubling r avoids halving d, which would lose the half when d is odd. In the int64 case d
      // is at most 10^18, so the doubled value fits. The sign is taken from r because q can be 0,
      // as for -4 / 10.
      const I twice = negative ? I(-r * 2) : I(r * 2);
      bool away = twice > d;
      // On a tie half-even moves only an odd q: -25 / 10 has q = -2 and stays, while half-away
      // gives -3. The test is != 0 because an odd negative q leaves -1.
      if (twice == d) away = mode == RoundingMode::kHalfAwayFromZero || q % 2 != 0;
      if (!away) return q;
      return negative ? I(q - 1) : I(q + 1);
    }
  }
  return q;
}

}  // namespace

// Private access for the helpers below.
struct DecimalAccess {
  static cpp_int Coef(const Decimal& d) { return d.big_ ? d.big_->value : cpp_int(d.small_); }

  static Decimal Small(int64_t c, int32_t e) {
    Decimal d;
    d.small_ = c;
    d.exp_ = e;
    return d;
  }

  // Keeps the rule that big_ is set only when the coefficient does not fit an int64, so results
  // that shrink return to the inline form.
  static Decimal Make(cpp_int c, int64_t e) {
    Decimal d;
    d.exp_ = CheckedExponent(e);
    if (c >= std::numeric_limits<int64_t>::min() && c <= std::numeric_limits<int64_t>::max()) {
      d.small_ = static_cast<int64_t>(c);
    } else {
      d.big_ = std::make_shared<const Decimal::Big>(Decimal::Big{std::move(c)});
    }
    return d;
  }

  static bool IsSmall(const Decimal& d) { return !d.big_; }
  static int64_t SmallCoef(const Decimal& d) { return d.small_; }

  // The coefficients of a and b brought to the smaller exponent, as cpp_int.
  static std::pair<cpp_int, cpp_int> AlignBig(const Decimal& a, const Decimal& b, int64_t e) {
    // Starts from the stored coefficients, not from the caller's scaled copies, which a failed
    // ScaleSmall may have spoiled. e must not exceed either exponent.
    cpp_int ca = Coef(a), cb = Coef(b);
    if (a.exp_ > e) ca *= BigPow10(a.exp_ - e);
    if (b.exp_ > e) cb *= BigPow10(b.exp_ - e);
    return {std::move(ca), std::move(cb)};
  }

  // The result takes the smaller exponent: 12.50 - 1 becomes 1250 - 100 = 1150 with exponent -2,
  // which is 11.50.
  static Decimal AddSub(const Decimal& a, const Decimal& b, bool subtract) {
    const int32_t e = std::min(a.exp_, b.exp_);
    if (!a.big_ && !b.big_) {
      int64_t ca = a.small_, cb = b.small_, r;
      // The exponents are widened before subtracting because two int32 values can lie further
      // apart than an int32 holds.
      if (ScaleSmall(ca, int64_t{a.exp_} - e) && ScaleSmall(cb, int64_t{b.exp_} - e) &&
          !(subtract ? __builtin_sub_overflow(ca, cb, &r) : __builtin_add_overflow(ca, cb, &r))) {
        return Small(r, e);
      }
    }
    auto [ca, cb] = AlignBig(a, b, e);
    return Make(subtract ? cpp_int(ca - cb) : cpp_int(ca + cb), e);
  }

  // Coefficients multiply and exponents add, with no alignment: 1.5 × 1.5 is 15 × 15 = 225 with
  // exponent -2, or 2.25.
  static Decimal Mul(const Decimal& a, const Decimal& b) {
    const int64_t e = int64_t{a.exp_} + b.exp_;
    if (!a.big_ && !b.big_) {
      int64_t r;
      if (!__builtin_mul_overflow(a.small_, b.small_, &r)) return Small(r, CheckedExponent(e));
    }
    return Make(Coef(a) * Coef(b), e);
  }

  static int Sign(const Decimal& d) {
    if (d.big_) return d.big_->value.sign();
    return (d.small_ > 0) - (d.small_ < 0);
  }

  static std::strong_ordering Compare(const Decimal& a, const Decimal& b) {
    const int sa = Sign(a), sb = Sign(b);
    // Different signs, or two zeros, settle the order without scaling, which spares huge powers of
    // ten when the exponents are far apart.
    if (sa != sb || sa == 0) return sa <=> sb;
    const int32_t e = std::min(a.exp_, b.exp_);
    if (!a.big_ && !b.big_) {
      int64_t ca = a.small_, cb = b.small_;
      if (ScaleSmall(ca, int64_t{a.exp_} - e) && ScaleSmall(cb, int64_t{b.exp_} - e)) {
        return ca <=> cb;
      }
    }
    auto [ca, cb] = AlignBig(a, b, e);
    const int c = ca.compare(cb);
    return c <=> 0;
  }

  static Decimal Round(const Decimal& d, int32_t places, RoundingMode mode) {
    // Widened before negating, since the negative of the smallest int32 does not fit an int32.
    const int64_t target = -int64_t{places};
    // No digits are dropped here, so mode plays no part; the coefficient just gains zeros, as 1.5
    // to two places turns 15 into 150.
    if (d.exp_ >= target) {
      const int64_t up = d.exp_ - target;
      if (!d.big_) {
        int64_t c = d.small_;
        if (ScaleSmall(c, up)) return Small(c, CheckedExponent(target));
      }
      return Make(Coef(d) * BigPow10(up), target);
    }
    const int64_t drop = target - d.exp_;
    if (!d.big_ && drop <= kMaxSmallPow) {
      // 2.675 to two places drops one digit: 2675 / 10 gives q = 267, r = 5, a tie that both half
      // modes move to 268. At least one digit goes, so q is small enough for the step of one not
      // to overflow.
      const int64_t div = kPow10[static_cast<size_t>(drop)];
      const int64_t q = d.small_ / div, r = d.small_ % div;
      return Small(AdjustQuotient<int64_t>(q, r, div, mode), CheckedExponent(target));
    }
    const cpp_int c = Coef(d);
    const cpp_int div = BigPow10(drop);
    // Dropping more digits than the coefficient has leaves zero (or one unit).
    const cpp_int q = c / div, r = c % div;
    return Make(AdjustQuotient<cpp_int>(q, r, div, mode), target);
  }

  static Result<Decimal> Div(const Decimal& a, const Decimal& b, int32_t places,
                             RoundingMode mode) {
    if (Sign(b) == 0) return Error(kDivisionByZero);
    // a/b × 10^places = ca × 10^(ea - eb + places) / cb
    const int64_t k = int64_t{a.exp_} - b.exp_ + places;
    cpp_int num = Coef(a), den = Coef(b);
    // A negative k scales the divisor instead, which keeps both sides integers. 12.5 / 5 to 0
    // places has k = -1, so it becomes 125 / 50.
    if (k >= 0) {
      num *= BigPow10(k);
    } else {
      den *= BigPow10(-k);
    }
    // AdjustQuotient needs a positive divisor, so the sign moves to the numerator. 1 / -8 to two
    // places becomes -100 / 8: q = -12, r = -4, a tie giving -0.12 half-even and -0.13 half-away.
    if (den < 0) {
      den = -den;
      num = -num;
    }
    const cpp_int q = num / den, r = num % den;
    return Make(AdjustQuotient<cpp_int>(q, r, den, mode), -int64_t{places});
  }

  static Decimal Neg(const Decimal& d) {
    // The smallest int64 has no positive counterpart in 64 bits, so it goes through Make and ends
    // up in big_.
    if (!d.big_ && d.small_ != std::numeric_limits<int64_t>::min()) return Small(-d.small_, d.exp_);
    return Make(-Coef(d), d.exp_);
  }

  // The coefficient's digits without sign.
  static std::string Digits(const Decimal& d) {
    if (d.big_) {
      const cpp_int& v = d.big_->value;
      return v < 0 ? cpp_int(-v).str() : v.str();
    }
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64, where
    // -small_ would overflow.
    const uint64_t mag = d.small_ < 0 ? uint64_t{0} - static_cast<uint64_t>(d.small_)
                                      : static_cast<uint64_t>(d.small_);
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, mag);
    return std::string(buf, res.ptr);
  }

  static std::string String(const Decimal& d) {
    const int sign = Sign(d);
    // Zero is handled apart so that a positive exponent adds no zeros: 0e5 prints "0", while 0.00
    // keeps its two places.
    if (sign == 0) {
      if (d.exp_ >= 0) return "0";
      return "0." + std::string(static_cast<size_t>(-int64_t{d.exp_}), '0');
    }
    std::string digits = Digits(d);
    std::string out;
    if (sign < 0) out.push_back('-');
    if (d.exp_ >= 0) {
      out += digits;
      out.append(static_cast<size_t>(d.exp_), '0');
      return out;
    }
    const size_t frac = static_cast<size_t>(-int64_t{d.exp_});
    // All digits lie behind the point: coefficient 5 with exponent -2 gets one filler zero and
    // prints "0.05".
    if (digits.size() <= frac) {
      out += "0.";
      out.append(frac - digits.size(), '0');
      out += digits;
      return out;
    }
    out.append(digits, 0, digits.size() - frac);
    out.push_back('.');
    out.append(digits, digits.size() - frac, std::string::npos);
    return out;
  }

  // Hands strtod text such as "1250e-2", so the value is rounded in one conversion and not once
  // for the coefficient and again for the scale. Without a point in the text, the locale's decimal
  // separator has no effect.
  static double ToDouble(const Decimal& d) {
    std::string text = Sign(d) < 0 ? "-" : "";
    text += Digits(d);
    text += 'e';
    text += std::to_string(d.exp_);
    return std::strtod(text.c_str(), nullptr);
  }
};

namespace {

Error ParseError(std::string_view text, std::string_view why = {}) {
  // {:?} quotes and escapes the input, so blanks and control characters show up in the message.
  std::string msg = fmt::format("{} {:?}", kInvalidDecimal.text, text);
  if (!why.empty()) {
    msg += ": ";
    msg += why;
  }
  return WrapWithText(Error(kInvalidDecimal), std::move(msg));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Decimal> Decimal::Parse(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Significant digits of integer and fraction parts, leading zeros skipped.
  std::string digits;
  size_t intDigits = 0, fracDigits = 0;
  const size_t intStart = i;
  while (i < n && IsDigit(text[i])) {
    if (!digits.empty() || text[i] != '0') digits.push_back(text[i]);
    ++i;
  }
  intDigits = i - intStart;
  if (i < n && text[i] == '.') {
    ++i;
    const size_t fracStart = i;
    while (i < n && IsDigit(text[i])) {
      if (!digits.empty() || text[i] != '0') digits.push_back(text[i]);
      ++i;
    }
    fracDigits = i - fracStart;
  }
  if (intDigits + fracDigits == 0) return ParseError(text);

  int64_t expField = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      expNegative = text[i] == '-';
      ++i;
    }
    const size_t expStart = i;
    while (i < n && IsDigit(text[i])) {
      // Anything past the cap is rejected below; stop growing early.
      if (expField <= kMaxParseExponent * int64_t{10}) expField = expField * 10 + (text[i] - '0');
      ++i;
    }
    if (i == expStart) return ParseError(text);
    if (expNegative) expField = -expField;
  }
  if (i != n) return ParseError(text);

  // Each fraction digit lowers the exponent by one: "1.5e3" is 15 with exponent 3 - 1 = 2.
  const int64_t exp = expField - static_cast<int64_t>(fracDigits);
  if (exp < -kMaxParseExponent || exp > kMaxParseExponent) {
    return ParseError(text, "exponent out of range");
  }
  if (digits.empty()) return DecimalAccess::Small(0, static_cast<int32_t>(exp));
  // Up to 18 digits fit an int64 for certain. Longer text goes through cpp_int, and Make still
  // stores it inline if it fits, as with 9223372036854775807.
  if (digits.size() <= static_cast<size_t>(kMaxSmallPow)) {
    int64_t c = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), c);
    return DecimalAccess::Small(negative ? -c : c, static_cast<int32_t>(exp));
  }
  try {
    cpp_int c(digits);
    if (negative) c = -c;
    return DecimalAccess::Make(std::move(c), exp);
  } catch (const std::exception& e) {
    return ParseError(text, e.what());
  }
}

Decimal Decimal::FromMinorUnits(int64_t units, int32_t places) {
  return DecimalAccess::Small(units, CheckedExponent(-int64_t{places}));
}

std::string Decimal::String() const { return DecimalAccess::String(*this); }

std::string Decimal::StringTrimmed() const {
  std::string s = String();
  // Without a point the trailing zeros belong to the integer, and cutting them would turn 100 into
  // 1. With one, the point stops the loop, and it is then removed itself.
  if (s.find('.') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

Decimal Decimal::Trimmed() const {
  if (exp_ >= 0) return *this;
  // Falls back to the untrimmed value if Parse refuses the text.
  return Parse(StringTrimmed()).value_or(*this);
}

std::string Decimal::StringFixed(int32_t places) const {
  return Round(places, RoundingMode::kHalfAwayFromZero).String();
}

Result<int64_t> Decimal::ToMinorUnits(int32_t places) const {
  Decimal r = Round(places, RoundingMode::kHalfAwayFromZero);
  // After rounding, the exponent is -places, so the coefficient itself is the amount in minor
  // units. One held in big_ is by Make's rule too large for an int64.
  if (!DecimalAccess::IsSmall(r)) {
    return WrapWithText(Error(kDecimalOverflow),
                        fmt::format("{}: {} in minor units", kDecimalOverflow.text, String()));
  }
  return DecimalAccess::SmallCoef(r);
}

double Decimal::ToDouble() const { return DecimalAccess::ToDouble(*this); }

Decimal Decimal::Round(int32_t places, RoundingMode mode) const {
  return DecimalAccess::Round(*this, places, mode);
}

Result<Decimal> Decimal::Div(const Decimal& divisor, int32_t places, RoundingMode mode) const {
  return DecimalAccess::Div(*this, divisor, places, mode);
}

Decimal Decimal::Neg() const { return DecimalAccess::Neg(*this); }
Decimal Decimal::Abs() const { return Sign() < 0 ? Neg() : *this; }
int Decimal::Sign() const { return DecimalAccess::Sign(*this); }

Decimal operator+(const Decimal& a, const Decimal& b) { return DecimalAccess::AddSub(a, b, false); }
Decimal operator-(const Decimal& a, const Decimal& b) { return DecimalAccess::AddSub(a, b, true); }
Decimal operator*(const Decimal& a, const Decimal& b) { return DecimalAccess::Mul(a, b); }

// Both operators use Compare, so equality and ordering cannot disagree.
bool operator==(const Decimal& a, const Decimal& b) { return DecimalAccess::Compare(a, b) == 0; }
std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  return DecimalAccess::Compare(a, b);
}

void PrintTo(const Decimal& d, std::ostream* os) { *os << d.String(); }

}  // namespace viza::base
