/*
 * Draws the checkout panel through a frame runner and checks that age-restricted cart lines ask
 * for an ID check, and that payment and the kitchen wait until it is confirmed. The test and the
 * panel share one cart, so a line added directly to it shows up in the next frame. The helpers
 * find drawn text by exact match and click at its centre, and the tests draw again before they
 * read the outcome. A counting payment overlay tells whether payment was really started. The last
 * test drives the age check object without a panel, with its own cart and a list that collects the
 * flashed messages.
 */
#include "internal/ui/panels/checkout/age_check_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/checkout_panel.h"

namespace viza::ui::checkout::age_check_ui_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::viza::checkout::SearchResult;

// The shown name is built from the id, so "wine" appears as "Item wine" in the expected texts. A
// line is restricted by a content class, by a minimum age above zero, or by both; with neither, as
// for the water, it raises no prompt.
SearchResult Restricted(std::string id, std::vector<std::string> classes, int64_t minAge = 0) {
  return SearchResult{.PublicID = id,
                      .Name = "Item " + id,
                      .Price = "5.00",
                      .Currency = "EUR",
                      .ContentClasses = std::move(classes),
                      .MinAge = minAge};
}

// Records what the sell screen asks of the payment flow.
struct CountingFlow final : PaymentOverlay {
  // Stays false even after Start(), so the panel does not see an open payment and a test can ask
  // for payment again.
  bool active() const override { return false; }
  bool scanCheckoutShowing() const override { return false; }
  // The count is the whole record: a blocked request is one that leaves it unchanged.
  void Start() override { ++starts; }
  void Cancel() override {}
  gui::Dimensions LayoutInline(gui::Context& ctx, const gui::Theme&) override {
    return {ctx.Constraints.Min, 0};
  }
  gui::Dimensions layoutPendingCheckout(gui::Context& ctx, const gui::Theme&) override {
    return {ctx.Constraints.Min, 0};
  }
  int starts = 0;
};

class AgeCheckPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::testing::EnsureGuiApplication();
    auto th = NewBriskoTheme("light");
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test runs
    // with a null panel_.
    ASSERT_TRUE(th.ok());
    theme_ = *th;
    CheckoutPanelOptions o;
    // Drops the callback and hands back a cancel function that does nothing, so work the panel
    // delays through After does not run during a test.
    o.After = [](std::chrono::milliseconds, std::function<void()>) {
      return std::function<void()>([] {});
    };
    o.Run = gui::testing::RunInPlace;
    o.Cart = &cart_;
    o.Tabs = &tabs_;
    auto flow = std::make_unique<CountingFlow>();
    // Taken before the move, which leaves the local pointer null. flow_ does not own the overlay;
    // it is for reading the count.
    flow_ = flow.get();
    o.Parts.Payment = std::move(flow);
    panel_ = NewCheckoutPanel(nullptr, &frame_, base::Logger(), nullptr, std::move(o));
  }
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, *theme_.Theme); });
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& t : fr_.Texts()) out.push_back(t.Text);
    return out;
  }
  int Count(std::string_view text) {
    int n = 0;
    for (const auto& t : fr_.Texts()) n += t.Text == text ? 1 : 0;
    return n;
  }
  // nth counts exact matches from zero and goes down only when the text is equal. With nth = 1 the
  // first match lowers it to 0 and the second is returned.
  std::optional<gui::testing::TextRecord> Find(std::string_view text, int nth = 0) {
    for (const auto& t : fr_.Texts()) {
      if (t.Text == text && nth-- == 0) return t;
    }
    return std::nullopt;
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on with its next line.
  void ClickText(std::string_view text, int nth = 0) {
    auto t = Find(text, nth);
    ASSERT_TRUE(t.has_value()) << text;
    fr_.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
  }

  BriskoTheme theme_;
  ::viza::checkout::Cart cart_;
  ::viza::checkout::DraftTabManager tabs_;
  gui::QueuedFrame frame_;
  CountingFlow* flow_ = nullptr;
  // Declared after the cart, the tabs and the frame whose addresses it was given. Members are
  // destroyed in reverse order, so the fixture lets go of the panel first.
  std::shared_ptr<CheckoutPanel> panel_;
  gui::testing::FrameRunner fr_{{1600, 1000}};
};

