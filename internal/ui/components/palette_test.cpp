/*
 * Pins the light or dark decision, the colours each accessor returns and the contrast between
 * colours that are drawn on each other. Most tests run the same checks over two sample themes,
 * each built from a palette's own background. The contrast test does not compare fixed values but
 * computes ratios from the actual colours, blending translucent ones first, so a changed palette
 * entry can fail it even where no test names that entry.
 */
#include "internal/ui/components/palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>

#include "internal/ui/components/color_print_test.h"

namespace viza::ui::components::palette_test {
namespace {

// Repeats the helper that palette.cpp keeps in its unnamed namespace, so the expected colours are
// built independently of it.
Color withAlpha(std::uint32_t rgb, std::uint8_t alpha) {
  Color c = gui::Rgb(rgb);
  c.A = alpha;
  return c;
}

// Only the background is given; the other theme fields keep their defaults because the choice of
// palette does not read them.
Theme themeWithBg(Color bg) { return Theme{.Bg = bg}; }

// These globals are filled by calls into another source file. That works in any initialisation
// order because the tables there are compile-time constants.
const Theme kLightTheme = themeWithBg(LightPalette().Background);
const Theme kDarkTheme = themeWithBg(DarkPalette().Background);

// The backgrounds are picked so that overall brightness would mislead: red 128 with no green or
// blue counts as light, red 127 with full green and blue as dark. A fully transparent white is
// still light, since alpha is not read either.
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
    th.Fg = c.dark ? gui::Rgb(0x000000) : gui::Rgb(0xFFFFFF);  // the foreground never counts
    EXPECT_EQ(IsDark(th), c.dark);
    const Palette want = c.dark ? DarkPalette() : LightPalette();
    EXPECT_EQ(PaletteFor(th), want);
    EXPECT_EQ(P(th), want);
    // The tone sets follow the same rule, so a theme with some other background on the same side
    // of the limit must get identical colours.
    EXPECT_EQ(InfoColors(th), InfoColors(c.dark ? kDarkTheme : kLightTheme));
  }
}

TEST(PaletteTest, EachPaletteSelectsItselfFromItsOwnBackground) {
  EXPECT_EQ(PaletteFor(kLightTheme), LightPalette());
  EXPECT_EQ(PaletteFor(kDarkTheme), DarkPalette());
  EXPECT_NE(LightPalette(), DarkPalette());
  // Because these two are equal, a row in the dark SurfaceSubtle would vanish on an elevated card.
  // RaisedRowBg has its own dark fill for that reason.
  EXPECT_EQ(DarkPalette().SurfaceElevated, DarkPalette().SurfaceSubtle);
  EXPECT_EQ(LightPalette().SidebarActive, withAlpha(0x8B5CF6, 38));
  EXPECT_EQ(DarkPalette().ShadowColor, withAlpha(0x000000, 64));
}

// Each row pairs an accessor with a pointer to the palette field it should return. RowHoverBg
// cannot be listed here, since its light colour is not a palette field.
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
  EXPECT_EQ(RowHoverBg(kLightTheme), gui::Rgb(0xE2DCF3));
  // Guards against reading SurfaceElevated in both themes, which would be right only in the dark
  // one.
  EXPECT_NE(RowHoverBg(kLightTheme), LightPalette().SurfaceElevated);
  EXPECT_EQ(RowHoverBg(kDarkTheme), gui::Rgb(0x181522));
  EXPECT_EQ(RowHoverBg(kDarkTheme), DarkPalette().SurfaceElevated);
}

