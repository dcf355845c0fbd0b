// The Open Tabs screen in frames: the header and empty state, rows and
// ages, resuming, deleting through the tab rules and the cancel dialog, the
// flash, over parked tabs in a real database file and the fake cloud.
#include "internal/ui/panels/checkout/saved_tabs_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/modules/checkout/pos_pay.h"
#include "internal/testing/eventually.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/panels/checkout/store_hold_test.h"
#include "internal/ui/panels/checkout/void_screens_fixture_test.h"

namespace viza::ui::checkout::saved_tabs_panel_test {
namespace {

using base::testing::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::viza::checkout::DraftTab;
using namespace std::chrono_literals;
namespace c = components;

// Drives the panel by hand: fr_ draws frames and delivers clicks, while answers from tasks wait in
// frame_ until a test drains it. Two clocks run apart, wall_ for the tabs' ages and fr_.Now() for
// the flash and the delete window, so a test can move one without the other. A test builds the
// panel first, then parks tabs and draws.
class SavedTabsPanelTest : public VoidScreensFixture {
 protected:
  // scanHeld answers on the resume's check, a task.
  void Build(std::function<bool()> scanHeld = [] { return false; }) {
    // Wraps the plain bool as a successful result, so panels built this way see only held or not
    // held, not a failed read.
    BuildReading([scanHeld = std::move(scanHeld)](const base::Context&) -> base::Result<bool> {
      return scanHeld();
    });
  }
  // The saved scan checkout read from the recovery row, as the module does.
  void BuildOverTheRecoveryRow() {
    // The recovery store is given staff_, so this user and store must match the "u1" and "7" the
    // resume test uses for its row.
    staff_.SetSession("sess-1", auth::UserInfo{.ID = "u1"},
                      auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"});
    // The store is made anew on each check, so the answer is the row as it stands then, not as it
    // stood when the panel was built.
    BuildReading([this](const base::Context& ctx) -> base::Result<bool> {
      auto rec = ::viza::checkout::PosPayRecoveryStore(db_.get(), staff_).Load(ctx);
      return rec.ok() && rec->has_value();
    });
  }
  void BuildReading(std::function<base::Result<bool>(const base::Context&)> saved) {
    Open();
    SavedTabsOptions o;
    o.Tabs = &tabs_;
    o.Cart = &cart_;
    o.Services = Services();
    o.ScanCheckoutSaved = std::move(saved);
    o.Clock = &wall_;
    // Running on the runner's clock lets fr_.Advance end a flash or pass time between two delete
    // taps without real waiting.
    o.FrameNow = [this] { return fr_.Now(); };
    // With a null module nothing can be taken from it, so the tabs, cart, services and scan check
    // all have to come in through the options.
    panel_ = NewSavedTabsPanel(nullptr, &frame_, log_.Logger(), std::move(o));
    panel_->OnNavigate = [this](const std::string& id) { shown_.push_back(id); };
  }
  void TearDown() override {
    // The panel goes before the base fixture is taken down, because it holds pointers to the
    // frame, tabs, cart and clock.
    panel_.reset();
    VoidScreensFixture::TearDown();
  }
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, *th_.Theme); });
  }
  // A frame once a resume's check has answered through the frame's queue.
  void Checked() {
    // The check's answer sits in the frame's queue, so each poll has to drain it; waiting alone
    // would leave checkingScan true until the limit. A failed ASSERT here leaves only this helper,
    // not the calling test.
    ASSERT_TRUE(::viza::testing::Eventually(
        [&] {
          frame_.Drain();
          return !panel_->checkingScan();
        },
        std::chrono::seconds(60)))
        << "the saved scan checkout was never read";
    Frame();
  }
  DraftTab Only() {
    auto tabs = tabs_.Tabs();
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the next line then keeps an empty list from being indexed.
    EXPECT_THAT(tabs, SizeIs(1));
    return tabs.empty() ? DraftTab{} : tabs[0];
  }
  // A tab the kitchen has under a reference.
  DraftTab ParkFired() {
    ParkTab("client:k1");
    return Only();
  }

  BriskoTheme th_ = Theme("light");
  gui::testing::FrameRunner fr_{{1200, 800}};
  base::FakeClock wall_{base::Now()};
  auth::AuthState staff_;
  ::viza::checkout::Cart cart_;
  std::shared_ptr<SavedTabsPanel> panel_;
  std::vector<std::string> shown_;
};

