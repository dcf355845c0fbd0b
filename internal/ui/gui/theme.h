// The toolkit theme every Layout receives: the text shaper, four colours,
// the text size the style scale derives from, and the default typeface.
//
// The scale, in sp for the standard 16-sp theme: H3 48 (display), H4 34,
// H5 24, H6 20 (small heading), Body1 16, Body2 14 (body), Caption 12. Each
// is the theme's text size times its share of 16, in the foreground colour.
//
// Thread-safety: a value of the frame loop.
#pragma once

#include <memory>
#include <string>

#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::gui {

struct Theme {
  // nullptr for a theme without fonts (tests of colour logic).
  std::shared_ptr<gui::Shaper> Shaper;
  Color Bg{255, 255, 255, 255};
  Color Fg{0, 0, 0, 255};
  Color ContrastBg{63, 81, 181, 255};
  Color ContrastFg{255, 255, 255, 255};
  // In sp.
  float TextSize = 16;
  // The typeface list of text that names none.
  std::string Face{kBodyFace};
};

TextStyle H3(const Theme& th);
TextStyle H4(const Theme& th);
TextStyle H5(const Theme& th);
TextStyle H6(const Theme& th);
TextStyle Body1(const Theme& th);
TextStyle Body2(const Theme& th);
TextStyle Caption(const Theme& th);

}  // namespace viza::ui::gui
