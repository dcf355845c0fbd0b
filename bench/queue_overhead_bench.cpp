// What the two print queues cost per job beyond rendering, against the floor
// that a durable queue cannot go below: one SQLite insert and commit of a
// job-sized row on the same disk, measured in the same run.
//
// BM_QueueOverhead/<queue>/<ledger>: 500 jobs submitted and drained by one
// worker through the fake driver (and, with ledger 1, the activity ledger)
// on a real database file with the store's settings (WAL, synchronous FULL).
// Counters, per job in milliseconds: drain_ms (submit to printed, divided by
// the jobs), render_ms (the same payload rendered alone), overhead_ms (their
// difference), commit_ms (the raw insert and commit) and ratio
// (overhead_ms / commit_ms). synchronous reports the setting (2 is FULL).
//
// BM_LabelSubmit, BM_ReceiptSubmit: Submit alone, with the commit floor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "internal/events/bus.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/drivers/fake/fake_driver.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/store/store.h"

namespace {

using namespace viza;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 500;
constexpr int kRenders = 50;
constexpr int kCommits = 300;
// Row sizes for the floor taken before any job is stored; the one after the
// drain uses the stored payloads' mean.
constexpr size_t kReceiptPayloadBytes = 400;
constexpr size_t kLabelPayloadBytes = 150;

[[noreturn]] void Die(const base::Error& e) {
  std::cerr << e.Message() << "\n";
  std::abort();
}

void Check(const base::Status& st) {
  if (!st.ok()) Die(st.error());
}

double MillisSince(Clock::time_point start, int n) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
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

print::SubmitRequest Label(int n, const std::string& printerID) {
  print::SubmitRequest r;
  r.IdempotencyKey = "l" + std::to_string(n);
  r.PrinterID = printerID;
  r.Payload.ProductName = "Tea " + std::to_string(n);
  r.Payload.Price = "3.10";
  r.LabelSpec = {50, 30, 203, "column"};
  return r;
}

// A folder on the disk the program's data lives on (not a memory file
// system), so that commits pay for their fsync.
fs::path BenchDir(const std::string& name) {
  fs::path base = std::getenv("VIZA_BENCH_DIR") != nullptr ? fs::path(std::getenv("VIZA_BENCH_DIR"))
                                                           : fs::temp_directory_path();
  fs::path d = base / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// A migrated store with one printer of each kind, the fake driver and a bus.
struct Env {
  explicit Env(const std::string& name) : dir(BenchDir(name)) {
    auto opened = store::Open((dir / "viza.db").string());
    if (!opened.ok()) Die(opened.error());
    db = std::move(opened).value();
    Check(store::RunMigrations(ctx, *db));
    printers = std::make_unique<print::PrinterRepo>(*db);
    for (const char* type : {"receipt", "label"}) {
      print::Printer p;
      p.Name = type;
      p.Driver = "os_driver";
      p.Address = std::string(type) + "-queue";
      p.Type = type;
      p.LabelWidthMM = 50;
      p.LabelHeightMM = 30;
      p.DPI = 203;
      p.Status = "unknown";
      Check(printers->Save(ctx, p));
      (std::string_view(type) == "receipt" ? receiptPrinter : labelPrinter) = p.ID;
      driver.AddPrinter(p.Address);
    }
    bus = events::NewInMemoryBus(1, 1 << 16, base::Logger());
    Check(bus->Start());
    auto r = print::NewRenderer();
    if (!r.ok()) Die(r.error());
    renderer = std::move(r).value();
  }
  ~Env() {
    bus->Stop();
    if (auto st = db->Close(); !st.ok()) std::cerr << st.error().Message() << "\n";
    fs::remove_all(dir);
  }

  int64_t Synchronous() {
    int64_t mode = -1;
    Check(db->QueryRow(ctx, "PRAGMA synchronous").Scan(mode));
    return mode;
  }

  base::Context ctx = base::Background();
  fs::path dir;
  std::unique_ptr<store::SQLiteStore> db;
  std::unique_ptr<print::PrinterRepo> printers;
  std::string receiptPrinter;
  std::string labelPrinter;
  print::drivers::FakeDriver driver;
  std::shared_ptr<events::InMemoryBus> bus;
  std::unique_ptr<print::Renderer> renderer;
};

// One insert and commit of a job-sized row, on its own connection to a file
// beside the store's, with the store's journal and sync settings.
double RawCommitMillis(const fs::path& dir, const std::string& name, size_t rowBytes) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / ("raw-" + name + ".db")).c_str(), &db) != SQLITE_OK) {
    Die(base::Error("open raw.db"));
  }
  auto exec = [&](const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg != nullptr ? msg : "?";
      sqlite3_free(msg);
      Die(base::Error(m));
    }
  };
  exec(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
      "CREATE TABLE jobs (id TEXT PRIMARY KEY, idempotency_key TEXT UNIQUE, "
      "printer_id TEXT, payload TEXT, status TEXT, created_at DATETIME, updated_at DATETIME)");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO jobs VALUES (?, ?, 'printer-1', ?, 'queued', "
                         "datetime('now'), datetime('now'))",
                         -1, &st, nullptr) != SQLITE_OK) {
    Die(base::Error(sqlite3_errmsg(db)));
  }
  const std::string payload(rowBytes, 'x');
  const auto start = Clock::now();
  for (int i = 0; i < kCommits; ++i) {
    const std::string id = "job-" + std::to_string(i);
    const std::string key = "key-" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, payload.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) Die(base::Error(sqlite3_errmsg(db)));
    sqlite3_reset(st);
  }
  const double ms = MillisSince(start, kCommits);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ms;
}

