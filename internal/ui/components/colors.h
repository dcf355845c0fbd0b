// The kit's colour type, its fixed colours and the two colour helpers.
//
// Thread-safety: plain values and pure functions, safe anywhere.
#pragma once

#include <cstdint>

namespace viza::ui::components {

// 8-bit RGBA, not premultiplied.
struct Color {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  std::uint8_t A = 0;

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

// An opaque colour from 0xRRGGBB.
constexpr Color RGB(std::uint32_t rgb) {
  return Color{static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
               static_cast<std::uint8_t>(rgb), 0xFF};
}

// A colour from 0xRRGGBB and an alpha.
constexpr Color RGBA(std::uint32_t rgb, std::uint8_t alpha) {
  Color c = RGB(rgb);
  c.A = alpha;
  return c;
}

// Kit colours, the same in both themes.
inline constexpr Color Accent = RGB(0x8B5CF6);
inline constexpr Color AccentLight = RGB(0xA78BFA);
inline constexpr Color AccentDeep = RGB(0x6D4DD6);
inline constexpr Color Success = RGB(0x22C58B);
inline constexpr Color Warning = RGB(0xF0A93B);
inline constexpr Color Danger = RGB(0xE2566F);
inline constexpr Color White = RGB(0xFFFFFF);
inline constexpr Color Magenta = RGB(0xC2459A);

// a moved towards b by t in every channel, alpha included; t is clamped to
// [0, 1] and a factor that is not a number counts as 0. Each channel is
// truncated, not rounded: #000000 and #FFFFFF at 0.5 give #7F7F7F.
Color MixColor(Color a, Color b, float t);

// c with its alpha scaled by factor/255 (truncated); red, green and blue
// unchanged.
constexpr Color MulAlpha(Color c, std::uint8_t factor) {
  c.A = static_cast<std::uint8_t>(c.A * factor / 255);
  return c;
}

}  // namespace viza::ui::components
