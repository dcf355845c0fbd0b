/*
 * Drives a small screen frame by frame and checks the rectangles DamageTracker reports for each
 * change. Recorded ops go to the tracker, and what it returns decides which pixels RepaintInto
 * touches in a buffer kept across frames. A second buffer, cleared and repainted in full, is the
 * reference. Steps of a test share one screen, runner, tracker and kept buffer, so they depend on
 * their order, and a pixel left stale by one step can fail later ones too. The last test looks at
 * the rectangles alone and paints nothing.
 */
#include "internal/ui/gui/damage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal/ui/gui/damage_testscreen.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::gui::damage_test {
namespace {

using namespace std::chrono_literals;

// Screen draws at fixed coordinates that reach x 1010 (the header's shadow) and y 720 (the list,
// 160 + 560), so a smaller size would cut parts of it off.
constexpr Point kSize{1024, 768};

using testscreen::kDark;
using testscreen::kLight;
using testscreen::Screen;

// A sum, not a union: pixels under two overlapping rectangles count twice, so overlaps use up a
// step's budget as well.
std::int64_t Area(const std::vector<Rect>& rects) {
  std::int64_t a = 0;
  for (const Rect& r : rects) a += std::int64_t(r.Dx()) * r.Dy();
  return a;
}

// Each step changes the screen, runs a frame and repaints only its damage
// into pixels kept from frame to frame; they must equal a whole repaint of
// the same frame, byte for byte, and the damage must stay within the step's
// budget of pixels.
TEST(DamageTest, PartialRepaintsEqualWholeOnes) {
  testing::EnsureGuiApplication();
  Screen screen{*testing::EmbeddedShaper()};
  testing::FrameRunner fr(kSize);
  DamageTracker tracker;
  const int stride = kSize.X * 4;
  // The fill differs from the zeros whole starts with, so a pixel that the first frame's damage
  // misses shows up as a difference.
  std::vector<std::uint8_t> kept(std::size_t(stride) * kSize.Y, 0x5a);
  std::vector<std::uint8_t> whole(kept.size());
  const Rect all{{0, 0}, kSize};
  const std::int64_t kAll = std::int64_t(kSize.X) * kSize.Y;

  struct Step {
    std::string name;
    std::function<void()> change;
    std::int64_t maxArea;
  };
  // The steps run in this order on the same state: "caret blinks on" needs the phase the step
  // before it left, and "dialog closes" needs the dialog opened earlier.
  const std::vector<Step> steps = {
      {"first frame", [] {}, kAll},
      {"nothing changed", [] {}, 0},
      {"focus the editor", [&] { screen.editor.Focus(); }, 60'000},
      {"type", [&] { fr.Type("40063"); }, 30'000},
      {"caret blinks off", [&] { fr.Advance(500ms); }, 1'500},
      {"caret blinks on", [&] { fr.Advance(500ms); }, 1'500},
      {"backspace", [&] { fr.Key(kKeyBack); }, 30'000},
      {"scroll the list",
       [&] {
         // The pointer must lie over the list, which spans (32,160) to (632,720). The budget of
         // 600 * 570 is that viewport of 600 * 560 plus ten rows of pixels.
         fr.Wheel({300, 400}, {0, 130});
       },
       600 * 570},
      {"scroll back a little",
       [&] {
         fr.Wheel({300, 400}, {0, -17});
       },
       600 * 570},
      {"dialog opens", [&] { screen.dialog = true; }, kAll},
      {"dialog stays", [&] { fr.Advance(250ms); }, 1'500},
      {"dialog closes", [&] { screen.dialog = false; }, kAll},
      {"theme switch", [&] { screen.th = &kDark; }, kAll},
      {"type in the dark", [&] { fr.Type("8"); }, 30'000},
      {"scroll in the dark",
       [&] {
         fr.Wheel({300, 400}, {0, 4000});
       },
       600 * 570},
      {"theme back", [&] { screen.th = &kLight; }, kAll},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    fr.Frame([&](Context& ctx) { return screen.Layout(ctx); });
    // The tracker compares with the ops of its last call, so it is called exactly once per frame;
    // a second call for the same frame would find nothing changed.
    const std::vector<Rect> damage = tracker.Update(fr.Ops(), kSize);
    EXPECT_LE(Area(damage), step.maxArea);
    EXPECT_LE(damage.size(), DamageTracker::kMaxRects);
    for (const Rect& r : damage) {
      EXPECT_TRUE(r.Min.X >= 0 && r.Min.Y >= 0 && r.Max.X <= kSize.X && r.Max.Y <= kSize.Y);
    }
    // kLight.Bg is passed in the dark steps too. Both repaints get the same value, and the
    // screen's own first op paints th->Bg over everything.
    RepaintInto(fr.Ops(), kept.data(), kSize, stride, PixelFormat::kARGB32Premultiplied, damage,
                kLight.Bg);
    // Clearing keeps the previous step's pixels from passing for this step's.
    std::fill(whole.begin(), whole.end(), 0);
    RepaintInto(fr.Ops(), whole.data(), kSize, stride, PixelFormat::kARGB32Premultiplied,
                std::vector<Rect>{all}, kLight.Bg);
    int differing = 0, firstX = -1, firstY = -1;
    for (int y = 0; y < kSize.Y; ++y) {
      const std::size_t row = std::size_t(y) * std::size_t(stride);
      // Equal rows are skipped as a whole; only a row that differs is compared pixel by pixel,
      // four bytes at a time.
      if (std::memcmp(kept.data() + row, whole.data() + row, std::size_t(stride)) == 0) continue;
      for (int x = 0; x < kSize.X; ++x) {
        if (std::memcmp(kept.data() + row + std::size_t(x) * 4,
                        whole.data() + row + std::size_t(x) * 4, 4) != 0) {
          // Rows and columns are walked in ascending order, so this keeps the topmost differing
          // pixel, and the leftmost within its row.
          if (differing++ == 0) firstX = x, firstY = y;
        }
      }
    }
    EXPECT_EQ(differing, 0) << "stale pixels, the first at " << firstX << "," << firstY;
  }
}

// The caret's blinks painted from the last frame's ops at later times,
// without a layout: only the caret's pixels are repainted, they equal a
// whole repaint at that time, and the next frame's damage starts from what
// the blinks left on the screen. A phase painted before since the last frame
// is copied back from the pixels it gave, never across a frame.
TEST(DamageTest, BlinksPaintedWithoutALayoutEqualWholeRepaints) {
  testing::EnsureGuiApplication();
  Screen screen{*testing::EmbeddedShaper()};
  testing::FrameRunner fr(kSize);
  DamageTracker tracker;
  const int stride = kSize.X * 4;
  std::vector<std::uint8_t> kept(std::size_t(stride) * kSize.Y, 0x5a);
  std::vector<std::uint8_t> whole(kept.size());
  const Rect all{{0, 0}, kSize};
  auto layout = [&] {
    fr.Frame([&](Context& ctx) { return screen.Layout(ctx); });
    return tracker.Update(fr.Ops(), kSize);
  };
  // Moves only the paint time of the recorded ops. The runner's clock stays at the last frame, so
  // each delay counts from that frame and not from the step before.
  auto paintAt = [&](Duration later) {
    fr.Ops().PaintAt(fr.Now() + later);
    return tracker.Repaint(fr.Ops(), kSize);
  };
  screen.editor.Focus();
  RepaintInto(fr.Ops(), kept.data(), kSize, stride, PixelFormat::kARGB32Premultiplied, layout(),
              kLight.Bg);
  // Typed only after a frame, because Focus() is a request that the editor's Layout carries out;
  // before that the editor would not have the focus to receive the text.
  fr.Type("40063");

  struct Step {
    std::string name;
    std::function<std::vector<Rect>()> paint;
    // A minimum of 1 makes a toggle that reports no damage fail, and a range of 0 to 0 demands
    // that a step within the same phase reports none.
    std::int64_t minArea, maxArea;
    // Whether RestoreBlinks should supply this step's pixels instead of a repaint.
    bool restored;
  };
  // The delays follow from the editor's 500 ms blink: 200 / 500 is phase 0, shown; 600 and 900
  // give phase 1, hidden; 1100 gives 2, shown; 1600 gives 3, hidden again and so restorable.
  const std::vector<Step> steps = {
      {"a frame with the caret shown", [&] { return layout(); }, 1, 30'000, false},
      {"still shown", [&] { return paintAt(200ms); }, 0, 0, false},
      {"hidden", [&] { return paintAt(600ms); }, 1, 1'500, false},
      {"still hidden", [&] { return paintAt(900ms); }, 0, 0, false},
      {"shown again", [&] { return paintAt(1100ms); }, 1, 1'500, false},
      {"hidden again, as painted before", [&] { return paintAt(1600ms); }, 1, 1'500, true},
      {"a frame of the next shown phase, the caret where it was",
       [&] {
         // 2100 / 500 is phase 4, shown, while the step before left the caret hidden at 1600 ms.
         // The caret is therefore damage although it has not moved.
         fr.Advance(2100ms);
         return layout();
       },
       1, 1'500, false},
      {"a key: a frame with the caret shown",
       [&] {
         fr.Type("8");
         return layout();
       },
       1, 30'000, false},
      {"hidden after the key", [&] { return paintAt(600ms); }, 1, 1'500, false},
      {"shown after the key", [&] { return paintAt(1100ms); }, 1, 1'500, false},
      {"hidden after the key, as painted before", [&] { return paintAt(1600ms); }, 1, 1'500, true},
      {"the dark theme: a frame, the caret where it was",
       [&] {
         screen.th = &kDark;
         return layout();
       },
       1, std::int64_t(kSize.X) * kSize.Y, false},
      {"hidden in the dark, not as in the light", [&] { return paintAt(600ms); }, 1, 1'500, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::vector<Rect> damage = step.paint();
    EXPECT_GE(Area(damage), step.minArea);
    EXPECT_LE(Area(damage), step.maxArea);
    // Tried before painting: when it returns true, kept already holds the phase's pixels and
    // RepaintInto is skipped. The comparison below covers both ways.
    const bool restored = tracker.RestoreBlinks(kept.data(), kSize, stride);
    EXPECT_EQ(restored, step.restored);
    if (!restored) {
      RepaintInto(fr.Ops(), kept.data(), kSize, stride, PixelFormat::kARGB32Premultiplied, damage,
                  kLight.Bg);
      // Must follow RepaintInto, since it hands over the pixels just painted for a later return to
      // this phase.
      tracker.KeepBlinks(kept.data(), kSize, stride);
    }
    std::fill(whole.begin(), whole.end(), 0);
    RepaintInto(fr.Ops(), whole.data(), kSize, stride, PixelFormat::kARGB32Premultiplied,
                std::vector<Rect>{all}, kLight.Bg);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < kept.size(); i += 4) {
      differing += std::memcmp(kept.data() + i, whole.data() + i, 4) != 0 ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u) << "stale pixels";
  }
}

// The rectangles of a few changes far apart stay apart, and a change that
// undoes itself is seen both ways.
TEST(DamageTest, ChangesFarApartStaySeparateAndBothFramesCount) {
  testing::EnsureGuiApplication();
  Ops ops;
  DamageTracker tracker;
  // Records the same three shapes each time, with only the outer two colours free. The green one
  // between them stays constant and must not become damage.
  auto frame = [&](Color a, Color b) {
    ops.Reset();
    PaintColor(ops, Rgb(0xffffff));
    FillShape(ops, a, RectShape(RectF{{10, 10}, {30, 30}}));
    FillShape(ops, Rgb(0x00ff00), RectShape(RectF{{400, 300}, {500, 400}}));
    FillShape(ops, b, RectShape(RectF{{900, 700}, {920, 720}}));
    return tracker.Update(ops, kSize);
  };
  EXPECT_EQ(frame(Rgb(0xff0000), Rgb(0x0000ff)).size(), 1u) << "the first frame is whole";
  EXPECT_TRUE(frame(Rgb(0xff0000), Rgb(0x0000ff)).empty());
  // Each colour moves by one step in one channel, the smallest change there is, and still has to
  // be noticed.
  const std::vector<Rect> both = frame(Rgb(0xff0001), Rgb(0x0000fe));
  ASSERT_EQ(both.size(), 2u);
  // Each square is 20 by 20, so the bound leaves a margin of two pixels on every side. One box
  // around both would be 910 * 710, far above it.
  EXPECT_LE(Area(both), 2 * 24 * 24);
  EXPECT_EQ(frame(Rgb(0xff0001), Rgb(0x0000fe)).size(), 0u);
  // After Forget the tracker has nothing to compare with, so the same unchanged frame is damage
  // from edge to edge.
  tracker.Forget();
  EXPECT_EQ(Area(frame(Rgb(0xff0001), Rgb(0x0000fe))), std::int64_t(kSize.X) * kSize.Y);
}

}  // namespace
}  // namespace viza::ui::gui::damage_test
