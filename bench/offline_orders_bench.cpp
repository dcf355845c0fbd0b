// The Offline Orders screen. Budgets: a list frame of 100 sales with
// 50-line payloads under 2 ms (payloads are read at each load, not per
// frame); a reload of those 100 from the database file; exporting 1,000
// sales (both files) under 300 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/modules/checkout/offline_orders.h"
#include "internal/store/store.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/offline_orders_panel.h"

namespace {

using namespace viza;
namespace fs = std::filesystem;
namespace off = checkout::offline;

std::string Payload(int lines) {
  std::string items;
  for (int i = 0; i < lines; ++i) {
    items += fmt::format(R"({}{{"product_id":"p{}","name":"Item {}","quantity":"2",)"
                         R"("unit_price":"3.50","options":[{{"id":"o{}","value":"large"}}]}})",
                         i == 0 ? "" : ",", i, i, i);
  }
  return fmt::format(
      R"({{"store_id":"s1","cart_items":[{}],"payment":{{"discount_amount":"1.00",)"
      R"("payment_methods":[{{"id":1,"amount":"300.00"}},{{"id":2,"amount":"49.00"}}]}}}})",
      items);
}

off::OfflineOrder Sale(int i, const std::string& payload) {
  off::OfflineOrder o;
  o.ID = fmt::format("id-{:05}", i);
  o.IdempotencyKey = fmt::format("key-{:05}", i);
  o.LocalRef = fmt::format("OFF-{:04X}", i);
  o.StoreID = "s1";
  o.Payload = payload;
  o.Status = i % 7 == 0 ? "failed" : (i % 3 == 0 ? "synced" : "queued");
  o.LastError = i % 7 == 0 ? std::optional<std::string>("refused, \"card\"") : std::nullopt;
  o.SyncedOrderNumber =
      i % 3 == 0 ? std::optional<std::string>(std::to_string(1000 + i)) : std::nullopt;
  o.CreatedAt = base::Now() - std::chrono::minutes(i);
  return o;
}

// The set-up cannot go on without it.
template <class R>
void Must(const R& s) {
  if (!s.ok()) {
    fmt::print(stderr, "offline_orders_bench: {}\n", s.error().Message());
    std::abort();
  }
}

// A database file holding n sales, for as long as the process runs.
struct Table {
  explicit Table(int n) {
    dir = fs::temp_directory_path() / fmt::format("viza-offline-bench-{}-{}", ::getpid(), n);
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = store::Open((dir / "viza.db").string()).value();
    Must(store::RunMigrations(base::Background(), *db));
    repo = std::make_unique<off::Repo>(*db);
    const std::string payload = Payload(50);
    Must(db->Exec(base::Background(), "BEGIN"));
    for (int i = 0; i < n; ++i) {
      off::OfflineOrder o = Sale(i, payload);
      Must(repo->Enqueue(base::Background(), o));
    }
    Must(db->Exec(base::Background(), "COMMIT"));
  }
  ~Table() {
    repo.reset();
    Must(db->Close());
    fs::remove_all(dir);
  }
  fs::path dir;
  std::shared_ptr<store::Store> db;
  std::unique_ptr<off::Repo> repo;
};

// One frame of the list; the frame clock stands still, so no reload falls
// inside the timed frames.
void BM_OfflineListFrame(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  static Table t(100);
  auto th = ui::NewBriskoTheme("light").value();
  ui::gui::QueuedFrame frame;
  ui::gui::testing::FrameRunner fr({1600, 1000});
  ui::checkout::OfflineOrdersOptions o;
  o.Repo = t.repo.get();
  o.FrameNow = [&] { return fr.Now(); };
  auto panel = ui::checkout::NewOfflineOrdersPanel(nullptr, &frame, base::Logger(), std::move(o));
  auto layout = [&](ui::gui::Context& ctx) { return panel->Layout(ctx, *th.Theme); };
  fr.Frame(layout);
  fr.Frame(layout);
  if (panel->rows().size() != 100) {
    state.SkipWithError("sales not listed");
    return;
  }
  for (auto _ : state) fr.Frame(layout);
}
BENCHMARK(BM_OfflineListFrame)->Unit(benchmark::kMillisecond);

// A reload: the query and one read of each payload.
void BM_OfflineReload(benchmark::State& state) {
  static Table t(100);
  ui::gui::QueuedFrame frame;
  ui::checkout::OfflineOrdersOptions o;
  o.Repo = t.repo.get();
  auto panel = ui::checkout::NewOfflineOrdersPanel(nullptr, &frame, base::Logger(), std::move(o));
  for (auto _ : state) panel->loadOffline();
}
BENCHMARK(BM_OfflineReload)->Unit(benchmark::kMillisecond);

// Both files of 1,000 sales, replacing the previous iteration's.
void BM_ExportThousand(benchmark::State& state) {
  const std::string payload = Payload(50);
  std::vector<off::OfflineOrder> orders;
  for (int i = 0; i < 1000; ++i) orders.push_back(Sale(i, payload));
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("viza-offline-export-bench-{}", ::getpid());
  fs::remove_all(dir);
  const base::Time now = base::Now();
  for (auto _ : state) {
    auto r = ui::checkout::exportOfflineOrders(orders, dir.string(), {.Now = now, .Replace = true});
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ExportThousand)->Unit(benchmark::kMillisecond);

// The two documents of 1,000 sales alone, without the files.
void BM_ExportDocuments(benchmark::State& state) {
  const std::string payload = Payload(50);
  std::vector<off::OfflineOrder> orders;
  for (int i = 0; i < 1000; ++i) orders.push_back(Sale(i, payload));
  const bool json = state.range(0) == 0;
  for (auto _ : state) {
    if (json) {
      benchmark::DoNotOptimize(ui::checkout::exportJSON(orders));
    } else {
      benchmark::DoNotOptimize(ui::checkout::exportCSV(orders));
    }
  }
}
BENCHMARK(BM_ExportDocuments)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}  // namespace
