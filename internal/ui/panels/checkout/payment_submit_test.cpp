// The payment and confirm steps over the real order, receipt and coupon
// services: the fake cloud's order and payment routes, the receipt queue on
// the fake print driver, a real station board.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/receipts_fixture_test.h"
#include "internal/modules/connect/reachability.h"
#include "internal/modules/offline_orders/sync.h"
#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/testing/fakecloud/payments.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/payment_fixture_test.h"

namespace viza::ui::checkout::payment_submit_test {
namespace {

using base::testing::IsOk;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::fakecloud::Reply;

class PaymentSubmitTest : public PaymentFixture {};

TEST_F(PaymentSubmitTest, UseRemainingAndTheRemainingColour) {
  Open();
  // Store credit gets no amount field.
  ASSERT_EQ(flow_->tenderCount(), 2u);
  Type({"60", ""});
  flow_->handleClicks({.UseRemaining = {3}});  // card
  EXPECT_EQ(flow_->methodField(1).Text(), "40.00");
  Frame();
  auto rem = Find("\u20a60.00");
  ASSERT_TRUE(rem);
  EXPECT_EQ(rem->Color, components::Success);

  Type({"50", ""});
  flow_->handleClicks({.UseRemaining = {1}});  // cash
  EXPECT_EQ(flow_->methodField(0).Text(), "100.00");
  Type({"150", ""});
  Frame();
  rem = Find("\u20a6-50.00");
  ASSERT_TRUE(rem);
  EXPECT_EQ(rem->Color, components::Danger);
  for (std::string bad : {"abc", "0", "-5"}) {
    Type({bad, ""});
    Frame();
    EXPECT_TRUE(Find("\u20a6100.00")) << bad;
  }
}

// A narrow payment column (the till's 1024-wide window) still shows a typed
// amount whole: the field's drawn text is the value, inside the field.
TEST_F(PaymentSubmitTest, AmountFieldShowsTheWholeAmountAtEveryWidth) {
  Open();
  ASSERT_EQ(flow_->tenderCount(), 2u);
  for (int width : {370, 400, 480, 900}) {
    for (std::string amount : {"1500.00", "150000.00", "100.00", "0.5"}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", amount " + amount);
      fr_.Resize({width, 1100});
      Type({amount, ""});
      Frame();
      auto run = Find(amount);
      ASSERT_TRUE(run) << "no text run reads the whole amount";
      const std::string seen = "text from " + std::to_string(run->Bounds.Min.X) + " to " +
                               std::to_string(run->Bounds.Max.X) + ", field from " +
                               std::to_string(run->Clip.Min.X) + " to " +
                               std::to_string(run->Clip.Max.X);
      EXPECT_GE(run->Bounds.Min.X, run->Clip.Min.X - 0.5f) << seen;
      EXPECT_LE(run->Bounds.Max.X, run->Clip.Max.X + 0.5f) << seen;
    }
  }
}

TEST_F(PaymentSubmitTest, PlacedOrderShowsTheConfirmationAndQueuesTheStations) {
  Open();
  Type({"60", "40"});
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  EXPECT_EQ(Posts(), 1u);
  EXPECT_EQ(flow_->step(), StepConfirm);
  EXPECT_FALSE(flow_->payLoading());
  EXPECT_TRUE(cart_.IsEmpty());
  auto snap = flow_->snapshotConfirm();
  ASSERT_TRUE(snap.Order);
  EXPECT_FALSE(snap.Offline);
  EXPECT_EQ(snap.Message, "Queued 2 station tickets");
  EXPECT_FALSE(snap.MessageIsErr);
  EXPECT_FALSE(snap.Batch.empty());
  for (std::string mode : {"light", "dark"}) {
    Frame(mode);
    EXPECT_THAT(Texts(), Contains("Order Placed!"));
    EXPECT_THAT(Texts(), Contains("Order #" + snap.Order->OrderNumber));
    EXPECT_THAT(Texts(), Contains("Reprint Receipt"));
    EXPECT_THAT(Texts(), Contains("Queued 2 station tickets"));
    EXPECT_THAT(Texts(), Contains("New Order"));
    EXPECT_THAT(stripRows_, SizeIs(2));
  }
  // Each click reprints once more.
  const auto before = JobKeys().size();
  flow_->handleClicks({.Reprint = true});
  SettleActions();
  flow_->handleClicks({.ReprintStation = true});
  SettleActions();
  EXPECT_GT(JobKeys().size(), before);
  EXPECT_EQ(flow_->snapshotConfirm().Message, "Queued 2 station tickets");
  // New Order closes the overlay and forgets the status line.
  flow_->handleClicks({.NewOrder = true});
  EXPECT_FALSE(flow_->IsActive());
  EXPECT_EQ(flow_->snapshotConfirm().Message, "");
}

// Only a placed sale's confirmation gives way to the next sale; a sale
// still being paid keeps its overlay.
TEST_F(PaymentSubmitTest, OnlyThePlacedSaleGivesWayToTheNextOne) {
  Open();
  EXPECT_FALSE(flow_->showingPlacedSale());
  EXPECT_FALSE(flow_->TakeNextSale());
  EXPECT_TRUE(flow_->IsActive());
  Type({"60", "40"});
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  ASSERT_EQ(flow_->step(), StepConfirm);
  EXPECT_TRUE(flow_->showingPlacedSale());
  ASSERT_THAT(cart_.AddItem(Product("p-next", "5.00")), base::testing::IsOk());
  EXPECT_TRUE(flow_->TakeNextSale());
  EXPECT_FALSE(flow_->IsActive());
  EXPECT_EQ(cart_.ItemCount(), 1) << "the next sale's first item went";
  EXPECT_FALSE(flow_->showingPlacedSale());
  EXPECT_FALSE(flow_->TakeNextSale());
}

// A reprint whose job cannot be stored (the disk is full) says so on the
// confirm step's status line, not only in the log.
TEST_F(PaymentSubmitTest, AReprintThatCannotBeStoredSaysSoOnTheStatusLine) {
  Open();
  Type({"60", "40"});
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  ASSERT_TRUE(flow_->snapshotConfirm().Order);
  // The database may grow no further and its free space is used up, as on
  // a full disk.
  const base::Context& ctx = base::Background();
  ASSERT_THAT(db_->Exec(ctx, "CREATE TABLE filler (b BLOB)"), IsOk());
  int64_t pages = 0;
  ASSERT_THAT(db_->QueryRow(ctx, "PRAGMA page_count").Scan(pages), IsOk());
  ASSERT_THAT(db_->Exec(ctx, "PRAGMA max_page_count = " + std::to_string(pages)), IsOk());
  for (int size : {4096, 512, 64, 8}) {
    while (db_->Exec(ctx, "INSERT INTO filler (b) VALUES (zeroblob(?))", size).ok()) {
    }
  }
  // The space left inside the job table's pages takes a few more jobs.
  decltype(flow_->snapshotConfirm()) snap;
  for (int i = 0; i < 100; ++i) {
    flow_->handleClicks({.Reprint = true});
    SettleActions();
    snap = flow_->snapshotConfirm();
    if (snap.MessageIsErr) break;
    EXPECT_EQ(snap.ReceiptNoun, "Receipt reprint");
    EXPECT_THAT(snap.ReceiptJobs, SizeIs(1));
  }
  EXPECT_THAT(snap.Message, StartsWith("Reprint failed: "));
  EXPECT_THAT(snap.Message, HasSubstr("database or disk is full"));
  EXPECT_TRUE(snap.MessageIsErr);
  Frame();
  EXPECT_TRUE(Find(snap.Message)) << "not on the screen";
  EXPECT_THAT(logs_.Named("failed to reprint receipt"), SizeIs(1));
}

// The confirm step over a receipt queue that runs: its lines follow the
// jobs to their end instead of saying "queued" in green.
class PaymentPrintStatusTest : public PaymentFixture {
 protected:
  void SetUp() override {
    PaymentFixture::SetUp();
    auto r = print::NewRenderer();
    ASSERT_THAT(r, IsOk());
    renderer_ = std::move(r).value();
    print::SpoolerConfig cfg;
    cfg.Workers = 1;
    cfg.RetryTickInterval = std::chrono::hours(24);
    spooler_ = std::make_unique<print::ReceiptSpooler>(
        *jobs_, *printers_, *db_, &driver_, renderer_.get(), bus_.get(), logs_.Logger(), cfg,
        print::DefaultReceiptConfig(), withLedger_ ? &clock_ : nullptr);
    if (withLedger_) {
      activity_ = std::make_unique<print::Activity>(*db_, driver_, nullptr, clock_);
      ledger_ = std::make_unique<print::ActivityLedger>(*activity_);
      spooler_->SetActivity(ledger_.get());
    }
    Service().SetStationRouting(::viza::checkout::StationRouting{.Board = board_.get()});
    board_->Start();
    ASSERT_THAT(spooler_->Start(ctx_), IsOk());
  }
  void Place() {
    Open();
    Type({"60", "40"});
    flow_->handleClicks({.PlaceOrder = true});
    SettleActions();
    ASSERT_EQ(flow_->step(), StepConfirm);
  }
  // Draws frames until the line is on screen; its colour.
  std::optional<gui::Color> Shown(std::string_view text) {
    std::optional<gui::Color> color;
    const bool seen = ::viza::testing::Eventually([&] {
      frame_.Drain();
      Frame();
      auto t = Find(text);
      if (t) color = t->Color;
      return t.has_value();
    });
    if (!seen)
      ADD_FAILURE() << "never shown: " << text << "\nshown: " << ::testing::PrintToString(Texts());
    return color;
  }
  gui::Color Tone(components::StatusTone tone) {
    return components::semanticFor(*themes_.back()->Theme, tone).Text;
  }
  void AddReceiptPrinter() {
    print::Printer p;
    p.Name = "Front";
    p.Driver = "os_driver";
    p.Address = "front-queue";
    p.Type = "receipt";
    p.DPI = 203;
    p.Status = "unknown";
    ASSERT_THAT(printers_->Save(ctx_, p), IsOk());
    driver_.AddPrinter(p.Address);
    ASSERT_THAT(bus_->Publish(ctx_, print::kTopicPrinterConfigChanged), IsOk());
  }
  std::unique_ptr<print::Renderer> renderer_;
  bool withLedger_ = false;
  // Well before the store's datetime('now'): the queue's clock alone decides
  // when the ledger's retry is due.
  base::FakeClock clock_{
      base::Time(std::chrono::sys_days(std::chrono::year(2020) / std::chrono::January / 1))};
  std::unique_ptr<print::Activity> activity_;
  std::unique_ptr<print::ActivityLedger> ledger_;
};

TEST_F(PaymentPrintStatusTest, TheLinesFollowTheJobsToTheirEnd) {
  Place();
  // No printer: the receipt and both tickets fail at once, and say why.
  auto failed = Shown(
      "Customer receipt did not print \u2014 No receipt printer is set up on this till. Add one "
      "in Print \u203a Printers.");
  EXPECT_EQ(failed, Tone(components::ToneDanger));
  EXPECT_EQ(Shown("2 of 2 station tickets did not print"), Tone(components::ToneDanger));
  EXPECT_THAT(Texts(), Not(Contains("Queued 2 station tickets")));

  // A printer is added: the same jobs print, and the lines say so.
  AddReceiptPrinter();
  EXPECT_EQ(Shown("Customer receipt printed"), Tone(components::ToneSuccess));
  EXPECT_EQ(Shown("2 station tickets printed"), Tone(components::ToneSuccess));
  EXPECT_EQ(driver_.Calls().size(), 3u);

  // A reprint gets a line of its own that follows its job.
  flow_->handleClicks({.Reprint = true});
  SettleActions();
  EXPECT_EQ(Shown("Receipt reprint printed"), Tone(components::ToneSuccess));
  EXPECT_EQ(driver_.Calls().size(), 4u);
}

// The till's print ledger behind the queue, as the window builds it.
class PaymentLedgerPrintTest : public PaymentPrintStatusTest {
 protected:
  PaymentLedgerPrintTest() { withLedger_ = true; }
};

// The printer is away when the sale is placed: the ledger keeps the receipt,
// and the line says it has not printed and why until it prints, once.
TEST_F(PaymentLedgerPrintTest, AReceiptKeptForAnAbsentPrinterSaysSoUntilItPrints) {
  AddReceiptPrinter();
  driver_.SetStatus("front-queue", {.Online = false, .Error = "stopped"});
  Place();
  EXPECT_EQ(Shown("Customer receipt not printed yet \u2014 Printer unavailable; retained in Viza"),
            Tone(components::ToneWarning));
  EXPECT_THAT(Texts(), Not(Contains("Customer receipt printing\u2026")));
  EXPECT_EQ(Shown("2 of 2 station tickets not printed yet \u2014 Printer unavailable; retained in "
                  "Viza"),
            Tone(components::ToneWarning));
  // Every job has had its pass: none printed.
  ASSERT_TRUE(spooler_->WaitIdle(std::chrono::seconds(60)));
  EXPECT_TRUE(driver_.Calls().empty());

  // The printer is back; the queue's retry pass after the ledger's wait
  // prints the jobs.
  driver_.SetStatus("front-queue", {.Online = true});
  clock_.Advance(std::chrono::seconds(31));
  spooler_->RunRetryPass(ctx_);
  EXPECT_EQ(Shown("Customer receipt printed"), Tone(components::ToneSuccess));
  EXPECT_EQ(Shown("2 station tickets printed"), Tone(components::ToneSuccess));
  ASSERT_TRUE(spooler_->WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(driver_.Calls().size(), 3u);
}

// The receipt's and tickets' news arriving while staff rest the pointer on
// "New Order" (printing, then waiting on an absent printer with its reason,
// then printed) moves nothing staff press, and the press lands.
TEST_F(PaymentLedgerPrintTest, ThePrintsNewsMovesNoControlOnTheConfirmStep) {
  using Places = std::map<gui::Tag, gui::RectF>;
  realStrip_ = true;
  AddReceiptPrinter();
  struct Case {
    std::string name;
    gui::Point pane;
    bool scrolled;  // staff scrolled to the page's end first
  };
  // The payment pane of a 1024x768 and of a 1920x1080 window, and one
  // shorter than the page.
  const Case cases[] = {
      {"1024x768", {384, 700}, false},
      {"1920x1080", {692, 1010}, false},
      {"a short pane scrolled to its end", {384, 420}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (cart_.IsEmpty()) {
      ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), IsOk());
      ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), IsOk());
    }
    driver_.SetStatus("front-queue", {.Online = false, .Error = "stopped"});
    fr_.Resize(c.pane);
    Place();
    Frame();
    if (c.scrolled) {
      fr_.Wheel({float(c.pane.X) / 2, float(c.pane.Y) / 2}, {0, 100000});
      Frame();
      Frame();
    }
    const Places before = fr_.PressPlaces();
    // Scrolled to its end, the page may show New Order alone.
    ASSERT_GE(before.size(), c.scrolled ? 1u : 3u) << "New Order and the two reprints";
    const auto next = Find("New Order");
    ASSERT_TRUE(next.has_value());
    ASSERT_LE(next->Bounds.Max.Y, float(c.pane.Y)) << "New Order is out of view";
    const gui::PointF aim{(next->Bounds.Min.X + next->Bounds.Max.X) / 2,
                          (next->Bounds.Min.Y + next->Bounds.Max.Y) / 2};
    fr_.Move(aim);
    // Frames until the line shows, each with every control where it was
    // (the first that moved is told).
    bool moved = false;
    auto untilShown = [&](std::string_view text) {
      const bool seen = ::viza::testing::Eventually([&] {
        frame_.Drain();
        fr_.Advance(std::chrono::milliseconds(100));
        Frame();
        const Places now = fr_.PressPlaces();
        for (const auto& [tag, at] : before) {
          auto it = now.find(tag);
          if (moved || (it != now.end() && it->second == at)) continue;
          moved = true;
          ADD_FAILURE() << "before \"" << text << "\": a control at (" << at.Min.X << ","
                        << at.Min.Y << ")-(" << at.Max.X << "," << at.Max.Y << ") "
                        << (it == now.end() ? std::string("went")
                                            : "moved to (" + std::to_string(it->second.Min.X) +
                                                  "," + std::to_string(it->second.Min.Y) + ")");
        }
        return Find(text).has_value();
      });
      EXPECT_TRUE(seen) << "never shown: " << text
                        << "\nshown: " << ::testing::PrintToString(Texts());
    };
    untilShown("Customer receipt not printed yet \u2014 Printer unavailable; retained in Viza");
    untilShown(
        "2 of 2 station tickets not printed yet \u2014 Printer unavailable; retained in Viza");
    ASSERT_TRUE(spooler_->WaitIdle(std::chrono::seconds(60)));
    driver_.SetStatus("front-queue", {.Online = true});
    clock_.Advance(std::chrono::seconds(31));
    spooler_->RunRetryPass(ctx_);
    untilShown("Customer receipt printed");
    untilShown("2 station tickets printed");
    if (HasFailure()) return;
    // The press on New Order, under a pointer that rested there, is taken.
    fr_.Advance(std::chrono::seconds(1));
    Frame();
    fr_.Click(aim);
    Frame();
    EXPECT_FALSE(flow_->IsActive()) << "the press on New Order was not taken";
  }
}

