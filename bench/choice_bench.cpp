// The settings and label screens lay out their dropdowns every frame; an
// open list of 50 printers must lay out well under a millisecond.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/ui/components/choice.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::components {
namespace {

void BM_DropdownOpenFiftyItems(benchmark::State& state) {
  const Palette p = LightPalette();
  const Theme th{.Shaper = gui::testing::EmbeddedShaper(),
                 .Bg = p.Background,
                 .Fg = p.TextPrimary,
                 .ContrastBg = Accent};
  Dropdown dd;
  dd.Label = "Printer";
  for (int i = 0; i < 50; ++i) dd.Items.push_back("Printer " + std::to_string(i));
  dd.Selected = 3;
  gui::testing::FrameRunner fr({1280, 800});
  auto frame = [&](gui::Context& ctx) {
    ctx.Constraints = gui::Constraints{{0, 0}, {400, 800}};
    return dd.Layout(ctx, th);
  };
  fr.Frame(frame);
  fr.Click({200, 50});
  fr.Frame(frame);
  for (auto _ : state) benchmark::DoNotOptimize(fr.Frame(frame));
  state.counters["ops"] = fr.OpCount();
}
BENCHMARK(BM_DropdownOpenFiftyItems)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace viza::ui::components
