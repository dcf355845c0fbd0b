// The cloud link's hot paths: dispatching a "jobs.pending" message of 50 jobs
// (parse, acknowledge, publish; no connection, so the acknowledgement fails
// at once; budget 2 ms) and collecting the heartbeat diagnostics over
// 100,000 label and 100,000 receipt jobs (budget 20 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/secret.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/diagnostics.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/store/store.h"

namespace {

using namespace viza;
namespace fs = std::filesystem;

// Owns a migrated database in its own directory. The key file setting is global to the process, so
// two of these must not be alive at once: the second redirects it, and the first to go resets it.
struct TempDB {
  TempDB() {
    // The counter gives each instance a new directory, because the library may run a benchmark
    // function more than once in a process.
    dir = fs::temp_directory_path() / fmt::format("viza-connect-bench-{}-{}", ::getpid(), next++);
    fs::remove_all(dir);
    fs::create_directories(dir);
    base::secret::SetKeyFileForTesting((dir / "secret.key").string());
    db = std::shared_ptr<store::Store>(std::move(store::Open((dir / "viza.db").string())).value());
    store::RunMigrations(base::Background(), *db).value();
  }
  ~TempDB() {
    // The database is closed before its directory is removed, and a failed close is only printed.
    if (auto st = db->Close(); !st.ok()) std::fprintf(stderr, "close: %s\n", st.error().what());
    base::secret::SetKeyFileForTesting("");
    fs::remove_all(dir);
  }
  static inline int next = 0;
  fs::path dir;
  std::shared_ptr<store::Store> db;
};

void BM_DispatchPendingJobs(benchmark::State& state) {
  TempDB t;
  // The queue holds 1,048,576 events, enough for about 20,900 rounds of 50 jobs even if none were
  // handled, so a full queue is unlikely to disturb the timing.
  auto bus = events::NewInMemoryBus(2, 1 << 20, base::Logger());
  bus->Start().value();
  // The handler does nothing, which leaves the delivery of the event as the only cost on the
  // receiving side.
  auto unsub =
      bus->Subscribe(print::kTopicJobReceived,
                     [](const base::Context&, const print::CloudJob&) { return base::OkStatus(); });
  connect::Module m;
  m.Init(base::Background(), core::ModuleDeps{.Store = t.db,
                                              .EventBus = bus,
                                              .Config = nullptr,
                                              .Logger = base::Logger(),
                                              .DeviceID = "bench",
                                              .AppVersion = "0.0.0"})
      .value();
  std::string jobs = "[";
  for (int i = 0; i < 50; ++i) {
    // The comma goes before each job but the first, since JSON allows none after the last.
    if (i > 0) jobs += ',';
    jobs += fmt::format(
        R"({{"id":"job-{0}","kind":"station_ticket","station_id":"st-1","attempts":0,)"
        R"("payload":{{"order_id":"o-{0}","items":[{{"name":"Burger","qty":2}},{{"name":"Fries","qty":1}}]}}}})",
        i);
  }
  jobs += "]";
  // The prefix opens the message and its payload, and the two closing braces end them after the
  // job array.
  const std::string text = R"({"type":"jobs.pending","payload":{"jobs":)" + jobs + "}}";
  for (auto _ : state) {
    // Decoding stays inside the loop because parsing is part of the cost being measured.
    auto msg = connect::DecodeWSMessage(text);
    m.HandleWSMessage(msg.value());
  }
  state.SetItemsProcessed(state.iterations() * 50);
  // The subscription ends before the bus stops.
  unsub();
  bus->Stop();
}
BENCHMARK(BM_DispatchPendingJobs)->Unit(benchmark::kMicrosecond);

void BM_CollectOverManyJobs(benchmark::State& state) {
  TempDB t;
  const base::Context ctx = base::Background();
  // The job rows inserted below all name printer p1, so it is added first.
  t.db->Exec(ctx, "INSERT INTO printers (id, name, driver, address) VALUES ('p1', 'P', 'd', 'a')")
      .value();
  // Taken in turn by index, the five statuses get 20,000 rows each in both job tables.
  const char* statuses[] = {"pending", "printed", "failed", "held", "queued"};
  // The 200,000 inserts share one transaction; in SQLite each would otherwise be a commit of its
  // own and the set-up would take far longer. A failed insert returns its error from the function,
  // and the value call after it keeps that from passing unnoticed.
  t.db->Tx(
          ctx,
          [&](store::TxHandle& tx) -> base::Status {
            for (int i = 0; i < 100000; ++i) {
              const std::string id = fmt::format("j{}", i);
              const char* st = statuses[i % 5];
              BASE_TRY(tx.Exec(ctx,
                               "INSERT INTO print_jobs (id, idempotency_key, printer_id, status, "
                               "payload, label_spec) VALUES (?, ?, 'p1', ?, '{}', '{}')",
                               id, id, st));
              BASE_TRY(tx.Exec(ctx,
                               "INSERT INTO receipt_jobs (id, idempotency_key, printer_id, status, "
                               "payload) VALUES (?, ?, 'p1', ?, '{}')",
                               "r" + id, "r" + id, st));
            }
            return {};
          })
      .value();
  connect::DiagnosticsCollectorOptions o;
  o.DB = t.db;
  o.Logger = base::Logger();
  // The system version and address are fixed answers, so the time measured goes to the database
  // and not to asking the operating system.
  o.OSVersion = [] { return std::string("bench"); };
  o.LocalIP = [](const base::Context&) { return std::string("10.0.0.1"); };
  connect::DiagnosticsCollector c(std::move(o));
  for (auto _ : state) {
    connect::Diagnostics d = c.Collect(ctx);
    // A missing count would mean the print jobs weren't counted and the time says nothing.
    if (!d.PendingPrintCount) state.SkipWithError("print count missing");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_CollectOverManyJobs)->Unit(benchmark::kMillisecond);

}  // namespace
