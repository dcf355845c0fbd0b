// The checkout catalogue over 50,000 and 100,000 products and the customer
// list over 20,000. Budgets: Browse p99 under 5 ms at 100,000 products (a
// scanned code growing at most with the logarithm of the catalogue's size),
// LookupBarcode under 1 ms, a Sync of 50,000 products from the fake cloud
// in one transaction under 3 s, and a customer Search in memory under 2 ms.
// Browse and Search report their p99 of single calls as the counter
// "p99_ms".
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/net/http_client.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/customers.h"
#include "internal/modules/connect/api_client.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/testing/fakecloud/fakecloud.h"

namespace {

using namespace viza;
namespace fs = std::filesystem;

constexpr int kProducts = 50000;
constexpr int kCustomers = 20000;

struct TempDB {
  TempDB() {
    dir = fs::temp_directory_path() /
          fmt::format("viza-checkout-catalog-bench-{}-{}", ::getpid(), next++);
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = std::move(store::Open((dir / "viza.db").string())).value();
    store::RunMigrations(base::Background(), *db).value();
  }
  ~TempDB() {
    if (auto st = db->Close(); !st.ok()) std::fprintf(stderr, "close: %s\n", st.error().what());
    fs::remove_all(dir);
  }
  static inline int next = 0;
  fs::path dir;
  std::unique_ptr<store::SQLiteStore> db;
};

// edition moves the price of one product in a hundred.
std::string ProductList(int n = kProducts, int edition = 0) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    const int whole = i % 40 + (i % 100 == 0 ? edition : 0);
    list.push_back({{"id", fmt::format("prod-{:05}", i)},
                    {"name", fmt::format("Product {:05} {}", i, i % 7 == 0 ? "tea" : "snack")},
                    {"price", fmt::format("{}.{:02}", whole, i % 100)},
                    {"barcode", fmt::format("{:013}", 4000000000000LL + i)},
                    {"category_id", fmt::format("cat-{}", i % 25)},
                    {"product_type", "PRODUCT"},
                    {"available_stock", fmt::format("{}", i % 9)},
                    {"variable_price", false},
                    {"on_demand", i % 11 == 0},
                    {"station_id", i % 3 == 0 ? nlohmann::json("grill") : nlohmann::json()},
                    {"is_explicit", false}});
  }
  return list.dump();
}

// A fake cloud with store "1" chosen and a signed-in client.
struct Cloud {
  explicit Cloud(int products = kProducts)
      : cloud(testing::fakecloud::FakeCloud::Start()),
        catalog(*cloud),
        http(std::make_shared<base::HttpClient>(
            base::HttpClientOptions{.timeout = std::chrono::seconds(60)})),
        api(cloud->BaseURL(), http, nullptr, base::Logger(), "bench") {
    api.SetUserTokenWithExpiry("id", base::Now() + std::chrono::hours(1));
    api.SetSessionToken("sess");
    state.SetSession("sess", auth::UserInfo{.ID = "u"},
                     auth::StoreInfo{.ID = "1", .Currency = "EUR"});
    catalog.SetProducts("1", ProductList(products));
    catalog.SetCategories("1", R"([{"id":1,"name":"All","child_ids":[]}])");
    catalog.SetOptions("1", R"({"prod-00001":{"size":{"name":"Size","options":[]}}})");
  }
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud;
  testing::fakecloud::FakeCatalog catalog;
  std::shared_ptr<base::HttpClient> http;
  connect::APIClient api;
  auth::AuthState state;
};

double P99Millis(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t i = std::min(samples.size() - 1, samples.size() * 99 / 100);
  return samples[i];
}

