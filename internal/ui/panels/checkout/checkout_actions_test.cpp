/*
 * Drives a real CheckoutPanel frame by frame: keys and clicks are queued on a frame runner, a
 * frame delivers them, and the checks read the drawn texts, the cart, the parked tabs and recorded
 * calls. One fixture works in memory with test doubles for the dialog and the payment; the other
 * adds the receipt service, its queue and a database. A kitchen send ends on its own task, so a
 * test drains the queued frame until kitchenSending is false and draws once more before it reads
 * the message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/receipts_fixture_test.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/testing/eventually.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/checkout_panel.h"

namespace viza::ui::checkout::checkout_actions_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::viza::checkout::SearchResult;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;

// Records what the sell screen asks of the cancel dialog.
struct RecordingDialog final : VoidDialog {
  // Reports itself closed even after being opened, so the panel goes on laying out the sell screen
  // as usual.
  bool open() const override { return false; }
  gui::Dimensions Layout(gui::Context&, const gui::Theme&) override { return {}; }
  void openTabVoidDialog(const ::viza::checkout::DraftTab& tab, ParkFunc p,
                         std::function<void(std::string)>) override {
    labels.push_back(tab.Label);
    // Kept and not called, so that a test decides when, and how often, the cancel is confirmed.
    park = std::move(p);
  }
  std::vector<std::string> labels;
  ParkFunc park;
};

class CheckoutActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::testing::EnsureGuiApplication();
    auto th = NewBriskoTheme("light");
    ASSERT_TRUE(th.ok());
    theme_ = *th;
    CheckoutPanelOptions o;
    // Delayed calls are dropped: the callback is never run and the returned cancel function does
    // nothing, so no timer can fire in the middle of a test.
    o.After = [](std::chrono::milliseconds, std::function<void()>) {
      return std::function<void()>([] {});
    };
    o.Run = gui::testing::RunInPlace;
    o.Cart = &cart_;
    o.Tabs = &tabs_;
    auto dialog = std::make_unique<RecordingDialog>();
    // Taken before ownership moves into the options; the panel owns the dialog from then on.
    dialog_ = dialog.get();
    o.Parts.Dialog = std::move(dialog);
    panel_ = NewCheckoutPanel(nullptr, &frame_, base::Logger(), nullptr, std::move(o));
    panel_->SetSwitchUserCallback([this] { calls_.push_back("switch user"); });
    panel_->SetReprintLastCallback([this] { calls_.push_back("reprint"); });
  }
  // A failed assertion in here ends this helper and not the calling test, which would go on with
  // the item missing.
  void Add(std::string id) {
    SearchResult r;
    r.PublicID = id;
    r.Name = "Item " + id;
    r.Price = "2.00";
    r.Currency = "EUR";
    ASSERT_THAT(cart_.AddItem(r), base::testing::IsOk());
  }
  // One layout pass. It delivers the input queued since the last pass and replaces the texts that
  // Texts and Centre read.
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, *theme_.Theme); });
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& t : fr_.Texts()) out.push_back(t.Text);
    return out;
  }
  // Finds the middle of the first drawn text that matches exactly, as a point to click. It gives
  // nullopt when the text is not on screen, so callers assert on it first.
  std::optional<gui::PointF> Centre(std::string_view text) {
    for (const auto& t : fr_.Texts()) {
      if (t.Text == text) {
        return gui::PointF{(t.Bounds.Min.X + t.Bounds.Max.X) / 2,
                           (t.Bounds.Min.Y + t.Bounds.Max.Y) / 2};
      }
    }
    return std::nullopt;
  }

  BriskoTheme theme_;
  ::viza::checkout::Cart cart_;
  ::viza::checkout::DraftTabManager tabs_;
  gui::QueuedFrame frame_;
  // Valid only while the first panel lives: a test that assigns a new one to panel_ must not use
  // it afterwards.
  RecordingDialog* dialog_ = nullptr;
  // Declared after the cart, tabs and frame it was given pointers to, so it is destroyed before
  // them.
  std::shared_ptr<CheckoutPanel> panel_;
  std::vector<std::string> calls_;
  gui::testing::FrameRunner fr_{{1600, 1000}};
};

TEST_F(CheckoutActionsTest, ClearTakesTwoTapsWithinFourSeconds) {
  Add("a");
  Frame();
  EXPECT_THAT(Texts(), Contains("Clear (F1)"));
  // A single press arms the reset. The first frame below delivers the key and the second draws
  // what it changed.
  fr_.Key("F1");
  Frame();
  Frame();
  EXPECT_THAT(Texts(), Contains("Confirm clear"));
  EXPECT_THAT(Texts(), Contains("Tap Clear again to reset this order"));
  // The arming message lasts the 4 s of the arming.
  fr_.Advance(4100ms);
  // 4.1 s is just past the 4 s of kResetArmedFor, so the label has fallen back and the cart still
  // has its item.
  Frame();
  EXPECT_THAT(Texts(), Not(Contains("Tap Clear again to reset this order")));
  EXPECT_THAT(Texts(), Contains("Clear (F1)"));
  EXPECT_FALSE(cart_.IsEmpty());

  // F1, then the button, within the 4 s.
  fr_.Key("F1");
  Frame();
  // 3 s lies inside the window, so the click confirms what the key armed: both go through
  // requestCartReset and share its state.
  fr_.Advance(3s);
  Frame();
  auto confirm = Centre("Confirm clear");
  ASSERT_TRUE(confirm);
  // The click lands on the button under its armed label, which shows that the wording and the
  // action agree.
  fr_.Click(*confirm);
  Frame();
  Frame();
  EXPECT_TRUE(cart_.IsEmpty());
  EXPECT_THAT(Texts(), Contains("Cart cleared"));
  // The ordinary flash has its own duration, not tied to the arming, and is over by 5.1 s.
  fr_.Advance(5100ms);
  Frame();
  EXPECT_THAT(Texts(), Not(Contains("Cart cleared")));
}

TEST_F(CheckoutActionsTest, ClearOnASaleTheKitchenHasOpensTheCancelDialog) {
  Add("a");
  // Set directly, without a send: the mark alone decides which route Clear takes.
  cart_.SetStationFired(true);
  Frame();
  fr_.Key("F1");
  Frame();
  // One press is enough to open the dialog here, and the sale stays in the cart until the park
  // callback is called.
  EXPECT_FALSE(cart_.IsEmpty());
  ASSERT_EQ(dialog_->labels, std::vector<std::string>{"this order"});
  // Confirming parks the sale and names the parked tab.
  auto tab = dialog_->park();
  ASSERT_TRUE(tab.has_value());
  EXPECT_TRUE(cart_.IsEmpty());
  EXPECT_EQ(tabs_.Tabs().size(), 1u);
  // The sale is gone by now: nothing more to park.
  EXPECT_FALSE(dialog_->park().has_value());
}

// The panel's key filters name no modifiers, so a press with Shift, Ctrl or Alt must not reach
// handleShortcuts.
TEST_F(CheckoutActionsTest, ShortcutsWithModifiersAreNotShortcuts) {
  Add("a");
  Frame();
  fr_.Key("F1", gui::kModShift);
  fr_.Key("F4", gui::kModCtrl);
  fr_.Key("F5", gui::kModAlt);
  Frame();
  Frame();
  EXPECT_THAT(Texts(), Not(Contains("Confirm clear")));
  EXPECT_TRUE(tabs_.Tabs().empty());
  EXPECT_TRUE(calls_.empty());

  fr_.Key("F5");
  fr_.Key("F8");
  // F4 comes last because it empties the cart. The three keys are delivered in one frame and
  // handled in the order they were pressed.
  fr_.Key("F4");
  Frame();
  EXPECT_EQ(calls_, (std::vector<std::string>{"switch user", "reprint"}));
  EXPECT_EQ(tabs_.Tabs().size(), 1u);
  EXPECT_TRUE(cart_.IsEmpty());
}

TEST_F(CheckoutActionsTest, KitchenSendParksTheSaleAsSent) {
  Add("a");
  // No Receipt option was given to this panel, so the send takes the path without a service:
  // nothing is printed, yet the sale is marked and parked.
  panel_->sendCartToKitchen();
  // The send ends on another task. Each attempt first drains the work queued for the frame and
  // then asks whether it is over.
  ASSERT_TRUE(Eventually([&] {
    frame_.Drain();
    return !panel_->kitchenSending();
  }));
  Frame();
  EXPECT_TRUE(cart_.IsEmpty());
  ASSERT_EQ(tabs_.Tabs().size(), 1u);
  // Holds because the mark is set before the sale is parked; the other way round the snapshot
  // would say false.
  EXPECT_TRUE(tabs_.Tabs()[0].Snapshot.StationFired);
  EXPECT_THAT(Texts(), Contains("Tab parked (printing unavailable)"));
}

// A payment under way, as the pay overlay will report it.
struct PayingFlow final : PaymentOverlay {
  // Active from the start, so the panel counts as paying without Start being called. Cancel is
  // counted but does not end the payment, and the later keys of a frame still meet an open one.
  bool active() const override { return true; }
  bool scanCheckoutShowing() const override { return false; }
  void Start() override {}
  void Cancel() override { ++cancels; }
  gui::Dimensions LayoutInline(gui::Context& ctx, const gui::Theme&) override {
    return {ctx.Constraints.Min, 0};
  }
  gui::Dimensions layoutPendingCheckout(gui::Context& ctx, const gui::Theme&) override {
    return {ctx.Constraints.Min, 0};
  }
  int cancels = 0;
};

TEST_F(CheckoutActionsTest, WhilePayingTheSummaryTakesTheCataloguesPlace) {
  CheckoutPanelOptions o;
  o.After = [](std::chrono::milliseconds, std::function<void()>) {
    return std::function<void()>([] {});
  };
  o.Run = gui::testing::RunInPlace;
  o.Cart = &cart_;
  o.Tabs = &tabs_;
  auto flow = std::make_unique<PayingFlow>();
  PayingFlow* paying = flow.get();
  o.Parts.Payment = std::move(flow);
  // Replaces the fixture's panel but shares its cart and tabs, so Add and the checks on tabs_ work
  // as before.
  panel_ = NewCheckoutPanel(nullptr, &frame_, base::Logger(), nullptr, std::move(o));
  Add("a");
  // A fractional quantity covers the count line: the text is not "1", so it must read "2.5 items".
  cart_.SetQuantity("a", *base::Decimal::Parse("2.5"));
  cart_.SetCustomer(::viza::checkout::Customer{.ID = "1", .Name = "Ada Obi", .Phone = "0801"});
  Frame();
  const auto texts = Texts();
  EXPECT_THAT(texts, Contains("Order Summary"));
  EXPECT_THAT(texts, Contains("Review items before placing order"));
  EXPECT_THAT(texts, Contains("Customer: Ada Obi \u00b7 0801"));
  EXPECT_THAT(texts, Contains("2.5 items"));
  EXPECT_THAT(texts, Contains("Item a"));
  EXPECT_THAT(texts, Not(Contains("All products")));
  // F4 and F2 do nothing while paying; Escape cancels the payment.
  fr_.Key("F4");
  fr_.Key(gui::kKeyEscape);
  Frame();
  // F4 was handled before Escape in the same frame and found the payment still open, so it parked
  // nothing.
  EXPECT_TRUE(tabs_.Tabs().empty());
  EXPECT_EQ(paying->cancels, 1);
}

// The kitchen send against the real receipt service and queue, on a real
// database whose draft_tabs keeps the parked sale.
class KitchenSendTest : public ::viza::checkout::ReceiptsFixture {
 protected:
  void SetUp() override {
    // Must run first: the lines below use the database, bus and service that the base fixture sets
    // up.
    ReceiptsFixture::SetUp();
    gui::testing::EnsureGuiApplication();
    auto th = NewBriskoTheme("light");
    ASSERT_TRUE(th.ok());
    theme_ = *th;
    // One of each product makes a send produce two station tickets, the number the tests below
    // count on.
    ServeProducts({{"p-bar", "b-1"}, {"p-k", "k-1"}});
    SyncConfig(::viza::checkout::ReceiptConfig());
    board_ = std::make_unique<print::StationBoard>(bus_.get());
    Service().SetStationRouting(::viza::checkout::StationRouting{.Board = board_.get()});
    repo_ = std::make_unique<::viza::checkout::DraftTabRepo>(*db_, logs_.Logger());
    // From here on parking also writes to draft_tabs, which StoredTabs reads back.
    tabs_.SetRepo(repo_.get());
    CheckoutPanelOptions o;
    o.After = [](std::chrono::milliseconds, std::function<void()>) {
      return std::function<void()>([] {});
    };
    o.Run = gui::testing::RunInPlace;
    o.Cart = &cart_;
    o.Tabs = &tabs_;
    // Handed over as a function, which the send calls when it runs, so the panel holds no pointer
    // to the service.
    o.Receipt = [this]() { return service_.get(); };
    panel_ = NewCheckoutPanel(nullptr, &frame_, logs_.Logger(), nullptr, std::move(o));
  }
  // The order is the reverse of use. The panel goes first, as it works on the tabs and the
  // service; pending tab writes finish before the repo is detached and destroyed; the base fixture
  // comes last, since the repo refers to its database.
  void TearDown() override {
    panel_.reset();
    tabs_.WaitWritten();
    tabs_.SetRepo(nullptr);
    repo_.reset();
    board_.reset();
    ReceiptsFixture::TearDown();
  }
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, *theme_.Theme); });
  }
  bool Shows(std::string_view text) {
    for (const auto& t : fr_.Texts()) {
      if (t.Text == text) return true;
    }
    return false;
  }
  // The stored draft tabs: label and whether the snapshot says "sent".
  std::vector<std::pair<std::string, bool>> StoredTabs() {
    std::vector<std::pair<std::string, bool>> out;
    // Tabs are written in the background; without this wait the query could miss the newest one.
    tabs_.WaitWritten();
    // The order by creation time is what lets the tests take back() for the tab parked last.
    auto rows = db_->Query(ctx_, "SELECT label, snapshot FROM draft_tabs ORDER BY created_at");
    EXPECT_THAT(rows, base::testing::IsOk());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string label, snapshot;
      EXPECT_THAT(rows->Scan(label, snapshot), base::testing::IsOk());
      // Parsing with exceptions off turns malformed text into a value that is not an object, so a
      // bad snapshot reads as not sent and fails the comparison without throwing.
      const auto j = ::viza::checkout::json::parse(snapshot, nullptr, false);
      out.emplace_back(label, j.is_object() && j.value("StationFired", false));
    }
    return out;
  }

  BriskoTheme theme_;
  std::unique_ptr<print::StationBoard> board_;
  std::unique_ptr<::viza::checkout::DraftTabRepo> repo_;
  ::viza::checkout::Cart cart_;
  ::viza::checkout::DraftTabManager tabs_;
  gui::QueuedFrame frame_;
  std::shared_ptr<CheckoutPanel> panel_;
  gui::testing::FrameRunner fr_{{1600, 1000}};
};

TEST_F(KitchenSendTest, TicketsGoToTheStationsAndTheTabIsParkedAsSent) {
  struct Case {
    // wantLabel is the name of the parked tab and wantOrder the name printed on the tickets. They
    // differ when there is no customer.
    std::string name, customer, wantLabel, wantOrder;
  };
  // The cases share one set of tabs and must run in this order: the second parks the second tab,
  // hence "Tab 2", while its tickets carry the "Open Tab" fallback from sendCartToKitchen.
  const Case cases[] = {
      {"customer Table 4", "Table 4", "Table 4", "Table 4"},
      {"no customer", "", "Tab 2", "Open Tab"},
  };
  // The number of jobs seen before the current case. The queue keeps earlier ones, so the first
  // case expects 2 keys and checks 0 and 1, and the second expects 4 and checks 2 and 3.
  size_t jobs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(cart_.AddItem(Product("p-bar", "10.00")), base::testing::IsOk());
    ASSERT_THAT(cart_.AddItem(Product("p-k", "10.00")), base::testing::IsOk());
    if (!c.customer.empty()) {
      cart_.SetCustomer(::viza::checkout::Customer{.ID = "c1", .Name = c.customer});
    }
    Frame();
    panel_->sendCartToKitchen();
    // The send runs on the panel's own task; the next frame shows its flash.
    ASSERT_TRUE(Eventually([&] {
      frame_.Drain();
      return !panel_->kitchenSending();
    }));
    Frame();
    EXPECT_TRUE(Shows("Sent 2 station ticket(s) to kitchen \u2014 tab parked"));
    EXPECT_TRUE(cart_.IsEmpty());
    const std::vector<std::string> keys = JobKeys();
    ASSERT_EQ(keys.size(), jobs + 2);
    for (size_t i = jobs; i < keys.size(); ++i) {
      const auto payload = JobPayload(keys[i]);
      EXPECT_EQ(payload.value("order_number", ""), c.wantOrder);
      EXPECT_EQ(payload.value("is_station_ticket", false), true);
    }
    jobs = keys.size();
    const auto stored = StoredTabs();
    ASSERT_FALSE(stored.empty());
    // The second half of the pair is the mark as read from the stored snapshot, so this covers the
    // write to the database and not just the tab in memory.
    EXPECT_EQ(stored.back(), (std::pair<std::string, bool>{c.wantLabel, true}));
    ASSERT_FALSE(tabs_.Tabs().empty());
    EXPECT_TRUE(tabs_.Tabs().back().Snapshot.StationFired);
  }
}

// While the tickets are being sent the sale is held: F1 does not clear it
// and F2 does not start paying for a sale that is then parked away.
TEST_F(KitchenSendTest, ShortcutsWaitForTheSendToFinish) {
  ASSERT_THAT(cart_.AddItem(Product("p-bar", "10.00")), base::testing::IsOk());
  ASSERT_THAT(cart_.AddItem(Product("p-k", "10.00")), base::testing::IsOk());
  Frame();
  // The receipt queue writes the tickets to the database, held here until
  // the keys have been pressed.
  base::Signal release, holding;
  // Declared after the two signals, so on an early return the thread is joined before they are
  // destroyed.
  std::jthread holder([&] {
    base::Status st = db_->Tx(ctx_, [&](store::TxHandle&) -> base::Status {
      holding.Raise();
      // The limit keeps a failed assertion from hanging the test: if release is never raised, the
      // transaction still ends after 20 s and the thread can be joined.
      release.WaitFor(std::chrono::seconds(20));
      return {};
    });
    EXPECT_THAT(st, base::testing::IsOk());
  });
  // The send must not start before the transaction is open, or it could finish before the keys are
  // pressed.
  holding.Wait();
  panel_->sendCartToKitchen();
  // Without this check the test could pass for the wrong reason, with the send already over when
  // the keys arrive.
  ASSERT_TRUE(panel_->kitchenSending());
  // F1 is pressed twice because two taps inside the arming time would clear an ordinary sale. Each
  // key gets its own frame, so the second press would meet an armed reset.
  for (std::string key : {"F1", "F1", "F2"}) {
    fr_.Key(key);
    Frame();
  }
  EXPECT_EQ(cart_.ItemCount(), 2) << "F1 twice cleared the order being sent";
  EXPECT_FALSE(Shows("Find Customer")) << "F2 started paying for it";
  EXPECT_TRUE(Shows("Sending to the kitchen\u2026"));
  // Lets the queued ticket writes go through. Joining the holder first makes sure its transaction
  // has ended before the wait for the send begins.
  release.Raise();
  holder.join();
  ASSERT_TRUE(Eventually([&] {
    frame_.Drain();
    return !panel_->kitchenSending();
  }));
  Frame();
  EXPECT_TRUE(Shows("Sent 2 station ticket(s) to kitchen \u2014 tab parked"));
  EXPECT_TRUE(cart_.IsEmpty());
  ASSERT_FALSE(StoredTabs().empty());
  EXPECT_TRUE(StoredTabs().back().second);
}

// F5 while paying ends the payment first, then signs out; Ctrl+F2 and
// Shift+F1 are not shortcuts even then.
TEST_F(CheckoutActionsTest, F5WhilePayingCancelsThenSignsOut) {
  // Writes into the same list as the switch user callback, so a single comparison can check the
  // order between the two.
  struct Recording final : PaymentOverlay {
    explicit Recording(std::vector<std::string>& c) : calls(c) {}
    bool active() const override { return paying; }
    bool scanCheckoutShowing() const override { return false; }
    void Start() override { calls.push_back("start"); }
    void Cancel() override { calls.push_back("cancel"); }
    gui::Dimensions LayoutInline(gui::Context& ctx, const gui::Theme&) override {
      return {ctx.Constraints.Min, 0};
    }
    gui::Dimensions layoutPendingCheckout(gui::Context& ctx, const gui::Theme&) override {
      return {ctx.Constraints.Min, 0};
    }
    std::vector<std::string>& calls;
    // Switched by the test through rec; Start and Cancel record the call and leave it as it is.
    bool paying = false;
  };
  CheckoutPanelOptions o;
  o.After = [](std::chrono::milliseconds, std::function<void()>) {
    return std::function<void()>([] {});
  };
  o.Run = gui::testing::RunInPlace;
  o.Cart = &cart_;
  o.Tabs = &tabs_;
  auto flow = std::make_unique<Recording>(calls_);
  Recording* rec = flow.get();
  o.Parts.Payment = std::move(flow);
  panel_ = NewCheckoutPanel(nullptr, &frame_, base::Logger(), nullptr, std::move(o));
  panel_->SetSwitchUserCallback([this] { calls_.push_back("switch user"); });
  Add("a");
  Frame();
  // The cart has an item and no payment is open, so a plain F2 would record "start". The empty
  // list shows that the modified ones were ignored.
  fr_.Key("F2", gui::kModCtrl);
  fr_.Key("F2", gui::kModAlt);
  Frame();
  EXPECT_TRUE(calls_.empty());
  rec->paying = true;
  // Now that a payment is open, a plain F1 or F5 would record "cancel"; the modified presses must
  // not.
  fr_.Key("F1", gui::kModShift);
  fr_.Key("F5", gui::kModSuper);
  Frame();
  EXPECT_TRUE(calls_.empty());
  fr_.Key("F5");
  Frame();
  // The sequence is the point: handleShortcuts cancels the payment before it calls onSwitchUser.
  EXPECT_EQ(calls_, (std::vector<std::string>{"cancel", "switch user"}));
}

// Takes kitchenSendMessage through its five outcomes without a panel: no service, tickets sent, a
// reason, nothing to say, and an error.
TEST(KitchenSendMessageTest, Texts) {
  using ::viza::checkout::StationFanOutResult;
  // The result is an empty success here, the same as in the last but one case; only the first
  // argument makes the text differ.
  EXPECT_EQ(kitchenSendMessage(false, StationFanOutResult{}), "Tab parked (printing unavailable)");
  EXPECT_EQ(kitchenSendMessage(true, StationFanOutResult{.Submitted = 2}),
            "Sent 2 station ticket(s) to kitchen \u2014 tab parked");
  // Submitted is left at 0, as the reason is shown only when no ticket went out.
  EXPECT_EQ(
      kitchenSendMessage(true, StationFanOutResult{.Reason = "Receipt spooler not available"}),
      "Tab parked \u2014 Receipt spooler not available");
  EXPECT_EQ(kitchenSendMessage(true, StationFanOutResult{}), "Tab parked");
  // The error converts to a failed result, and its message follows the prefix that
  // sendCartToKitchen looks for.
  EXPECT_EQ(kitchenSendMessage(true, base::Error("printer offline")),
            "Kitchen send failed: printer offline");
}

}  // namespace
}  // namespace viza::ui::checkout::checkout_actions_test
