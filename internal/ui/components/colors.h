// The kit's colour type, its fixed colours and the two colour helpers.
//
// Thread-safety: plain values and pure functions, safe anywhere.
#pragma once

#include <cstdint>

#include "internal/ui/gui/geom.h"

namespace viza::ui::components {

// The layer's 8-bit non-premultiplied RGBA colour.
using Color = gui::Color;

// Kit colours, the same in both themes.
inline constexpr Color Accent = gui::Rgb(0x8B5CF6);
inline constexpr Color AccentLight = gui::Rgb(0xA78BFA);
inline constexpr Color AccentDeep = gui::Rgb(0x6D4DD6);
inline constexpr Color Success = gui::Rgb(0x22C58B);
inline constexpr Color Warning = gui::Rgb(0xF0A93B);
inline constexpr Color Danger = gui::Rgb(0xE2566F);
inline constexpr Color White = gui::Rgb(0xFFFFFF);
inline constexpr Color Magenta = gui::Rgb(0xC2459A);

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
