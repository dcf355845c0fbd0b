// The scan checkout. Budgets: a 120-character till address encoded at level
// H into a 320 × 320 image under 5 ms; a frame of the scan checkout screen
// with its QR and three till refund rows under 1.5 ms. Figures from a
// sanitizer build are not the budget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/modules/checkout/pos_pay.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/app_payment.h"
#include "internal/ui/panels/checkout/payment_flow.h"

namespace {

using namespace viza;
namespace gui = viza::ui::gui;
namespace uc = viza::ui::checkout;

std::string Address() {
  std::string url = "https://shop.zestoria.app/t/";
  while (url.size() < 120) url += "a1b2c3d4";
  url.resize(120);
  return url;
}

void BM_EncodeTillQR120(benchmark::State& state) {
  const std::string url = Address();
  for (auto _ : state) {
    auto img = uc::EncodeTillQR(url);
    if (!img.ok()) {
      state.SkipWithError("encode failed");
      return;
    }
    benchmark::DoNotOptimize(img->pixels.data());
  }
}
BENCHMARK(BM_EncodeTillQR120)->Unit(benchmark::kMicrosecond);

void BM_ScanScreenQRThreeRefunds(benchmark::State& state) {
  gui::testing::EnsureGuiApplication();
  auto th = ui::NewBriskoTheme("light").value();
  gui::QueuedFrame frame;
  uc::PaymentFlowOptions o;
  o.Online = [] { return true; };
  auto flow = uc::NewPaymentFlow(nullptr, &frame, base::Logger(), std::move(o));
  flow->Start();
  auto scan = std::make_shared<uc::appPayment>(
      flow.get(), checkout::PosPayRecovery{.ActorID = "u", .StoreID = "1", .SessionID = "s"});
  checkout::PosPaySession s{.ID = "s",
                            .StoreID = "1",
                            .Status = "authorizing",
                            .Revision = 3,
                            .Currency = "NGN",
                            .AmountMinor = 150000,
                            .RemainderMinor = 150000,
                            .TillURL = Address(),
                            .ShortCode = "a1b2c3"};
  for (int i = 0; i < 3; ++i) {
    s.TillRefunds.push_back(
        {.PaymentID = std::to_string(40 + i), .AmountMinor = 500 * (i + 1), .Status = "pending"});
  }
  scan->session = s;
  if (!scan->showTillURL(s.TillURL)) {
    state.SkipWithError("encode failed");
    return;
  }
  flow->holdScanCheckout(scan);
  gui::testing::FrameRunner fr({480, 1600});
  auto layout = [&](gui::Context& ctx) { return flow->Layout(ctx, *th.Theme); };
  // An approval moves the overlay to the scan checkout; then the QR shows.
  fr.Frame(layout);
  if (flow->step() != uc::StepAppPayment) {
    state.SkipWithError("scan checkout not shown");
    return;
  }
  scan->session->Status = "open";
  scan->lastPoll = fr.Now();
  fr.Advance(std::chrono::seconds(1));
  fr.Frame(layout);
  scan->lastPoll = fr.Now();
  for (auto _ : state) benchmark::DoNotOptimize(fr.Frame(layout));
}
BENCHMARK(BM_ScanScreenQRThreeRefunds)->Unit(benchmark::kMicrosecond);

}  // namespace
