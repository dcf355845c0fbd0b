// Cost of one log call: a JSON record with four attributes to a discarding
// writer, and a Debug call below the level (the filtered path).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/log.h"

namespace viza::base {
namespace {

void BM_JSONRecordFourAttrs(benchmark::State& state) {
  Logger log = Logger(NewJSONHandler(DiscardWriter())).With({{"module", "connect"}});
  const std::string path = "/home/till/.local/share/BriskoViza/viza.db";
  int64_t n = 0;
  for (auto _ : state) {
    log.Info(
        "opening store",
        {{"path", path}, {"count", ++n}, {"took", std::chrono::milliseconds(12)}, {"ok", true}});
  }
}
BENCHMARK(BM_JSONRecordFourAttrs);

void BM_FilteredDebug(benchmark::State& state) {
  Logger log(NewJSONHandler(DiscardWriter(), std::make_shared<LevelVar>(Level::kInfo)));
  int64_t n = 0;
  for (auto _ : state) {
    log.Debug("polling printer", {{"printer_id", "p1"}, {"count", ++n}});
  }
}
BENCHMARK(BM_FilteredDebug);

}  // namespace
}  // namespace viza::base
