/*
 * Checks the two label helpers with tables and the tab bar by drawing it and reading back the
 * recorded texts, colours, click areas and redraw time. Most bar tests go through a whole checkout
 * panel built over the fixture's cart, tabs and fixed clock, while the age test draws a bar alone.
 * A test parks a sale, draws a frame, and only then looks for a text or clicks on it, since both
 * work on what the last frame drew.
 */
#include "internal/ui/panels/checkout/tab_bar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/utf8.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/checkout_panel.h"

namespace viza::ui::checkout::tab_bar_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::viza::checkout::SearchResult;
using namespace std::chrono_literals;

TEST(FirstNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The "@x" case covers an "@" in first place, which is not a cut and has no upper case. "émile"
  // needs its first letter read as a whole character, as it takes two bytes.
  for (const Case c : {Case{"  ada obi ", "Ada"}, Case{"x@y", "X"}, Case{"@x", "@x"}, Case{"", ""},
                       Case{"   ", ""}, Case{"\u00e9mile zola", "\u00c9mile"},
                       Case{"Ada.Obi@example.com", "Ada.Obi"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(firstName(c.in), c.want);
  }
}

TEST(ShortTabLabelTest, CutsWholeCharactersAtTenBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Ten bytes pass uncut. "é" takes two bytes, so five fill the limit exactly, while "€" takes
  // three, so the cut falls at 9 and not at 10.
  const Case cases[] = {
      {"Tab 3", "Tab 3"},
      {"0123456789", "0123456789"},
      {"Restaurant table", "Restaurant.."},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u00e9.."},
      {"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", "\u20ac\u20ac\u20ac.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortTabLabel(c.in), c.want);
    EXPECT_TRUE(base::IsValidUTF8(shortTabLabel(c.in)));
  }
}

// Time moves only when a test writes to at. The panel and the bar hold a pointer to the clock, so
// the next frame sees the new time.
struct FixedClock final : base::Clock {
  base::Time Now() const override { return at; }
  base::Time at;
};

class TabBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::testing::EnsureGuiApplication();
    auto th = NewBriskoTheme("light");
    ASSERT_TRUE(th.ok());
    theme_ = *th;
    clock_.at = base::Now();
    CheckoutPanelOptions o;
    // The delayed call is never run, and the function handed back does nothing, so no timer can
    // change the panel between a test's frames.
    o.After = [](std::chrono::milliseconds, std::function<void()>) {
      return std::function<void()>([] {});
    };
    o.Run = gui::testing::RunInPlace;
    o.Cart = &cart_;
    o.Tabs = &tabs_;
    o.Clock = &clock_;
    // The set is read at each call, so a test can mark a tab as pending after the panel was built.
    o.TabPending = [this](const std::string& id) { return pending_.contains(id); };
    panel_ = NewCheckoutPanel(nullptr, &frame_, base::Logger(), nullptr, std::move(o));
  }
  void Add(std::string id) {
    SearchResult r;
    r.PublicID = id;
    r.Name = "Item " + id;
    r.Price = "2.00";
    r.Currency = "EUR";
    ASSERT_THAT(cart_.AddItem(r), base::testing::IsOk());
  }
  // A parked sale of `lines` lines stamped by `cashier`.
  ::viza::checkout::DraftTab Park(int lines, std::string cashier = "") {
    // The lines go into whatever the cart holds, so a test parks first and adds its live item
    // afterwards; otherwise the line count in the title would be off.
    for (int i = 0; i < lines; ++i) Add("p" + std::to_string(i));
    cart_.SetCashier(cashier);
    const std::string id = tabs_.ParkCurrent(cart_);
    for (const auto& t : tabs_.Tabs()) {
      if (t.ID == id) return t;
    }
    // A function that returns a value cannot use ASSERT, so the failure is recorded and an empty
    // tab is returned.
    ADD_FAILURE() << "not parked";
    return {};
  }
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, *theme_.Theme); });
  }
  std::optional<gui::testing::TextRecord> Find(std::string_view text) {
    // The whole text must match, so a title has to be given with its count, such as " (2)" at its
    // end.
    for (const auto& t : fr_.Texts()) {
      if (t.Text == text) return t;
    }
    return std::nullopt;
  }
  void ClickOn(std::string_view text) {
    auto t = Find(text);
    ASSERT_TRUE(t) << text;
    // The middle of the title lies inside the chip and away from the close button, so this click
    // opens the tab.
    fr_.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
  }

  BriskoTheme theme_;
  FixedClock clock_;
  ::viza::checkout::Cart cart_;
  ::viza::checkout::DraftTabManager tabs_;
  std::set<std::string> pending_;
  gui::QueuedFrame frame_;
  // Declared after the clock, cart, tabs and frame it was given pointers to, so the fixture lets
  // go of the panel before they are destroyed.
  std::shared_ptr<CheckoutPanel> panel_;
  gui::testing::FrameRunner fr_{{1600, 1000}};
};