int64_t PayloadBytes(Env& env, const char* table) {
  int64_t n = 0;
  Check(env.db
            ->QueryRow(env.ctx,
                       std::string("SELECT CAST(avg(length(payload)) AS INTEGER) FROM ") + table)
            .Scan(n));
  return n;
}

print::SpoolerConfig OneWorker() {
  print::SpoolerConfig c;
  c.Workers = 1;
  c.RetryTickInterval = std::chrono::hours(1);
  return c;
}

// Submits and drains kJobs through the queue; the milliseconds per job.
template <class Spool, class Submit>
double Drain(Env& env, Spool& spool, print::SpoolerLedger* ledger, const Submit& submit) {
  spool.SetActivity(ledger);
  const size_t before = env.driver.Calls().size();
  const auto start = Clock::now();
  Check(spool.Start(env.ctx));
  for (int i = 0; i < kJobs; ++i) {
    auto ids = submit(i);
    if (!ids.ok()) Die(ids.error());
  }
  if (!env.driver.WaitForCalls(before + kJobs, std::chrono::minutes(10))) {
    Die(base::Error("the queue did not drain"));
  }
  const double ms = MillisSince(start, kJobs);
  spool.Stop();
  return ms;
}

// The disk is shared with other work, so the floor is taken before and after
// the drain and averaged.
void Report(benchmark::State& state, double drain, double render, double commitBefore,
            double commitAfter, int64_t sync) {
  const double commit = (commitBefore + commitAfter) / 2;
  state.counters["drain_ms"] = drain;
  state.counters["render_ms"] = render;
  state.counters["overhead_ms"] = drain - render;
  state.counters["commit_ms"] = commit;
  state.counters["ratio"] = (drain - render) / commit;
  state.counters["synchronous"] = static_cast<double>(sync);
}

