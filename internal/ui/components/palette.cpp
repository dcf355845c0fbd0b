#include "internal/ui/components/palette.h"

namespace viza::ui::components {

namespace {

constexpr Palette kLight{
    .Background = RGB(0xF4F3FA),
    .Surface = RGB(0xFFFFFF),
    .SurfaceElevated = RGB(0xFBFAFE),
    .SurfaceSubtle = RGB(0xECEAF6),
    .TextPrimary = RGB(0x15121E),
    .TextSecondary = RGB(0x534D63),
    .TextTertiary = RGB(0x8E8AA0),
    .TextDisabled = RGB(0xB4AFC4),
    .Border = RGB(0xDCD8EC),
    .Divider = RGB(0xE6E3F0),
    .SidebarBg = RGB(0xFFFFFF),
    .SidebarActive = RGBA(0x8B5CF6, 38),
    .SidebarHover = RGBA(0x8B5CF6, 16),
    .ShadowColor = RGBA(0x15121E, 20),
};

constexpr Palette kDark{
    .Background = RGB(0x0B0A13),
    .Surface = RGB(0x13111C),
    .SurfaceElevated = RGB(0x181522),
    .SurfaceSubtle = RGB(0x181522),
    .TextPrimary = RGB(0xF3F0F7),
    .TextSecondary = RGB(0xADA6BC),
    .TextTertiary = RGB(0x7B7490),
    .TextDisabled = RGB(0x564F68),
    .Border = RGB(0x2E2A3C),
    .Divider = RGB(0x272335),
    .SidebarBg = RGB(0x100E18),
    .SidebarActive = RGBA(0x8B5CF6, 56),
    .SidebarHover = RGBA(0x8B5CF6, 31),
    .ShadowColor = RGBA(0x000000, 64),
};

constexpr Color kLightRowHover = RGB(0xE2DCF3);

// Dark sets: accent and text are one colour, fill and border the state
// colour at low alpha.
constexpr ToneColors darkSet(std::uint32_t strong, Color state, std::uint8_t fillAlpha,
                             std::uint8_t borderAlpha) {
  return ToneColors{RGB(strong), RGB(strong), Color{state.R, state.G, state.B, fillAlpha},
                    Color{state.R, state.G, state.B, borderAlpha}};
}

}  // namespace

Palette LightPalette() { return kLight; }
Palette DarkPalette() { return kDark; }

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

ToneColors SuccessColors(const Theme& th) {
  if (IsDark(th)) return darkSet(0x3DD9A0, Success, 33, 77);
  return ToneColors{Success, RGB(0x15875A), RGB(0xE4F6EE), RGB(0xB7E7D2)};
}

ToneColors WarningColors(const Theme& th) {
  if (IsDark(th)) return darkSet(0xF4B65A, Warning, 33, 77);
  return ToneColors{Warning, RGB(0x9A6212), RGB(0xFCF0DC), RGB(0xF4D6A4)};
}

ToneColors DangerColors(const Theme& th) {
  if (IsDark(th)) return darkSet(0xF2738D, Danger, 38, 82);
  return ToneColors{Danger, RGB(0xC2304B), RGB(0xFCE7EC), RGB(0xF5C0CD)};
}

ToneColors InfoColors(const Theme& th) {
  if (IsDark(th)) return darkSet(0xB9A3F7, Accent, 46, 87);
  return ToneColors{Accent, RGB(0x6A3FD6), RGB(0xEEE8FE), RGB(0xDACDFB)};
}

ToneColors semanticFor(const Theme& th, StatusTone tone) {
  switch (tone) {
    case ToneSuccess:
      return SuccessColors(th);
    case ToneWarning:
      return WarningColors(th);
    case ToneDanger:
      return DangerColors(th);
    default:
      return InfoColors(th);
  }
}

}  // namespace viza::ui::components