TEST_F(PaymentPrintStatusTest, AutoPrintOffSaysWhyNoReceiptCameOut) {
  nlohmann::json cfg = ::viza::checkout::ReceiptConfig();
  cfg["receipt_profile"] = {
      {"settings_configured", true},
      {"store_id", "7"},
      {"store_name", "Corner"},
      {"settings", {{"auto_print_enabled", false}, {"default_receipt_copies", 1}}}};
  SyncConfig(cfg);
  AddReceiptPrinter();
  Place();
  EXPECT_EQ(Shown("No receipt printed: this store's auto-print is off. Press Reprint Receipt for "
                  "one."),
            Tone(components::ToneWarning));
  // Reprint Receipt prints one, and the line follows it.
  flow_->handleClicks({.Reprint = true});
  SettleActions();
  EXPECT_EQ(Shown("Receipt reprint printed"), Tone(components::ToneSuccess));
  EXPECT_THAT(Texts(), Not(Contains(HasSubstr("auto-print is off"))));
}

// In a pane shorter than the confirmation (banners stacked over a small
// window) the confirmation scrolls, so New Order can be reached.
TEST_F(PaymentSubmitTest, AConfirmationTallerThanThePaneScrollsToNewOrder) {
  Open();
  Type({"60", "40"});
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  ASSERT_EQ(flow_->step(), StepConfirm);
  constexpr int kHeight = 300;
  // As narrow as the pane beside the order summary in a 1024-px window.
  fr_.Resize({340, kHeight});
  Frame();
  auto newOrder = Find("New Order");
  EXPECT_TRUE(!newOrder || newOrder->Bounds.Max.Y > kHeight) << "the pane is meant to be short";
  for (int i = 0; i < 20; ++i) {
    fr_.Wheel({170, 150}, {0, 120});
    Frame();
  }
  newOrder = Find("New Order");
  ASSERT_TRUE(newOrder);
  EXPECT_GE(newOrder->Bounds.Min.Y, 0);
  EXPECT_LE(newOrder->Bounds.Max.Y, kHeight);
  // The pane's scrollbar is drawn over the page at the right: the buttons
  // and their outlines keep clear of it.
  const gui::Color thumb = gui::kScrollThumb;
  std::optional<gui::RectF> bar;
  for (const auto& f : fr_.Fills()) {
    if (f.Color == thumb && f.Bounds.Dx() <= 8 && f.Bounds.Dy() >= 20) bar = f.Bounds;
  }
  ASSERT_TRUE(bar) << "the pane did not scroll";
  for (const auto& f : fr_.Fills()) {
    // The pane's own background spans the window.
    if (f.Paint || f.Color == thumb || f.Bounds.Min.X >= bar->Min.X || f.Bounds.Min.X < 1) continue;
    EXPECT_LE(f.Bounds.Max.X, bar->Min.X + 0.5f)
        << "a fill at " << f.Bounds.Min.X << ".." << f.Bounds.Max.X << " runs under the scrollbar";
  }
}

