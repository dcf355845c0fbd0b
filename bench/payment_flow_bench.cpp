// The payment overlay. Budgets: a customer-step frame with ten results laid
// out and recorded under 1 ms; a payment-step frame with six tenders, an
// applied coupon and store credit under 1.5 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/base/net/http_client.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/connect/api_client.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/payments.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/payment_flow.h"

namespace {

using namespace viza;
namespace gui = viza::ui::gui;

// Builds the customer list as JSON text. Ids count from 1 but names and numbers from 0, so the
// first entry is id "1", "Customer 00", with 30.00 of store credit; customers at odd positions
// have "0".
std::string Customers(int n) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", fmt::format("{}", i + 1)},
                    {"display_name", fmt::format("Customer {:02}", i)},
                    {"pretty_number", fmt::format("0801 000 {:04}", i)},
                    {"store_credit", i % 2 == 0 ? "30.00" : "0"}});
  }
  return list.dump();
}

// Ids run from 1 to n and the first tender is the only one of type cash: with n = 6, "Tender 1" is
// cash and "Tender 2" to "Tender 6" are cards.
std::string Methods(int n) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", i + 1},
                    {"name", fmt::format("Tender {}", i + 1)},
                    {"is_active", true},
                    {"type", {{"id", i + 1}, {"code", i == 0 ? "cash" : "card"}}}});
  }
  return list.dump();
}

// The customer list and tenders of one store on the fake cloud.
struct Store {
  // The initialisers follow the declaration order of the members, and that order matters: the
  // cloud must be running before its address is read for the client, and the client and the auth
  // state must exist before the two services that take them.
  Store()
      : cloud(testing::fakecloud::FakeCloud::Start()),
        catalog(*cloud),
        payments(*cloud),
        http(std::make_shared<base::HttpClient>(
            base::HttpClientOptions{.timeout = std::chrono::seconds(60)})),
        api(cloud->BaseURL(), http, nullptr, base::Logger(), "bench"),
        customers(api, state, nullptr, base::Logger()),
        payment(api, state, nullptr, base::Logger()) {
    api.SetUserTokenWithExpiry("id", base::Now() + std::chrono::hours(1));
    api.SetSessionToken("sess");
    // The store id "1" is the key under which the customers, channels and tenders below are
    // registered, so the three must change together.
    state.SetSession("sess", auth::UserInfo{.ID = "u"},
                     auth::StoreInfo{.ID = "1", .Currency = "NGN"});
    catalog.SetCustomers("1", Customers(40));
    catalog.SetChannels("1", "[]");
    payments.SetMethods("1", Methods(6));
    (void)cart.AddItem(checkout::SearchResult{
        .PublicID = "p", .Name = "Item", .Price = "100.00", .Currency = "NGN"});
    cart.SetCoupon(checkout::AppliedCoupon{
        .Code = "SAVE5", .DealName = "Five off", .DiscountAmount = *base::Decimal::Parse("5")});
  }
  // The options hold pointers to this object's cart and services, so the Store must outlive each
  // flow it hands out.
  std::unique_ptr<ui::checkout::PaymentFlow> Flow(ui::gui::Frame& frame) {
    ui::checkout::PaymentFlowOptions o;
    // Delayed work runs at once, inside the call that schedules it, so no benchmark waits for a
    // timer. The returned cancel function does nothing because the work is already done by then.
    o.After = [](std::chrono::milliseconds, std::function<void()> fn) {
      fn();
      return std::function<void()>([] {});
    };
    o.Cart = &cart;
    o.Customers = [this] { return &customers; };
    o.Payment = [this] { return &payment; };
    o.StoreCurrency = [] { return std::string("NGN"); };
    o.Online = [] { return true; };
    o.QueuedCount = [] { return int64_t{0}; };
    return ui::checkout::NewPaymentFlow(nullptr, &frame, base::Logger(), std::move(o));
  }
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud;
  testing::fakecloud::FakeCatalog catalog;
  testing::fakecloud::FakePayments payments;
  std::shared_ptr<base::HttpClient> http;
  connect::APIClient api;
  auth::AuthState state;
  checkout::CustomerService customers;
  checkout::PaymentService payment;
  checkout::Cart cart;
};

