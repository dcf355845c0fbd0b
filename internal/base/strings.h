// ASCII string helpers: case folding and trimming. Locale-independent, so a
// Turkish or any other locale never changes what a header name or keyword
// matches. Unicode-aware trimming is in utf8.h.
//
// Thread-safety: plain functions.
#pragma once

#include <string>
#include <string_view>

namespace viza::base {

constexpr char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpperASCII(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// s with A-Z (resp. a-z) mapped; every other byte, UTF-8 included, unchanged.
// A count with its noun: "1 copy", "0 copies", "3 copies".
std::string CountText(long long n, std::string_view one, std::string_view many);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Equal when A-Z and a-z are taken as the same.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without ASCII space (above) at either end.
std::string_view TrimASCIISpace(std::string_view s);

// s without the bytes of cutset at either end: Trim(" a\t", " \t") is "a".
std::string_view Trim(std::string_view s, std::string_view cutset);

}  // namespace viza::base
