/*
 * Checks the theme's colours, its shaper and its handling of a damaged font, then the panels drawn
 * with it. Most of the theme state comes from one instance that Shared builds on first use and
 * later calls reuse. A mode set in one test therefore carries over into the next, and a test that
 * depends on colours sets its mode first.
 */
#include "internal/ui/brisko_theme.h"

#include <gtest/gtest.h>

#include "internal/base/matchers.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panel.h"

namespace viza::ui::brisko_theme_test {
namespace {

using base::testing::IsOk;

BriskoTheme& Shared() {
  static BriskoTheme theme = [] {
    gui::testing::EnsureGuiApplication();
    auto t = NewBriskoTheme("light");
    EXPECT_THAT(t, IsOk());
    return std::move(t).value();
  }();
  return theme;
}

TEST(BriskoThemeTest, ModesPickThePaletteAndKeepTheText) {
  struct Case {
    std::string Mode;
    // Whether the dark palette is expected; "Dark" with a capital is false because modes are
    // compared exactly.
    bool Dark;
  } cases[] = {{"dark", true}, {"light", false}, {"", false}, {"Dark", false}, {"blue", false}};
  BriskoTheme& th = Shared();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    th.SetMode(c.Mode);
    EXPECT_EQ(th.Mode, c.Mode);
    EXPECT_EQ(th.Brisko, c.Dark ? components::DarkPalette() : components::LightPalette());
    EXPECT_EQ(th.Theme->Bg, c.Dark ? gui::Rgb(0x0B0A13) : gui::Rgb(0xF4F3FA));
    EXPECT_EQ(th.Theme->Fg, th.Brisko.TextPrimary);
    EXPECT_EQ(th.Theme->ContrastBg, gui::Rgb(0x8B5CF6));
    EXPECT_EQ(th.Theme->ContrastFg, gui::Rgb(0xFFFFFF));
    EXPECT_EQ(components::PaletteFor(*th.Theme), th.Brisko);
  }
}

TEST(BriskoThemeTest, ModeChangeReshapesNothingAndKeepsTheShaper) {
  BriskoTheme& th = Shared();
  const gui::Shaper* shaper = th.Theme->Shaper.get();
  ASSERT_NE(shaper, nullptr);
  th.Theme->Shaper->Layout("Dashboard", gui::Body2(*th.Theme), 0, gui::Metric{});
  // The count is taken after a first layout of the same text, so that layout's shaping is already
  // included. The second layout differs only in the theme's colours and must add nothing.
  std::uint64_t before = th.Theme->Shaper->ShapeCount();
  th.SetMode("dark");
  th.Theme->Shaper->Layout("Dashboard", gui::Body2(*th.Theme), 0, gui::Metric{});
  EXPECT_EQ(th.Theme->Shaper.get(), shaper);
  EXPECT_EQ(th.Theme->Shaper->ShapeCount(), before);
}

TEST(BriskoThemeTest, DamagedFaceFailsAndThePlainThemeKeepsTheRest) {
  gui::testing::EnsureGuiApplication();
  std::vector<gui::FontFace> faces = gui::EmbeddedFaces();
  // Face 15 is cut to its first 64 bytes, which leaves it present in the list but not parseable.
  std::vector<std::uint8_t> junk(faces[15].Data.begin(), faces[15].Data.begin() + 64);
  faces[15].Data = junk;
  auto failed = NewBriskoTheme("dark", faces);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("parse Noto Sans Symbols 2 font: "));

  // The same damaged list goes in again, and this time the mode, the colours and a working shaper
  // must all come out.
  BriskoTheme plain = PlainBriskoTheme("dark", faces);
  EXPECT_EQ(plain.Mode, "dark");
  EXPECT_EQ(plain.Theme->Bg, gui::Rgb(0x0B0A13));
  ASSERT_NE(plain.Theme->Shaper, nullptr);
  EXPECT_EQ(plain.Theme->Shaper->Resolve(gui::kBodyFace).size(), 5u);
}

TEST(PlaceholderPanelTest, DrawsOnlyItsTitleCentredInTheFourthHeading) {
  BriskoTheme& th = Shared();
  th.SetMode("light");
  PlaceholderPanel p = NewPlaceholderPanel("scale", "Hardware \u2192 Scale");
  EXPECT_EQ(p.ID(), "scale");
  EXPECT_EQ(p.Title(), "Hardware \u2192 Scale");
  EXPECT_EQ(p.Icon(), "");

  gui::testing::FrameRunner fr({800, 600});
  gui::Dimensions d = fr.Frame([&](gui::Context& ctx) { return p.Layout(ctx, *th.Theme); });
  EXPECT_EQ(d.Size, (gui::Point{800, 600}));
  std::vector<gui::testing::TextRecord> texts = fr.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Text, "Hardware \u2192 Scale");
  EXPECT_EQ(texts[0].PixelSize, 34);
  EXPECT_EQ(texts[0].Color, th.Theme->Fg);
  EXPECT_TRUE(fr.Fills().empty());
  // Centred: the ink's box is centred in the area.
  base::Image img = fr.Paint(gui::Rgb(0xFFFFFF));
  // The bounds start inside out, so the first ink pixel sets all four. If nothing is drawn maxX
  // stays at -1 and the assertion after the loop stops the test.
  int minX = 800, maxX = -1, minY = 600, maxY = -1;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      // The frame is painted on opaque white, so any other value is ink, soft edges included.
      if (img.At(x, y) != 0xFFFFFFFFu) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    }
  }
  ASSERT_GE(maxX, 0);
  EXPECT_NEAR((minX + maxX) / 2.0, 400, 3);
  // The vertical tolerance is wider because the ink's box follows the letters' shapes, not the
  // height of the text line.
  EXPECT_NEAR((minY + maxY) / 2.0, 300, 8);
}

// A panel that also implements Refreshable and counts its reloads, the counterpart to the
// placeholder, which does not.
class Reloading final : public Panel, public Refreshable {
 public:
  std::string ID() const override { return "orders"; }
  std::string Icon() const override { return "receipt"; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme&) override {
    return {ctx.Constraints.Max, 0};
  }
  std::string Title() const override { return "Orders"; }
  void Refresh() override { ++refreshes; }
  int refreshes = 0;
};

TEST(PanelTest, RefreshableIsFoundOnlyWhereMet) {
  Reloading r;
  PlaceholderPanel p("scale", "Scale");
  Panel* panels[] = {&r, &p};
  int reloads = 0;
  for (Panel* panel : panels) {
    // This casts sideways from one base class to another, so it goes by the object's real type.
    // For the placeholder it yields null and the panel is passed over.
    if (auto* ref = dynamic_cast<Refreshable*>(panel)) {
      ref->Refresh();
      ++reloads;
    }
  }
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(r.refreshes, 1);
}

}  // namespace
}  // namespace viza::ui::brisko_theme_test