TEST_F(PaymentSubmitTest, WhatStopsASubmission) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {{"12,5x", "40"}, {"Invalid amount for Cash: 12,5x \u2014 Enter a number, such as 1,250.00"}},
      {{"50", ""}, {"Remaining: \u20a650.00 \u2014 allocate full amount"}},
      {{"150", "-50"}, {"Invalid amount for Card: -50 \u2014 Amounts can't be negative"}},
  };
  Open();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.errors[0]);
    Type(tc.texts);
    flow_->handleClicks({.PlaceOrder = true});
    SettleActions();
    EXPECT_EQ(flow_->payErrors(), tc.errors);
    EXPECT_EQ(flow_->step(), StepPayment);
    EXPECT_FALSE(flow_->payLoading());
  }
  EXPECT_EQ(Posts(), 0u);
  Frame();
  auto err = Find("Invalid amount for Card: -50 \u2014 Amounts can't be negative");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Color, components::Danger);
}

TEST_F(PaymentSubmitTest, CloudValidationMessagesShowAsBullets) {
  orders_->QueuePlaceReplies(
      {Reply::JSON(400, R"({"errors":[{"message":"p-k is out of stock"},"store is closed"]})")});
  Open();
  Type({"100", ""});
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  EXPECT_THAT(flow_->payErrors(), ElementsAre("p-k is out of stock", "store is closed"));
  EXPECT_FALSE(cart_.IsEmpty());
  Frame();
  EXPECT_THAT(Texts(), Contains("\u2022 p-k is out of stock"));
  EXPECT_THAT(Texts(), Contains("\u2022 store is closed"));
}

