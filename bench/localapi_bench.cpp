// The loopback API's health route under load from a second process: wrk
// (--latency) against GET /api/v1/health, which counts the printers in a
// real SQLite file on every request. Reports wrk's requests a second and its
// latency percentiles as counters; the aim is at least 10,000 a second with
// p99 under 5 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "internal/base/process.h"
#include "internal/localapi/server.h"
#include "internal/modules/print/printer.h"
#include "internal/store/store.h"

namespace {

using namespace viza;

// "1.23ms", "850.00us", "2.01s" in milliseconds.
double Millis(const std::string& v) {
  double n = std::stod(v);
  if (v.ends_with("us")) return n / 1000.0;
  if (v.ends_with("ms")) return n;
  if (v.ends_with("s")) return n * 1000.0;
  return n;
}

void BM_HealthUnderWrk(benchmark::State& state) {
  auto ctx = base::Background();
  auto dir = std::filesystem::temp_directory_path() /
             ("viza-localapi-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto db = store::Open((dir / "viza.db").string());
  if (!db.ok() || !store::RunMigrations(ctx, **db).ok()) {
    state.SkipWithError("store");
    return;
  }
  for (int i = 0; i < 5; ++i) {
    if (!(*db)
             ->Exec(ctx, "INSERT INTO printers (id, name, address) VALUES ('p" + std::to_string(i) +
                             "', 'P" + std::to_string(i) + "', 'q')")
             .ok()) {
      state.SkipWithError("printers");
      return;
    }
  }
  print::PrinterRepo printers(**db);
  localapi::Config cfg = localapi::DefaultConfig();
  cfg.Port = 0;
  localapi::Services svc;
  svc.printerRepo = &printers;
  auto server = localapi::NewServer(svc, base::Logger(), "bench", cfg);
  if (!server->Start(ctx).ok()) {
    state.SkipWithError("start");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/api/v1/health";

  double rps = 0, p50 = 0, p99 = 0;
  for (auto _ : state) {
    base::ProcessSpec spec;
    spec.argv = {"wrk", "--latency", "-t2", "-c16", "-d5s", url};
    spec.timeout = std::chrono::seconds(60);
    auto run = base::Run(ctx, spec);
    if (!run.ok() || !run->Err().ok()) {
      state.SkipWithError("wrk did not run (is the Debian package wrk installed?)");
      break;
    }
    std::istringstream lines(run->stdOut);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream w(line);
      std::string a, b;
      w >> a >> b;
      if (a == "Requests/sec:") rps = std::stod(b);
      if (a == "50%") p50 = Millis(b);
      if (a == "99%") p99 = Millis(b);
    }
  }
  state.counters["requests_per_s"] = rps;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  if (!server->Stop(ctx).ok()) std::fprintf(stderr, "stop failed\n");
  server.reset();
  if (!(*db)->Close().ok()) std::fprintf(stderr, "close failed\n");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HealthUnderWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
