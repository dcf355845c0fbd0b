/*
 * Builds each text style by passing its size to Scaled, which copies the theme's values, so a
 * style already made does not follow later theme changes.
 */
#include "internal/ui/gui/theme.h"

namespace viza::ui::gui {
namespace {

TextStyle Scaled(const Theme& th, float sp) {
  TextStyle s;
  s.Typeface = th.Face;
  // At TextSize 32, Body2 gives 32 * 14 / 16 = 28.
  s.Size = th.TextSize * sp / 16;
  s.Color = th.Fg;
  return s;
}

}  // namespace

TextStyle H3(const Theme& th) { return Scaled(th, 48); }
TextStyle H4(const Theme& th) { return Scaled(th, 34); }
TextStyle H5(const Theme& th) { return Scaled(th, 24); }
TextStyle H6(const Theme& th) { return Scaled(th, 20); }
TextStyle Body1(const Theme& th) { return Scaled(th, 16); }
TextStyle Body2(const Theme& th) { return Scaled(th, 14); }
TextStyle Caption(const Theme& th) { return Scaled(th, 12); }

}  // namespace viza::ui::gui