template <class F>
double TimeMillis(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_CatalogSync50k(benchmark::State& state) {
  Cloud cloud;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<TempDB>();
    checkout::CheckoutProductStore products(*t->db, cloud.api, cloud.state, base::Logger());
    state.ResumeTiming();
    products.Sync(base::Background()).value();
    state.PauseTiming();
    if (products.Count(base::Background()) != kProducts) state.SkipWithError("short catalogue");
    t.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatalogSync50k)->Unit(benchmark::kMillisecond)->Iterations(2);

// A sync of 100,000 products into a catalogue that holds them already and
// none changed (0), one in a hundred repriced (1), or into an empty database
// (2). Reports what one sync writes to the log ("wal_mb", automatic
// checkpoints off so every page written stays there), the database's size
// after it ("db_mb"), and how long barcode scans made meanwhile, one every
// 2 ms, waited ("scan_p99_ms", "scan_max_ms").
void BM_CatalogSync100k(benchmark::State& state) {
  const int n = 2 * kProducts;
  const int64_t mode = state.range(0);
  Cloud cloud(n);
  std::unique_ptr<TempDB> t;
  std::unique_ptr<store::SQLiteStore> reader;
  std::unique_ptr<checkout::CheckoutProductStore> products;
  auto fresh = [&] {
    products.reset();
    reader.reset();
    t = std::make_unique<TempDB>();
    // As the checkout module reads it: scans on a connection of their own.
    reader = std::move(store::OpenReader((t->dir / "viza.db").string())).value();
    products = std::make_unique<checkout::CheckoutProductStore>(
        *t->db, cloud.api, cloud.state, base::Logger(),
        checkout::CheckoutProductStoreOptions{.Reader = reader.get()});
    int64_t pages = 0;
    t->db->QueryRow(base::Background(), "PRAGMA wal_autocheckpoint = 0").Scan(pages).value();
  };
  fresh();
  if (mode != 2) products->Sync(base::Background()).value();
  int edition = 0;
  double walBytes = 0, dbBytes = 0;
  std::vector<double> scans;
  for (auto _ : state) {
    state.PauseTiming();
    if (mode == 2) fresh();
    if (mode == 1) cloud.catalog.SetProducts("1", ProductList(n, ++edition));
    int64_t busy = 0, logged = 0, moved = 0;
    t->db->QueryRow(base::Background(), "PRAGMA wal_checkpoint(TRUNCATE)")
        .Scan(busy, logged, moved)
        .value();
    std::atomic<bool> stop = false;
    std::thread scanner([&] {
      int i = 0;
      while (!stop.load()) {
        const std::string code = fmt::format("{:013}", 4000000000000LL + (i++ * 7919) % n);
        scans.push_back(TimeMillis([&] {
          auto got = products->LookupBarcode(base::Background(), code);
          benchmark::DoNotOptimize(got);
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    state.ResumeTiming();
    products->Sync(base::Background()).value();
    state.PauseTiming();
    stop = true;
    scanner.join();
    if (products->Count(base::Background()) != n) state.SkipWithError("short catalogue");
    const fs::path wal = t->dir / "viza.db-wal";
    walBytes += fs::exists(wal) ? static_cast<double>(fs::file_size(wal)) : 0;
    dbBytes = static_cast<double>(fs::file_size(t->dir / "viza.db")) +
              (fs::exists(wal) ? static_cast<double>(fs::file_size(wal)) : 0);
    state.ResumeTiming();
  }
  state.counters["wal_mb"] = walBytes / static_cast<double>(state.iterations()) / 1e6;
  state.counters["db_mb"] = dbBytes / 1e6;
  state.counters["scan_p99_ms"] = P99Millis(scans);
  state.counters["scan_max_ms"] = scans.empty() ? 0 : scans.back();
  state.SetLabel(mode == 0 ? "unchanged" : mode == 1 ? "1% repriced" : "empty database");
  products.reset();
  reader.reset();
}
BENCHMARK(BM_CatalogSync100k)->Unit(benchmark::kMillisecond)->DenseRange(0, 2)->Iterations(3);

// One synced catalogue shared by the read benchmarks.
struct Synced {
  explicit Synced(int n) : cloud(n), products(*t.db, cloud.api, cloud.state, base::Logger()) {
    products.Sync(base::Background()).value();
  }
  Cloud cloud;
  TempDB t;
  checkout::CheckoutProductStore products;
};

// The catalogue of n products, synced at its first use.
Synced& Catalogue(int n = kProducts) {
  static std::map<int, std::unique_ptr<Synced>> made;
  auto& s = made[n];
  if (!s) s = std::make_unique<Synced>(n);
  return *s;
}

// Browse as the screen asks it: a blank query, typed texts, a category and
// a scanned code through the same filter. Each ask alone (0-6), then all of
// them in turn (7).
void CatalogBrowse(benchmark::State& state, int products) {
  Synced& s = Catalogue(products);
  struct Ask {
    const char* query;
    const char* category;
  };
  const Ask asks[] = {{"", ""},
                      {"tea", ""},
                      {"Product 4", ""},
                      {"", "cat-7"},
                      {"4000000012345", ""},
                      {"snack", "cat-3"},
                      {"nothing like it", ""}};
  const size_t only = static_cast<size_t>(state.range(0));
  if (only < std::size(asks)) {
    state.SetLabel(fmt::format("'{}' '{}'", asks[only].query, asks[only].category));
  } else {
    state.SetLabel("mixed");
  }
  std::vector<double> samples;
  size_t i = 0;
  for (auto _ : state) {
    const Ask& a = asks[only < std::size(asks) ? only : i++ % std::size(asks)];
    samples.push_back(TimeMillis([&] {
      auto got = s.products.Browse(base::Background(), a.query, a.category, 0);
      benchmark::DoNotOptimize(got);
    }));
  }
  state.counters["p99_ms"] = P99Millis(samples);
}

void BM_CatalogBrowse50k(benchmark::State& state) { CatalogBrowse(state, kProducts); }
BENCHMARK(BM_CatalogBrowse50k)->Unit(benchmark::kMillisecond)->DenseRange(0, 7);

void BM_CatalogBrowse100k(benchmark::State& state) { CatalogBrowse(state, 2 * kProducts); }
BENCHMARK(BM_CatalogBrowse100k)->Unit(benchmark::kMillisecond)->DenseRange(0, 7);

// A scanned code and its typed prefixes, over catalogues from 12,500 to
// 100,000 products: the growth with the catalogue's size.
void BM_CatalogBrowseCode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Synced& s = Catalogue(n);
  const std::string code = fmt::format("{:013}", 4000000000000LL + n / 2);
  std::vector<double> samples;
  size_t i = 0;
  for (auto _ : state) {
    // "4000000", "40000000", ... up to the whole code.
    const std::string text = code.substr(0, 7 + i++ % 7);
    samples.push_back(TimeMillis([&] {
      auto got = s.products.Browse(base::Background(), text, "", 0);
      benchmark::DoNotOptimize(got);
    }));
  }
  state.counters["p99_ms"] = P99Millis(samples);
}
BENCHMARK(BM_CatalogBrowseCode)
    ->Unit(benchmark::kMillisecond)
    ->RangeMultiplier(2)
    ->Range(kProducts / 4, 2 * kProducts);

// A whole scanned code alone, over catalogues from 12,500 to 100,000
// products: what a scan costs as the catalogue grows.
void BM_CatalogBrowseWholeCode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Synced& s = Catalogue(n);
  std::vector<double> samples;
  int i = 0;
  for (auto _ : state) {
    const std::string code = fmt::format("{:013}", 4000000000000LL + (i++ * 7919) % n);
    samples.push_back(TimeMillis([&] {
      auto got = s.products.Browse(base::Background(), code, "", 0);
      if (!got.ok() || got->size() != 1) state.SkipWithError("code not found");
      benchmark::DoNotOptimize(got);
    }));
  }
  state.counters["p99_ms"] = P99Millis(samples);
}
BENCHMARK(BM_CatalogBrowseWholeCode)
    ->Unit(benchmark::kMicrosecond)
    ->RangeMultiplier(2)
    ->Range(kProducts / 4, 2 * kProducts);

void BM_CatalogLookupBarcode50k(benchmark::State& state) {
  Synced& s = Catalogue();
  int i = 0;
  for (auto _ : state) {
    std::string code = fmt::format("{:013}", 4000000000000LL + (i++ * 7919) % kProducts);
    auto got = s.products.LookupBarcode(base::Background(), code);
    if (!got.ok() || !got->has_value()) state.SkipWithError("barcode not found");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_CatalogLookupBarcode50k)->Unit(benchmark::kMicrosecond);

void BM_CustomerSearch20k(benchmark::State& state) {
  Cloud cloud;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kCustomers; ++i) {
    list.push_back(
        {{"id", std::to_string(i)},
         {"display_name", fmt::format("Customer {:05} {}", i, i % 50 == 0 ? "Ada" : "Obi")},
         {"pretty_number", fmt::format("0801 {:03} {:04}", i % 1000, i)},
         {"store_credit", "0.00"}});
  }
  cloud.catalog.SetCustomers("1", list.dump());
  checkout::CustomerService customers(cloud.api, cloud.state, nullptr, base::Logger());
  customers.LoadCustomers(base::Background()).value();
  // A name hit, a phone hit and texts that walk the whole list.
  const char* texts[] = {"ada", "0801 123", "no such customer", "9999 9999"};
  std::vector<double> samples;
  size_t i = 0;
  for (auto _ : state) {
    const char* text = texts[i++ % std::size(texts)];
    samples.push_back(TimeMillis([&] {
      auto got = customers.Search(base::Background(), text);
      benchmark::DoNotOptimize(got);
    }));
  }
  state.counters["p99_ms"] = P99Millis(samples);
}
BENCHMARK(BM_CustomerSearch20k)->Unit(benchmark::kMicrosecond);

}  // namespace