// Lays out frames of the flow after `arrange` has opened the step it
// measures; `ready` says whether it did.
void RunFrames(
    benchmark::State& state, gui::Point size,
    const std::function<void(ui::checkout::PaymentFlow&, const std::function<void()>&)>& arrange,
    const std::function<bool(ui::checkout::PaymentFlow&)>& ready) {
  ui::gui::testing::EnsureGuiApplication();
  // Static, because the library may call a benchmark function several times while it chooses an
  // iteration count; the fake cloud and its data are set up once and shared by both benchmarks,
  // along with the cart.
  static Store s;
  auto th = ui::NewBriskoTheme("light").value();
  ui::gui::QueuedFrame frame;
  auto flow = s.Flow(frame);
  // The overlay's look-ups answer on its frame.
  auto settle = [&] {
    // Polls once a millisecond for up to 60000 turns, at least a minute, which is as long as the
    // HTTP client's own timeout. Draining comes before the busy check because answers take effect
    // only when the frame is drained.
    for (int i = 0; i < 60000; ++i) {
      frame.Drain();
      if (!flow->actionsBusy()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Takes anything posted between the last drain and the flow turning idle.
    frame.Drain();
  };
  flow->Start();
  settle();
  arrange(*flow, settle);
  settle();
  // Also catches a settle that ran out of turns, so a half-loaded step is reported as an error
  // instead of being timed.
  if (!ready(*flow)) {
    state.SkipWithError("step not open");
    return;
  }
  ui::gui::testing::FrameRunner fr(size);
  auto layout = [&](ui::gui::Context& ctx) { return flow->Layout(ctx, *th.Theme); };
  fr.Frame(layout);
  for (auto _ : state) benchmark::DoNotOptimize(fr.Frame(layout));
}

void BM_CustomerStepTenResults(benchmark::State& state) {
  RunFrames(
      state, {480, 900},
      [](ui::checkout::PaymentFlow& f, const std::function<void()>&) {
        // The word occurs in all 40 names, yet the check below expects exactly ten results, the
        // number this benchmark is meant to lay out.
        f.triggerCustomerSearch("Customer");
      },
      [](ui::checkout::PaymentFlow& f) { return f.snapshotCustomerStep().Results.size() == 10; });
}
BENCHMARK(BM_CustomerStepTenResults)->Unit(benchmark::kMicrosecond);

void BM_PaymentStepSixTenders(benchmark::State& state) {
  RunFrames(
      state, {480, 1400},
      [](ui::checkout::PaymentFlow& f, const std::function<void()>& settle) {
        // Only the first customer has this name, and that one has 30.00 of store credit for the
        // toggle below to use.
        f.triggerCustomerSearch("Customer 00");
        // The search has to be answered before the click, since row 0 refers to a result that must
        // already be there.
        settle();
        f.handleClicks({.Row = 0});
        // The toggle's value is set directly rather than by a click, so the applied credit is
        // recomputed by hand afterwards.
        f.storeCreditToggle().Value = true;
        f.recomputeStoreCreditApplied();
        // The guard keeps the first field from being touched when no tenders have loaded; the
        // check for six tenders then reports the failure.
        if (f.tenderCount() > 0) f.methodField(0).Editor.SetText("20");
      },
      [](ui::checkout::PaymentFlow& f) {
        return f.step() == ui::checkout::StepPayment && f.tenderCount() == 6 &&
               f.paymentState()->UseStoreCredit;
      });
}
BENCHMARK(BM_PaymentStepSixTenders)->Unit(benchmark::kMicrosecond);

}  // namespace
