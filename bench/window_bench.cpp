// The real window on an X server of the benchmark's own: a 1280 × 800 frame
// of 300 cached text runs and 30 rounded fills laid out, replayed into the
// backing store and flushed; the same frame replayed into plain memory; and
// how long a closure posted from another thread takes to reach the frame,
// and a key from another X client.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/gui/window.h"

namespace {

namespace gui = viza::ui::gui;
using namespace std::chrono_literals;

gui::App& TheApp() {
  static std::unique_ptr<gui::testing::Xvfb> server;
  static std::unique_ptr<gui::App> app = [] {
    auto s = gui::testing::Xvfb::Start();
    if (!s.ok()) std::abort();
    server = std::move(*s);
    setenv("DISPLAY", server->Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_ACCESSIBILITY", "0", 1);
    auto a = gui::App::New();
    if (!a.ok()) std::abort();
    return std::move(*a);
  }();
  return *app;
}

// 300 text runs in 20 columns by 15 rows and 30 rounded cards behind them.
void RecordScreen(gui::Context& ctx, gui::Shaper& shaper, const std::vector<std::string>& texts) {
  gui::TextStyle style;
  style.Size = 14;
  for (int i = 0; i < 30; ++i) {
    float x = float((i % 6) * 210 + 8), y = float((i / 6) * 158 + 8);
    gui::FillShape(*ctx.Ops, gui::Color{255, 255, 255, 255},
                   gui::RoundedRectShape(gui::RectF{{x, y}, {x + 200, y + 150}}, 12));
  }
  for (int i = 0; i < 300; ++i) {
    gui::TextRef t = shaper.Layout(texts[std::size_t(i)], style, 200, ctx.Metric);
    gui::DrawText(*ctx.Ops, t, gui::PointF{float((i % 20) * 64), float((i / 20) * 52 + 12)},
                  gui::Color{26, 24, 38, 255});
  }
}

std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("Item " + std::to_string(i) + " · 4,50 €");
  return texts;
}

void BM_WindowFrame300TextRuns30RoundedFills1280x800(benchmark::State& state) {
  gui::App& app = TheApp();
  std::vector<std::string> texts = Texts();
  auto window =
      gui::Window::New(app, gui::WindowOptions{.Title = "bench", .Size = {1280, 800}},
                       [&](gui::Context& ctx) { RecordScreen(ctx, *app.Shaper(), texts); }, {});
  if (!app.ProcessEventsUntil([&] { return window->Frames() > 1; }, 10s)) {
    state.SkipWithError("the window never drew");
    return;
  }
  for (auto _ : state) {
    std::uint64_t before = window->Frames();
    window->Invalidate();
    if (!app.ProcessEventsUntil([&] { return window->Frames() > before; }, 10s)) {
      state.SkipWithError("no frame came");
      break;
    }
  }
  window->Close();
  app.ProcessEventsUntil([&] { return !window->IsOpen(); }, 5s);
}
BENCHMARK(BM_WindowFrame300TextRuns30RoundedFills1280x800)->Unit(benchmark::kMillisecond);

// The replay alone, into plain memory of the same size.
void BM_Replay300TextRuns30RoundedFills1280x800(benchmark::State& state) {
  gui::App& app = TheApp();
  std::vector<std::string> texts = Texts();
  gui::Ops ops;
  gui::Router router;
  gui::Context ctx(gui::Constraints::Exact({1280, 800}), gui::Metric{}, gui::Clock::now(), ops,
                   &router);
  RecordScreen(ctx, *app.Shaper(), texts);
  std::vector<std::uint8_t> pixels(std::size_t(1280) * 800 * 4);
  for (auto _ : state) {
    gui::PaintInto(ops, pixels.data(), {1280, 800}, 1280 * 4,
                   gui::PixelFormat::kARGB32Premultiplied);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_Replay300TextRuns30RoundedFills1280x800)->Unit(benchmark::kMillisecond);

// From Post on a worker to the frame that applied it.
void BM_PostFromAWorkerToTheFrame(benchmark::State& state) {
  gui::App& app = TheApp();
  bool applied = false;
  bool seen = false;
  auto window = gui::Window::New(app, gui::WindowOptions{.Title = "bench", .Size = {640, 480}},
                                 [&](gui::Context&) {
                                   if (applied) seen = true;
                                 },
                                 {});
  app.ProcessEventsUntil([&] { return window->Frames() > 0; }, 10s);
  for (auto _ : state) {
    applied = seen = false;
    std::thread worker([&] { window->Post([&] { applied = true; }); });
    worker.join();
    if (!app.ProcessEventsUntil([&] { return seen; }, 10s)) {
      state.SkipWithError("the post never reached a frame");
      break;
    }
  }
  window->Close();
  app.ProcessEventsUntil([&] { return !window->IsOpen(); }, 5s);
}
BENCHMARK(BM_PostFromAWorkerToTheFrame)->Unit(benchmark::kMillisecond);

// From a key another X client has sent to the window to the frame that
// followed it, flushed: present_ms per key (the sender's connection and
// look-up are left out: the clock starts when the events are on their way).
// idle_frames counts the frames drawn in the 200 ms after the last key,
// when nothing changes: none.
void BM_InputToPresent(benchmark::State& state) {
  gui::App& app = TheApp();
  const std::string display = std::getenv("DISPLAY");
  auto window =
      gui::Window::New(app, gui::WindowOptions{.Title = "bench-input", .Size = {640, 480}},
                       [](gui::Context&) {}, {});
  app.ProcessEventsUntil([&] { return window->Frames() > 0; }, 10s);
  std::vector<double> samples;
  for (auto _ : state) {
    const std::uint64_t before = window->Frames();
    std::atomic<std::int64_t> sentAt{0};
    std::thread sender([&] {
      if (!gui::testing::TypeKeys(display, "bench-input", {'a'}).ok()) return;
      sentAt = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    const bool drawn = app.ProcessEventsUntil([&] { return window->Frames() > before; }, 10s);
    const auto drawnAt = std::chrono::steady_clock::now().time_since_epoch().count();
    sender.join();
    if (!drawn || sentAt == 0) {
      state.SkipWithError("the key never reached a frame");
      break;
    }
    samples.push_back(std::max<double>(0, double(drawnAt - sentAt.load())) / 1e6);
    // The release's frame too, before the next key.
    app.ProcessEventsUntil([&] { return false; }, 20ms);
  }
  const std::uint64_t settled = window->Frames();
  app.ProcessEventsUntil([&] { return false; }, 200ms);
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["present_ms"] = samples[samples.size() / 2];
    state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
  }
  state.counters["idle_frames"] = double(window->Frames() - settled);
  window->Close();
  app.ProcessEventsUntil([&] { return !window->IsOpen(); }, 5s);
}
BENCHMARK(BM_InputToPresent)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

namespace {

// Frames that ask for the next one on every frame (an animation), paced by
// Qt's update requests: the time per frame is the pacing, not the work.
void BM_AnimatingFramePacing(benchmark::State& state) {
  gui::App& app = TheApp();
  std::uint64_t frames = 0;
  auto window = gui::Window::New(app, gui::WindowOptions{.Title = "bench", .Size = {640, 480}},
                                 [&](gui::Context& ctx) {
                                   ++frames;
                                   ctx.Invalidate();
                                 },
                                 {});
  app.ProcessEventsUntil([&] { return frames > 2; }, 10s);
  for (auto _ : state) {
    std::uint64_t before = frames;
    app.ProcessEventsUntil([&] { return frames > before; }, 10s);
  }
  window->Close();
  app.ProcessEventsUntil([&] { return !window->IsOpen(); }, 5s);
}
BENCHMARK(BM_AnimatingFramePacing)->Unit(benchmark::kMillisecond);

}  // namespace
