// Exact text forms used in messages, configuration and URLs.
//
// Quote is the %q form, FormatReal the %v form of a real number, FormatFixed0
// the %.0f form, FormatDuration the text of a duration ("27h3m0s"). The
// parsers are strict: the whole text must be the number, with no blanks.
// QueryEscape/PathEscape encode a URL query component and a path segment.
//
// Thread-safety: every function is pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace viza::base {

inline constexpr Sentinel kInvalidSyntax{"invalid syntax"};
inline constexpr Sentinel kOutOfRange{"value out of range"};
inline constexpr Sentinel kInvalidEscape{"invalid URL escape"};

// The text between double quotes. Backslash, double quote and the control
// characters are escaped (\a \b \f \n \r \t \v, other bytes below 0x20 and
// 0x7f as \x.., other unprintable code points as \u.... or \U........); valid
// printable UTF-8 is kept as it is; each byte of invalid UTF-8 becomes \x...
// Printable means not a control, format, private-use, non-character or
// separator other than the ASCII blank; unassigned code points are kept.
std::string Quote(std::string_view s);

// The shortest text that reads back to the same double: decimal form when the
// decimal exponent x is -4 <= x < 6, else exponent form with at least two
// exponent digits. 1234567.0 -> "1.234567e+06", 100000.0 -> "100000",
// 0.00001 -> "1e-05", -0.0 -> "-0", NaN -> "NaN", infinities "+Inf", "-Inf".
std::string FormatReal(double v);

// The real rounded to a whole number (exact value, ties to even), as printf's
// %.0f: 2.5 -> "2", -0.4 -> "-0". NaN and infinities as in FormatReal.
std::string FormatFixed0(double v);

// Hours, minutes and seconds with the fraction of a second, the largest unit
// first: "27h3m0s", "1m30s", "1.5s". Below one second the single largest
// fitting unit: "150ms", "2µs" (micro sign U+00B5), "7ns". Zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A base-10 64-bit integer with an optional leading sign. Errors wrap
// kInvalidSyntax or kOutOfRange: `parse integer "12a": invalid syntax`.
Result<int64_t> ParseInt(std::string_view s);

// A decimal real with optional sign, fraction and exponent, or the words
// inf, infinity and nan in any case (nan(chars) too). Hexadecimal forms are
// refused. A finite text too large for a double fails with kOutOfRange; one
// too small reads as zero.
Result<double> ParseReal(std::string_view s);

// True for "1", "t", "T", "TRUE", "true", "True"; false for "0", "f", "F",
// "FALSE", "false", "False"; anything else fails with kInvalidSyntax.
Result<bool> ParseBool(std::string_view s);

// A query component: A-Z a-z 0-9 - _ . ~ kept, a blank becomes "+", every
// other byte %XX in upper-case hexadecimal.
std::string QueryEscape(std::string_view s);

// A path segment: the unreserved characters above and the sub-delimiters
// $ & + : = @ kept; "/", ";", ",", "?", a blank (as %20) and every other byte
// escaped as %XX.
std::string PathEscape(std::string_view s);

// The inverses: %XX (either case) decoded; QueryUnescape also turns "+" into
// a blank. A "%" not followed by two hexadecimal digits fails with
// kInvalidEscape: `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace viza::base