void BM_QueueOverhead_Receipt(benchmark::State& state) {
  const bool withLedger = state.range(0) != 0;
  for (auto _ : state) {
    Env env("viza-queue-bench");
    print::Activity activity(*env.db, env.driver);
    print::ActivityLedger ledger(activity);
    const print::ReceiptPayload one = Sale(1);
    // The first render loads the fonts, which no job of the drain pays.
    if (!env.renderer->RenderReceipt(one, print::DefaultReceiptConfig()).ok()) {
      Die(base::Error("render"));
    }
    auto t0 = Clock::now();
    for (int i = 0; i < kRenders; ++i) {
      auto png = env.renderer->RenderReceipt(one, print::DefaultReceiptConfig());
      if (!png.ok()) Die(png.error());
      benchmark::DoNotOptimize(png);
    }
    const double render = MillisSince(t0, kRenders);
    const double before = RawCommitMillis(env.dir, "before", kReceiptPayloadBytes);
    print::ReceiptJobRepo jobs(*env.db);
    print::ReceiptSpooler spool(jobs, *env.printers, *env.db, &env.driver, env.renderer.get(),
                                env.bus.get(), base::Logger(), OneWorker());
    const double drain = Drain(env, spool, withLedger ? &ledger : nullptr, [&](int i) {
      return spool.Submit(env.ctx, {.IdempotencyKey = "r" + std::to_string(i),
                                    .PrinterID = env.receiptPrinter,
                                    .Payload = Sale(i),
                                    .Source = "local"});
    });
    const double after =
        RawCommitMillis(env.dir, "after", static_cast<size_t>(PayloadBytes(env, "receipt_jobs")));
    Report(state, drain, render, before, after, env.Synchronous());
  }
}
BENCHMARK(BM_QueueOverhead_Receipt)
    ->ArgName("ledger")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QueueOverhead_Label(benchmark::State& state) {
  const bool withLedger = state.range(0) != 0;
  for (auto _ : state) {
    Env env("viza-queue-bench");
    print::Activity activity(*env.db, env.driver);
    print::ActivityLedger ledger(activity);
    const print::SubmitRequest one = Label(1, env.labelPrinter);
    if (!env.renderer->RenderLabel(one.Payload, one.LabelSpec).ok()) Die(base::Error("render"));
    auto t0 = Clock::now();
    for (int i = 0; i < kRenders; ++i) {
      auto png = env.renderer->RenderLabel(one.Payload, one.LabelSpec);
      if (!png.ok()) Die(png.error());
      benchmark::DoNotOptimize(png);
    }
    const double render = MillisSince(t0, kRenders);
    const double before = RawCommitMillis(env.dir, "before", kLabelPayloadBytes);
    print::JobRepo jobs(*env.db);
    print::Spooler spool(jobs, *env.printers, &env.driver, env.renderer.get(), env.bus.get(),
                         base::Logger(), OneWorker());
    const double drain = Drain(env, spool, withLedger ? &ledger : nullptr, [&](int i) {
      return spool.Submit(env.ctx, Label(i, env.labelPrinter));
    });
    const double after =
        RawCommitMillis(env.dir, "after", static_cast<size_t>(PayloadBytes(env, "print_jobs")));
    Report(state, drain, render, before, after, env.Synchronous());
  }
}
BENCHMARK(BM_QueueOverhead_Label)
    ->ArgName("ledger")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Submit alone: the queue is not started, so no worker competes for the
// database connection. commit_ms is the raw commit floor on the same disk,
// taken after the loop; submit_per_commit is the mean Submit over it.
void SubmitFloor(benchmark::State& state, Env& env, size_t rowBytes, Clock::duration spent) {
  const double commit = RawCommitMillis(env.dir, "submit", rowBytes);
  const double submit = std::chrono::duration<double, std::milli>(spent).count() /
                        static_cast<double>(state.iterations());
  state.counters["commit_ms"] = commit;
  state.counters["submit_per_commit"] = submit / commit;
}

void BM_LabelSubmit(benchmark::State& state) {
  Env env("viza-submit-bench");
  print::JobRepo jobs(*env.db);
  print::Spooler spool(jobs, *env.printers, &env.driver, env.renderer.get(), env.bus.get(),
                       base::Logger(), OneWorker());
  int n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto ids = spool.Submit(env.ctx, Label(++n, env.labelPrinter));
    if (!ids.ok()) Die(ids.error());
  }
  const auto spent = Clock::now() - start;
  SubmitFloor(state, env, kLabelPayloadBytes, spent);
}
BENCHMARK(BM_LabelSubmit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReceiptSubmit(benchmark::State& state) {
  Env env("viza-submit-bench");
  print::ReceiptJobRepo jobs(*env.db);
  print::ReceiptSpooler spool(jobs, *env.printers, *env.db, &env.driver, env.renderer.get(),
                              env.bus.get(), base::Logger(), OneWorker());
  int n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    ++n;
    auto ids = spool.Submit(env.ctx, {.IdempotencyKey = "k" + std::to_string(n),
                                      .PrinterID = env.receiptPrinter,
                                      .Payload = Sale(n),
                                      .Source = "local"});
    if (!ids.ok()) Die(ids.error());
  }
  const auto spent = Clock::now() - start;
  SubmitFloor(state, env, kReceiptPayloadBytes, spent);
}
BENCHMARK(BM_ReceiptSubmit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
