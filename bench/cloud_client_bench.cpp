// The cloud client's hot paths: the offline test that order placement and
// the station relay ask before every sale (target: under 100 ns
// uncontended), and a routed device GET of a 100-product catalogue page
// from the local fake cloud, decoded (target: under 3 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "internal/base/json_read.h"
#include "internal/base/net/http_client.h"
#include "internal/base/secret.h"
#include "internal/modules/connect/api_client.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/fakecloud.h"

namespace {

namespace connect = viza::connect;
namespace base = viza::base;
using viza::testing::fakecloud::FakeCloud;
using viza::testing::fakecloud::Reply;

// One failed observation is recorded first, so the loop asks a tracker that has already seen the
// cloud fail to answer.
void BM_DefinitelyOffline(benchmark::State& state) {
  connect::Reachability r(nullptr);
  r.Observe(false);
  for (auto _ : state) benchmark::DoNotOptimize(r.DefinitelyOffline());
}
BENCHMARK(BM_DefinitelyOffline);

void BM_DefinitelyOfflineContended(benchmark::State& state) {
  // Static storage makes the four threads share one object; a local one would give each thread its
  // own and measure no contention.
  static connect::Reachability r(nullptr);
  // One thread sets the state. The library holds the threads at the start of the loop until all
  // have arrived, so the timed reads come after this write.
  if (state.thread_index() == 0) r.Observe(true);
  for (auto _ : state) benchmark::DoNotOptimize(r.DefinitelyOffline());
}
BENCHMARK(BM_DefinitelyOfflineContended)->Threads(4);

// A catalogue product as the mirror reads it; enough fields to cost what a
// real decoder costs.
struct Product {
  std::string publicID, title, description, sku, barcode, price, category;
  bool active = false;
  std::vector<std::string> tags;
};

// The keys must match the ones ProductPageJSON writes, as this list is what ties the JSON names to
// the members.
template <class IO, base::wire::Is<Product> T>
void WireFields(IO& io, T& p) {
  io("public_id", p.publicID);
  io("title", p.title);
  io("description", p.description);
  io("sku", p.sku);
  io("barcode", p.barcode);
  io("price", p.price);
  io("category", p.category);
  io("is_active", p.active);
  io("tags", p.tags);
}

struct Page {
  int64_t count = 0;
  std::vector<Product> results;
};

template <class IO, base::wire::Is<Page> T>
void WireFields(IO& io, T& p) {
  io("count", p.count);
  io("results", p.results);
}

base::Status DecodeJSON(const nlohmann::json& j, Page& p) {
  return base::wire::DecodeFields(j, p, "Page");
}

// The 200-character description gives each product a realistic weight. Product 37 gets sku
// SKU-10037 and barcode 4006381333937; the barcode's last digit is the index modulo 10, so
// barcodes repeat every ten products.
std::string ProductPageJSON() {
  nlohmann::json results = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) {
    results.push_back({{"public_id", "prod_" + std::to_string(i)},
                       {"title", "Sourdough loaf no. " + std::to_string(i)},
                       {"description", std::string(200, 'd')},
                       {"sku", "SKU-" + std::to_string(10000 + i)},
                       {"barcode", "400638133393" + std::to_string(i % 10)},
                       {"price", "4.50"},
                       {"category", "Bakery"},
                       {"is_active", true},
                       {"tags", {"bread", "daily"}}});
  }
  return nlohmann::json{{"count", 100}, {"results", results}}.dump();
}

void BM_RoutedProductPage(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("viza-cloud-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The key file is moved into the temporary directory before the store is opened and the
  // credentials are saved, so the run doesn't use the machine's own key.
  base::secret::SetKeyFileForTesting((dir / "secret.key").string());
  {
    // The inner block destroys the client, the credentials store and the database before the key
    // path is reset and the directory removed.
    auto db = viza::store::Open((dir / "viza.db").string());
    if (!db.ok() || !viza::store::RunMigrations(base::Background(), **db).ok()) {
      state.SkipWithError("store");
      return;
    }
    auto cloud = FakeCloud::Start();
    // The reply is registered for the bare path, while the client below asks for the same path
    // with a query.
    cloud->Respond("GET", "/v1/api/viza/catalog/products/", Reply::JSON(200, ProductPageJSON()));
    base::HttpClientOptions opts;
    opts.timeout = std::chrono::seconds(30);
    auto http = std::make_shared<base::HttpClient>(opts);
    connect::AuthStore auth(**db, base::Logger());
    // The expiry lies 24 hours ahead, so the token stays valid for the whole run.
    if (!auth.Save(base::Background(),
                   {"dev-1", "42", "acc", "ref", base::Now() + std::chrono::hours(24), base::Now()})
             .ok()) {
      state.SkipWithError("save");
      return;
    }
    connect::APIClient client(cloud->BaseURL(), http, &auth, base::Logger(), "bench");
    for (auto _ : state) {
      // A new page each round makes every decode start from empty strings and vectors instead of
      // reusing earlier allocations.
      Page page;
      base::Status st =
          client.Get(base::Background(), "/v1/api/viza/catalog/products/?page=1&limit=100", &page);
      // Counting the results catches a reply that succeeds but isn't the full page, which would
      // look too fast.
      if (!st.ok() || page.results.size() != 100) {
        state.SkipWithError("get");
        break;
      }
      benchmark::DoNotOptimize(page);
    }
    // The database is closed explicitly so that a failure can be reported, and before its
    // directory is deleted.
    base::Status closed = (*db)->Close();
    if (!closed.ok()) state.SkipWithError("close");
  }
  base::secret::SetKeyFileForTesting("");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RoutedProductPage)->Unit(benchmark::kMillisecond);

}  // namespace
