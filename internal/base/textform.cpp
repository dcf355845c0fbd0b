/*
 * Turns values into text and strict text back into values: quoted strings, reals, integers,
 * booleans, durations and URL escapes. The formatters build and return a plain string, while the
 * parsers and unescapers return a Result whose error wraps one of the header's sentinels. Quote
 * also serves those error paths, so it has to accept arbitrary bytes. Escape and Unescape hold
 * both URL forms, and the public functions at the end only pick one with a flag. No state is kept
 * between calls.
 */
#include "internal/base/textform.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "internal/base/utf8.h"

namespace viza::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

namespace {

// Whether a code point at or above U+0080 is shown as it is by Quote.
bool IsPrintable(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  // Controls, format characters, separators other than the ASCII blank,
  // private use and non-characters.
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The last two code points of each plane, such as U+1FFFE and U+1FFFF, are non-characters. The
  // mask drops the lowest bit and the plane number, so one test covers them in every plane.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  for (const Range& r : kHidden) {
    // The table must stay sorted and free of overlaps, because the scan ends at the first range
    // that begins above c. U+00A9 lies past the first range and below 0x00AD, so it counts as
    // printable.
    if (c < r.lo) return true;
    if (c <= r.hi) return false;
  }
  return true;
}

// Writes exactly `digits` digits, highest first, with leading zeros; bits above that width are
// dropped. 0x1b with two digits starts at shift 4 and gives "1b".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// The sentinel stays wrapped inside the error, so callers can match on it, and quoting keeps
// blanks and control characters in the refused text visible.
Error ParseError(std::string_view what, std::string_view s, const Sentinel& why) {
  return Wrap(Error(why), std::string(what) + " " + Quote(s));
}

// Expects NaN or an infinity. NaN is tested first because NaN > 0 is false and would otherwise
// come out as "-Inf".
std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Returns -1 for a character that is no hexadecimal digit, the same value Unescape uses for a
// digit past the end.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works on bytes, so a multi-byte character gets one %XX per byte: U+00E9 is C3 A9 and becomes
// "%C3%A9". A "%" falls to the last branch as "%25", which lets Unescape give the input back.
std::string Escape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and c >> 4 would index before
    // the start of kUpperHex.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (query && c == ' ') {
      out += '+';
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) {
      out += ch;
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

// Only a malformed "%" fails; bytes that Escape would have encoded are accepted raw. The result
// may hold NUL or invalid UTF-8.
Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return WrapWithText(Error(kInvalidEscape),
                            std::string(kInvalidEscape.text) + " " + Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      // Together with the loop's own step this passes the three bytes of the escape. Decoded bytes
      // are not looked at again, so "%2B" stays a plus in the query form.
      i += 2;
    } else if (query && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The rough decimal exponent of a syntactically valid finite real text, used
// only to tell overflow from underflow.
long DecimalMagnitude(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  while (i < t.size() && t[i] == '0') ++i;
  long intDigits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++intDigits, ++i;
  long leadingFracZeros = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    // Zeros after the point shift the first significant digit only when the integer part is zero.
    if (intDigits == 0) {
      while (i < t.size() && t[i] == '0') ++leadingFracZeros, ++i;
    }
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  }
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Once the cap is reached further digits are skipped, so a very long exponent stops growing
      // but keeps its sign.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // "1000e306" has four integer digits and gives 4 - 1 + 306 = 309; "0.001e312" has two leading
  // fraction zeros and gives 312 - 2 - 1 = 309.
  return intDigits > 0 ? intDigits - 1 + exp : exp - leadingFracZeros - 1;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // The loop header has no step: each branch advances i by the bytes it used, one or len.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            AppendHex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = DecodeUTF8(s, i, &cp);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one: a cut sequence E2 82
      // comes out as \xe2\x82.
      out += "\\x";
      AppendHex(out, b, 2);
      ++i;
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += cp < 0x10000 ? "\\u" : "\\U";
      AppendHex(out, cp, cp < 0x10000 ? 4 : 8);
      i += len;
    }
  }
  out += '"';
  return out;
}