TEST_F(TabBarTest, ChipsAgeAndTurnStaleAfterAnHour) {
  const auto tab = Park(2, "  ada obi ");
  const std::string title = tab.Label + " (2)";
  struct Case {
    std::chrono::seconds age;
    const char* want;  // nullptr: no age shown
    bool stale;
  };
  // One hour exactly is already stale, and 59 minutes is not, which pins the limit as inclusive.
  // At 30 s the age is "now", which is left undrawn.
  for (const Case c :
       {Case{30s, nullptr, false}, Case{59min, "59m", false}, Case{60min, "1h", true}}) {
    SCOPED_TRACE(c.age.count());
    // The time is counted from the tab's own stamp, not from SetUp, so that the 60 minute case
    // falls exactly on the limit.
    clock_.at = tab.CreatedAt + c.age;
    Frame();
    auto chip = Find(title);
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->Color,
              c.stale ? components::Danger : components::PaletteFor(*theme_.Theme).TextSecondary);
    EXPECT_TRUE(Find("\u00b7 Ada").has_value());
    // Two lines at 2.00 make 4.00; the total may come with or without the currency sign.
    EXPECT_TRUE(Find("\u20ac4.00").has_value() || Find("4.00").has_value());
    if (c.want == nullptr) {
      EXPECT_FALSE(Find("now").has_value());
    } else {
      EXPECT_TRUE(Find(c.want).has_value());
    }
    // The faint danger fill must be there when the chip is stale and absent when it is not, so one
    // comparison checks both ways.
    EXPECT_EQ(fr_.FillsOf(components::MulAlpha(components::Danger, 8)).empty(), !c.stale);
    // The stale border: #E2566F at 102/255.
    bool border = false;
    for (const auto& st : fr_.Strokes()) {
      border |= st.Color == components::MulAlpha(components::Danger, 102);
    }
    EXPECT_EQ(border, c.stale);
  }
}

TEST_F(TabBarTest, APendingTabCannotBeOpened) {
  const auto tab = Park(1);
  pending_.insert(tab.ID);
  // The live item tells the two sales apart: had the click opened the tab, the cart's first line
  // would be "p0".
  Add("live");
  Frame();
  const std::string title = tab.Label + " \u00b7 Cancel pending approval";
  auto chip = Find(title);
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->Color, components::WarningColors(*theme_.Theme).Text);
  ClickOn(title);
  // The click handler asks for another frame after a click, so the second one gives the flashed
  // text time to be drawn.
  Frame();
  Frame();
  EXPECT_THAT(fr_.Texts().size(), ::testing::Gt(0u));
  EXPECT_TRUE(Find("Cancel pending approval for " + tab.Label).has_value());
  EXPECT_EQ(cart_.Items().at(0).ProductID, "live");
  EXPECT_EQ(tabs_.Tabs().size(), 1u);
}