TEST_F(PaymentSubmitTest, UnreachableCloudSavesTheSaleOffline) {
  reach_->Observe(false);
  online_ = false;
  queued_ = 3;
  Open();
  Frame();
  EXPECT_THAT(Texts(), Contains("Working offline"));
  EXPECT_THAT(Texts(), Contains("Offline \u2014 cash & card only. 3 sale(s) waiting to sync. "
                                "This one saves on-device too."));
  EXPECT_THAT(Texts(), Contains("Coupons unavailable offline"));
  Type({"60", "40"});
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  auto snap = flow_->snapshotConfirm();
  ASSERT_TRUE(snap.Order);
  EXPECT_TRUE(snap.Offline);
  EXPECT_TRUE(std::regex_match(snap.Order->OrderNumber, std::regex("OFFLINE-[0-9A-F]{4}")))
      << snap.Order->OrderNumber;
  Frame();
  EXPECT_THAT(Texts(), Contains("Saved Offline"));
  EXPECT_THAT(Texts(), Contains(std::string(kOfflineNote)));
  EXPECT_EQ(Posts(), 0u);
}

// Offline only what the till can take without the cloud is offered, the
// cash and card the banner names; a bank transfer the cloud confirms later
// is not: its row stays, greyed, without its field. Each row keeps its own
// amount while the connection comes and goes, and "Remaining" counts only
// what can be taken.
TEST_F(PaymentSubmitTest, OfflineOnlyCashAndCardAreOfferedEachRowKeepingItsAmount) {
  payments_->SetMethods("7", R"([
    {"id": 1, "name": "Cash", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
    {"id": 7, "name": "Bank transfer", "is_active": true, "is_instant_confirmation": false,
     "type": {"id": 70, "code": "bank_transfer", "name": "Bank transfer", "is_active": true}},
    {"id": 3, "name": "Card", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}}])");
  Open();
  ASSERT_EQ(flow_->tenderCount(), 3u);
  Type({"10", "90", ""});
  Frame();
  EXPECT_THAT(Texts(), Contains("Bank transfer"));

  auto goOffline = [&](bool off) {
    online_ = !off;
    reach_->Observe(!off);
    Frame();
  };
  goOffline(true);
  EXPECT_THAT(Texts(), Contains("Bank transfer"));
  EXPECT_THAT(Texts(), Contains(std::string(kTenderNeedsConnection)));
  EXPECT_THAT(Texts(), Not(Contains("90"))) << "the transfer's amount is still shown";
  const auto remaining = Find("\u20a690.00");
  ASSERT_TRUE(remaining) << "\"Remaining\" counts the transfer the till cannot take";
  EXPECT_EQ(remaining->Color, components::Danger);
  ASSERT_EQ(flow_->tenderCount(), 2u);
  EXPECT_EQ(flow_->methodField(0).Text(), "10");
  EXPECT_EQ(flow_->methodField(1).Text(), "") << "the card row shows another method's amount";
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  EXPECT_THAT(flow_->payErrors(),
              ElementsAre("Remaining: \u20a690.00 \u2014 allocate full amount"));

  goOffline(false);
  ASSERT_EQ(flow_->tenderCount(), 3u);
  EXPECT_EQ(flow_->methodField(1).Text(), "90") << "the transfer's amount, back online";
  EXPECT_THAT(Texts(), Not(Contains(std::string(kTenderNeedsConnection))));
  EXPECT_TRUE(Find("\u20a60.00")) << "\"Remaining\" counts the transfer again";

  goOffline(true);
  flow_->handleClicks({.UseRemaining = {3}});  // card
  EXPECT_EQ(flow_->methodField(1).Text(), "90.00");
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  auto snap = flow_->snapshotConfirm();
  ASSERT_TRUE(snap.Order);
  EXPECT_TRUE(snap.Offline);
  auto rows = repo_->ListRecent(ctx_, 10);
  ASSERT_THAT(rows, IsOk());
  ASSERT_THAT(*rows, SizeIs(1));
  const nlohmann::json paid = nlohmann::json::parse(rows->at(0).Payload)["payment"];
  EXPECT_EQ(paid["payment_methods"],
            nlohmann::json::parse(R"([{"payment_method_id": 1, "amount": "10.00"},
                                      {"payment_method_id": 3, "amount": "90.00"}])"))
      << paid.dump();
}

