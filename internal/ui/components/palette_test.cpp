#include "internal/ui/components/palette.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "internal/ui/components/color_print_test.h"

namespace viza::ui::components {
namespace {

Theme themeWithBg(Color bg) { return Theme{.Bg = bg}; }

const Theme kLightTheme = themeWithBg(LightPalette().Background);
const Theme kDarkTheme = themeWithBg(DarkPalette().Background);

TEST(PaletteTest, OnlyTheBackgroundRedChannelDecides) {
  const struct {
    Color bg;
    bool dark;
  } cases[] = {
      {Color{128, 0, 0, 255}, false},     {Color{127, 255, 255, 255}, true},
      {Color{255, 255, 255, 0}, false},   {Color{0, 0, 0, 255}, true},
      {Color{128, 128, 128, 255}, false}, {Color{127, 127, 127, 255}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "red " << int(c.bg.R));
    Theme th = themeWithBg(c.bg);
    th.Fg = c.dark ? RGB(0x000000) : RGB(0xFFFFFF);  // the foreground never counts
    EXPECT_EQ(IsDark(th), c.dark);
    const Palette want = c.dark ? DarkPalette() : LightPalette();
    EXPECT_EQ(PaletteFor(th), want);
    EXPECT_EQ(P(th), want);
    EXPECT_EQ(InfoColors(th), InfoColors(c.dark ? kDarkTheme : kLightTheme));
  }
}

TEST(PaletteTest, EachPaletteSelectsItselfFromItsOwnBackground) {
  EXPECT_EQ(PaletteFor(kLightTheme), LightPalette());
  EXPECT_EQ(PaletteFor(kDarkTheme), DarkPalette());
  EXPECT_NE(LightPalette(), DarkPalette());
  EXPECT_EQ(DarkPalette().SurfaceElevated, DarkPalette().SurfaceSubtle);
  EXPECT_EQ(LightPalette().SidebarActive, RGBA(0x8B5CF6, 38));
  EXPECT_EQ(DarkPalette().ShadowColor, RGBA(0x000000, 64));
}

TEST(PaletteTest, ShortcutsReadTheirPaletteField) {
  const struct {
    const char* name;
    std::function<Color(const Theme&)> get;
    Color Palette::*field;
  } cases[] = {
      {"RowBg", RowBg, &Palette::SurfaceSubtle},
      {"TextSec", TextSec, &Palette::TextSecondary},
      {"TextTer", TextTer, &Palette::TextTertiary},
      {"BorderColor", BorderColor, &Palette::Border},
      {"DividerColor", DividerColor, &Palette::Divider},
      {"SurfaceColor", SurfaceColor, &Palette::Surface},
  };
  for (const auto& c : cases) {
    for (const Theme* th : {&kLightTheme, &kDarkTheme}) {
      SCOPED_TRACE(::testing::Message() << c.name << (th == &kDarkTheme ? " dark" : " light"));
      EXPECT_EQ(c.get(*th), PaletteFor(*th).*c.field);
    }
  }
}

TEST(PaletteTest, RowHoverIsFixedInLightAndTheElevatedSurfaceInDark) {
  EXPECT_EQ(RowHoverBg(kLightTheme), RGB(0xE2DCF3));
  EXPECT_NE(RowHoverBg(kLightTheme), LightPalette().SurfaceElevated);
  EXPECT_EQ(RowHoverBg(kDarkTheme), RGB(0x181522));
  EXPECT_EQ(RowHoverBg(kDarkTheme), DarkPalette().SurfaceElevated);
}

TEST(ToneTest, SemanticForPicksTheSetAndFallsBackToInfo) {
  using SetFn = ToneColors (*)(const Theme&);
  const struct {
    int tone;
    SetFn want;
  } cases[] = {
      {0, InfoColors},    {1, SuccessColors},  {2, WarningColors}, {3, DangerColors},
      {4, InfoColors},    {-1, InfoColors},    {100, InfoColors},  {INT_MIN, InfoColors},
  };
  for (const auto& c : cases) {
    for (const Theme* th : {&kLightTheme, &kDarkTheme}) {
      SCOPED_TRACE(::testing::Message() << "tone " << c.tone
                                        << (th == &kDarkTheme ? " dark" : " light"));
      EXPECT_EQ(semanticFor(*th, static_cast<StatusTone>(c.tone)), c.want(*th));
    }
  }
}

TEST(ToneTest, LightSetsLeadWithTheKitColourAndDarkSetsShareAccentAndText) {
  const struct {
    const char* name;
    ToneColors (*set)(const Theme&);
    Color state;
    ToneColors light;
    std::uint8_t darkFillAlpha, darkBorderAlpha;
    Color darkAccent;
  } cases[] = {
      {"success", SuccessColors, Success,
       {Success, RGB(0x15875A), RGB(0xE4F6EE), RGB(0xB7E7D2)}, 33, 77, RGB(0x3DD9A0)},
      {"warning", WarningColors, Warning,
       {Warning, RGB(0x9A6212), RGB(0xFCF0DC), RGB(0xF4D6A4)}, 33, 77, RGB(0xF4B65A)},
      {"danger", DangerColors, Danger,
       {Danger, RGB(0xC2304B), RGB(0xFCE7EC), RGB(0xF5C0CD)}, 38, 82, RGB(0xF2738D)},
      {"info", InfoColors, Accent,
       {Accent, RGB(0x6A3FD6), RGB(0xEEE8FE), RGB(0xDACDFB)}, 46, 87, RGB(0xB9A3F7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set(kLightTheme), c.light);
    const ToneColors dark = c.set(kDarkTheme);
    EXPECT_EQ(dark.Accent, c.darkAccent);
    EXPECT_EQ(dark.Text, dark.Accent);
    EXPECT_EQ(dark.Fill, (Color{c.state.R, c.state.G, c.state.B, c.darkFillAlpha}));
    EXPECT_EQ(dark.Border, (Color{c.state.R, c.state.G, c.state.B, c.darkBorderAlpha}));
  }
}

}  // namespace
}  // namespace viza::ui::components
