// The window's theme: the toolkit theme every Layout receives, the kit
// palette of the current mode and the mode as it was given.
//
// The toolkit theme is shared by reference, so a mode change rewrites its
// colours in place and the next frame sees them; nothing is reshaped.
//
// Thread-safety: built before the frame loop, then changed only on the
// window's task; not locked.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui {

// "light" or "dark"; any other text shows as light.
using ThemeMode = std::string;
inline constexpr std::string_view kThemeLight = "light";
inline constexpr std::string_view kThemeDark = "dark";

struct BriskoTheme {
  std::shared_ptr<gui::Theme> Theme;
  components::Palette Brisko;
  ThemeMode Mode;

  // Re-applies the colours for `mode`.
  void SetMode(std::string_view mode) { applyMode(mode); }
  void applyMode(std::string_view mode);
};

// Loads the embedded faces in order; a face that does not parse gives
// "parse <name> font: <parser's error>".
base::Result<BriskoTheme> NewBriskoTheme(std::string_view mode);
// The same from the given faces (tests hand in a damaged one).
base::Result<BriskoTheme> NewBriskoTheme(std::string_view mode,
                                         std::span<const gui::FontFace> faces);

// The theme after NewBriskoTheme failed: the faces that do parse, the same
// wrapping and mode. With the machine's fonts hidden, a theme of no faces
// would draw no text at all.
BriskoTheme PlainBriskoTheme(std::string_view mode);
BriskoTheme PlainBriskoTheme(std::string_view mode, std::span<const gui::FontFace> faces);

}  // namespace viza::ui