TEST_F(AgeCheckPanelTest, EachRestrictedLinePromptsAndOneCheckLeavesTheOther) {
  ASSERT_THAT(cart_.AddItem(Restricted("wine", {"alcohol"})), base::testing::IsOk());
  ASSERT_THAT(cart_.AddItem(Restricted("vape", {"tobacco_vape"})), base::testing::IsOk());
  ASSERT_THAT(cart_.AddItem(Restricted("water", {})), base::testing::IsOk());
  Frame();
  EXPECT_THAT(Texts(), Contains("Check ID \u00b7 Alcohol"));
  EXPECT_THAT(Texts(), Contains("Check ID \u00b7 Tobacco / vape"));
  // Two and not three: the water has neither a class nor a minimum age.
  EXPECT_EQ(Count("Age checked"), 2);
  auto title = Find("Check ID \u00b7 Alcohol");
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(title->Color, components::WarningColors(*theme_.Theme).Text);

  ClickText("Age checked", 0);  // the wine's
  // The texts read below come from the second frame after the click, so a change made while the
  // first one handled the click has been drawn.
  Frame();
  Frame();
  EXPECT_THAT(Texts(), Not(Contains("Check ID \u00b7 Alcohol")));
  EXPECT_THAT(Texts(), Contains("Check ID \u00b7 Tobacco / vape"));
  EXPECT_THAT(Texts(), Contains("Age checked: Item wine"));

  ClickText("Remove");
  Frame();
  Frame();
  // Wine and water are left. The message below shows that the button belonged to the vape, the one
  // line still waiting for a check.
  EXPECT_EQ(cart_.ItemCount(), 2);
  EXPECT_THAT(Texts(), Contains("Removed Item vape: age not confirmed"));
  EXPECT_EQ(Count("Age checked"), 0);
}

// Neither line has a content class, so the minimum age alone raises the prompts. Confirming 21
// also settles the 18 of the other line, and the buttons go from two to none with one click.
TEST_F(AgeCheckPanelTest, AConfirmedHigherAgeCoversALowerOne) {
  ASSERT_THAT(cart_.AddItem(Restricted("beer", {}, 18)), base::testing::IsOk());
  ASSERT_THAT(cart_.AddItem(Restricted("spirit", {}, 21)), base::testing::IsOk());
  Frame();
  EXPECT_EQ(Count("Age checked"), 2);
  ClickText("Age checked", 1);  // the 21+ line
  Frame();
  Frame();
  EXPECT_EQ(Count("Age checked"), 0);
  EXPECT_TRUE(cart_.PendingAgeChecks().empty());
}

TEST_F(AgeCheckPanelTest, PaymentAndTheKitchenWaitForTheCheck) {
  ASSERT_THAT(cart_.AddItem(Restricted("wine", {"alcohol"})), base::testing::IsOk());
  Frame();
  fr_.Key("F2");
  Frame();
  Frame();
  EXPECT_EQ(flow_->starts, 0);
  EXPECT_THAT(Texts(), Contains(std::string(kAgeCheckBeforePayment)));
  // A block reads as one, not in the tone of an item added.
  auto block = Find(kAgeCheckBeforePayment);
  ASSERT_TRUE(block.has_value());
  EXPECT_NE(block->Color, components::Success);
  EXPECT_EQ(block->Color, components::ToneForeground(*theme_.Theme, components::ToneWarning));
  ClickText("Choose payment (F2)");
  Frame();
  // The button is held back like the key was, so the gate does not depend on how payment is asked
  // for.
  EXPECT_EQ(flow_->starts, 0);

  ClickText("Age checked");
  Frame();
  fr_.Key("F2");
  Frame();
  EXPECT_EQ(flow_->starts, 1);
}

// A plain table of the gates and the button map, without a window.
TEST(AgeCheckUITest, GatesFlashAndButtonsArePruned) {
  gui::testing::EnsureGuiApplication();
  ::viza::checkout::Cart cart;
  std::vector<std::string> flashes;
  AgeCheckUI ui(AgeCheckDeps{.Cart = &cart,
                             .Flash = [&](std::string t) { flashes.push_back(std::move(t)); }});
  EXPECT_FALSE(ui.paymentBlockedByAgeCheck());
  EXPECT_FALSE(ui.kitchenBlockedByAgeCheck());
  EXPECT_TRUE(flashes.empty());
  ASSERT_THAT(cart.AddItem(Restricted("wine", {"alcohol"})), base::testing::IsOk());
  EXPECT_TRUE(ui.paymentBlockedByAgeCheck());
  EXPECT_TRUE(ui.kitchenBlockedByAgeCheck());
  // Each refused gate flashed once, in the order the gates were called; the two calls on the empty
  // cart above added nothing.
  EXPECT_EQ(flashes, (std::vector<std::string>{std::string(kAgeCheckBeforePayment),
                                               std::string(kAgeCheckBeforeKitchen)}));

  auto th = NewBriskoTheme("dark");
  ASSERT_TRUE(th.ok());
  gui::testing::FrameRunner fr({600, 400});
  // A copy, so it does not depend on the cart being filled when the cart is cleared below.
  const auto item = cart.Items()[0];
  fr.Frame([&](gui::Context& ctx) {
    return ui.layoutCartLine(ctx, *th->Theme, item, [](gui::Context& k) {
      return gui::Dimensions{{k.Constraints.Max.X, 40}, 0};
    });
  });
  EXPECT_EQ(ui.buttonCount(), 1u);
  cart.Clear();
  fr.Frame([&](gui::Context& ctx) {
    // The button of a line that has left the cart is gone after this event pass, with no need to
    // lay out a line again.
    ui.handleAgeCheckEvents(ctx);
    return gui::Dimensions{};
  });
  EXPECT_EQ(ui.buttonCount(), 0u);
}

}  // namespace
}  // namespace viza::ui::checkout::age_check_ui_test
