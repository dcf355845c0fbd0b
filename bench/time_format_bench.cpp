// Lists format a timestamp per row per frame: each call must stay well
// under two microseconds.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/storetime/storetime.h"
#include "internal/ui/components/time_format.h"

namespace viza::ui::components {
namespace {

void BM_FormatTimestamp(benchmark::State& state) {
  if (!storetime::SetLocation("Europe/Berlin").ok()) {
    state.SkipWithError("no time zone database");
    return;
  }
  const std::string texts[] = {"2025-03-05T14:07:09.123456Z", "2025-03-05 14:07:09", "2025-03-05",
                               "14:07", "not a time"};
  int i = 0;
  for (auto _ : state) {
    std::string s = FormatTimestamp(texts[i++ % 5]);
    benchmark::DoNotOptimize(s);
  }
  storetime::ResetForTesting();
}
BENCHMARK(BM_FormatTimestamp);

}  // namespace
}  // namespace viza::ui::components
