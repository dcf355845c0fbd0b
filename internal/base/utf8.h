// UTF-8 decoding and Unicode white space: one strict decoder for the whole
// program (JSON, quoting, plain text, printed text).
//
// Well-formed means what the Unicode standard allows: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
//
// Thread-safety: plain functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace viza::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The length of the well-formed sequence at s[i] (i < s.size()) with its code
// point in *cp, or 0 when the bytes there are not one.
inline size_t DecodeUTF8(std::string_view s, size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len;
  char32_t c;
  // The second byte's range rules out overlong forms, surrogates and values
  // above U+10FFFF in one test.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (len > s.size() - i) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  c = (c << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  *cp = c;
  return len;
}

// The code point at s[pos] (pos < s.size()), advancing pos past it; a byte
// that does not start a well-formed sequence gives U+FFFD and advances one.
inline char32_t NextCodePoint(std::string_view s, size_t& pos) {
  char32_t cp;
  const size_t len = DecodeUTF8(s, pos, &cp);
  if (len == 0) {
    ++pos;
    return kReplacementChar;
  }
  pos += len;
  return cp;
}

// Whether every byte of s belongs to a well-formed sequence.
bool IsValidUTF8(std::string_view s);

// Appends the UTF-8 form of cp (at most U+10FFFF, not a surrogate).
void AppendUTF8(std::string& out, char32_t cp);

// s with every byte that does not belong to a well-formed sequence removed.
std::string DropInvalidUTF8(std::string_view s);

// White space as Unicode defines it: ASCII space, tab, line feed, vertical
// tab, form feed and carriage return, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t cp);

// s without Unicode white space at either end. An invalid byte is not space.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace viza::base
