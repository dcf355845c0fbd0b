// Order placement and the till's durable sale state: building the body of a
// large sale, the offline queue on a real SQLite file, the 2-second active
// cart pass when nothing changed, and loading parked tabs at start.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"
#include "internal/store/store.h"

namespace viza::checkout {
namespace {

base::Decimal D(const char* text) { return base::Decimal::Parse(text).value(); }

void Fill(Cart& cart, int lines) {
  for (int i = 0; i < lines; ++i) {
    SearchResult p{.PublicID = "prod-" + std::to_string(i),
                   .Name = "Product",
                   .Price = "1250.50",
                   .Currency = "NGN"};
    cart.AddConfiguredItem(p, D("1250.50"),
                           {SelectedOption{"size-1", "Large", "Size", D("1"), D("200")}});
  }
}

// A migrated database file in a fresh temporary folder, removed afterwards.
class TempDB {
 public:
  TempDB() {
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-orders-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db_ = store::Open((dir_ / "viza.db").string()).value();
    if (!store::RunMigrations(base::Background(), *db_).ok()) std::abort();
  }
  ~TempDB() {
    if (!db_->Close().ok()) std::fprintf(stderr, "close failed\n");
    std::filesystem::remove_all(dir_);
  }
  store::Store& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<store::SQLiteStore> db_;
};

void BM_BuildPlaceOrderPayload200(benchmark::State& state) {
  Cart cart;
  Fill(cart, 200);
  PaymentState paid;
  paid.Splits.push_back(PaymentSplit{.MethodID = 1, .Amount = cart.Total()});
  for (auto _ : state) {
    std::string body = buildPlaceOrderPayload(cart, paid, "").dump();
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BuildPlaceOrderPayload200);

void BM_OfflineEnqueue(benchmark::State& state) {
  TempDB tmp;
  offline::Repo repo(tmp.db());
  Cart cart;
  Fill(cart, 20);
  std::string payload = buildPlaceOrderPayload(cart, PaymentState{}, "").dump();
  int64_t n = 0;
  for (auto _ : state) {
    offline::OfflineOrder o{.IdempotencyKey = "key-" + std::to_string(++n),
                            .LocalRef = "OFFLINE-0000",
                            .StoreID = "7",
                            .Payload = payload};
    if (!repo.Enqueue(base::Background(), o).ok()) state.SkipWithError("enqueue failed");
  }
}
BENCHMARK(BM_OfflineEnqueue);

// A pass of the replayer over a long queue: the oldest 100 pending rows.
void BM_ListUnsynced100Of10000(benchmark::State& state) {
  TempDB tmp;
  offline::Repo repo(tmp.db());
  auto st = tmp.db().Tx(base::Background(), [](store::TxHandle& tx) -> base::Status {
    for (int i = 0; i < 10000; ++i) {
      auto res = tx.Exec(base::Background(),
                         "INSERT INTO offline_orders (id, idempotency_key, local_ref, store_id, "
                         "payload, status) VALUES (?, ?, 'OFFLINE-0000', '7', '{}', ?)",
                         "id-" + std::to_string(i), "key-" + std::to_string(i),
                         i % 10 == 0 ? "queued" : "synced");
      if (!res.ok()) return res.error();
    }
    return {};
  });
  if (!st.ok()) state.SkipWithError("seed failed");
  for (auto _ : state) {
    auto rows = repo.ListUnsynced(base::Background(), 100);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListUnsynced100Of10000);

// What the 2-second pass costs while a 200-line sale sits unchanged.
void BM_ActiveCartUnchangedPass200(benchmark::State& state) {
  TempDB tmp;
  Cart cart;
  Fill(cart, 200);
  ActiveCart saver(&tmp.db(), &cart, base::Logger{});
  saver.SavePass(base::Background());
  for (auto _ : state) saver.SavePass(base::Background());
}
BENCHMARK(BM_ActiveCartUnchangedPass200);

// Start-up with 50 parked tabs of 20 lines each.
void BM_DraftTabsLoad50(benchmark::State& state) {
  TempDB tmp;
  DraftTabRepo repo(tmp.db());
  DraftTabManager mgr;
  mgr.SetRepo(&repo);
  for (int i = 0; i < 50; ++i) {
    Cart cart;
    Fill(cart, 20);
    mgr.ParkCurrent(cart);
  }
  // The rows are written by the manager's writer: all of them before a load.
  mgr.WaitWritten();
  for (auto _ : state) {
    DraftTabManager fresh;
    fresh.SetRepo(&repo);
    if (!fresh.LoadFromStore(base::Background()).ok()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_DraftTabsLoad50);

}  // namespace
}  // namespace viza::checkout