// The contrast ratio of two opaque colours as the web's accessibility
// guidelines count it: (lighter + 0.05) / (darker + 0.05) of their relative
// luminances, from 1 (the same) to 21 (black on white).
double luminance(Color c) {
  // Turns an sRGB channel into linear light, with a straight segment near black and a power curve
  // above it. 0 maps to 0 and 255 to 1.
  auto lin = [](std::uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  // The weights add up to 1, so white has luminance 1 and black 0. Alpha is ignored, which is why
  // translucent colours must go through over first.
  return 0.2126 * lin(c.R) + 0.7152 * lin(c.G) + 0.0722 * lin(c.B);
}
double contrast(Color a, Color b) {
  // Taking the larger luminance as the numerator makes the order of the arguments irrelevant.
  // White and black give 1.05 / 0.05 = 21.
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// `top` painted over the opaque `under`.
Color over(Color top, Color under) {
  // The subtraction is done in int, so a top channel darker than the one under it gives a negative
  // step instead of wrapping. For the dark thumb on the dark background, red is 11 + (243 - 11) *
  // 110 / 255, which rounds to 111.
  auto ch = [&](std::uint8_t t, std::uint8_t u) {
    return std::uint8_t(std::lround(u + (t - u) * (top.A / 255.0)));
  };
  // The result is opaque, as contrast needs.
  return Color{ch(top.R, under.R), ch(top.G, under.G), ch(top.B, under.B), 255};
}

// What must stand apart does, in both themes: a row or an unselected segment
// from the card it lies on (the dark SurfaceSubtle is the card's own colour),
// its hover from its rest, its text from both (normal text's 4.5), and the
// scrollbar thumb from every surface a list lies on (a control's 3).
TEST(PaletteTest, RowsHoversTextsAndThumbsStandOutFromWhatTheyLieOn) {
  // Equal colours have a ratio of 1, so 1.1 is a low bar that still rejects a fill that matches
  // its card.
  constexpr double kFill = 1.1, kText = 4.5, kThumb = 3;
  for (const Theme* th : {&kLightTheme, &kDarkTheme}) {
    const Palette p = PaletteFor(*th);
    // The list is rebuilt for each theme, and least is the smallest ratio accepted for that pair.
    // The thumb is blended over the same surface it is then compared with.
    const struct {
      const char* what;
      Color a, b;
      double least;
    } pairs[] = {
        {"row on a card", RaisedRowBg(*th), p.SurfaceElevated, kFill},
        {"row on a surface", RaisedRowBg(*th), p.Surface, kFill},
        {"hover on a card", RaisedRowHoverBg(*th), p.SurfaceElevated, kFill},
        {"hover from rest", RaisedRowHoverBg(*th), RaisedRowBg(*th), kFill},
        {"text on a row", p.TextSecondary, RaisedRowBg(*th), kText},
        {"text on a hovered row", p.TextSecondary, RaisedRowHoverBg(*th), kText},
        {"thumb on the background", over(ScrollThumb(*th), p.Background), p.Background, kThumb},
        {"thumb on a surface", over(ScrollThumb(*th), p.Surface), p.Surface, kThumb},
        {"thumb on a card", over(ScrollThumb(*th), p.SurfaceElevated), p.SurfaceElevated, kThumb},
        {"thumb on a subtle surface", over(ScrollThumb(*th), p.SurfaceSubtle), p.SurfaceSubtle,
         kThumb},
        {"thumb on the sidebar", over(ScrollThumb(*th), p.SidebarBg), p.SidebarBg, kThumb},
        {"thumb on a row", over(ScrollThumb(*th), RaisedRowBg(*th)), RaisedRowBg(*th), kThumb},
    };
    for (const auto& c : pairs) {
      SCOPED_TRACE(::testing::Message() << (th == &kDarkTheme ? "dark: " : "light: ") << c.what);
      EXPECT_GE(contrast(c.a, c.b), c.least)
          << ::testing::PrintToString(c.a) << " against " << ::testing::PrintToString(c.b);
    }
  }
  // The light theme keeps the palette's own row colours.
  EXPECT_EQ(RaisedRowBg(kLightTheme), LightPalette().SurfaceSubtle);
  // Keeps the two light hovers tied together, although in the dark theme they differ.
  EXPECT_EQ(RaisedRowHoverBg(kLightTheme), RowHoverBg(kLightTheme));
}

TEST(ToneTest, SemanticForPicksTheSetAndFallsBackToInfo) {
  using SetFn = ToneColors (*)(const Theme&);
  const struct {
    // Held as a plain int so that values outside the enumeration can be listed. The cast further
    // down is well defined even for INT_MIN because StatusTone has int as its fixed underlying
    // type.
    int tone;
    SetFn want;
  } cases[] = {
      {0, InfoColors}, {1, SuccessColors}, {2, WarningColors}, {3, DangerColors},
      {4, InfoColors}, {-1, InfoColors},   {100, InfoColors},  {INT_MIN, InfoColors},
  };
  for (const auto& c : cases) {
    for (const Theme* th : {&kLightTheme, &kDarkTheme}) {
      SCOPED_TRACE(::testing::Message()
                   << "tone " << c.tone << (th == &kDarkTheme ? " dark" : " light"));
      EXPECT_EQ(semanticFor(*th, static_cast<StatusTone>(c.tone)), c.want(*th));
    }
  }
}

// Light sets are fixed values and are compared whole. Dark sets are checked field by field against
// the rule that builds them: one strong colour for accent and text, and the state colour at two
// alphas for fill and border.
TEST(ToneTest, LightSetsLeadWithTheKitColourAndDarkSetsShareAccentAndText) {
  const struct {
    const char* name;
    ToneColors (*set)(const Theme&);
    // The base of the dark fill and border, which differs from darkAccent, the strong colour used
    // for accent and text.
    Color state;
    ToneColors light;
    std::uint8_t darkFillAlpha, darkBorderAlpha;
    Color darkAccent;
  } cases[] = {
      {"success",
       SuccessColors,
       Success,
       {Success, gui::Rgb(0x15875A), gui::Rgb(0xE4F6EE), gui::Rgb(0xB7E7D2)},
       33,
       77,
       gui::Rgb(0x3DD9A0)},
      {"warning",
       WarningColors,
       Warning,
       {Warning, gui::Rgb(0x9A6212), gui::Rgb(0xFCF0DC), gui::Rgb(0xF4D6A4)},
       33,
       77,
       gui::Rgb(0xF4B65A)},
      {"danger",
       DangerColors,
       Danger,
       {Danger, gui::Rgb(0xC2304B), gui::Rgb(0xFCE7EC), gui::Rgb(0xF5C0CD)},
       38,
       82,
       gui::Rgb(0xF2738D)},
      {"info",
       InfoColors,
       Accent,
       {Accent, gui::Rgb(0x6A3FD6), gui::Rgb(0xEEE8FE), gui::Rgb(0xDACDFB)},
       46,
       87,
       gui::Rgb(0xB9A3F7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.set(kLightTheme), c.light);
    const ToneColors dark = c.set(kDarkTheme);
    EXPECT_EQ(dark.Accent, c.darkAccent);
    EXPECT_EQ(dark.Text, dark.Accent);
    // The extra parentheses are required: the preprocessor would otherwise split the braced
    // initialiser at its commas into several macro arguments.
    EXPECT_EQ(dark.Fill, (Color{c.state.R, c.state.G, c.state.B, c.darkFillAlpha}));
    EXPECT_EQ(dark.Border, (Color{c.state.R, c.state.G, c.state.B, c.darkBorderAlpha}));
  }
}

}  // namespace
}  // namespace viza::ui::components::palette_test
