// A signed-in till of store "7" (NGN) for the payment and confirm steps: the
// real order, receipt, coupon, customer and tender services over the fake
// cloud, the receipt queue on the fake print driver, a real station board,
// and a cart of two station lines worth 100.00.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/receipts_fixture_test.h"
#include "internal/modules/connect/reachability.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/testing/fakecloud/payments.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/payment_flow.h"
#include "internal/ui/panels/checkout/print_attention.h"

namespace viza::ui::checkout {

// The ids 1, 3 and 5 are not the positions 0, 1 and 2, so code that takes a tender's id for its
// place in the list picks the wrong row or none. The wallet entry leaves out
// is_instant_confirmation.
inline constexpr const char* kPaymentMethods = R"([
  {"id": 1, "name": "Cash", "is_active": true, "is_instant_confirmation": true,
   "type": {"id": 10, "code": "cash", "name": "Cash", "is_active": true}},
  {"id": 3, "name": "Card", "is_active": true, "is_instant_confirmation": true,
   "type": {"id": 30, "code": "card", "name": "Card", "is_active": true}},
  {"id": 5, "name": "Wallet", "is_active": true,
   "type": {"id": 50, "code": "store_credit", "name": "Store credit", "is_active": true}}])";
// The 7 in the path is the store that SetUp serves methods and customers for; Posts counts the
// requests that reach this path.
inline constexpr std::string_view kPlacePath = "/v1/api/orders/7/place-order/";