TEST_F(SavedTabsPanelTest, IsTheOpenTabsScreen) {
  Build();
  EXPECT_EQ(panel_->ID(), "saved_tabs");
  EXPECT_EQ(panel_->Title(), "Open Tabs");
  EXPECT_EQ(panel_->Icon(), "");
  Frame();
  auto texts = Texts(fr_);
  // An exact list, so a count pill or a flash drawn on the empty screen would fail here.
  EXPECT_THAT(texts, ElementsAre("Open Tabs", "No open tabs", "Parked carts will appear here"));
  for (const char* line : {"No open tabs", "Parked carts will appear here"}) {
    auto t = TextOf(fr_, line);
    ASSERT_TRUE(t.has_value());
    // 600 is the middle of the 1200-wide frame, with 2 of leeway.
    EXPECT_NEAR((t->Bounds.Min.X + t->Bounds.Max.X) / 2, 600, 2) << line << " centred";
    EXPECT_EQ(t->Color, c::PaletteFor(*th_.Theme).TextTertiary);
  }
}

TEST_F(SavedTabsPanelTest, RowsPillAndAges) {
  Build();
  ParkTab("");
  const DraftTab tab = Only();
  struct Case {
    std::chrono::seconds age;
    const char* shown;
    bool old;
    std::chrono::seconds next;  // when the text or the look changes
  };
  // The ages sit on both sides of each change. At 59 s the text is "now" with 1 s to go; at 60 s
  // it is "1m ago" and holds for another 60 s; at 59 min 59 s the hour is 1 s away; at 1 h,
  // kOldTab, the row turns red and the next change is at 2 h.
  for (const Case& k : {Case{59s, "now", false, 1s}, Case{60s, "1m ago", false, 60s},
                        Case{59min + 59s, "59m ago", false, 1s}, Case{1h, "1h ago", true, 1h}}) {
    SCOPED_TRACE(k.shown);
    // Set from the tab's own creation time, so the age is exact however long the test has taken.
    wall_.Set(tab.CreatedAt + k.age);
    Frame();
    // Redrawn when it changes, not before, whatever the input.
    ASSERT_TRUE(fr_.RedrawAt().has_value()) << "no redraw asked for the age";
    // The age comes from the wall clock but the redraw is asked in frame time, so the gap is
    // measured from fr_.Now().
    EXPECT_EQ(*fr_.RedrawAt() - fr_.Now(), k.next);
    auto texts = Texts(fr_);
    EXPECT_THAT(texts, Contains("1 tab"));
    EXPECT_THAT(texts, Contains("1 item"));
    EXPECT_THAT(texts, Contains(k.shown));
    auto label = TextOf(fr_, "Tab 1");
    auto total = TextOf(fr_, "\u20a65.00");
    ASSERT_TRUE(label && total);
    EXPECT_EQ(label->Color, k.old ? c::Danger : th_.Theme->Fg);
    EXPECT_EQ(total->Color, k.old ? c::Danger : th_.Theme->Fg);
    EXPECT_EQ(fr_.FillsOf(c::MulAlpha(c::Danger, 8)).size(), k.old ? 1u : 0u) << "row tint";
    bool dot = false;
    // Other things may be filled in the same solid red, so the dot is told by its size, 8 by 8 to
    // within half a unit.
    for (const auto& f : fr_.FillsOf(c::Danger)) {
      dot |= std::abs(f.Bounds.Max.X - f.Bounds.Min.X - 8) < 0.5f &&
             std::abs(f.Bounds.Max.Y - f.Bounds.Min.Y - 8) < 0.5f;
    }
    EXPECT_EQ(dot, k.old) << "the 8-dp dot";
  }
}

