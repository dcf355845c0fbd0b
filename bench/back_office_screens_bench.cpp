// The back-office screens' frames once their data has landed from the fake
// cloud. Budgets (Release): a 20-row orders list, a 60-item order detail
// and a 50-row inventory list, each under 2 ms a frame. The argument 1 also
// paints the frame in software.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/net/http_client.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/connect/api_client.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/inventory_panel.h"
#include "internal/ui/panels/checkout/orders_panel.h"

namespace {

using namespace viza;
using json = nlohmann::json;
namespace fc = testing::fakecloud;

// A signed-in staff client of store "7" against a fresh fake cloud.
struct Cloud {
  // The cloud must start before the client is built, because the client takes its base URL. The
  // token "id-1" and the session "sess-1" are each given to both the client and the cloud, and the
  // two sides have to stay the same strings for the requests to count as signed in.
  Cloud() : cloud(fc::FakeCloud::Start()) {
    base::HttpClientOptions opts;
    opts.timeout = std::chrono::seconds(30);
    client = std::make_shared<connect::APIClient>(cloud->BaseURL(),
                                                  std::make_shared<base::HttpClient>(opts), nullptr,
                                                  base::Logger(), "bench");
    client->SetUserTokenWithExpiry("id-1", base::Now() + std::chrono::hours(1));
    client->SetSessionToken("sess-1");
    cloud->AddStaffIDToken("id-1");
    cloud->AddStaffSession("sess-1");
    // The store ID "7" ties the session to the canned data: the orders path and the inventory
    // below are registered under the same ID, so changing one means changing them all.
    state.SetSession("sess-1", auth::UserInfo{.ID = "u1"},
                     auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"});
  }
  // Declared first, so it is destroyed last, after this struct has let go of its client.
  std::unique_ptr<fc::FakeCloud> cloud;
  std::shared_ptr<connect::APIClient> client;
  auth::AuthState state;
};

// Frames until ready() holds (the answers landed), then times frames.
template <class Ready>
void TimeFrames(benchmark::State& state, ui::gui::QueuedFrame& frame, ui::Panel& panel,
                const ui::gui::Theme& th, Ready ready) {
  // The size here must match the pixel buffer, the paint size and the row stride further down.
  ui::gui::testing::FrameRunner fr({1600, 1000});
  auto layout = [&](ui::gui::Context& ctx) { return panel.Layout(ctx, th); };
  // The deadline is set once, in the loop's initializer. Each pass drains the queue, lays out a
  // frame and only then asks ready(), so at least one frame is laid out before the timing starts.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
    frame.Drain();
    fr.Frame(layout);
    if (ready()) break;
    // A timeout marks the run as failed and returns before the timed loop. Only this helper is
    // left, so the caller still stops its panel and closes its queue.
    if (std::chrono::steady_clock::now() > end) {
      state.SkipWithError("data never landed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Painted into one reused buffer, as the window does: a screenshot a frame
  // would time three fresh 6.4 MB images instead of the painting.
  const bool paint = state.range(0) != 0;
  // Four bytes a pixel gives 1600 * 1000 * 4 = 6,400,000 bytes, and a row is 1600 * 4 = 6400
  // bytes, the stride passed when painting.
  std::vector<std::uint8_t> pixels(std::size_t{1600} * 1000 * 4);
  // The queue is not drained in this loop, so the measured time is that of laying out, and with
  // argument 1 painting, data that has already landed.
  for (auto _ : state) {
    fr.Frame(layout);
    if (paint) {
      ui::gui::PaintInto(fr.Ops(), pixels.data(), {1600, 1000}, 1600 * 4,
                         ui::gui::PixelFormat::kARGB32Premultiplied);
      benchmark::DoNotOptimize(pixels.data());
    }
  }
}

// The Orders callback keeps a reference to svc, so the service must outlive the panel. The callers
// declare it before the panel, which destroys it afterwards. Receipt hands out a null pointer, so
// these runs have no receipt service.
ui::checkout::OrdersPanelOptions OrdersOptions(checkout::OrderService& svc) {
  ui::checkout::OrdersPanelOptions o;
  o.Orders = [&svc] { return &svc; };
  o.Receipt = [] { return static_cast<checkout::ReceiptService*>(nullptr); };
  o.StoreCurrency = [] { return std::string("NGN"); };
  o.Services = ui::checkout::VoidServices{};
  return o;
}

void BM_OrdersListFrame20(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  Cloud c;
  json rows = json::array();
  // Every third row from 0 is pending, which gives 7 pending rows (0, 3, ... 18) and 13 completed
  // ones, so both statuses are on screen.
  for (int i = 0; i < 20; ++i) {
    rows.push_back({{"id", std::to_string(i)},
                    {"order_number", fmt::format("ORD-{:04}", i)},
                    {"total_price", "12500.00"},
                    {"status", i % 3 == 0 ? "pending" : "completed"},
                    {"created_at", "2026-03-07T14:05:09.123+01:00"},
                    {"customer", {{"id", i}, {"name", fmt::format("Customer {}", i)}}},
                    {"created_by", {{"display_name", "Sam Kay"}}}});
  }
  // The count of 45 is larger than the 20 rows sent, so the answer describes a list that goes on
  // past this page.
  c.cloud->Respond("GET", "/v1/api/stores/7/orders/",
                   fc::Reply::JSON(200, json{{"count", 45}, {"results", rows}}.dump()));
  checkout::OrderService svc(*c.client, c.state, base::Logger());
  ui::gui::QueuedFrame frame;
  auto th = ui::NewBriskoTheme("light").value();
  auto panel = ui::checkout::NewOrdersPanel(nullptr, &frame, base::Logger(), OrdersOptions(svc));
  // The number compared must equal the rows built above, otherwise the wait runs to its deadline
  // and the benchmark is skipped.
  TimeFrames(state, frame, *panel, *th.Theme, [&] { return panel->Orders().size() == 20; });
  // The panel was given a pointer to the queue, so it is stopped first and the queue closed after
  // it, while both are still alive.
  panel->Stop();
  frame.Close();
}
BENCHMARK(BM_OrdersListFrame20)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OrderDetailFrame60Items(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  Cloud c;
  fc::FakeOrders orders(*c.cloud);
  json items = json::array();
  // Quantities cycle through 1 to 4, so item 6 has quantity 3 and subtotal 4500.00. The 60 items
  // make 15 cycles of 10 units, and 150 units at 1500 come to 225000, the figure used for the
  // total and the payment below.
  for (int i = 0; i < 60; ++i) {
    items.push_back({{"id", i},
                     {"product", {{"id", i}, {"name", fmt::format("Product {}", i)}}},
                     {"quantity", i % 4 + 1},
                     {"item_price", "1500.00"},
                     {"subtotal", fmt::format("{}.00", (i % 4 + 1) * 1500)}});
  }
  orders.SetDetail("1", json{{"id", "1"},
                             {"order_number", "ORD-0001"},
                             {"status", "completed"},
                             {"created_at", "2026-03-07T14:05:09Z"},
                             {"created_by", {{"display_name", "Sam Kay"}}},
                             {"customer", {{"display_name", "Ada Obi"}, {"phone_number", "0803"}}},
                             {"cart", {{"id", 1}, {"items", items}}},
                             {"payments", json::array({{{"payment_method", {{"name", "Cash"}}},
                                                        {"amount", "225000.00"},
                                                        {"status", "paid"}}})},
                             {"total_price", "225000.00"},
                             {"discount_amount", "500.00"},
                             {"notes", "Table 4, no onions"},
                             {"source_system", "internal"}}
                            .dump());
  checkout::OrderService svc(*c.client, c.state, base::Logger());
  ui::gui::QueuedFrame frame;
  auto th = ui::NewBriskoTheme("light").value();
  auto panel = ui::checkout::NewOrdersPanel(nullptr, &frame, base::Logger(), OrdersOptions(svc));
  // The order is opened before the first frame, and the wait then ends once its detail is present
  // rather than when a list has filled.
  panel->OpenOrder("1");
  TimeFrames(state, frame, *panel, *th.Theme, [&] { return panel->Detail().has_value(); });
  panel->Stop();
  frame.Close();
}
BENCHMARK(BM_OrderDetailFrame60Items)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_InventoryFrame50(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  Cloud c;
  fc::FakeCatalog catalog(*c.cloud);
  json items = json::array();
  // Stock runs from 0 to 8, so rows 0, 9, ... 45 have none, and every tenth row is on demand. Row
  // 0 is both.
  for (int i = 0; i < 50; ++i) {
    items.push_back({{"id", std::to_string(i)},
                     {"name", fmt::format("Product {}", i)},
                     {"price", "2200.00"},
                     {"barcode", fmt::format("6150000{:05}", i)},
                     {"available_stock", std::to_string(i % 9)},
                     {"on_demand", i % 10 == 0}});
  }
  catalog.SetInventory("7", items.dump());
  // Both callbacks capture by reference and read the client and store when called, so c has to
  // outlive the panel that receives them.
  ui::checkout::LookupServices s;
  s.Client = [&] { return c.client; };
  s.Store = [&] { return c.state.Store(); };
  ui::gui::QueuedFrame frame;
  auto th = ui::NewBriskoTheme("light").value();
  auto panel = std::make_shared<ui::checkout::InventoryPanel>(s, &frame, base::Logger());
  TimeFrames(state, frame, *panel, *th.Theme, [&] { return panel->Products().size() == 50; });
  panel->Stop();
  frame.Close();
}
BENCHMARK(BM_InventoryFrame50)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
