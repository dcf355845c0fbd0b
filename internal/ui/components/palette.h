// The kit's two palettes, the rule that picks one from the toolkit theme, the
// single-colour shortcuts and the four status tones.
//
// No widget stores light or dark: every accessor decides it from the theme's
// background on each call. All of them return small values by copy and
// allocate nothing, since every widget asks for colours on every frame.
//
// Thread-safety: pure functions, safe anywhere.
#pragma once

#include "internal/ui/components/colors.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::components {

// The toolkit theme. Only its background's red channel decides between the
// light and the dark palette.
using Theme = gui::Theme;

// Fourteen colours, in this order. A plain value: callers get copies.
struct Palette {
  Color Background;
  Color Surface;
  Color SurfaceElevated;
  Color SurfaceSubtle;
  Color TextPrimary;
  Color TextSecondary;
  Color TextTertiary;
  Color TextDisabled;
  Color Border;
  Color Divider;
  Color SidebarBg;
  Color SidebarActive;
  Color SidebarHover;
  Color ShadowColor;

  friend constexpr bool operator==(const Palette&, const Palette&) = default;
};

Palette LightPalette();
Palette DarkPalette();

// True when the theme's background red channel is below 128.
bool IsDark(const Theme& th);

// LightPalette unless IsDark, then DarkPalette.
Palette PaletteFor(const Theme& th);
// PaletteFor, short for dense layout code.
Palette P(const Theme& th);

Color RowBg(const Theme& th);         // SurfaceSubtle
Color RowHoverBg(const Theme& th);    // #E2DCF3 in light theme, SurfaceElevated in dark
Color TextSec(const Theme& th);       // TextSecondary
Color TextTer(const Theme& th);       // TextTertiary
Color BorderColor(const Theme& th);   // Border
Color DividerColor(const Theme& th);  // Divider
Color SurfaceColor(const Theme& th);  // Surface

// A row or an unselected segment laid on a card, and its hover. Light: the
// palette's SurfaceSubtle and RowHoverBg. Dark: lighter fills of their own,
// since the dark SurfaceSubtle and SurfaceElevated are the card's own colour.
Color RaisedRowBg(const Theme& th);
Color RaisedRowHoverBg(const Theme& th);
// The thumb of a scrolling list's scrollbar: translucent, so it keeps its
// contrast over whichever surface the list lies on.
Color ScrollThumb(const Theme& th);

// An integer enumeration: values outside the four are treated as ToneInfo.
enum StatusTone : int {
  ToneInfo = 0,
  ToneSuccess = 1,
  ToneWarning = 2,
  ToneDanger = 3,
};

// A tone's colours. Border on the outer rounded rectangle and Fill inside it
// make a tone surface; Text writes on it; Accent is the tone's strong colour.
struct ToneColors {
  Color Accent;
  Color Text;
  Color Fill;
  Color Border;

  friend constexpr bool operator==(const ToneColors&, const ToneColors&) = default;
};

ToneColors SuccessColors(const Theme& th);
ToneColors WarningColors(const Theme& th);
ToneColors DangerColors(const Theme& th);
ToneColors InfoColors(const Theme& th);

// The set of a tone; any value but the success, warning and danger ones gives
// InfoColors.
ToneColors semanticFor(const Theme& th, StatusTone tone);

}  // namespace viza::ui::components
