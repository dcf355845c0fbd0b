// The real window on an X server of the benchmark's own: a 1280 × 800 frame
// of 300 cached text runs and 30 rounded fills laid out, replayed into the
// backing store and flushed; the same frame replayed into plain memory; and
// how long a closure posted from another thread takes to reach the frame,
// and a key or a click from another X client (budget: under 4 ms, and no
// frame and next to no CPU while nothing changes).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/gui/window.h"

namespace {

namespace gui = viza::ui::gui;
using namespace std::chrono_literals;

gui::App& TheApp() { return gui::testing::AppOnOwnXvfb(); }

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

// From Post on a worker to the frame that applied it: the time from just
// before the post to the frame that saw it (manual time; the wait for it
// polls and is left out).
void BM_PostFromAWorkerToTheFrame(benchmark::State& state) {
  gui::App& app = TheApp();
  using SteadyClock = std::chrono::steady_clock;
  bool applied = false;
  bool seen = false;
  SteadyClock::time_point seenAt;
  auto window = gui::Window::New(app, gui::WindowOptions{.Title = "bench", .Size = {640, 480}},
                                 [&](gui::Context&) {
                                   if (applied && !seen) {
                                     seen = true;
                                     seenAt = SteadyClock::now();
                                   }
                                 },
                                 {});
  app.ProcessEventsUntil([&] { return window->Frames() > 0; }, 10s);
  for (auto _ : state) {
    applied = seen = false;
    SteadyClock::time_point postedAt;
    std::thread worker([&] {
      postedAt = SteadyClock::now();
      window->Post([&] { applied = true; });
    });
    worker.join();
    if (!app.ProcessEventsUntil([&] { return seen; }, 10s)) {
      state.SkipWithError("the post never reached a frame");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(seenAt - postedAt).count());
    // Apart from the last frame, as a result posted now and then would be.
    app.ProcessEventsUntil([] { return false; }, 10ms);
  }
  window->Close();
  app.ProcessEventsUntil([&] { return !window->IsOpen(); }, 5s);
}
BENCHMARK(BM_PostFromAWorkerToTheFrame)->Unit(benchmark::kMillisecond)->UseManualTime();

// From a key (0) or a click (1) another X client sends to the window to
// the end of the frame that followed it, flushed to the server: present_ms
// (median) and p90_ms. The clock starts just before the events go out (the
// sender's connection and look-ups are left out) and stops when the frame's
// flush has returned, so no sample can be negative. Then, over an idle
// second in the main loop with nothing changing: idle_frames, the frames
// drawn (none), and idle_cpu_ms, the process's CPU time in it.
//
// 2: a key into a focused editor over the 300-run screen at 1280 × 800, as
// on a sell screen; its idle second includes the caret's blinks.
void BM_InputToPresent(benchmark::State& state) {
  gui::App& app = TheApp();
  const bool click = state.range(0) == 1;
  const bool screen = state.range(0) == 2;
  state.SetLabel(click ? "click" : screen ? "key, full screen" : "key");
  std::vector<std::string> texts = Texts();
  gui::Editor editor;
  editor.SingleLine = true;
  editor.Focus();
  gui::TextStyle editorStyle;
  editorStyle.Size = 18;
  const std::string display = std::getenv("DISPLAY");
  using SteadyClock = std::chrono::steady_clock;
  // Each frame's start and the moment after its flush, on the main thread.
  struct Presented {
    SteadyClock::time_point started, flushed;
  };
  std::vector<Presented> presented;
  auto window = gui::Window::New(
      app,
      gui::WindowOptions{.Title = "bench-input",
                         .Size = screen ? gui::PointF{1280, 800} : gui::PointF{640, 480}},
      [&](gui::Context& ctx) {
        const SteadyClock::time_point started = SteadyClock::now();
        if (screen) {
          RecordScreen(ctx, *app.Shaper(), texts);
          gui::Context c = ctx;
          c.Constraints = {{400, 0}, {400, 40}};
          gui::OpStack at = gui::PushOffset(*ctx.Ops, {860, 760});
          editor.Layout(c, *app.Shaper(), editorStyle, "", gui::Color{}, gui::Color{});
          at.Pop();
        }
        // Runs once the frame has painted and flushed.
        app.Post([&presented, started] { presented.push_back({started, SteadyClock::now()}); });
      },
      {});
  app.ProcessEventsUntil([&] { return !presented.empty(); }, 10s);
  std::vector<double> samples;
  for (auto _ : state) {
    const size_t before = presented.size();
    std::atomic<std::int64_t> sentAt{0};
    std::atomic<bool> sent{false};
    auto sending = [&] { sentAt = SteadyClock::now().time_since_epoch().count(); };
    std::thread sender([&] {
      const bool ok = click ? gui::testing::Click(display, "bench-input", 20, 20, sending).ok()
                            : gui::testing::TypeKeys(display, "bench-input", {'a'}, sending).ok();
      sent = ok;
    });
    // The first frame that started after the events went out.
    auto answered = [&]() -> const Presented* {
      const std::int64_t at = sentAt.load();
      if (at == 0) return nullptr;
      for (size_t i = before; i < presented.size(); ++i) {
        if (presented[i].started.time_since_epoch().count() >= at) return &presented[i];
      }
      return nullptr;
    };
    const bool drawn = app.ProcessEventsUntil([&] { return answered() != nullptr; }, 10s);
    sender.join();
    if (!drawn || !sent) {
      state.SkipWithError("the input never reached a frame");
      break;
    }
    samples.push_back(double(answered()->flushed.time_since_epoch().count() - sentAt.load()) / 1e6);
    // The release's frame too, before the next input.
    app.ProcessEventsUntil([&] { return false; }, 20ms);
  }
  // The main loop as the program runs it, quit from another thread: 200 ms
  // to settle (the process's first entry into the loop does some work of
  // its own once), then the idle second.
  auto runFor = [&](auto d) {
    std::thread quit([&] {
      std::this_thread::sleep_for(d);
      app.QuitMainLoop();
    });
    app.RunMainLoop();
    quit.join();
  };
  runFor(200ms);
  const size_t settled = presented.size();
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  runFor(1s);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["present_ms"] = samples[samples.size() / 2];
    state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
  }
  state.counters["idle_frames"] = double(presented.size() - settled);
  state.counters["idle_cpu_ms"] =
      double(cpu1.tv_sec - cpu0.tv_sec) * 1e3 + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  window->Close();
  app.ProcessEventsUntil([&] { return !window->IsOpen(); }, 5s);
}
BENCHMARK(BM_InputToPresent)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2);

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
