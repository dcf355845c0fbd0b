// The alert sounds' synthesis, one output buffer of 4,410 pairs as the audio
// thread asks for it, and the
// alerter's once-a-second check over 250 waiting orders.
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/modules/incoming_orders/alerter.h"
#include "internal/modules/incoming_orders/sounds.h"
#include "internal/modules/incoming_orders/tracker.h"

namespace viza::incoming_orders {
namespace {

using namespace std::chrono_literals;

// The pattern's tones are repeated 1,000 times so that one streamer lasts for many buffers and
// seldom has to be rebuilt.
void BM_PatternStream4410(benchmark::State& state) {
  const alertPattern& p = patternFor(kAlertUrgent);
  std::vector<tone> notes;
  for (int i = 0; i < 1000; ++i) notes.insert(notes.end(), p.tones.begin(), p.tones.end());
  patternStreamer s(kAlertSampleRate, notes, 0.9);
  // Two floats for each pair: 4,410 pairs take 8,820 floats.
  std::vector<float> buf(2 * kAlertBufferPairs);
  for (auto _ : state) {
    // A return of 0 is taken as the end of the notes. The new streamer is built with the timer
    // paused, so its set-up stays out of the figure.
    if (s.Stream(buf) == 0) {
      state.PauseTiming();
      s = patternStreamer(kAlertSampleRate, notes, 0.9);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_PatternStream4410)->Unit(benchmark::kMicrosecond);

class nullSink : public alertSink {
 public:
  void playAlert(std::string_view, AlertLevel) override {}
  void playQuietAlert(std::string_view) override {}
};

void BM_Evaluate250(benchmark::State& state) {
  const base::Time now = *base::ParseRFC3339("2026-03-06T10:00:00Z");
  base::FakeClock clock(now);
  base::Logger logger;
  Tracker tracker(nullptr, nullptr, nullptr, logger, &clock);
  for (int i = 0; i < 250; ++i) {
    IncomingOrderEntry e;
    e.ID = "e" + std::to_string(i);
    e.Channel = "marketplace";
    // Each order is a second older than the one before: the last, i = 249, was created at
    // 09:55:51. Even ones are unresolved, 125 of the 250.
    e.CreatedAt = base::FormatRFC3339(now - std::chrono::seconds(i));
    e.Capabilities.IsUnresolved = i % 2 == 0;
    e.Capabilities.CanAcknowledge = true;
    tracker.Upsert(e);
  }
  nullSink sink;
  alerter a(&tracker, &sink, nullptr, logger, {.clock = &clock});
  base::Time t = now;
  for (auto _ : state) {
    // Moving on a second a pass makes the orders age: on the 60th pass order 0 is 60 s old.
    t += 1s;
    a.evaluate(t);
  }
}
BENCHMARK(BM_Evaluate250)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace viza::incoming_orders
