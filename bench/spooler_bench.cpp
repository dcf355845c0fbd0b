// Cost of the receipt queue itself: Submit (two SQL statements and a
// non-blocking enqueue per copy) and draining 1,000 jobs through the fake
// driver on a real SQLite file, without and with (ledger:1) the activity
// ledger the program's own queues run with. The render step is measured on its own
// (BM_RenderSmallReceipt) so that it can be taken out of the drain figure:
// queue overhead per job = BM_SubmitAndDrain1000's per_job - the render time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "internal/events/bus.h"
#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/store/store.h"

namespace {

using namespace viza;

void Die(const base::Error& e) {
  std::cerr << e.Message() << "\n";
  std::abort();
}

print::ReceiptPayload Sale(int n) {
  print::ReceiptPayload p;
  p.store_id = "store-1";
  p.sale_id = "sale-" + std::to_string(n);
  p.store_name = "Corner Shop";
  p.order_id = "order-" + std::to_string(n);
  p.order_date = "2026-12-15T10:00:00Z";
  p.currency = "EUR";
  p.line_items = {print::ReceiptLineItem{"", "Coffee", "1", "2.50", "2.50"}};
  p.total = "2.50";
  return p;
}

// A migrated store, one receipt printer, the fake driver and a bus.
struct Env {
  Env() {
    dir = std::filesystem::temp_directory_path() /
          ("viza-spooler-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto opened = store::Open((dir / "viza.db").string());
    if (!opened.ok()) Die(opened.error());
    db = std::move(opened).value();
    if (auto s = store::RunMigrations(ctx, *db); !s.ok()) Die(s.error());
    printers = std::make_unique<print::PrinterRepo>(*db);
    jobs = std::make_unique<print::ReceiptJobRepo>(*db);
    print::Printer p;
    p.Name = "Till";
    p.Driver = "os_driver";
    p.Address = "Till-queue";
    p.Type = "receipt";
    p.Status = "unknown";
    if (auto s = printers->Save(ctx, p); !s.ok()) Die(s.error());
    printerID = p.ID;
    driver.AddPrinter(p.Address);
    bus = events::NewInMemoryBus(1, 1 << 16, base::Logger());
    (void)bus->Start();
    auto r = print::NewRenderer();
    if (!r.ok()) Die(r.error());
    renderer = std::move(r).value();
  }
  ~Env() {
    bus->Stop();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }

  base::Context ctx = base::Background();
  std::filesystem::path dir;
  std::unique_ptr<store::SQLiteStore> db;
  std::unique_ptr<print::PrinterRepo> printers;
  std::unique_ptr<print::ReceiptJobRepo> jobs;
  std::string printerID;
  print::drivers::FakeDriver driver;
  std::shared_ptr<events::InMemoryBus> bus;
  std::unique_ptr<print::Renderer> renderer;
};

print::SpoolerConfig OneWorker() {
  print::SpoolerConfig c;
  c.Workers = 1;
  c.RetryTickInterval = std::chrono::hours(1);
  return c;
}

void BM_RenderSmallReceipt(benchmark::State& state) {
  Env env;
  const print::ReceiptPayload p = Sale(1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = env.renderer->RenderReceipt(p, print::DefaultReceiptConfig());
    if (!png.ok()) Die(png.error());
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  // What each job stores and hands to the printer.
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderSmallReceipt)->Unit(benchmark::kMillisecond);

// Submit alone: the queue is not started, so no worker competes for the
// database connection.
void BM_Submit(benchmark::State& state) {
  Env env;
  print::ReceiptSpooler spool(*env.jobs, *env.printers, *env.db, &env.driver, env.renderer.get(),
                              env.bus.get(), base::Logger(), OneWorker());
  int n = 0;
  for (auto _ : state) {
    ++n;
    auto ids = spool.Submit(env.ctx, {.IdempotencyKey = "k" + std::to_string(n),
                                      .PrinterID = env.printerID,
                                      .Payload = Sale(n),
                                      .Source = "local"});
    if (!ids.ok()) Die(ids.error());
  }
}
BENCHMARK(BM_Submit)->Unit(benchmark::kMicrosecond);

void BM_SubmitAndDrain1000(benchmark::State& state) {
  constexpr int kJobs = 1000;
  Env env;
  print::Activity activity(*env.db, env.driver);
  print::ActivityLedger ledger(activity);
  int round = 0;
  const uint64_t syncs = env.db->SharedLogSyncs();
  for (auto _ : state) {
    ++round;
    // Calls() copies every printed image, so count with WaitForCalls.
    const size_t want = static_cast<size_t>(round) * kJobs;
    print::ReceiptSpooler spool(*env.jobs, *env.printers, *env.db, &env.driver, env.renderer.get(),
                                env.bus.get(), base::Logger(), OneWorker());
    if (state.range(0) != 0) spool.SetActivity(&ledger);
    if (base::Status st = spool.Start(env.ctx); !st.ok()) Die(st.error());
    for (int i = 0; i < kJobs; ++i) {
      auto ids = spool.Submit(
          env.ctx, {.IdempotencyKey = "r" + std::to_string(round) + "-" + std::to_string(i),
                    .PrinterID = env.printerID,
                    .Payload = Sale(i),
                    .Source = "local"});
      if (!ids.ok()) Die(ids.error());
    }
    // The channel holds 4; the rest waits in the table and is fetched as
    // the channel drains.
    if (!env.driver.WaitForCalls(want, std::chrono::minutes(10))) {
      Die(base::Error("the queue did not drain"));
    }
    spool.Stop();
  }
  state.counters["per_job"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kJobs,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Syncs of the log the jobs' commits shared (SQLite's own at checkpoints aside).
  state.counters["log_syncs_per_job"] =
      double(env.db->SharedLogSyncs() - syncs) / (double(state.iterations()) * kJobs);
}
BENCHMARK(BM_SubmitAndDrain1000)
    ->ArgName("ledger")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// 1,000 jobs stored while the queue was stopped (a printer back after an
// outage, a restart), then drained alone: no Submit shares the disk, so each
// job costs its render, its statements and whatever of its syncs the queue
// does not overlap with other work.
void BM_DrainStored1000(benchmark::State& state) {
  constexpr int kJobs = 1000;
  Env env;
  print::Activity activity(*env.db, env.driver);
  print::ActivityLedger ledger(activity);
  int round = 0;
  uint64_t syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    const size_t want = static_cast<size_t>(round) * kJobs;
    print::ReceiptSpooler spool(*env.jobs, *env.printers, *env.db, &env.driver, env.renderer.get(),
                                env.bus.get(), base::Logger(), OneWorker());
    if (state.range(0) != 0) spool.SetActivity(&ledger);
    for (int i = 0; i < kJobs; ++i) {
      auto ids = spool.Submit(
          env.ctx, {.IdempotencyKey = "s" + std::to_string(round) + "-" + std::to_string(i),
                    .PrinterID = env.printerID,
                    .Payload = Sale(i),
                    .Source = "local"});
      if (!ids.ok()) Die(ids.error());
    }
    const uint64_t before = env.db->SharedLogSyncs();
    state.ResumeTiming();
    if (base::Status st = spool.Start(env.ctx); !st.ok()) Die(st.error());
    if (!env.driver.WaitForCalls(want, std::chrono::minutes(10))) {
      Die(base::Error("the queue did not drain"));
    }
    spool.Stop();
    state.PauseTiming();
    syncs += env.db->SharedLogSyncs() - before;
    state.ResumeTiming();
  }
  state.counters["per_job"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kJobs,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["log_syncs_per_job"] = double(syncs) / (double(state.iterations()) * kJobs);
}
BENCHMARK(BM_DrainStored1000)
    ->ArgName("ledger")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