// The confirm step of a sale saved offline follows it through the
// replayer that sends it: synced with the cloud's number, or refused with
// what to do.
TEST_F(PaymentSubmitTest, TheSavedOfflineStepFollowsTheSaleAsItSyncs) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // the cloud's answers to the re-post; none: it takes it
    std::string title, note;
    bool cloudNumber;
  };
  const Case cases[] = {
      {"synced", {}, "Order Placed!", "now synced.", true},
      {"refused",
       {Reply::JSON(400, R"({"detail":"store closed"})")},
       "Saved Offline",
       std::string(kOfflineRefusedNote),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reach_->Observe(false);
    online_ = false;
    if (cart_.IsEmpty()) {
      ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), IsOk());
      ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), IsOk());
    }
    Open();
    Type({"60", "40"});
    flow_->handleClicks({.PlaceOrder = true});
    SettleActions();
    auto placed = flow_->snapshotConfirm();
    ASSERT_TRUE(placed.Order);
    ASSERT_TRUE(placed.Offline);
    const std::string local = placed.Order->OrderNumber;
    Frame();
    EXPECT_THAT(Texts(), Contains("Saved Offline"));
    EXPECT_THAT(Texts(), Contains(std::string(kOfflineNote)));
    // The note's wordings wrap to more or fewer lines: none moves a button.
    const std::map<gui::Tag, gui::RectF> before = fr_.PressPlaces();
    ASSERT_GE(before.size(), 3u);

    // The cloud is back and the till's replayer sends the sale.
    reach_->Observe(true);
    online_ = true;
    orders_->QueuePlaceReplies(c.replies);
    offline_orders::OfflineOrderSync sync(repo_.get(), orderSvc_.get(), reach_, bus_,
                                          logs_.Logger());
    sync.syncOnce(base::Background());
    std::string cloudNumber;
    for (const auto& o : orders_->Orders()) cloudNumber = o.OrderNumber;
    const std::string wantNumber = "Order #" + (c.cloudNumber ? cloudNumber : local);
    ASSERT_FALSE(c.cloudNumber && cloudNumber.empty()) << "the cloud took no order";
    bool shown = ::viza::testing::Eventually([&] {
      frame_.Drain();
      Frame();
      auto t = Texts();
      auto has = [&](const std::string& s) {
        return std::any_of(t.begin(), t.end(),
                           [&](const std::string& x) { return x.find(s) != std::string::npos; });
      };
      return has(c.title) && has(wantNumber) && has(c.note);
    });
    EXPECT_TRUE(shown) << "wanted " << c.title << " / " << wantNumber << " / " << c.note
                       << "; the step reads: " << ::testing::PrintToString(Texts());
    if (c.cloudNumber) {
      EXPECT_THAT(Texts(), Contains("Saved offline as " + local + ", now synced."));
    }
    EXPECT_TRUE(fr_.PressPlaces() == before) << "a button moved as the sale synced";
    flow_->handleClicks({.NewOrder = true});
  }
}

TEST_F(PaymentSubmitTest, KitchenCartPrintsOnlyTheCustomerReceipt) {
  cart_.SetStationFired(true);
  Open();
  Type({"100", ""});
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  auto snap = flow_->snapshotConfirm();
  ASSERT_TRUE(snap.Order);
  EXPECT_EQ(snap.Batch, "");
  EXPECT_EQ(snap.Message, "");
  EXPECT_THAT(JobKeys(), SizeIs(1));
  Frame();
  EXPECT_THAT(stripRows_, IsEmpty());
}

TEST_F(PaymentSubmitTest, WithoutReceiptsNothingPrintsAndNoReprintIsOffered) {
  withReceipts_ = false;
  Open();
  Type({"100", ""});
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  EXPECT_EQ(flow_->step(), StepConfirm);
  EXPECT_THAT(logs_.Named("receipt service is nil \u2014 auto-print skipped"), SizeIs(1));
  Frame();
  EXPECT_THAT(Texts(), Not(Contains("Reprint Receipt")));
  flow_->handleClicks({.ReprintStation = true});
  SettleActions();
  auto snap = flow_->snapshotConfirm();
  EXPECT_EQ(snap.Message, "Reprint unavailable: receipt service not ready");
  EXPECT_TRUE(snap.MessageIsErr);
}

TEST_F(PaymentSubmitTest, StoreCredit) {
  Open("Ada");
  auto& toggle = flow_->storeCreditToggle();
  Frame();
  EXPECT_THAT(Texts(), Contains("Apply store credit (\u20a630.00)"));
  toggle.Value = true;
  flow_->recomputeStoreCreditApplied();
  Frame();
  EXPECT_THAT(Texts(), Contains("Apply store credit (\u20a630.00) \u2014 applied \u20a630.00"));
  EXPECT_TRUE(Find("\u20a670.00"));
  // Offline the switch goes off.
  online_ = false;
  Frame();
  EXPECT_THAT(Texts(), Contains("Store credit unavailable offline"));
  EXPECT_FALSE(toggle.Value);
  EXPECT_FALSE(flow_->paymentState()->UseStoreCredit);
}