// to_chars picks the shortest digits that read back to v; the rest only moves the point, so
// nothing is rounded a second time.
std::string FormatReal(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // The longest result has a sign, 17 digits, a point and an exponent like "e-308", 24 characters
  // in all, so to_chars cannot run out of room.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr - buf);  // "-d.ddde+XX"

  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const size_t ePos = sci.find('e');
  std::string digits;
  for (size_t k = i; k < ePos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exp = 0;
  // from_chars refuses a leading "+", so that sign is skipped, while a "-" is left for it to read.
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  const int n = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp >= 0) {
    // All digits belong to the integer part: "1" with exp 5 takes 5 + 1 - 1 = 5 zeros and gives
    // 100000.
    if (n <= exp + 1) {
      out += digits;
      out.append(exp + 1 - n, '0');
    } else {
      out.append(digits, 0, exp + 1);
      out += '.';
      out.append(digits, exp + 1);
    }
  } else {
    out += "0.";
    // 0.00012 has digits "12" and exp -4, so three zeros go between the point and the digits.
    out.append(-exp - 1, '0');
    out += digits;
  }
  return out;
}

std::string FormatFixed0(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // printf rounds the exact binary value; no decimal point, so no locale.
  char buf[400];
  // The largest double has 309 integer digits, so 311 bytes hold it with sign and terminator, and
  // the buffer never cuts the text.
  const int n = std::snprintf(buf, sizeof(buf), "%.0f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // The magnitude as unsigned so that the most negative value works too.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u == 0) return "0s";

  // Whole part of u / 10^prec followed by the non-zero fraction digits.
  auto withFraction = [](uint64_t value, int prec) {
    uint64_t scale = 1;
    for (int k = 0; k < prec; ++k) scale *= 10;
    std::string s = std::to_string(value / scale);
    uint64_t frac = value % scale;
    if (frac != 0) {
      std::string f(prec, '0');
      // Filling from the right keeps leading zeros: 1001000 with prec 6 leaves 1000, which becomes
      // "001000" and, trimmed, 1.001.
      for (int k = prec - 1; k >= 0; --k, frac /= 10) f[k] = static_cast<char>('0' + frac % 10);
      f.erase(f.find_last_not_of('0') + 1);
      s += '.';
      s += f;
    }
    return s;
  };

  std::string out = ns < 0 ? "-" : "";
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out += withFraction(u, 3) + "\u00B5s";
    } else {
      out += withFraction(u, 6) + "ms";
    }
    return out;
  }
  const uint64_t subSecond = u % 1'000'000'000;
  uint64_t secs = u / 1'000'000'000;
  const std::string secText = withFraction((secs % 60) * 1'000'000'000 + subSecond, 9) + "s";
  const uint64_t mins = secs / 60;
  if (mins > 0) {
    const uint64_t hours = mins / 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are still written, so 3600 seconds give "1h0m0s".
    out += std::to_string(mins % 60) + "m";
  }
  out += secText;
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return ParseError("parse integer", s, kInvalidSyntax);
  // Syntax is checked over the whole text first, so a long number with a stray letter is a syntax
  // error, not a range error.
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return ParseError("parse integer", s, kInvalidSyntax);
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    const auto digit = static_cast<uint64_t>(s[k] - '0');
    // Tests v * 10 + digit against limit without overflowing. For positive texts, at v =
    // 922337203685477580 a digit 7 passes, but 8 fails because (limit - 8) / 10 is one less than
    // v.
    if (v > (limit - digit) / 10) return ParseError("parse integer", s, kOutOfRange);
    v = v * 10 + digit;
  }
  // Negating while still unsigned also works for 2^63, whose int64_t negation would overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<double> ParseReal(std::string_view s) {
  std::string_view t = s;
  // from_chars takes "-" but not "+", so the plus is removed here. A second sign must then be
  // refused, or "+-1" would read as -1.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '+' || t[0] == '-'))
      return ParseError("parse real", s, kInvalidSyntax);
  }
  if (t.empty()) return ParseError("parse real", s, kInvalidSyntax);
  double v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use: "1e" reads as 1 and leaves the "e",
  // which only the pointer test notices.
  if (res.ec == std::errc::invalid_argument || res.ptr != t.data() + t.size()) {
    return ParseError("parse real", s, kInvalidSyntax);
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow and underflow share one error code, so the magnitude tells them apart: 400 for
    // "1e400" fails, -400 for "1e-400" reads as zero with the text's sign.
    if (DecimalMagnitude(t) > 0) return ParseError("parse real", s, kOutOfRange);
    return t[0] == '-' ? -0.0 : 0.0;
  }
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return ParseError("parse boolean", s, kInvalidSyntax);
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

}  // namespace viza::base
