// Station routing queries and the product mirror: routing over 30 stations
// (budget 2 µs per query), mirroring 12,500 to 100,000 products from the fake
// cloud in pages of 100 (budget 5 s at 100,000; the sizes show the growth)
// and searching 50,000 of them (budget 25 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/net/http_client.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/mirrors.h"
#include "internal/modules/connect/station_sync.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/fakecloud.h"

namespace {

using namespace viza;
namespace fs = std::filesystem;

// Times station routing lookups, a full product mirror and product searches, using a real database
// file and a local fake cloud. ThirtyStations fills a TempDB and loads it into a StationSync for
// the two routing benchmarks. For products, ProductCloud prepares its pages as ready JSON text,
// Client signs in with stored credentials, and ProductSync pulls the pages through that client
// into the TempDB. TempDB owns the database and its folder: the destructor closes the one before
// deleting the other.
struct TempDB {
  TempDB() {
    dir = fs::temp_directory_path() / fmt::format("viza-station-bench-{}-{}", ::getpid(), next++);
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = std::move(store::Open((dir / "viza.db").string())).value();
    store::RunMigrations(base::Background(), *db).value();
  }
  ~TempDB() {
    if (auto st = db->Close(); !st.ok()) std::fprintf(stderr, "close: %s\n", st.error().what());
    fs::remove_all(dir);
  }
  // Counts up within the process, so databases made one after another get folders of their own:
  // the first name ends in -0, the second in -1.
  static inline int next = 0;
  fs::path dir;
  std::unique_ptr<store::SQLiteStore> db;
};

// Rows go straight into the table and Hydrate reads them back, so no API client is needed and null
// is passed for it. The result keeps a plain pointer to the database, so the TempDB must outlive
// it; callers declare it first.
std::unique_ptr<connect::StationSync> ThirtyStations(TempDB& t) {
  const base::Context ctx = base::Background();
  for (int i = 0; i < 30; ++i) {
    // Doubled braces come out as single ones and {0} becomes i. Station 29 thus gets r-29 for
    // receipts, and t-29-a with priority 3 listed ahead of t-29-b with priority 2, so list order
    // and priority order differ for tickets.
    const std::string printers = fmt::format(
        R"([{{"printer_id":"r-{0}","role":"receipt","priority":1}},)"
        R"({{"printer_id":"t-{0}-a","role":"ticket","priority":3,"viza_device_id":"till-{0}"}},)"
        R"({{"printer_id":"t-{0}-b","role":"ticket","priority":2,"viza_device_id":"till-{0}"}}])",
        i);
    t.db->Exec(ctx, "INSERT INTO stations (station_id, name, printers) VALUES (?, ?, ?)",
               fmt::format("station-{:02}", i), fmt::format("Station {}", i), printers)
        .value();
  }
  auto sync = std::make_unique<connect::StationSync>(nullptr, t.db.get(), base::Logger());
  sync->Hydrate(ctx).value();
  return sync;
}

void BM_FindPrinterForStation(benchmark::State& state) {
  TempDB t;
  auto sync = ThirtyStations(t);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sync->FindPrinterForStation("station-29", "ticket"));
  }
}
BENCHMARK(BM_FindPrinterForStation);

void BM_RouteStation(benchmark::State& state) {
  TempDB t;
  auto sync = ThirtyStations(t);
  for (auto _ : state) benchmark::DoNotOptimize(sync->RouteStation("station-29"));
}
BENCHMARK(BM_RouteStation);

