// The kit's colour accessors are called by every widget on every frame, so
// they must allocate nothing: each benchmark first counts the heap
// allocations of a batch of calls (reported as allocs_per_call, and an error
// when not zero), then times the calls.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/counting_new.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/motion.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/context.h"

namespace viza::ui::components {
namespace {

using namespace std::chrono_literals;

constexpr int kCountedCalls = 1000;

// Runs body kCountedCalls times outside the timed loop and reports how many
// allocations each call made; then times body.
template <typename Body>
void measure(benchmark::State& state, Body body) {
  const long before = gAllocations.load(std::memory_order_relaxed);
  for (int i = 0; i < kCountedCalls; ++i) body(i);
  const long allocs = gAllocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / kCountedCalls;
  if (allocs != 0) state.SkipWithError("an accessor allocated");
  int i = 0;
  for (auto _ : state) body(i++);
}

const Theme kThemes[2] = {Theme{.Bg = LightPalette().Background},
                          Theme{.Bg = DarkPalette().Background}};

void BM_PaletteFor(benchmark::State& state) {
  measure(state, [](int i) {
    Palette p = PaletteFor(kThemes[i & 1]);
    benchmark::DoNotOptimize(p);
    p = P(kThemes[i & 1]);
    benchmark::DoNotOptimize(p);
  });
}
BENCHMARK(BM_PaletteFor);

void BM_Shortcuts(benchmark::State& state) {
  measure(state, [](int i) {
    const Theme& th = kThemes[i & 1];
    Color c[7] = {RowBg(th),       RowHoverBg(th),   TextSec(th),     TextTer(th),
                  BorderColor(th), DividerColor(th), SurfaceColor(th)};
    benchmark::DoNotOptimize(c);
    bool dark = IsDark(th);
    benchmark::DoNotOptimize(dark);
  });
}
BENCHMARK(BM_Shortcuts);

void BM_ToneSets(benchmark::State& state) {
  measure(state, [](int i) {
    ToneColors t = semanticFor(kThemes[i & 1], static_cast<StatusTone>(i % 5));
    benchmark::DoNotOptimize(t);
  });
}
BENCHMARK(BM_ToneSets);

void BM_ColorHelpers(benchmark::State& state) {
  measure(state, [](int i) {
    Color c = MixColor(Accent, White, static_cast<float>(i % 100) / 100);
    benchmark::DoNotOptimize(c);
    c = MulAlpha(c, static_cast<std::uint8_t>(i));
    benchmark::DoNotOptimize(c);
  });
}
BENCHMARK(BM_ColorHelpers);

void BM_TweenStep(benchmark::State& state) {
  Tween tw;
  const Tween::TimePoint t0 = gui::Clock::now();
  measure(state, [&](int i) {
    // A hover that flips every 100 steps, one step per 16 ms frame.
    const auto r = tw.Step(t0 + i * 16ms, (i / 100) & 1 ? 1.0f : 0.0f, 160ms);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_TweenStep);

// The per-frame entry of a hoverable control: two tweens stepped on a layout
// context, with their redraw requests.
void BM_InteractionMotionUpdate(benchmark::State& state) {
  unsetenv("BRISKO_VIZA_REDUCED_MOTION");
  gui::Ops ops;
  gui::Router router;
  InteractionMotion motion;
  const gui::Time t0 = gui::Clock::now();
  measure(state, [&](int i) {
    const gui::Time now = t0 + i * 16ms;
    router.BeginFrame(now);
    gui::Context ctx(gui::Constraints::Exact({100, 40}), gui::Metric{}, now, ops, &router);
    const auto hp = motion.Update(ctx, (i / 20) & 1, (i / 7) & 1);
    benchmark::DoNotOptimize(hp);
  });
}
BENCHMARK(BM_InteractionMotionUpdate);

void BM_ReducedMotion(benchmark::State& state) {
  setenv("BRISKO_VIZA_REDUCED_MOTION", " Yes ", 1);
  measure(state, [](int) {
    bool r = ReducedMotion();
    benchmark::DoNotOptimize(r);
  });
  unsetenv("BRISKO_VIZA_REDUCED_MOTION");
}
BENCHMARK(BM_ReducedMotion);

}  // namespace
}  // namespace viza::ui::components
