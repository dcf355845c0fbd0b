// The brand artwork built into the program: ten navigation glyphs (48 × 48,
// #333333 on transparency), the 669 × 269 wide logo (and the consumer app's
// of the same size) and the 180 × 180
// square mark, all RGBA PNG bytes. The square mark is also the tray icon and
// the logo of the chooser and pairing screens.
//
// Thread-safety: read-only data, safe anywhere.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace viza::ui::brand {

enum class Glyph {
  kCart,
  kList,     // a page of bulleted lines
  kTray,     // a tray with an arrow down into it
  kPages,    // two stacked pages
  kSquares,  // a grid of four squares
  kPerson,
  kPrinter,
  kBarChart,  // three rising bars
  kClock,
  kGear,
};
inline constexpr int kGlyphCount = 10;

std::string_view GlyphPNG(Glyph g);
std::string_view WideLogoPNG();
// The consumer app's wide logo, 669 × 269, drawn the same way.
std::string_view ZestoriaLogoPNG();
std::string_view SquareMarkPNG();

}  // namespace viza::ui::brand
