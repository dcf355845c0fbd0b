/*
 * Checks the sidebar headlessly, first as plain data and then as drawn frames. The NavTables tests
 * call it directly and compare its entries, badges and active index with the expected rows. The
 * SidebarFrame tests go through a fixture that plays the owner of the navigation and applies the
 * reported clicks to the sidebar before it is laid out. A click queued on the frame runner takes
 * effect in the next frame, which already draws its result, so the tests draw once to find a text
 * or shape, click it and draw again.
 */
#include "internal/ui/sidebar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ui/brand/brand.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/nav_tables_test.h"

namespace viza::ui::sidebar_test {
namespace {

using brand::Glyph;
using components::KitTheme;
using components::TextsOf;
using gui::testing::FrameRunner;

// Fresh items of the table they are shown from.
void ExpectTable(const std::vector<NavItem>& got, const std::vector<NavRow>& want) {
  // The sizes must agree before the loop runs, because it indexes got by the length of want and
  // would read past the end of a shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(got[i].Section, want[i].section);
    EXPECT_EQ(got[i].Label, want[i].label);
    EXPECT_EQ(got[i].PanelID, want[i].panel);
    EXPECT_EQ(got[i].IconData, brand::GlyphPNG(want[i].glyph));
    EXPECT_EQ(got[i].Badge, 0);
    // An item counts as fresh while its badge is zero and its icon has no size yet.
    EXPECT_EQ(got[i].iconSize.X, 0);
  }
}

// Each mode shows the table it was handed, fresh each time.
TEST(NavTables, CheckoutAndToolsEntries) {
  Sidebar s = NewSidebar("1.0", WindowNavTables());
  ExpectTable(s.Items, ToolsNavRows());
  // Marks the shown items with a badge and a prepared icon, so that the return to the tools table
  // below fails if either one survives the two switches.
  s.SetBadge("dashboard", 2);
  s.Items[0].ensureIcon();
  s.ShowTable("checkout");
  ExpectTable(s.Items, CheckoutNavRows());
  s.ShowTable("tools");
  ExpectTable(s.Items, ToolsNavRows());

  // A sidebar shows nothing it was not handed.
  NavTables one;
  // Only the tools table is filled here. Switching to checkout must leave the list empty and not
  // fall back to the one entry there is.
  one.Tools = {{"Only", "One", "one", brand::GlyphPNG(Glyph::kGear)}};
  Sidebar t = NewSidebar("1.0", one);
  ExpectTable(t.Items, {{"Only", "One", "one", Glyph::kGear}});
  t.ShowTable("checkout");
  EXPECT_TRUE(t.Items.empty());
}

TEST(NavTables, BadgesAndModes) {
  // The cases sit on both sides of each edge: 0 gives no text and 1 gives "1", 99 is still written
  // out and 100 becomes "99+".
  struct Case {
    int count;
    std::string text;
  } cases[] = {{-3, ""}, {0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {1000, "99+"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(navBadgeText(c.count), c.text);
  }

  Sidebar s = NewSidebar("1.0", WindowNavTables());
  EXPECT_EQ(s.Items.front().PanelID, "dashboard") << "the tools table";
  EXPECT_FALSE(s.Collapsed);
  s.SetBadge("offline_orders", 5);  // not in the tools table
  for (const NavItem& it : s.Items) EXPECT_EQ(it.Badge, 0) << it.PanelID;
  s.SetBadge("incoming_orders", 7);
  EXPECT_EQ(s.Items[2].Badge, 7);

  s.ShowTable("checkout");
  EXPECT_TRUE(s.Collapsed);
  EXPECT_EQ(s.Items.size(), 11u);
  // This also covers the 5 given to offline_orders earlier. It was dropped, not kept for the table
  // that has the panel, so an owner has to set the badges again after each switch.
  for (const NavItem& it : s.Items) EXPECT_EQ(it.Badge, 0) << "badges go with the old table";
  s.SetBadge("offline_orders", 3);
  EXPECT_EQ(s.Items[4].Badge, 3);

  // An empty or unknown name gives the expanded tools table, just as "tools" does. Each round
  // first goes to checkout and moves the highlight to 4, so the open column and the index 0 must
  // come from ShowTable itself and not from the round before.
  for (const char* other : {"", "bogus", "tools"}) {
    SCOPED_TRACE(other);
    s.ShowTable("checkout");
    s.ActiveIndex = 4;
    s.ShowTable(other);
    EXPECT_FALSE(s.Collapsed);
    EXPECT_EQ(s.ActiveIndex, 0);
    EXPECT_EQ(s.Items.front().PanelID, "dashboard");
  }
  // A screen of the other table lights no entry.
  s.Select("printers");
  EXPECT_EQ(s.ActiveIndex, 5);
  s.Select("orders");
  // -1 stands for no active entry; the highlight does not stay on the printers entry at 5.
  EXPECT_EQ(s.ActiveIndex, -1);
}

// Keeps what the owner of a sidebar keeps: the current mode and the reaction to each click. The
// sidebar reports such clicks and shows the table it is told to, and calls_ records the reactions
// so that tests can check their order.
class SidebarFrame : public ::testing::Test {
 protected:
  SidebarFrame() : fr_({1280, 800}) {}

  // One frame as the window runs it: the clicks first, acted on by the
  // owner of the navigation (here: as the window does), then the drawing.
  gui::Dimensions Frame(bool dark = false) {
    // The palette comes from the argument and is independent of sb_.IsDark, which the label of the
    // theme control follows. A test that wants both dark sets both.
    th_ = KitTheme(dark);
    return fr_.Frame([&](gui::Context& ctx) {
      Own(sb_.Clicks(ctx));
      return sb_.Layout(ctx, th_);
    });
  }
  void Own(const SidebarClicks& c) {
    if (!c.Nav.empty()) {
      sb_.Select(c.Nav);
      calls_.push_back("nav:" + c.Nav);
    }
    if (c.ThemeToggle) {
      sb_.IsDark = !sb_.IsDark;
      calls_.push_back("theme");
    }
    if (c.ModeSwitch) {
      // The click names no target mode. The owner works out the other mode from mode_, shows its
      // table and then selects the first entry, so one switch logs two calls, such as "mode:tools"
      // and "nav:dashboard".
      const AppMode next(mode_ == kModeCheckout ? kModeTools : kModeCheckout);
      Show(next);
      calls_.push_back("mode:" + next);
      // A table may be empty, and front() on an empty list is undefined.
      if (!sb_.Items.empty()) {
        sb_.Select(sb_.Items.front().PanelID);
        calls_.push_back("nav:" + sb_.Items.front().PanelID);
      }
    }
    if (c.UpdateRetry) {
      calls_.push_back("retry");
      // Moves the banner out of its failed stage before the same frame is drawn, so the text of
      // the new attempt is seen at once.
      sb_.Update.BeginRetry();
    }
  }
  // The owner keeps the mode; the sidebar is handed its table.
  void Show(std::string_view mode) {
    mode_ = AppMode(mode);
    sb_.ShowTable(mode);
  }
  bool HasText(const std::string& s) const { return !TextsOf(fr_, s).empty(); }
  // Takes the first record that TextsOf returns from the last frame. If there is none the test
  // fails, but a default point is returned, because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  gui::PointF CentreOf(const std::string& s) const {
    auto all = TextsOf(fr_, s);
    EXPECT_FALSE(all.empty()) << s;
    if (all.empty()) return {};
    return {(all[0].Bounds.Min.X + all[0].Bounds.Max.X) / 2,
            (all[0].Bounds.Min.Y + all[0].Bounds.Max.Y) / 2};
  }
  void ClickText(const std::string& s) { fr_.Click(CentreOf(s)); }

  FrameRunner fr_;
  gui::Theme th_;
  Sidebar sb_ = NewSidebar("v9.9.9", WindowNavTables());
  AppMode mode_{kModeTools};
  // What the owner did, in order.
  std::vector<std::string> calls_;
};

TEST_F(SidebarFrame, WidthIsFixedPerState) {
  // The widths are 272 and 64 units times the density: 272 * 1.5 = 408 and 64 * 1.5 = 96.
  struct Case {
    bool collapsed;
    float density;
    int width;
  } cases[] = {{false, 1, 272}, {true, 1, 64}, {false, 1.5f, 408}, {true, 1.5f, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // The density is given to the runner when it is built, so each case starts with a new one.
    fr_ = FrameRunner({1280, 800}, gui::Metric{c.density, c.density});
    sb_.Collapsed = c.collapsed;
    gui::Dimensions d = Frame();
    EXPECT_EQ(d.Size.X, c.width);
    EXPECT_EQ(d.Size.Y, 800);
    // The column's own fill covers exactly its width.
    auto bg = fr_.FillsOf(components::LightPalette().SidebarBg);
    ASSERT_FALSE(bg.empty());
    EXPECT_EQ(bg[0].Bounds.Max.X, float(c.width));
  }
}

TEST_F(SidebarFrame, CheckoutRailThenExpanded) {
  Show("checkout");
  Frame();
  EXPECT_EQ(fr_.Images().size(), 12u) << "11 glyphs and the square mark";
  for (const NavItem& it : sb_.Items) EXPECT_FALSE(HasText(it.Label)) << it.Label;
  EXPECT_FALSE(HasText("SELL"));

  // Hover the expand control: the chevron turns accent; then click it.
  sb_.CollapseBtn = {};
  Frame();
  // The chevron has no text to look up. It is the one stroked shape in the collapsed rail, so the
  // single stroke gives its position.
  auto strokes = fr_.Strokes();
  ASSERT_EQ(strokes.size(), 1u) << "the expand chevron";
  gui::PointF at{(strokes[0].Bounds.Min.X + strokes[0].Bounds.Max.X) / 2,
                 (strokes[0].Bounds.Min.Y + strokes[0].Bounds.Max.Y) / 2};
  fr_.Click(at);
  gui::Dimensions d = Frame();
  // Own has no branch for this control, so the sidebar changes Collapsed by itself, and the frame
  // that takes the click is already 272 wide.
  EXPECT_FALSE(sb_.Collapsed);
  EXPECT_EQ(d.Size.X, 272);
  for (const char* h : {"SELL", "RECOVER", "OPERATE", "DEVICE"}) EXPECT_TRUE(HasText(h)) << h;
  EXPECT_FALSE(HasText("Sell")) << "headings are upper case";
  EXPECT_TRUE(HasText("Checkout"));
  EXPECT_TRUE(HasText("Open Tabs"));
}

TEST_F(SidebarFrame, ModeLinkSwitchesTablesAndReports) {
  std::vector<std::string>& calls = calls_;
  sb_.IsLoggedIn = true;
  sb_.ShowSwitcher = true;
  sb_.UserName = "Ana";
  sb_.StoreName = "Main St";
  Show("checkout");
  sb_.Collapsed = false;  // the link is in the expanded footer
  Frame();
  ASSERT_TRUE(HasText("Tools"));
  ClickText("Tools");
  Frame();
  EXPECT_EQ(mode_, "tools");
  EXPECT_EQ(sb_.Items.front().PanelID, "dashboard");
  EXPECT_FALSE(sb_.Collapsed);
  EXPECT_EQ(sb_.ActiveIndex, 0);
  // The order matters as much as the calls: the table is shown first, since the entry to select is
  // read from the new table.
  EXPECT_THAT(calls, ::testing::ElementsAre("mode:tools", "nav:dashboard"));
  // The same frame already shows the tools table with Dashboard active.
  EXPECT_TRUE(HasText("Dashboard"));
  EXPECT_EQ(fr_.FillsOf(components::Accent).size() >= 1, true);

  // calls refers to calls_, so this empties the fixture's own log before the switch back.
  calls.clear();
  ClickText("Checkout");
  Frame();
  EXPECT_EQ(mode_, "checkout");
  EXPECT_EQ(sb_.Items.front().PanelID, "checkout");
  // The column was opened by hand earlier in checkout, yet it is collapsed again: each ShowTable
  // sets the state anew and nothing remembers it per mode.
  EXPECT_TRUE(sb_.Collapsed);
  EXPECT_THAT(calls, ::testing::ElementsAre("mode:checkout", "nav:checkout"));
}

TEST_F(SidebarFrame, ClickMovesHighlightBeforeDrawing) {
  Frame();
  // The owner marks the clicked item before the sidebar draws.
  ClickText("Job history");
  Frame();
  EXPECT_EQ(sb_.ActiveIndex, 6);
  // The accent bar stands beside the clicked row in that same frame.
  const gui::RectF label = components::TextBounds(fr_, "Job history");
  // The bar is told from other accent fills by its width of exactly 3 pixels at density 1 and by
  // overlapping the label vertically: its top lies above the label's bottom and its bottom below
  // the label's top.
  bool barBeside = false;
  for (const auto& f : fr_.FillsOf(components::Accent)) {
    if (f.Bounds.Max.X - f.Bounds.Min.X == 3 && f.Bounds.Min.Y < label.Max.Y &&
        f.Bounds.Max.Y > label.Min.Y) {
      barBeside = true;
    }
  }
  EXPECT_TRUE(barBeside);
}

TEST_F(SidebarFrame, ThemeAndConnectionColours) {
  struct Case {
    bool dark;
    gui::Color dot;
    const char* label;
  } cases[] = {{true, kDarkModeDot, "Dark Mode"}, {false, kLightModeDot, "Light Mode"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Show("tools");
    sb_.IsDark = c.dark;
    Frame(c.dark);
    EXPECT_TRUE(HasText(c.label));
    EXPECT_FALSE(fr_.FillsOf(c.dot).empty());
  }
  struct Conn {
    bool connected;
    gui::Color dot;
  } conns[] = {{true, kConnectedDot}, {false, kOfflineDot}};
  for (const Conn& c : conns) {
    SCOPED_TRACE(c.connected);
    Show("checkout");
    sb_.Connected = c.connected;
    Frame();
    EXPECT_EQ(fr_.FillsOf(c.dot).size(), 1u);
  }
  // A click on the control is reported; the owner flips the theme.
  Show("tools");
  sb_.IsDark = false;
  Frame();
  ClickText("Light Mode");
  Frame();
  // The count covers the whole test, so it also shows that none of the frames without a click
  // reported a toggle.
  EXPECT_EQ(std::ranges::count(calls_, std::string("theme")), 1);
  EXPECT_TRUE(sb_.IsDark);
  EXPECT_TRUE(HasText("Dark Mode"));
}

TEST_F(SidebarFrame, BrokenArtworkFallsBackToText) {
  sb_.decodeLogos("not a png", "");
  EXPECT_EQ(sb_.logoSize.X, 0);
  EXPECT_EQ(sb_.iconLogoSize.X, 0);
  // The data is replaced before the first frame, while no icon has been prepared, so the drawing
  // has to deal with the broken bytes itself.
  for (NavItem& it : sb_.Items) it.IconData = "\x89PNG broken";
  Frame();
  EXPECT_TRUE(HasText("Brisko Viza"));
  EXPECT_TRUE(HasText("D")) << "Dashboard's first letter stands for its glyph";
  EXPECT_TRUE(fr_.Images().empty());
  // Empty staff names keep their rows.
  sb_.IsLoggedIn = true;
  Frame();
  EXPECT_TRUE(HasText("Change"));
  EXPECT_TRUE(HasText("Sign Out"));
  sb_.SigningOut = true;
  Frame();
  EXPECT_TRUE(HasText("Signing out\u2026"));
  EXPECT_FALSE(HasText("Sign Out"));
}

TEST_F(SidebarFrame, ListScrollsAndLabelsStayOnOneLine) {
  sb_.Items[0].Label = "An entry label far too long to fit in the column of the sidebar at all";
  fr_.Resize({1280, 420});
  Frame();
  std::vector<gui::testing::TextRecord> longOne;
  // The drawn text is cut, so it is found by its first words and not by the whole label.
  for (auto& t : fr_.Texts()) {
    if (t.Text.starts_with("An entry")) longOne.push_back(t);
  }
  ASSERT_EQ(longOne.size(), 1u);
  EXPECT_LT(longOne[0].Text.size(), sb_.Items[0].Label.size()) << "cut short";
  EXPECT_LT(longOne[0].Bounds.Max.Y - longOne[0].Bounds.Min.Y, 30.f) << "one line";
  EXPECT_FALSE(HasText("Settings")) << "the last entry is below the fold";
  // The wheel needs a pointer position inside the list. The point is taken once, because the entry
  // moves away with the scrolling while the point stays over the list.
  const gui::PointF inList = CentreOf("Duties");
  for (int i = 0; i < 10; ++i) {
    fr_.Wheel(inList, {0, 120});
    Frame();
  }
  EXPECT_TRUE(HasText("Settings"));
  EXPECT_GT(sb_.NavList.Position.First, 0);
}

TEST_F(SidebarFrame, CollapsedRailDrawsGlyphsInTheDarkTheme) {
  // The stored dark-grey glyphs are recoloured on the dark column.
  Show("checkout");
  Frame(true);
  // Recolouring shows only in pixels, so the frame is painted here instead of being read from its
  // records.
  base::Image img = fr_.Paint();
  const gui::Color bg = components::DarkPalette().SidebarBg;
  int bright = 0;
  // Below the square mark, whose letter is white.
  for (int y = 120; y < img.height; ++y) {
    for (int x = 0; x < 64; ++x) {
      const std::uint32_t px = img.At(x, y);
      // A pixel is packed with red in the top byte, then green, blue and alpha, so 0xRRGGBBAA
      // shifted by 24, 16 and 8 gives the three colours.
      const int r = int(px >> 24), g = int((px >> 16) & 0xFF), b = int((px >> 8) & 0xFF);
      // All three channels must exceed the column by more than 80. This leaves out the column
      // itself and any coloured shape that is strong in one or two channels only.
      if (r > bg.R + 80 && g > bg.G + 80 && b > bg.B + 80) ++bright;
    }
  }
  EXPECT_GT(bright, 200);
}

TEST_F(SidebarFrame, BadgesDrawnInBothStates) {
  struct Case {
    int count;
    const char* text;  // empty: no badge
  } cases[] = {{0, ""}, {-1, ""}, {7, "7"}, {100, "99+"}, {1000, "99+"}};
  for (bool collapsed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.count) + (collapsed ? " collapsed" : " expanded"));
      Show("checkout");
      // Set after Show, because ShowTable collapses the checkout column and clears its badges.
      sb_.Collapsed = collapsed;
      sb_.SetBadge("offline_orders", c.count);
      sb_.SetBadge("no_such_panel", 5);
      Frame();
      // Counts every text a wrong badge could show as well as the right one: "0" or "-1" would be
      // a badge for a count that has none, and "5" the one set for an unknown panel.
      int badges = 0;
      for (auto& t : fr_.Texts()) {
        if (t.Text == "7" || t.Text == "99+" || t.Text == "5" || t.Text == "0" || t.Text == "-1")
          ++badges;
      }
      EXPECT_EQ(badges, *c.text ? 1 : 0);
      if (*c.text) {
        EXPECT_TRUE(HasText(c.text));
      }
    }
  }
}

TEST_F(SidebarFrame, ShortRailKeepsItsLowerControlsReachable) {
  Show("checkout");
  fr_.Resize({1280, 600});
  Frame();
  auto strokes = fr_.Strokes();
  ASSERT_EQ(strokes.size(), 1u) << "the expand chevron";
  // The whole chevron must lie above the window's lower edge at 600, or the click below could not
  // reach it.
  EXPECT_LT(strokes[0].Bounds.Max.Y, 600.f);
  EXPECT_EQ(fr_.FillsOf(kLightModeDot).size(), 1u) << "the theme dot";
  fr_.Click({(strokes[0].Bounds.Min.X + strokes[0].Bounds.Max.X) / 2,
             (strokes[0].Bounds.Min.Y + strokes[0].Bounds.Max.Y) / 2});
  Frame();
  EXPECT_FALSE(sb_.Collapsed);
}

TEST_F(SidebarFrame, UpdateBannerStages) {
  Frame();
  EXPECT_FALSE(HasText("Update available")) << "hidden in stage 0";

  // The version and size given here stay in the banner through the later stages, so this call has
  // to come before the progress and the failure.
  sb_.Update.HandleUpdateAvailable("2.4.0", "48 MB");
  sb_.Update.HandleDownloadProgress(0.42);
  Frame();
  EXPECT_TRUE(HasText("v2.4.0 \u2022 48 MB  \u2022  Downloading\u2026 42%"));
  // The track is the accent colour at alpha 51, a fifth of 255, which tells it apart from the
  // opaque fill on top of it.
  gui::Color track = components::Accent;
  track.A = 51;
  auto tracks = fr_.FillsOf(track);
  ASSERT_EQ(tracks.size(), 1u);
  const float w = tracks[0].Bounds.Max.X - tracks[0].Bounds.Min.X;
  bool fill = false;
  // The fill starts at the track's top left corner, and its width is cut down to a whole pixel: a
  // track 205 wide gives 86.1 and so 86.
  for (const auto& f : fr_.FillsOf(components::Accent)) {
    if (f.Bounds.Min == tracks[0].Bounds.Min &&
        f.Bounds.Max.X - f.Bounds.Min.X == float(int(w * 0.42)))
      fill = true;
  }
  EXPECT_TRUE(fill) << "the bar is filled to 42%";

  // No error is passed, so the banner has to supply the general line that is checked below.
  sb_.Update.HandleDownloadFailed(nullptr);
  Frame();
  auto title = TextsOf(fr_, "Update failed");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].Color, kUpdateFailedColor);
  EXPECT_TRUE(HasText("Update download failed"));
  ClickText("Retry");
  Frame();
  EXPECT_EQ(std::ranges::count(calls_, std::string("retry")), 1);
  // The retry keeps the version and size but drops the 42% reached before the failure.
  EXPECT_TRUE(HasText("v2.4.0 \u2022 48 MB  \u2022  Preparing download\u2026"));

  // The collapsed rail shows nothing of it.
  sb_.Collapsed = true;
  Frame();
  EXPECT_FALSE(HasText("Update available"));
}

}  // namespace
}  // namespace viza::ui::sidebar_test