// A paired client against a fake cloud serving `products` products.
struct ProductCloud {
  // Pages are built and serialised here, before any timing. The count should be a multiple of 100,
  // because the division drops a remainder: 12,500 products make 125 full pages.
  explicit ProductCloud(int products = 50000) : cloud(testing::fakecloud::FakeCloud::Start()) {
    const int lastPage = products / 100;
    for (int page = 1; page <= lastPage; ++page) {
      nlohmann::json results = nlohmann::json::array();
      for (int i = 0; i < 100; ++i) {
        const int id = (page - 1) * 100 + i + 1;
        // Multiplying by 7919 scatters the names while keeping them distinct, as it shares no
        // factor with the sizes used here. With 50,000 products, id 1 is named "Product 07919" and
        // id 7 "Product 05433" (55,433 less 50,000).
        results.push_back(
            {{"id", id},
             {"public_id", fmt::format("p-{}", id)},
             {"name", fmt::format("Product {:05}", (static_cast<int64_t>(id) * 7919) % products)},
             {"price", "4.20"},
             {"currency", "EUR"},
             {"barcode", fmt::format("{:013}", id)},
             {"category_name", "Groceries"},
             {"category_id", fmt::format("c{}", id % 40)},
             {"product_type", "PRODUCT"},
             {"enabled", true},
             {"updated_at", "2025-01-01T00:00:00Z"},
             {"content_classes", nlohmann::json::array()},
             {"is_explicit", false}});
      }
      pages.push_back(nlohmann::json{{"results", results},
                                     {"page", page},
                                     {"limit", 100},
                                     {"total", products},
                                     {"has_next", page < lastPage}}
                          .dump());
    }
    cloud->Handle("GET", "/v1/api/viza/catalog/products/",
                  [this](const testing::fakecloud::RecordedRequest& req) {
                    const int page = std::stoi(req.QueryValue("page"));
                    // Page numbers start at 1 and the vector at 0. A page outside the range makes
                    // at() throw instead of reading past the end.
                    return testing::fakecloud::Reply::JSON(200, pages.at(page - 1));
                  });
  }
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud;
  std::vector<std::string> pages;
};

// The API client is given a pointer to auth, so api is declared after it and destroyed before it.
struct Client {
  explicit Client(TempDB& t, const std::string& baseURL)
      : auth(*t.db, base::Logger()),
        http(std::make_shared<base::HttpClient>(
            base::HttpClientOptions{.timeout = std::chrono::seconds(30)})) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // The token expires a day ahead, far beyond the length of a run.
    auth.Save(base::Background(), {.DeviceID = "till",
                                   .StoreID = "1",
                                   .AccessToken = "a",
                                   .RefreshToken = "r",
                                   .ExpiresAt = base::Time(now + std::chrono::hours(24)),
                                   .PairedAt = base::Time(now)})
        .value();
    api = std::make_unique<connect::APIClient>(baseURL, http, &auth, base::Logger(), "bench");
  }
  connect::AuthStore auth;
  std::shared_ptr<base::HttpClient> http;
  std::unique_ptr<connect::APIClient> api;
};

void BM_MirrorProducts(benchmark::State& state) {
  ProductCloud cloud(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Each pass starts from an empty migrated database, so products are inserted and not merely
    // updated. Creating and deleting it stay outside the timing.
    state.PauseTiming();
    auto t = std::make_unique<TempDB>();
    Client client(*t, cloud.cloud->BaseURL());
    connect::ProductSync sync(*client.api, *t->db, base::Logger());
    state.ResumeTiming();
    sync.Sync(base::Background()).value();
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
}
// The sizes double from step to step, so a mirror whose cost grows in line with the product count
// should take about twice as long each time.
BENCHMARK(BM_MirrorProducts)
    ->Arg(12500)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_SearchProducts50k(benchmark::State& state) {
  ProductCloud cloud;
  TempDB t;
  Client client(t, cloud.cloud->BaseURL());
  connect::ProductSync sync(*client.api, *t.db, base::Logger());
  sync.Sync(base::Background()).value();
  for (auto _ : state) {
    // The names use each number from 00000 to 49999 once, so 10,000 of them begin with "Product
    // 4": the query has many candidates, not a handful.
    auto found = sync.SearchProducts(base::Background(), "product 4", 0);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchProducts50k)->Unit(benchmark::kMillisecond);

}  // namespace