TEST_F(SavedTabsPanelTest, ResumeParksTheCounterSaleAndShowsCheckout) {
  Build();
  ParkTab("");
  const DraftTab tab = Only();
  ::viza::checkout::CartItem item;
  item.LineID = "l9";
  item.ProductID = "p9";
  item.Name = "Zobo";
  item.UnitPrice = base::Decimal(2);
  item.Quantity = base::Decimal(3);
  ::viza::checkout::CartSnapshot snap;
  snap.Items.push_back(item);
  // Puts an unparked sale in the cart, which the resume must park before it loads the tab, or the
  // Zobo would be lost.
  cart_.Restore(snap);
  Frame();
  ASSERT_TRUE(ClickText(fr_, "Tab 1"));
  Frame();
  Checked();
  EXPECT_THAT(shown_, ElementsAre("checkout"));
  ASSERT_THAT(cart_.Snapshot().Items, SizeIs(1));
  EXPECT_EQ(cart_.Snapshot().Items[0].Name, "Suya") << "the tab is in the cart";
  auto tabs = tabs_.Tabs();
  ASSERT_THAT(tabs, SizeIs(1));
  // The count is one before and after, so only the changed ID shows that the resumed tab left the
  // list and another was parked.
  EXPECT_NE(tabs[0].ID, tab.ID);
  EXPECT_EQ(tabs[0].Snapshot.Items.at(0).Name, "Zobo") << "the counter sale was parked";
}

TEST_F(SavedTabsPanelTest, APendingCancelRefusesResumeWithAFlashThatLeavesOnItsOwn) {
  Build();
  const DraftTab tab = ParkFired();
  // Set before the request, so that the cancel made next is still waiting for a decision.
  voids_->SetNewStatus("pending_approval");
  ASSERT_THAT(mgr_->RequestTabVoid(ctx_, "other", "spilt", tab).Status, IsOk());
  Frame();
  EXPECT_THAT(Texts(fr_), Contains("Cancel pending approval"));
  EXPECT_THAT(Texts(fr_), Not(Contains("Cancel pending approval \u00b7 Tab 1")))
      << "a cancel in flight has no card here";
  // Taken before the click; the frames drawn since do not advance the clock, so the flash starts
  // at this same time.
  const gui::Time at = fr_.Now();
  ASSERT_TRUE(ClickText(fr_, "Tab 1"));
  Frame();
  Frame();  // the flash shows from the frame after the click
  EXPECT_THAT(shown_, IsEmpty());
  EXPECT_TRUE(cart_.IsEmpty());
  EXPECT_THAT(Texts(fr_), Contains("Cancel pending approval for Tab 1"));
  // The flash still shows at exactly 5 s, so the redraw is asked 100 ms later, when drawing again
  // will clear it.
  EXPECT_EQ(frame_.RedrawAt(), at + 5100ms) << "a redraw for when it ends";
  fr_.Advance(5s);
  Frame();
  EXPECT_THAT(Texts(fr_), Contains("Cancel pending approval for Tab 1")) << "5 s included";
  fr_.Advance(100ms);
  Frame();
  EXPECT_THAT(Texts(fr_), Not(Contains("Cancel pending approval for Tab 1")));
  // The delete button is guarded the same way.
  ASSERT_TRUE(ClickDescribed(fr_, "Delete saved tab"));
  Frame();
  Frame();
  EXPECT_THAT(Texts(fr_), Contains("Cancel pending approval for Tab 1"));
  EXPECT_THAT(tabs_.Tabs(), SizeIs(1));
}

TEST_F(SavedTabsPanelTest, ASavedScanCheckoutHoldsTheCart) {
  Build([] { return true; });
  ParkTab("");
  Frame();
  ASSERT_TRUE(ClickText(fr_, "Tab 1"));
  Frame();
  Checked();
  Frame();
  EXPECT_THAT(shown_, IsEmpty());
  // A refused resume leaves the tab parked.
  EXPECT_THAT(tabs_.Tabs(), SizeIs(1));
  EXPECT_THAT(Texts(fr_), Contains(std::string(kScanCheckoutHoldsCart)));
}

