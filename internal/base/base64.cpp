/*
 * Turns bytes into padded Base64 and back, with both directions derived from one alphabet string:
 * the encoder indexes it, and the decoder looks bytes up in an inverse table built from it at
 * compile time. The decoder works on groups of four characters and remembers where each one stood,
 * so an error names the position in the text as given even when line breaks were skipped.
 */
#include "internal/base/base64.h"

#include <array>
#include <cstdint>

namespace viza::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet map to -1. That includes "=", so misplaced padding fails the same
// lookup as a foreign character.
constexpr std::array<int8_t, 256> MakeValues() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kValues = MakeValues();

Error BadByte(size_t at) {
  return WrapWithText(Error(kInvalidBase64),
                      std::string(kInvalidBase64.text) + " at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61, 47 and gives "Zm9v".
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64DecodeOptions options) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  char group[4];
  size_t at[4];  // where each character of the group stands in the text
  size_t filled = 0;
  bool ended = false;  // a padded group was read
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (options.skipLineBreaks && (c == '\r' || c == '\n')) continue;
    if (ended) return BadByte(i);
    group[filled] = c;
    at[filled] = i;
    if (++filled < 4) continue;
    filled = 0;
    int pad = 0;
    // Only a "=" in the last place counts as padding: "Zm=v" has pad 0, so its "=" reaches the
    // table and is refused.
    if (group[3] == '=') pad = group[2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int8_t d = 0;
      if (k < 4 - pad) {
        d = kValues[static_cast<unsigned char>(group[k])];
        if (d < 0) return BadByte(at[k]);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // With one pad the low 8 bits of v produce no output, with two pads the low 16. "Zm9=" leaves
    // 0x40 there, so its last data character, byte 2, is reported.
    if (options.canonical && ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))) {
      return BadByte(at[3 - pad]);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    ended = pad > 0;
  }
  if (filled != 0) return BadByte(text.size());
  return out;
}

}  // namespace viza::base