TEST_F(PaymentSubmitTest, CreditCoveringTheTotalPlacesWithoutTenders) {
  Open("Rich");
  flow_->storeCreditToggle().Value = true;
  flow_->recomputeStoreCreditApplied();
  Frame();
  EXPECT_THAT(Texts(),
              Contains("Store credit covers the full amount \u2014 no other payment needed."));
  flow_->handleClicks({.PlaceOrder = true});
  SettleActions();
  EXPECT_EQ(flow_->step(), StepConfirm);
  EXPECT_EQ(Posts(), 1u);
}

// What the page says while staff pay (a refusal of "Place Order", a coupon's
// answer, the connection dropping) moves no control that stays on it: the
// next press lands where the last one did. The pane is the payment column
// of a 1024x768 window under the banners, the page taller than it.
TEST_F(PaymentSubmitTest, LinesThatComeWhileStaffPayMoveNoControl) {
  using Places = std::map<gui::Tag, gui::RectF>;
  auto places = [&] { return fr_.PressPlaces(); };
  Places before;
  const char* kRefused =
      R"({"errors": [{"message": "Expired"}, {"message": "Not for this store"}]})";
  const char* kApplied = R"({"valid": true, "discount_amount": "10.00",
      "deal": {"id": 31, "name": "Spring"}, "coupon": {"id": 1, "code": "SAVE"}})";
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string shown;
  } cases[] = {
      {"too much cash",
       [&] {
         Type({"999", ""});
         flow_->handleClicks({.PlaceOrder = true});
       },
       "Remaining: \u20a6-899.00 \u2014 allocate full amount"},
      {"a coupon refused",
       [&] {
         payments_->SetCouponReply(Reply::JSON(400, kRefused));
         flow_->couponField().Editor.SetText("SAVE");
         flow_->handleClicks({.CouponApply = true});
       },
       "Expired\nNot for this store"},
      {"a coupon applied",
       [&] {
         payments_->SetCouponReply(Reply::JSON(200, kApplied));
         flow_->couponField().Editor.SetText("SAVE");
         flow_->handleClicks({.CouponApply = true});
       },
       "Coupon: SAVE"},
      {"the connection drops", [&] { online_ = false; }, "Working offline"},
      {"the connection comes back",
       [&] {
         online_ = false;
         Frame();
         Frame();
         before = places();
         online_ = true;
       },
       "Coupon code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    online_ = true;
    cart_.SetCoupon(std::nullopt);
    Open("Ada");
    fr_.Resize({370, 560});
    Frame();
    // Staff scroll to the end to reach "Place Order".
    fr_.Wheel({185, 400}, {0, 100000});
    Frame();
    Frame();
    before = places();
    ASSERT_FALSE(before.empty());
    c.act();
    SettleActions();
    Frame();
    Frame();
    EXPECT_THAT(Texts(), Contains(c.shown));
    if (c.name == std::string_view("too much cash")) {
      // Where staff pressed: the refusal in view under the buttons.
      const auto t = Find(c.shown);
      ASSERT_TRUE(t.has_value());
      EXPECT_GE(t->Bounds.Min.Y, t->Clip.Min.Y) << "the refusal is above the pane";
      EXPECT_LE(t->Bounds.Max.Y, std::min(t->Clip.Max.Y, 560.f))
          << "the refusal is below the pane, out of view";
    }
    const Places after = places();
    int kept = 0;
    for (const auto& [tag, at] : before) {
      auto it = after.find(tag);
      if (it == after.end()) continue;
      ++kept;
      EXPECT_TRUE(it->second == at)
          << "a control at (" << at.Min.X << "," << at.Min.Y << ")-(" << at.Max.X << "," << at.Max.Y
          << ") moved to (" << it->second.Min.X << "," << it->second.Min.Y << ")";
    }
    EXPECT_GE(kept, 4) << "the page lost its controls";
  }
}

// A tender only the cloud takes leaves the till's reach when the connection
// drops and comes back with it, wherever the cloud lists it: its row stays
// in place, greyed and without anything to press, so no row under it and no
// button moves.
TEST_F(PaymentSubmitTest, ATenderTheConnectionTakesAwayMovesNoControl) {
  constexpr const char* kCash = R"(
    {"id": 1, "name": "Cash", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}})";
  constexpr const char* kCard = R"(
    {"id": 3, "name": "Card", "is_active": true, "is_instant_confirmation": true,
     "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}})";
  constexpr const char* kTransfer = R"(
    {"id": 7, "name": "Bank transfer", "is_active": true,
     "type": {"id": 70, "code": "bank_transfer", "name": "Bank transfer", "is_active": true}})";
  struct Case {
    const char* name;
    std::vector<const char*> methods;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"the transfer last", {kCash, kCard, kTransfer}, {"Cash", "Card", "Bank transfer"}},
      {"the transfer between cash and card",
       {kCash, kTransfer, kCard},
       {"Cash", "Bank transfer", "Card"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = "[";
    for (const char* m : c.methods) json += std::string(json.size() > 1 ? "," : "") + m;
    payments_->SetMethods("7", json + "]");
    // A service of its own: the list is fetched again, not taken from the
    // last case's cache.
    paymentSvc_ = std::make_unique<::viza::checkout::PaymentService>(*client_, state_, nullptr,
                                                                     logs_.Logger());
    online_ = true;
    Open();
    fr_.Resize({370, 900});
    Frame();
    Frame();
    float lastY = -1;
    for (const std::string& row : c.rows) {
      const auto at = Find(row);
      ASSERT_TRUE(at) << "no \"" << row << "\" row";
      EXPECT_GT(at->Bounds.Min.Y, lastY) << "\"" << row << "\" is out of the cloud's order";
      lastY = at->Bounds.Min.Y;
    }
    const auto before = fr_.PressPlaces();
    for (const bool online : {false, true}) {
      SCOPED_TRACE(online ? "the connection comes back" : "the connection drops");
      online_ = online;
      Frame();
      Frame();
      EXPECT_THAT(Texts(), Contains("Bank transfer"));
      EXPECT_EQ(Find(kTenderNeedsConnection).has_value(), !online);
      const auto after = fr_.PressPlaces();
      int kept = 0;
      for (const auto& [tag, at] : before) {
        auto it = after.find(tag);
        if (it == after.end()) continue;
        ++kept;
        EXPECT_TRUE(it->second == at)
            << "a control at (" << at.Min.X << "," << at.Min.Y << ")-(" << at.Max.X << ","
            << at.Max.Y << ") moved to (" << it->second.Min.X << "," << it->second.Min.Y << ")";
      }
      EXPECT_GE(kept, 4) << "the page lost its controls";
      // Offline nothing on the transfer's row takes a press.
      if (const auto name = Find("Bank transfer")) {
        const float y = (name->Bounds.Min.Y + name->Bounds.Max.Y) / 2;
        const bool pressable = std::ranges::any_of(
            after, [&](const auto& p) { return p.second.Min.Y <= y && y < p.second.Max.Y; });
        EXPECT_EQ(pressable, online) << "the transfer's row takes a press";
      }
    }
  }
}

