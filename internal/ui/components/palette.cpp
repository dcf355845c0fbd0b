/*
 * Supplies the colours of the light and dark themes from two constant tables and decides between
 * them on every call. Each theme-dependent accessor goes through IsDark, directly or by way of
 * PaletteFor, so rows, text and tones switch together. Colours that have no palette field are
 * separate constants, and the dark tone sets are computed by darkSet. Nothing here changes at run
 * time, so calls need no order.
 */
#include "internal/ui/components/palette.h"

#include "internal/ui/gui/context.h"

namespace viza::ui::components {

namespace {

// Replaces the alpha of an RGB value. 38 of 255, for example, is about 15% opacity.
constexpr Color withAlpha(std::uint32_t rgb, std::uint8_t alpha) {
  Color c = gui::Rgb(rgb);
  c.A = alpha;
  return c;
}

// Designated initialisers must keep the order in which Palette declares its fields. A field left
// out would still compile, so a new one has to be added to both tables by hand.
constexpr Palette kLight{
    .Background = gui::Rgb(0xF4F3FA),
    .Surface = gui::Rgb(0xFFFFFF),
    .SurfaceElevated = gui::Rgb(0xFBFAFE),
    .SurfaceSubtle = gui::Rgb(0xECEAF6),
    .TextPrimary = gui::Rgb(0x15121E),
    .TextSecondary = gui::Rgb(0x534D63),
    .TextTertiary = gui::Rgb(0x8E8AA0),
    .TextDisabled = gui::Rgb(0xB4AFC4),
    .Border = gui::Rgb(0xDCD8EC),
    .Divider = gui::Rgb(0xE6E3F0),
    .SidebarBg = gui::Rgb(0xFFFFFF),
    .SidebarActive = withAlpha(0x8B5CF6, 38),
    .SidebarHover = withAlpha(0x8B5CF6, 16),
    .ShadowColor = withAlpha(0x15121E, 20),
};

constexpr Palette kDark{
    .Background = gui::Rgb(0x0B0A13),
    .Surface = gui::Rgb(0x13111C),
    .SurfaceElevated = gui::Rgb(0x181522),
    .SurfaceSubtle = gui::Rgb(0x181522),
    .TextPrimary = gui::Rgb(0xF3F0F7),
    .TextSecondary = gui::Rgb(0xADA6BC),
    .TextTertiary = gui::Rgb(0x7B7490),
    .TextDisabled = gui::Rgb(0x564F68),
    .Border = gui::Rgb(0x2E2A3C),
    .Divider = gui::Rgb(0x272335),
    .SidebarBg = gui::Rgb(0x100E18),
    .SidebarActive = withAlpha(0x8B5CF6, 56),
    .SidebarHover = withAlpha(0x8B5CF6, 31),
    .ShadowColor = withAlpha(0x000000, 64),
};

// Used by both RowHoverBg and RaisedRowHoverBg, so a change here moves both hovers.
constexpr Color kLightRowHover = gui::Rgb(0xE2DCF3);
// In the dark theme hover is lighter than rest, the reverse of the light theme.
constexpr Color kDarkRaisedRow = gui::Rgb(0x2A2539);
constexpr Color kDarkRaisedRowHover = gui::Rgb(0x383150);

// Dark sets: accent and text are one colour, fill and border the state
// colour at low alpha.
constexpr ToneColors darkSet(std::uint32_t strong, Color state, std::uint8_t fillAlpha,
                             std::uint8_t borderAlpha) {
  // Only the red, green and blue of state are used; its own alpha is replaced. The success set has
  // alphas 33 and 77, about 13% fill under a 30% border.
  const Color c = gui::Rgb(strong);
  return ToneColors{c, c, Color{state.R, state.G, state.B, fillAlpha},
                    Color{state.R, state.G, state.B, borderAlpha}};
}

}  // namespace

Palette LightPalette() { return kLight; }
Palette DarkPalette() { return kDark; }

// The tables must stay on their own sides of this limit: the light background has red 244, the
// dark one 11.
bool IsDark(const Theme& th) { return th.Bg.R < 128; }

Palette PaletteFor(const Theme& th) { return IsDark(th) ? kDark : kLight; }
Palette P(const Theme& th) { return PaletteFor(th); }

Color RowBg(const Theme& th) { return PaletteFor(th).SurfaceSubtle; }
Color RowHoverBg(const Theme& th) { return IsDark(th) ? kDark.SurfaceElevated : kLightRowHover; }
Color TextSec(const Theme& th) { return PaletteFor(th).TextSecondary; }
Color TextTer(const Theme& th) { return PaletteFor(th).TextTertiary; }
Color BorderColor(const Theme& th) { return PaletteFor(th).Border; }
Color DividerColor(const Theme& th) { return PaletteFor(th).Divider; }
Color SurfaceColor(const Theme& th) { return PaletteFor(th).Surface; }

Color RaisedRowBg(const Theme& th) { return IsDark(th) ? kDarkRaisedRow : kLight.SurfaceSubtle; }
Color RaisedRowHoverBg(const Theme& th) {
  return IsDark(th) ? kDarkRaisedRowHover : kLightRowHover;
}
Color ScrollThumb(const Theme& th) {
  // The dark thumb is the primary text colour at about 43% opacity.
  return IsDark(th) ? withAlpha(0xF3F0F7, 110) : gui::kScrollThumb;
}

ToneColors SuccessColors(const Theme& th) {
  if (IsDark(th)) return darkSet(0x3DD9A0, Success, 33, 77);
  return ToneColors{Success, gui::Rgb(0x15875A), gui::Rgb(0xE4F6EE), gui::Rgb(0xB7E7D2)};
}

ToneColors WarningColors(const Theme& th) {
  if (IsDark(th)) return darkSet(0xF4B65A, Warning, 33, 77);
  return ToneColors{Warning, gui::Rgb(0x9A6212), gui::Rgb(0xFCF0DC), gui::Rgb(0xF4D6A4)};
}

ToneColors DangerColors(const Theme& th) {
  if (IsDark(th)) return darkSet(0xF2738D, Danger, 38, 82);
  return ToneColors{Danger, gui::Rgb(0xC2304B), gui::Rgb(0xFCE7EC), gui::Rgb(0xF5C0CD)};
}

ToneColors InfoColors(const Theme& th) {
  // Info has no state colour of its own and builds on the kit's Accent.
  if (IsDark(th)) return darkSet(0xB9A3F7, Accent, 46, 87);
  return ToneColors{Accent, gui::Rgb(0x6A3FD6), gui::Rgb(0xEEE8FE), gui::Rgb(0xDACDFB)};
}

ToneColors semanticFor(const Theme& th, StatusTone tone) {
  switch (tone) {
    case ToneSuccess:
      return SuccessColors(th);
    case ToneWarning:
      return WarningColors(th);
    case ToneDanger:
      return DangerColors(th);
    // Takes ToneInfo as well as any integer outside the enumeration, such as 4 or -1. A tone added
    // later would also land here without a compiler warning until it gets its own case.
    default:
      return InfoColors(th);
  }
}

}  // namespace viza::ui::components