// Whether a saved scan checkout holds the cart is read from its row off the
// frame: with the store held by another writer the frames go on and say it
// is being checked, a second press is the same check, and once read the tab
// is resumed, or refused while the row is there.
TEST_F(SavedTabsPanelTest, AResumeReadsTheSavedScanCheckoutOffTheFrame) {
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "a saved scan checkout" : "none saved");
    BuildOverTheRecoveryRow();
    const std::string row = ::viza::checkout::PosPayRecoveryRowID("u1", "7");
    // Each pass starts without a row, whatever the one before it left.
    ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM active_cart WHERE id = ?", row), IsOk());
    if (saved) {
      const ::viza::checkout::PosPayRecovery rec{
          .ActorID = "u1", .StoreID = "7", .MintKey = "m1", .ChannelID = "1"};
      ASSERT_THAT(::viza::checkout::PosPayRecoveryStore(db_.get(), staff_).Save(ctx_, &rec),
                  IsOk());
    }
    ParkTab("");
    // Read from the tab, so the test does not depend on how the second pass numbers it.
    const std::string label = Only().Label;
    Frame();
    shown_.clear();
    {
      // The hold lasts to the end of this block, keeping the check unanswered while the frames are
      // tested. It must be released before Checked, which waits for that answer.
      StoreHold hold(*db_);
      ASSERT_TRUE(ClickText(fr_, label));
      Frame();
      Frame();
      ASSERT_TRUE(ClickText(fr_, label));
      Frame();
      ASSERT_FALSE(hold.TimedOut()) << "the frame waited for the held store";
      EXPECT_TRUE(panel_->checkingScan());
      EXPECT_THAT(Texts(fr_), Contains(std::string(kCheckingScanCheckout)));
      EXPECT_THAT(shown_, IsEmpty());
    }
    Checked();
    Frame();
    if (saved) {
      EXPECT_THAT(shown_, IsEmpty());
      EXPECT_THAT(tabs_.Tabs(), SizeIs(1));
      EXPECT_THAT(Texts(fr_), Contains(std::string(kScanCheckoutHoldsCart)));
    } else {
      EXPECT_THAT(shown_, ElementsAre("checkout")) << "resumed once, however often pressed";
      // The cart was empty, so the resume had no counter sale to park and the list ends empty.
      EXPECT_THAT(tabs_.Tabs(), IsEmpty());
      EXPECT_THAT(Texts(fr_), Not(Contains(std::string(kCheckingScanCheckout))));
    }
    // The loop reuses one fixture, so each pass undoes its own state: the panel first, as it
    // points at the rest, then the cart, which the resumed pass fills, and the tabs, which the
    // refused pass leaves parked.
    panel_.reset();
    cart_.Clear();
    for (const DraftTab& t : tabs_.Tabs()) tabs_.Remove(t.ID);
    tabs_.WaitWritten();
    TearDownManagerState();
  }
}

TEST_F(SavedTabsPanelTest, DeleteTakesTwoTaps) {
  Build();
  ParkTab("");
  Frame();
  ASSERT_TRUE(ClickDescribed(fr_, "Delete saved tab"));
  Frame();
  Frame();
  EXPECT_THAT(Texts(fr_), Contains("Tap delete again to remove Tab 1"));
  // 3 s later the second tap still counts as the confirmation.
  fr_.Advance(3s);
  ASSERT_TRUE(ClickDescribed(fr_, "Delete saved tab"));
  Frame();
  Frame();
  EXPECT_THAT(Texts(fr_), Contains("Tab 1 deleted"));
  EXPECT_THAT(tabs_.Tabs(), IsEmpty());
  EXPECT_THAT(Texts(fr_), Contains("No open tabs"));
}

