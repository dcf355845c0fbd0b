// The kit's gallery frame at 1280 × 800: every widget laid out, recorded and
// painted in software, in each theme; and the layout alone, with text and
// icons taken from their caches.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;

// Draws the widget gallery frame after frame, with or without painting, so that the gap between
// the two benchmarks shows what painting costs. Theme, icons, gallery and buffers are made once
// before the loop and reused, and frame time advances by a fixed 16 ms. The benchmark argument
// picks the theme: 0 is light, 1 is dark.
void GalleryFrame(benchmark::State& state, bool paint) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  kit::LoadIcons();
  kit::Gallery gallery;
  gui::Ops ops;
  gui::Router router;
  std::vector<std::uint8_t> pixels(std::size_t(1280) * 800 * 4);
  gui::Time now = gui::Clock::now();
  for (auto _ : state) {
    ops.Reset();
    router.BeginFrame(now);
    gui::Context ctx(gui::Constraints::Exact({1280, 800}), gui::Metric{}, now, ops, &router);
    gui::Dimensions d = gallery.Layout(ctx, th);
    router.EndFrame(ops);
    // EndFrame has already run, so leaving out the paint changes nothing for the router or the
    // next layout.
    if (paint)
      gui::PaintInto(ops, pixels.data(), {1280, 800}, 1280 * 4,
                     gui::PixelFormat::kARGB32Premultiplied);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(pixels.data());
    now += std::chrono::milliseconds(16);
  }
  // The op count belongs to the last frame, since Reset clears the list on each pass. The two
  // counters after it are read once and not divided by the iterations.
  state.counters["ops"] = double(ops.List().size());
  state.counters["shaped"] = double(th.Shaper->ShapeCount());
  state.counters["icon_rasters"] = double(kit::IconRasterCount());
}

void BM_GalleryLayoutAndPaint1280x800(benchmark::State& state) { GalleryFrame(state, true); }
BENCHMARK(BM_GalleryLayoutAndPaint1280x800)
    ->ArgName("dark")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_GalleryLayout1280x800(benchmark::State& state) { GalleryFrame(state, false); }
BENCHMARK(BM_GalleryLayout1280x800)->ArgName("dark")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