// posPayHost_ and scanLimit_ are copied into the options by Build, so a test sets them before
// Build or Open. online_, queued_, withReceipts_ and realStrip_ are read through the fixture at
// each call and can be changed while the flow runs.
class PaymentFixture : public ::viza::checkout::ReceiptsFixture {
 protected:
  // The base runs first, because the cloud, bus, client, state and database used below come from
  // it.
  void SetUp() override {
    ReceiptsFixture::SetUp();
    gui::testing::EnsureGuiApplication();
    ServeProducts({{"p-k", "k-1"}, {"p-bar", "b-1"}});
    SyncConfig(::viza::checkout::ReceiptConfig());
    // The board is built on a raw bus pointer and the routing gets a raw board pointer, so both
    // have to stay alive while the receipt service can print.
    board_ = std::make_unique<print::StationBoard>(bus_.get());
    Service().SetStationRouting(::viza::checkout::StationRouting{.Board = board_.get()});
    orders_ = std::make_unique<::viza::testing::fakecloud::FakeOrders>(*cloud_);
    payments_ = std::make_unique<::viza::testing::fakecloud::FakePayments>(*cloud_);
    payments_->SetMethods("7", kPaymentMethods);
    // Against a basket of 100.00, the first customer's 30.00 leaves 70.00 for other tenders, while
    // the second customer's 500.00 covers it whole.
    catalog_->SetCustomers("7", R"([
      {"id":"1","display_name":"Ada Obi","pretty_number":"0801","store_credit":"30.00"},
      {"id":"2","display_name":"Rich Eze","pretty_number":"0802","store_credit":"500.00"}])");
    // The flow's Online option reads online_, not this object, so flipping online_ changes what
    // the flow sees and leaves the order service's view alone.
    reach_ = std::make_shared<connect::Reachability>(nullptr);
    // The order service and the flow share this one queue, so a sale the service saves offline is
    // found by the flow's look-up.
    repo_ = std::make_unique<::viza::checkout::offline::Repo>(*db_);
    orderSvc_ = std::make_unique<::viza::checkout::OrderService>(
        *client_, state_, logs_.Logger(),
        ::viza::checkout::OrderServiceOptions{
            .bus = bus_, .reachability = reach_, .offlineRepo = repo_.get()});
    paymentSvc_ = std::make_unique<::viza::checkout::PaymentService>(*client_, state_, nullptr,
                                                                     logs_.Logger());
    couponSvc_ =
        std::make_unique<::viza::checkout::CouponService>(*client_, state_, logs_.Logger());
    customers_ = std::make_unique<::viza::checkout::CustomerService>(*client_, state_, nullptr,
                                                                     logs_.Logger());
    // 60.00 and 40.00 make the 100.00 that the typed tenders are measured against.
    ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), base::testing::IsOk());
    ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), base::testing::IsOk());
  }
  // The flow goes first, since its work uses the services and the board; the base then takes down
  // what those were built on.
  void TearDown() override {
    flow_.reset();
    orderSvc_.reset();
    board_.reset();
    ReceiptsFixture::TearDown();
  }

  // Makes the flow without starting it. The module is null, so a service not given here would be
  // missing.
  void Build() {
    PaymentFlowOptions o;
    // Delayed work runs inside the call, so no test waits for a timer; the canceller handed back
    // has nothing left to stop.
    o.After = [](std::chrono::milliseconds, std::function<void()> fn) {
      fn();
      return std::function<void()>([] {});
    };
    o.Cart = &cart_;
    o.Customers = [this] { return customers_.get(); };
    o.Payment = [this] { return paymentSvc_.get(); };
    // With no fulfillment service the prefetch skips channels, and the flow falls back to its
    // default in-store one.
    o.Fulfillment = [] { return static_cast<::viza::checkout::FulfillmentService*>(nullptr); };
    o.StoreCurrency = [] { return std::string("NGN"); };
    o.Orders = [this] { return orderSvc_.get(); };
    o.Receipt = [this] { return withReceipts_ ? service_.get() : nullptr; };
    o.Coupons = [this] { return couponSvc_.get(); };
    o.Board = [this] { return board_.get(); };
    o.Online = [this] { return online_; };
    o.QueuedCount = [this] { return queued_; };
    o.OfflineQueue = [this] { return repo_.get(); };
    o.Events = bus_;
    o.PosPay = posPayHost_;
    o.ScanLimit = scanLimit_;
    // The flow's clock is the frame runner's, so cached answers age with the frames and not with
    // real time.
    o.Now = [this] { return fr_.Now(); };
    // Keeps the rows the flow passed, so a test can check them without reading drawn text.
    o.StationStrip = [this](gui::Context& ctx, const gui::Theme& th,
                            const std::vector<print::StationRow>& rows) {
      stripRows_ = rows;
      if (realStrip_) return layoutStationStrip(ctx, th, rows);
      return gui::Dimensions{{ctx.Constraints.Min.X, ctx.Dp(40)}, 0};
    };
    flow_ = NewPaymentFlow(nullptr, &frame_, logs_.Logger(), std::move(o));
  }
  // Opens the payment step, anonymous or for the customer found by `who`.
  void Open(std::string_view who = {}) {
    Build();
    flow_->Start();
    // Input has to wait for the opening to finish, as it does on screen.
    SettleActions();
    if (who.empty()) {
      flow_->handleClicks({.Anonymous = true});
    } else {
      flow_->triggerCustomerSearch(who);
      SettleActions();
      // Picks the first result, so `who` must be a text that puts the wanted customer on top.
      flow_->handleClicks({.Row = 0});
    }
    ASSERT_EQ(flow_->step(), StepPayment);
  }
  // Runs the frame's posts until the overlay's actions (and the opening's
  // read of a saved scan checkout) have all answered.
  void SettleActions() {
    // Answers arrive as posts on frame_, so waiting without draining would not end.
    ASSERT_TRUE(::viza::testing::Eventually([&] {
      frame_.Drain();
      return !flow_->actionsBusy() && !flow_->opening();
    }));
    frame_.Drain();
  }
  // Takes one text per tender on offer, in their order; an empty text clears that field.
  void Type(std::vector<std::string> texts) {
    ASSERT_EQ(flow_->tenderCount(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) flow_->methodField(i).Editor.SetText(texts[i]);
    // handleClicks counts the entries and does not read the index, so a single 0 syncs once after
    // the fields are filled.
    flow_->handleClicks({.MethodEdited = {0}});
  }
  // The theme owns the faces the recorded texts were shaped with, so it
  // lives as long as the frames read after it.
  void Frame(std::string_view mode = "light") {
    themes_.push_back(std::make_unique<BriskoTheme>(*NewBriskoTheme(mode)));
    const gui::Theme& th = *themes_.back()->Theme;
    // As a window does, the posts run before the frame is drawn.
    frame_.Drain();
    fr_.Frame([&](gui::Context& ctx) { return flow_->Layout(ctx, th); });
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& t : fr_.Texts()) out.push_back(t.Text);
    return out;
  }
  // Matches a whole text run exactly and gives the first one, or nothing.
  std::optional<gui::testing::TextRecord> Find(std::string_view text) const {
    for (const auto& t : fr_.Texts()) {
      if (t.Text == text) return t;
    }
    return std::nullopt;
  }
  // A result of 2 after one sale means that the order was sent twice.
  size_t Posts() const { return cloud_->RequestsTo("POST", std::string(kPlacePath)).size(); }

  std::unique_ptr<print::StationBoard> board_;
  std::unique_ptr<::viza::testing::fakecloud::FakeOrders> orders_;
  std::unique_ptr<::viza::testing::fakecloud::FakePayments> payments_;
  std::shared_ptr<connect::Reachability> reach_;
  std::unique_ptr<::viza::checkout::offline::Repo> repo_;
  std::unique_ptr<::viza::checkout::OrderService> orderSvc_;
  std::unique_ptr<::viza::checkout::PaymentService> paymentSvc_;
  std::unique_ptr<::viza::checkout::CouponService> couponSvc_;
  std::unique_ptr<::viza::checkout::CustomerService> customers_;
  ::viza::checkout::Cart cart_;
  bool withReceipts_ = true;
  bool online_ = true;
  int64_t queued_ = 0;
  std::vector<print::StationRow> stripRows_;
  // The sell screen's station card instead of a stand-in of fixed height.
  bool realStrip_ = false;
  // The scan checkout's parts; null: none offered.
  std::shared_ptr<PosPayHost> posPayHost_;
  // Its requests' deadline; zero: the flow's own.
  std::chrono::milliseconds scanLimit_{0};
  // Declared before flow_, so it is destroyed after the flow that posts to it.
  gui::QueuedFrame frame_;
  std::unique_ptr<PaymentFlow> flow_;
  std::vector<std::unique_ptr<BriskoTheme>> themes_;
  gui::testing::FrameRunner fr_{{480, 1100}};
};

}  // namespace viza::ui::checkout