TEST_F(PaymentSubmitTest, CouponRefusalsAndRemoveOffline) {
  payments_->SetCouponReply(Reply::JSON(
      400, R"({"errors": [{"message": "Expired"}, {"message": "Not for this store"}]})"));
  Open();
  struct Case {
    std::string code;
    bool online;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"   ", true, "Enter a coupon code"},
      {"SAVE", false, "Coupons need a connection"},
      {"SAVE", true, "Expired\nNot for this store"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.err);
    online_ = tc.online;
    flow_->couponField().Editor.SetText(tc.code);
    flow_->handleClicks({.CouponApply = true});
    SettleActions();
    EXPECT_EQ(flow_->couponErr(), tc.err);
    EXPECT_FALSE(flow_->couponBusy());
  }
  EXPECT_FALSE(cart_.Coupon());
  // A code the cloud does not know reads as a sentence, not "validate coupon: …".
  payments_->SetCouponReply(Reply::JSON(404, "{}"));
  flow_->handleClicks({.CouponApply = true});
  SettleActions();
  EXPECT_EQ(flow_->couponErr(), "No coupon matches that code");

  payments_->SetCouponReply(Reply::JSON(200, R"({"valid": true, "discount_amount": "10.00",
      "deal": {"id": 31, "name": "Spring"}, "coupon": {"id": 1, "code": "SAVE"}})"));
  flow_->handleClicks({.CouponApply = true});
  SettleActions();
  ASSERT_TRUE(cart_.Coupon());
  Frame();
  EXPECT_EQ(flow_->couponField().Text(), "");
  EXPECT_THAT(Texts(), Contains("Coupon: SAVE"));
  // The total follows the coupon on the next frame.
  EXPECT_EQ(flow_->paymentState()->OrderTotal.StringFixed(2), "90.00");
  online_ = false;
  Frame();
  EXPECT_THAT(Texts(), Contains("Remove"));
  flow_->handleClicks({.CouponClear = true});
  EXPECT_FALSE(cart_.Coupon());
}

// Answers that come back after staff moved on land on the sale they were
// for, or on the notice board; never on the sale shown now.
class LateAnswerTest : public PaymentFixture {
 protected:
  // Takes the till's database (the receipt queue writes there) until
  // `release`; `fail` makes the queue's next writes fail once it is back.
  void HoldStore(base::Signal& release, bool fail) {
    base::Signal holding;
    holder_ = std::jthread([this, &release, &holding, fail] {
      base::Status st = db_->Tx(base::Background(), [&](store::TxHandle& tx) -> base::Status {
        holding.Raise();
        release.Wait();
        if (!fail) return {};
        auto made = tx.Exec(base::Background(),
                            "CREATE TRIGGER receipts_refused BEFORE INSERT ON receipt_jobs "
                            "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
        if (!made.ok()) return made.error();
        return {};
      });
      EXPECT_THAT(st, base::testing::IsOk());
    });
    holding.Wait();
  }
  // Places the open sale; its print starts while the database is held.
  void PlaceWithPrintHeld(base::Signal& release, bool fail) {
    // The sale's look-ups answer first: their answers are posts too.
    SettleActions();
    const uint64_t before = frame_.Posts();
    flow_->handleClicks({.PlaceOrder = true});
    // The order's answer is the one post to the frame while it is placed
    // (a redraw asked meanwhile, as for the last sale's receipt jobs, is
    // not it); the database is taken before the frame runs it, so the
    // print it starts waits.
    ASSERT_TRUE(::viza::testing::Eventually([&] { return frame_.Posts() > before; }))
        << "the order's answer never came";
    HoldStore(release, fail);
    frame_.Drain();
    ASSERT_EQ(flow_->step(), StepConfirm);
    ASSERT_TRUE(flow_->actionsBusy()) << "the print is waiting";
  }
  std::jthread holder_;
};

TEST_F(LateAnswerTest, APrintOutlastingItsSaleLeavesTheNextSaleAlone) {
  struct Case {
    std::string name;
    bool printFails;
    std::string notice;  // the start of the one notice; empty: none
  };
  const std::vector<Case> cases = {
      {"print failed", true,
       "Order #ORD-0001|Receipt and kitchen tickets: Auto-print failed: submit receipt"},
      {"print queued", false, ""},
  };
  bool opened = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!opened) Open();
    opened = true;
    Type({"60", "40"});
    base::Signal release;
    PlaceWithPrintHeld(release, c.printFails);
    EXPECT_TRUE(cart_.IsEmpty()) << "emptied as the confirm step shows";
    // "New Order" while the receipt and tickets are still being sent, and
    // the next customer's line rung up.
    flow_->handleClicks({.NewOrder = true});
    ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), base::testing::IsOk());
    cart_.SetStationFired(true);
    flow_->Start();
    flow_->handleClicks({.Anonymous = true});
    release.Raise();
    holder_.join();
    SettleActions();
    EXPECT_EQ(cart_.ItemCount(), 1) << "the next sale keeps its line";
    std::vector<std::string> notices;
    for (const gui::Notice& n : frame_.Notices().Pending())
      notices.push_back(n.Source + "|" + n.Text);
    if (c.notice.empty()) {
      EXPECT_THAT(notices, IsEmpty());
    } else {
      EXPECT_THAT(notices, ElementsAre(AllOf(StartsWith(c.notice), HasSubstr("disk is full"))));
    }
    // The next sale's confirm step shows nothing of the last one's print.
    ASSERT_THAT(db_->Exec(base::Background(), "DROP TRIGGER IF EXISTS receipts_refused"),
                base::testing::IsOk());
    Type({"40", ""});
    flow_->handleClicks({.PlaceOrder = true});
    SettleActions();
    ASSERT_EQ(flow_->step(), StepConfirm);
    EXPECT_EQ(flow_->snapshotConfirm().Message, "");
    EXPECT_EQ(flow_->snapshotConfirm().Batch, "");
    for (const gui::Notice& n : frame_.Notices().Pending()) frame_.Notices().Seen(n.ID);
    // The next round starts from a fresh sale of the two station lines.
    flow_->handleClicks({.NewOrder = true});
    ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), base::testing::IsOk());
    ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), base::testing::IsOk());
    cart_.SetStationFired(false);
    flow_->Start();
    flow_->handleClicks({.Anonymous = true});
  }
}