TEST_F(TabBarTest, AChipClickSwapsTheSaleForTheTab) {
  const auto tab = Park(2);
  Add("live");
  Frame();
  ClickOn(tab.Label + " (2)");
  Frame();
  Frame();
  // The tab's two lines are now in the cart and the live sale took its place in the row, so there
  // is still one tab, with a count of 1.
  EXPECT_EQ(cart_.ItemCount(), 2);
  ASSERT_EQ(tabs_.Tabs().size(), 1u);
  const auto parked = tabs_.Tabs()[0];
  EXPECT_EQ(parked.Snapshot.Items.at(0).ProductID, "live");
  EXPECT_TRUE(Find(parked.Label + " (1)").has_value());
  EXPECT_FALSE(Find(tab.Label + " (2)").has_value());
}

// The ages read true without input, redrawn only when one changes, and a
// chip does not grow when its age appears or gains a digit: a tap aimed at a
// close button lands on it.
TEST_F(TabBarTest, AgesRedrawOnTimeAndMoveNoChip) {
  const auto first = Park(2, "ada");
  Park(1, "bo");
  Park(3);
  // A bar of its own, without the panel, so that the recorded areas are just those of the chips
  // and their close buttons. The functions not given here stay empty, which the bar allows.
  DraftTabBar bar({.Tabs = &tabs_, .Cart = &cart_, .Clock = &clock_});
  gui::testing::FrameRunner fr({1600, 200});
  auto frame = [&] {
    fr.Frame([&](gui::Context& ctx) { return bar.layoutDraftTabBar(ctx, *theme_.Theme); });
  };
  auto areas = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr.Areas()) out.push_back(a.Bounds);
    return out;
  };
  auto shows = [&](std::string_view text) {
    return std::ranges::any_of(fr.Texts(), [&](const auto& t) { return t.Text == text; });
  };
  // The first tab is the oldest, so its age is the first to change, and the expected redraw times
  // are worked out from it alone.
  clock_.at = first.CreatedAt;
  frame();
  // These positions are taken while no age is drawn, so each later comparison also proves that the
  // empty slot was already reserved.
  const auto before = areas();
  ASSERT_GE(before.size(), 6u) << "three chips and their close buttons";
  struct Case {
    std::chrono::seconds age;
    const char* shown;  // nullptr: no age drawn
    std::chrono::seconds next;
  };
  // next is the time left until the text changes: 80 s shows "1m" until 120 s, so 40 s. From one
  // hour on the text changes by the hour, so 10 h 45 min leaves 15 minutes.
  for (const Case c : {Case{20s, nullptr, 40s}, Case{80s, "1m", 40s}, Case{9min + 50s, "9m", 10s},
                       Case{10min + 30s, "10m", 30s}, Case{59min + 59s, "59m", 1s},
                       Case{1h + 10s, "1h", 1h - 10s}, Case{10h + 45min, "10h", 15min}}) {
    SCOPED_TRACE(c.age.count());
    clock_.at = first.CreatedAt + c.age;
    frame();
    if (c.shown != nullptr) {
      EXPECT_TRUE(shows(c.shown)) << c.shown;
    } else {
      EXPECT_FALSE(shows("now"));
    }
    EXPECT_EQ(areas(), before) << "a chip or close button moved";
    EXPECT_TRUE(fr.RedrawAt().has_value()) << "no redraw asked for the age";
    // A missing redraw is already recorded as a failure; going on would read an empty optional.
    if (!fr.RedrawAt()) continue;
    // The redraw time is on the frame runner's clock, not on clock_, so it is compared with the
    // runner's now.
    const auto in = *fr.RedrawAt() - fr.Now();
    // The redraw may come up to a second early but not late, since a late one would leave an old
    // age on screen.
    EXPECT_LE(in, c.next);
    EXPECT_GT(in, c.next - 1s) << "a redraw sooner than the age changes";
  }
}

TEST_F(TabBarTest, NoTabsNoBar) {
  Frame();
  // A chip's title has " (" before its line count, so a panel without that text has drawn no chip.
  for (const auto& t : fr_.Texts()) EXPECT_EQ(t.Text.find(" ("), std::string::npos) << t.Text;
}

}  // namespace
}  // namespace viza::ui::checkout::tab_bar_test
