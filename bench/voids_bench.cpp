// The void manager's screen queries over 500 to 8,000 restored records
// (Records lists the shown ones, as it does on every frame and on the first
// frame after a record changed; CanVoid looks up one sale), and ApplyWire of
// a wire the record already holds (the path of every repeated push or poll).
// Each runs at several sizes so that the growth shows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "internal/modules/checkout/voids/manager.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace viza;
using namespace viza::checkout::voids;

struct Bench {
  std::unique_ptr<store::SQLiteStore> db;
  std::shared_ptr<VoidManager> mgr;
  VoidWire wire;
};

VoidRecord record(int i) {
  VoidRecord r;
  r.ClientRequestID = "crid-" + std::to_string(i);
  r.VoidID = "v-" + std::to_string(i);
  r.Kind = "order";
  r.StoreID = "s1";
  r.OrderID = "o-" + std::to_string(i);
  r.OrderNumber = std::to_string(1000 + i);
  r.Phase = i % 3 == 0 ? "synced" : "queued_request";
  r.Status = i % 3 == 0 ? "completed" : "";
  r.RequestedEmail = "ann@x";
  r.RequestedID = "12";
  r.CreatedAt = base::Time(std::chrono::seconds(1'760'000'000 + i));
  r.UpdatedAt = r.CreatedAt;
  r.SlipPrinted = true;
  r.Target.OrderID = r.OrderID;
  r.Target.Currency = "NGN";
  r.Target.Total = "35.50";
  r.Target.Items = {{"Jollof rice", "2", "10.00", "20.00", "p1", ""},
                    {"Chapman", "1", "15.50", "15.50", "p2", ""}};
  r.Target.Payments = {{"1", "cash", "Cash", "15.50", true}, {"2", "card", "Visa", "20", true}};
  if (r.Status == "completed") {
    VoidWire w;
    w.ID = r.VoidID;
    w.Status = "completed";
    w.OrderID = r.OrderID;
    w.TillRefunds = {{"1", "cash", "15.50", "NGN", "returned"},
                     {"2", "card", "20", "NGN", "returned"}};
    r.Wire = w;
  }
  return r;
}

// One restored manager per size, kept for the whole run.
Bench& shared(int records) {
  static std::map<int, Bench*> benches;
  Bench*& b = benches[records];
  if (b == nullptr) {
    auto* out = new Bench;
    fs::path dir = fs::temp_directory_path() / ("viza-voids-bench-" + std::to_string(::getpid()) +
                                                "-" + std::to_string(records));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = store::Open((dir / "viza.db").string());
    if (!opened.ok()) std::abort();
    out->db = std::move(opened).value();
    const base::Context ctx = base::Background();
    if (!store::RunMigrations(ctx, *out->db).ok()) std::abort();
    voidRepo repo(out->db.get());
    // Filling is not what is measured: no disk sync per row.
    if (!out->db->Exec(ctx, "PRAGMA synchronous = OFF").ok()) std::abort();
    for (int i = 0; i < records; ++i) {
      if (!repo.save(ctx, record(i)).ok()) std::abort();
    }
    VoidDeps deps;
    deps.StoreID = [] { return std::string("s1"); };
    deps.Actor = [] { return VoidActor{"13", "bo@x", "Bo", "cashier"}; };
    out->mgr = NewVoidManager(deps, out->db.get(), nullptr, base::Logger());
    if (!out->mgr->Restore(ctx).ok()) std::abort();
    out->wire = *record(0).Wire;
    b = out;
  }
  return *b;
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(500)->Arg(2000)->Arg(8000); }

void BM_Records(benchmark::State& state) {
  Bench& b = shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = b.mgr->Records();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Records)->Apply(Sizes)->Unit(benchmark::kMillisecond);

void BM_RecordsAfterAChange(benchmark::State& state) {
  Bench& b = shared(static_cast<int>(state.range(0)));
  // A record of its own, so that the other benchmarks' wire stays unchanged.
  VoidWire w = *record(3).Wire;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.Error = ++n % 2 == 0 ? "" : "late";
    b.mgr->ApplyWire(false, w);
    state.ResumeTiming();
    auto r = b.mgr->Records();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecordsAfterAChange)->Apply(Sizes)->Unit(benchmark::kMillisecond);

void BM_CanVoid(benchmark::State& state) {
  Bench& b = shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A sale with no void: the case of almost every sale staff open.
    benchmark::DoNotOptimize(b.mgr->CanVoid("o-none", "none", "key-none"));
  }
}
BENCHMARK(BM_CanVoid)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

void BM_CanVoidVoided(benchmark::State& state) {
  Bench& b = shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.mgr->CanVoid("o-7", "1007", ""));
  }
}
BENCHMARK(BM_CanVoidVoided)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

void BM_ApplyUnchangedWire(benchmark::State& state) {
  Bench& b = shared(static_cast<int>(state.range(0)));
  for (auto _ : state) b.mgr->ApplyWire(false, b.wire);
}
BENCHMARK(BM_ApplyUnchangedWire)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
