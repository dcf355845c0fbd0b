// The GUI layer's frame budget: laying out and recording 500 rows, painting
// a 1280 × 800 frame of 300 rounded fills in software, and routing a press
// among 2,000 input areas.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "internal/ui/gui/context.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/paint.h"

namespace {

namespace gui = viza::ui::gui;
using gui::Context;
using gui::Dimensions;

// A row: an inset flex of three boxes over a rounded background, inside an
// input area.
Dimensions Row(Context& ctx, const void* tag) {
  // Makes a layout callback for one coloured box. The callback copies size and colour, because it
  // runs after box has returned.
  auto box = [](gui::Point size, gui::Color c) {
    return [=](Context& k) {
      // The size is only a wish: the middle box asks for a width of 2000 and is cut down to what
      // the flex has left for it.
      gui::Point s = k.Constraints.Constrain(size);
      gui::FillShape(*k.Ops, c, gui::RectShape(gui::Rect{{0, 0}, s}));
      return Dimensions{s};
    };
  };
  auto content = [&](Context& c) {
    return gui::Inset::Uniform(4).Layout(c, [&](Context& k) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Rigid(box({24, 24}, gui::Rgb(0x8B5CF6))),
                      gui::Flexed(1, box({2000, 16}, gui::Rgb(0x222222))),
                      gui::Rigid(box({60, 16}, gui::Rgb(0x555555)))});
    });
  };
  auto stacked = [&](Context& c) {
    return gui::Stack{}.Layout(
        c, {gui::Expanded([](Context& k) { return gui::FillMinRounded(k, gui::Rgb(0xF4F2FA), 8); }),
            gui::Stacked(content)});
  };
  // The input area needs the row's size, which is known only after layout. So the content is
  // recorded aside first, then the area is opened with d.Size and the recording is replayed inside
  // it. Calling stacked directly would put the content ahead of its area.
  gui::Macro m = ctx.Ops->Record();
  Dimensions d = stacked(ctx);
  gui::CallOp call = m.Stop();
  gui::OpStack area = gui::PushArea(
      *ctx.Ops, gui::Rect{{0, 0}, d.Size},
      gui::AreaSpec{tag, gui::kTakePress | gui::kTakeHover, gui::Cursor::kPointer, {}});
  call.Add(*ctx.Ops);
  area.Pop();
  return d;
}

void BM_LayoutAndRecord500Rows(benchmark::State& state) {
  gui::Ops ops;
  gui::Router router;
  // Only the addresses are used, as the identities of the input areas. The vector gets its full
  // size at once, so they stay valid.
  std::vector<char> tags(500);
  std::vector<gui::FlexChild> rows;
  auto row = [&](Context& c) {
    // The counter carries on from frame to frame. With each row laid out once a frame, 500 calls
    // bring it back to the first tag, so a row keeps its tag.
    static thread_local int next = 0;
    return Row(c, &tags[std::size_t(next++ % 500)]);
  };
  for (int i = 0; i < 500; ++i) rows.push_back(gui::Rigid(row));
  for (auto _ : state) {
    ops.Reset();
    // A height of 40000 leaves 80 pixels for each of the 500 rows.
    Context ctx(gui::Constraints::Exact({1280, 40000}), gui::Metric{1.5f, 1.5f}, gui::Clock::now(),
                ops, &router);
    Dimensions d = gui::Flex{gui::Axis::kVertical}.Layout(ctx, rows);
    benchmark::DoNotOptimize(d);
  }
  state.counters["ops"] = double(ops.List().size());
}
BENCHMARK(BM_LayoutAndRecord500Rows)->Unit(benchmark::kMicrosecond);

void BM_Replay300RoundedFills1280x800(benchmark::State& state) {
  gui::Ops ops;
  for (int i = 0; i < 300; ++i) {
    // A grid of 15 columns and 20 rows. The last fill, i = 299, starts at 1190, 760 and ends at
    // 1270, 796, just inside the frame.
    float x = float((i % 15) * 85), y = float((i / 15) * 40);
    // The alpha runs from 128 to 255 and starts again, so it never overflows the byte, and nearly
    // all the fills are translucent.
    gui::FillShape(ops, gui::Color{139, 92, 246, std::uint8_t(128 + i % 128)},
                   gui::RoundedRectShape(gui::RectF{{x, y}, {x + 80, y + 36}}, 8));
  }
  std::vector<std::uint8_t> pixels(std::size_t(1280) * 800 * 4);
  for (auto _ : state) {
    // The operations were recorded once above, so only the painting is timed.
    gui::PaintInto(ops, pixels.data(), {1280, 800}, 1280 * 4,
                   gui::PixelFormat::kARGB32Premultiplied);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_Replay300RoundedFills1280x800)->Unit(benchmark::kMicrosecond);

void BM_HitTestPressAmong2000Areas(benchmark::State& state) {
  gui::Ops ops;
  gui::Router router;
  std::vector<char> tags(2000);
  for (int i = 0; i < 2000; ++i) {
    // 40 columns and 50 rows of 30 × 14 areas on a 32 × 16 grid, so no two overlap and a point
    // hits one area at most.
    int x = (i % 40) * 32, y = (i / 40) * 16;
    gui::OpStack a =
        gui::PushArea(ops, gui::Rect{{x, y}, {x + 30, y + 14}},
                      gui::AreaSpec{&tags[std::size_t(i)], gui::kTakePress | gui::kTakeHover});
    a.Pop();
  }
  // The router must be given the recorded areas before the first press, or there would be nothing
  // to hit.
  router.EndFrame(ops);
  // The first area laid out: the hit test walks past all the others.
  const gui::PointF at{5, 5};
  for (auto _ : state) {
    router.PointerPress(at);
    router.PointerRelease(at);
    auto events = router.Events(&tags[0]);
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_HitTestPressAmong2000Areas);

}  // namespace