// A sale placed while the last sale's receipt and tickets are still being
// sent prints its own, and its confirm step reads its own print; so do two
// whose answers carry no id, each named by its number.
TEST_F(LateAnswerTest, ASalePlacedWhileTheLastOnePrintsGetsItsOwnPrint) {
  struct Case {
    std::string name;
    std::vector<Reply> answers;  // empty: the cloud places them
  };
  auto noID = [](std::string_view number) {
    return Reply::JSON(
        200,
        nlohmann::json{{"order_number", number}, {"total_price", "100.00"}, {"status", "completed"}}
            .dump());
  };
  std::vector<Case> cases;
  cases.push_back({"orders the cloud names by id", {}});
  cases.push_back({"answers without an id", {noID("ORD-A1"), noID("ORD-A2")}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> keysBefore = JobKeys();
    const std::set<std::string> old(keysBefore.begin(), keysBefore.end());
    if (!c.answers.empty()) orders_->QueuePlaceReplies(std::move(c.answers));
    if (cart_.IsEmpty()) {
      ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), base::testing::IsOk());
      ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), base::testing::IsOk());
    }
    Open();
    Type({"60", "40"});
    base::Signal release;
    PlaceWithPrintHeld(release, false);
    const std::string first = flow_->snapshotConfirm().Order->OrderNumber;
    flow_->handleClicks({.NewOrder = true});
    ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), base::testing::IsOk());
    ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), base::testing::IsOk());
    flow_->Start();
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      frame_.Drain();
      return !flow_->customerActionsBusy();
    })) << "the next sale's look-ups never answered";
    flow_->handleClicks({.Anonymous = true});
    ASSERT_EQ(flow_->step(), StepPayment);
    Type({"60", "40"});
    flow_->handleClicks({.PlaceOrder = true});
    ASSERT_TRUE(::viza::testing::Eventually(
        [&] {
          frame_.Drain();
          auto snap = flow_->snapshotConfirm();
          return flow_->step() == StepConfirm && snap.Order && snap.Order->OrderNumber != first;
        },
        std::chrono::seconds(60)))
        << "the second sale was not placed while the first one's print was held";
    EXPECT_TRUE(flow_->actionsBusy()) << "both prints wait on the held store";
    release.Raise();
    holder_.join();
    SettleActions();
    // Each sale: one receipt and a ticket for each of its two stations, once.
    std::map<std::string, int> receipts, tickets;
    for (const std::string& k : JobKeys()) {
      if (old.contains(k)) continue;
      if (auto at = k.find("-station-"); at != std::string::npos) {
        ++tickets[k];
      } else {
        ++receipts[k];
      }
    }
    EXPECT_EQ(receipts.size(), 2u) << ::testing::PrintToString(JobKeys());
    EXPECT_EQ(tickets.size(), 4u) << ::testing::PrintToString(JobKeys());
    for (const auto& [k, n] : receipts) EXPECT_EQ(n, 1) << k;
    for (const auto& [k, n] : tickets) EXPECT_EQ(n, 1) << k;
    auto snap = flow_->snapshotConfirm();
    EXPECT_EQ(snap.Message, "Queued 2 station tickets");
    EXPECT_FALSE(snap.MessageIsErr);
    EXPECT_THAT(frame_.Notices().Pending(), IsEmpty()) << "nothing for staff to see";
    flow_->handleClicks({.NewOrder = true});
  }
}

TEST_F(LateAnswerTest, ACouponAnswerAfterCancelIsNotPutOnTheNextCart) {
  base::Signal release;
  cloud_->Handle("POST", "/v1/api/deals/{store}/validate-coupon/",
                 [&](const testing::fakecloud::RecordedRequest&) {
                   release.WaitFor(std::chrono::seconds(20));
                   return Reply::JSON(200, R"({"valid": true, "discount_amount": "10.00",
                       "deal": {"id": 31, "name": "Spring"}, "coupon": {"id": 1, "code": "SAVE"}})");
                 });
  Open();
  flow_->couponField().Editor.SetText("SAVE");
  flow_->handleClicks({.CouponApply = true});
  EXPECT_TRUE(flow_->couponBusy());
  flow_->handleClicks({.CouponApply = true});
  ASSERT_TRUE(
      cloud_->WaitForRequest("POST", "/v1/api/deals/7/validate-coupon/", std::chrono::seconds(10)));
  // Staff cancel, and the next customer's cart is paid for.
  flow_->Cancel();
  cart_.Clear();
  ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), base::testing::IsOk());
  flow_->Start();
  flow_->handleClicks({.Anonymous = true});
  release.Raise();
  SettleActions();
  EXPECT_FALSE(cart_.Coupon()) << "the cancelled sale's coupon";
  EXPECT_EQ(flow_->couponErr(), "");
  EXPECT_EQ(frame_.Notices().Count(), 0u);
  EXPECT_THAT(cloud_->RequestsTo("POST", "/v1/api/deals/7/validate-coupon/"), SizeIs(1))
      << "a second press while the check runs is not a second check";
}

}  // namespace
}  // namespace viza::ui::checkout::payment_submit_test
