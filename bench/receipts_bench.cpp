// Receipts of the checkout. Budgets: buildOrderPayload of a 200-line sale
// under 1 ms; a fan-out of a 40-line sale over six local stations into the
// real receipt queue (fake driver, no relay) under 10 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/net/http_client.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/station_sync.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/store/store.h"

namespace {

using namespace viza;
namespace fs = std::filesystem;

// Two benchmarks drive the checkout's receipt service: one builds an order payload purely in
// memory, the other queues station tickets through a real SQLite file. In both, the carts,
// sessions and results are prepared before the loop, so only the service call is timed. TempDB
// supplies a migrated database in its own folder and deletes it afterwards. FillCart gives its
// products the same ids as the rows inserted into checkout_products, and those rows tie a product
// to a station.
struct TempDB {
  TempDB() {
    // The process id separates concurrent runs and the counter separates instances within one run,
    // since the library may call a benchmark function several times while it settles on an
    // iteration count.
    dir = fs::temp_directory_path() / fmt::format("viza-receipts-bench-{}-{}", ::getpid(), next++);
    // std::abort skips the destructor, so a failed run leaves its folder behind, and a later
    // process can be given the same id.
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = std::move(store::Open((dir / "viza.db").string())).value();
    store::RunMigrations(base::Background(), *db).value();
  }
  ~TempDB() {
    // The database is closed before its folder is removed. A failed close is only printed, and the
    // removal still goes ahead.
    if (auto st = db->Close(); !st.ok()) std::fprintf(stderr, "close: %s\n", st.error().what());
    fs::remove_all(dir);
  }
  static inline int next = 0;
  fs::path dir;
  std::unique_ptr<store::SQLiteStore> db;
};

// Adds distinct products with varying prices and aborts if the cart refuses one. For i = 31 the id
// is p-031 and the price 2.31 (1 + 31 % 30, then 31 % 100).
void FillCart(checkout::Cart& cart, int lines) {
  for (int i = 0; i < lines; ++i) {
    checkout::SearchResult p{.PublicID = fmt::format("p-{:03}", i),
                             .Name = fmt::format("Product {}", i),
                             .Price = fmt::format("{}.{:02}", 1 + i % 30, i % 100),
                             .Currency = "NGN"};
    if (!cart.AddItem(p).ok()) std::abort();
  }
}

void BM_BuildOrderPayload200Lines(benchmark::State& state) {
  auth::AuthState auth;
  auth.SetSession("s", auth::UserInfo{.ID = "u", .FirstName = "Sam", .LastName = "Kay"},
                  auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"});
  checkout::ReceiptService svc(auth, base::Logger(), {});
  checkout::Cart cart;
  FillCart(cart, 200);
  checkout::OrderResult r{.TaxTotal = "7.50",
                          .ID = "o-1",
                          .OrderNumber = "A-1",
                          .TotalPrice = "3000.00",
                          .Status = "completed",
                          .CreatedAt = "2026-03-05T13:07:00Z"};
  checkout::PaymentState pay;
  // One cash split covers the whole cart total and the tendered cash equals it.
  pay.OrderTotal = cart.Total();
  pay.Splits.push_back({.MethodCode = "cash", .MethodName = "Cash", .Amount = cart.Total()});
  pay.CashTendered = cart.Total();
  for (auto _ : state) benchmark::DoNotOptimize(svc.buildOrderPayload(r, cart, &pay));
}
BENCHMARK(BM_BuildOrderPayload200Lines)->Unit(benchmark::kMicrosecond);

void BM_FanOut40LinesSixStations(benchmark::State& state) {
  // Declared first so that it is destroyed last, after the stores and the spooler that refer to
  // its database.
  TempDB t;
  auto ctx = base::Background();
  for (int s = 0; s < 6; ++s) {
    if (!t.db->Exec(ctx, "INSERT INTO stations (station_id, name, printers) VALUES (?, ?, '[]')",
                    fmt::format("st-{}", s), fmt::format("Station {}", s))
             .ok()) {
      std::abort();
    }
  }
  // Products go round the stations by i % 6, so st-0 to st-3 get seven lines each and st-4 and
  // st-5 get six (4 * 7 + 2 * 6 = 40).
  for (int i = 0; i < 40; ++i) {
    if (!t.db->Exec(ctx,
                    "INSERT INTO checkout_products (product_id, name, station_id) VALUES (?, ?, ?)",
                    fmt::format("p-{:03}", i), fmt::format("Product {}", i),
                    fmt::format("st-{}", i % 6))
             .ok()) {
      std::abort();
    }
  }
  // The rows above stand for store 7's synced catalogue.
  if (!t.db->Exec(ctx,
                  "INSERT INTO settings (key, value) VALUES ('checkout_catalog_store_id', '7')")
           .ok()) {
    std::abort();
  }
  auth::AuthState auth;
  auth.SetSession("s", auth::UserInfo{.ID = "u"}, auth::StoreInfo{.ID = "7", .Currency = "NGN"});
  auto http = std::make_shared<base::HttpClient>(base::HttpClientOptions{});
  connect::APIClient client("http://127.0.0.1:9", http, nullptr, base::Logger(), "1.0");
  connect::StationSync sync(nullptr, t.db.get(), base::Logger());
  // Hydrate has to come after the station inserts, because the database is the source of stations
  // given to StationSync here.
  if (!sync.Hydrate(ctx).ok()) std::abort();
  checkout::CheckoutProductStore products(*t.db, client, auth, base::Logger());
  print::ReceiptJobRepo jobs(*t.db);
  print::PrinterRepo printers(*t.db);
  print::drivers::FakeDriver driver;
  // The renderer and the bus are null and the spooler is never started, so the loop measures
  // queueing without any printing.
  print::ReceiptSpooler spooler(jobs, printers, *t.db, &driver, nullptr, nullptr, base::Logger(),
                                print::SpoolerConfig{});
  checkout::ReceiptService svc(
      auth, base::Logger(), {.spooler = &spooler, .productStore = &products, .stationSync = &sync});
  checkout::Cart cart;
  FillCart(cart, 40);
  checkout::OrderResult r{.ID = "o-1", .OrderNumber = "A-1", .TotalPrice = "500"};
  // The payload and the station lines are built once, which keeps their cost out of the fan-out
  // figure.
  print::ReceiptPayload base = svc.buildOrderPayload(r, cart, nullptr);
  auto lines = checkout::cartStationLines(cart);
  int n = 0;
  for (auto _ : state) {
    // Each pass uses a new reference (ref-0, ref-1, ...), so no pass submits under an earlier one.
    // Jobs stay in the database, so later passes meet a fuller table.
    auto res = svc.fanOutStationTickets(ctx, fmt::format("ref-{}", n++), "o-1", "A-1",
                                        {"order", base, lines});
    // The cart has lines for all six stations, so one ticket per station is expected, and any
    // other count marks the run as failed.
    if (res.Submitted != 6) state.SkipWithError("not every ticket queued");
  }
}
BENCHMARK(BM_FanOut40LinesSixStations)->Unit(benchmark::kMillisecond);

}  // namespace