// The flash of a first delete tap does not push the list down: the second
// tap, where the first was, deletes that tab instead of opening the one
// that moved under it.
TEST_F(SavedTabsPanelTest, TheFlashLeavesTheRowsWhereTheyAre) {
  Build();
  ParkTab("");
  // Two tabs, so index 1 below means the second row, Tab 2, with another row above it to hit by
  // mistake.
  ParkTab("");
  Frame();
  auto areas = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
    return out;
  };
  const auto before = areas();
  const auto title = TextOf(fr_, "Open Tabs");
  ASSERT_TRUE(title.has_value());
  ASSERT_TRUE(ClickDescribed(fr_, "Delete saved tab", 1));
  Frame();
  Frame();
  const auto flash = TextOf(fr_, "Tap delete again to remove Tab 2");
  ASSERT_TRUE(flash.has_value()) << "the first tap's prompt";
  // Compares every clickable area in order, so an added or missing one fails as well as a moved
  // one.
  EXPECT_EQ(areas(), before) << "a row or button moved when the flash showed";
  // In the header, beside the title, drawn whole.
  EXPECT_LT(flash->Bounds.Max.Y, before.front().Min.Y + 1);
  EXPECT_GT(flash->Bounds.Min.X, title->Bounds.Max.X);
  EXPECT_EQ(TextOf(fr_, "Open Tabs")->Bounds, title->Bounds);
  if (const char* keep = std::getenv("VIZA_SCREENSHOT_DIR"); keep != nullptr && *keep != '\0') {
    EXPECT_THAT(fr_.WritePNG(std::string(keep) + "/open-tabs-flash.png", th_.Theme->Bg), IsOk());
  }
  fr_.Advance(1s);
  ASSERT_TRUE(ClickDescribed(fr_, "Delete saved tab", 1));
  Frame();
  Frame();
  EXPECT_THAT(shown_, IsEmpty()) << "no tab was opened";
  ASSERT_THAT(tabs_.Tabs(), SizeIs(1));
  EXPECT_EQ(tabs_.Tabs()[0].Label, "Tab 1");
  EXPECT_THAT(Texts(fr_), Contains("Tab 2 deleted"));
}

TEST_F(SavedTabsPanelTest, AKitchenTabIsCancelledThroughItsOwnDialog) {
  Build();
  const DraftTab tab = ParkFired();
  // A parked tab is not edited in place: a copy is marked as sent, the original removed, and the
  // copy parked again through a scratch cart, leaving cart_ untouched.
  DraftTab fired = tab;
  fired.Snapshot.StationFired = true;
  // The manager's copy is what the panel lists; mark it as sent.
  tabs_.Remove(tab.ID);
  ::viza::checkout::Cart c;
  c.Restore(fired.Snapshot);
  tabs_.ParkCurrent(c);
  Frame();
  EXPECT_THAT(Texts(fr_), Contains("1 item \u00b7 Sent to kitchen"));
  ASSERT_TRUE(ClickDescribed(fr_, "Delete saved tab"));
  Frame();
  EXPECT_TRUE(panel_->Dialog().IsOpen());
  // Parking again may give the tab another number, so only the start of the title is matched.
  EXPECT_THAT(Texts(fr_), Contains(::testing::StartsWith("Cancel tab \u00b7 Tab ")));
  // The page ignores clicks under the dialog.
  ASSERT_TRUE(ClickDescribed(fr_, "Delete saved tab"));
  Frame();
  EXPECT_THAT(shown_, IsEmpty());
  ASSERT_TRUE(ClickText(fr_, "Customer changed mind"));
  Frame();
  // The first press only arms the button, which changes its text; the second press, on the new
  // text, sends the request.
  ASSERT_TRUE(ClickText(fr_, "Cancel tab"));
  Frame();
  ASSERT_TRUE(ClickText(fr_, "Tap again to confirm"));
  Frame();
  // The request answers through the frame's queue.
  ASSERT_TRUE(::viza::testing::Eventually(
      [&] {
        frame_.Drain();
        return !panel_->Dialog().Submitting();
      },
      60s));
  Frame();
  EXPECT_FALSE(panel_->Dialog().IsOpen());
  // One request in all, although the delete button was pressed twice and the cancel button twice.
  EXPECT_THAT(Posts(kTabPath), SizeIs(1));
  auto texts = Texts(fr_);
  EXPECT_THAT(texts, Contains(::testing::EndsWith(" cancelled"))) << "the flash and the card";
  EXPECT_THAT(texts, Contains("The kitchen will get a cancel ticket."));
}

}  // namespace
}  // namespace viza::ui::checkout::saved_tabs_panel_test
