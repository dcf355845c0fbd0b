// The two full-window start screens at 1280 × 800: the mode chooser and the
// device pairing screen, each laid out, recorded and painted in software,
// in both themes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/mode_screen.h"
#include "internal/ui/splash_screen.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
using namespace viza;

// Times whole frames of two screens without opening a window. Each benchmark builds its theme and
// screen once, outside the timing, and passes RunFrames a callback that lays the screen out;
// RunFrames then records, routes and paints the frame into memory. IdleLink takes the place of the
// pairing link: it answers at once and refuses each pairing with an error, so no network time
// enters the figures.
class IdleLink final : public ui::PairingLink {
 public:
  std::string DeviceID() override { return "hw"; }
  base::Result<connect::PairResponse> Pair(const base::Context&,
                                           const connect::PairRequest&) override {
    return base::Error("offline");
  }
  base::Status Save(const base::Context&, const connect::AuthCredentials&) override {
    return base::OkStatus();
  }
  void SetDeviceName(const base::Context&, std::string_view) override {}
  void StartAfterPairing(const base::Context&) override {}
  std::string FriendlyPairError(const base::Error&) override { return "offline"; }
};

// The op list, router and pixels are shared by the iterations, so their setup is not timed. Within
// a frame the order is fixed: BeginFrame, layout, then EndFrame with the ops that layout recorded.
template <class Layout>
void RunFrames(benchmark::State& state, Layout layout) {
  gui::Ops ops;
  gui::Router router;
  // Four bytes a pixel makes 4,096,000 bytes. The row stride given to PaintInto, 1280 * 4 = 5,120,
  // has to agree with this size.
  std::vector<std::uint8_t> pixels(std::size_t(1280) * 800 * 4);
  gui::Time now = gui::Clock::now();
  for (auto _ : state) {
    ops.Reset();
    router.BeginFrame(now);
    gui::Context ctx(gui::Constraints::Exact({1280, 800}), gui::Metric{}, now, ops, &router);
    gui::Dimensions d = layout(ctx);
    router.EndFrame(ops);
    gui::PaintInto(ops, pixels.data(), {1280, 800}, 1280 * 4,
                   gui::PixelFormat::kARGB32Premultiplied);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(pixels.data());
    // Frame time moves by a fixed 16 ms whatever the real speed, so a slow machine is given the
    // same sequence of times.
    now += std::chrono::milliseconds(16);
  }
  // Reset empties the list at the start of each pass, so this counts the last frame alone.
  state.counters["ops"] = double(ops.List().size());
}

void BM_ModeChooserFrame1280x800(benchmark::State& state) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  auto screen = ui::NewModeScreen(nullptr, nullptr, {});
  RunFrames(state, [&](gui::Context& ctx) { return screen->Layout(ctx, th); });
}
BENCHMARK(BM_ModeChooserFrame1280x800)
    ->ArgName("dark")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_PairingFrame1280x800(benchmark::State& state) {
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), state.range(0) != 0);
  ui::SplashScreen::Options opts{
      .HostName = []() -> base::Result<std::string> { return std::string("till"); },
      .OpenURL = [](const std::string&) { return base::OkStatus(); }};
  // Declared before the screen that is handed it, so it is destroyed after the screen.
  gui::QueuedFrame frame;
  auto screen = ui::NewSplashScreen(std::make_unique<IdleLink>(), frame, {}, base::Background(),
                                    nullptr, opts);
  RunFrames(state, [&](gui::Context& ctx) { return screen->Layout(ctx, th); });
}
BENCHMARK(BM_PairingFrame1280x800)->ArgName("dark")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
