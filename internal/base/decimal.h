// Exact decimal numbers for money, quantities and rates.
//
// A Decimal is coefficient × 10^exponent with an arbitrary-precision integer
// coefficient. Values that fit a 64-bit coefficient stay inline (no heap);
// larger ones share an immutable heap coefficient, so a copy is at most one
// reference-count increment. The exponent is kept as written: "12.50" has
// coefficient 1250 and exponent -2 and prints as "12.50", yet equals 12.5.
// Addition, subtraction and multiplication are exact; division and rounding
// take an explicit number of places and a RoundingMode.
//
// Thread-safety: Decimal is an immutable value; a const instance may be read
// from any number of threads.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace viza::base {

inline constexpr Sentinel kInvalidDecimal{"invalid decimal"};
inline constexpr Sentinel kDivisionByZero{"decimal division by zero"};
inline constexpr Sentinel kDecimalOverflow{"decimal out of range"};

enum class RoundingMode {
  kHalfEven,          // banker's rounding: 0.125 → 0.12, 0.135 → 0.14
  kHalfAwayFromZero,  // 0.125 → 0.13, -0.125 → -0.13
  kTruncate,          // toward zero
  kFloor,             // toward negative infinity
  kCeil,              // toward positive infinity
};

class Decimal {
 public:
  // The largest exponent magnitude Parse accepts, so that hostile text such
  // as "1e999999999" cannot demand gigabytes of digits.
  static constexpr int32_t kMaxParseExponent = 10000;

  // Zero, with exponent 0.
  Decimal() = default;
  explicit Decimal(int64_t v) : small_(v) {}

  // Decimal text: an optional sign, digits with an optional fraction, and an
  // optional exponent: "12", "-0.50", "+3.", ".5", "1.5e3", "2E-4". Nothing
  // else, not even surrounding blanks. Failure: kInvalidDecimal.
  static Result<Decimal> Parse(std::string_view text);
  // units × 10^-places, so FromMinorUnits(1250, 2) is 12.50.
  static Decimal FromMinorUnits(int64_t units, int32_t places);

  // Plain text without exponent, keeping the scale: 12.50 → "12.50",
  // 1e3 → "1000", zero → "0" (any sign of zero is dropped).
  std::string String() const;
  // As String, with trailing fractional zeros (and a bare point) dropped:
  // 12.50 → "12.5", 10.00 → "10", 0.00 → "0".
  std::string StringTrimmed() const;
  // The same value without trailing fractional zeros (the scale of
  // StringTrimmed): 0.0750000000000000 becomes 0.075. Keeps the products of
  // long-scale results small.
  Decimal Trimmed() const;
  // Rounded half away from zero to exactly `places` fraction digits:
  // 12.5 with 2 → "12.50", 2.675 with 2 → "2.68", 7.5 with 0 → "8".
  std::string StringFixed(int32_t places) const;

  // The amount in minor units after rounding half away from zero to
  // `places`: 12.345 with 2 → 1235. Fails with kDecimalOverflow when the
  // result does not fit an int64.
  Result<int64_t> ToMinorUnits(int32_t places) const;
  // The nearest double. For display only, never for money arithmetic.
  double ToDouble() const;

  // Rounded to `places` fraction digits (negative places round to tens,
  // hundreds, …); the result has exactly that scale: 1.5 with 2 is 1.50.
  Decimal Round(int32_t places, RoundingMode mode) const;
  // this ÷ divisor rounded to `places` fraction digits by mode. Fails with
  // kDivisionByZero when divisor is zero.
  Result<Decimal> Div(const Decimal& divisor, int32_t places, RoundingMode mode) const;

  Decimal Neg() const;
  Decimal Abs() const;
  // -1, 0 or 1.
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }
  // The power of ten of the last digit: -2 for "12.50", 3 for "1e3".
  int32_t Exponent() const { return exp_; }

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal operator-() const { return Neg(); }
  Decimal& operator+=(const Decimal& b) { return *this = *this + b; }
  Decimal& operator-=(const Decimal& b) { return *this = *this - b; }
  Decimal& operator*=(const Decimal& b) { return *this = *this * b; }

  // By value, regardless of scale: 1.0 == 1.00.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  // For test failure messages.
  friend void PrintTo(const Decimal& d, std::ostream* os);

  struct Big;  // opaque: the arbitrary-precision coefficient

 private:
  friend struct DecimalAccess;

  // The coefficient is small_ when big_ is null, else *big_ (which then never
  // fits an int64).
  int64_t small_ = 0;
  int32_t exp_ = 0;
  std::shared_ptr<const Big> big_;
};

}  // namespace viza::base
