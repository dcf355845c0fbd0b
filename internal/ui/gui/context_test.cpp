/*
 * Pins the rounding of density-scaled lengths, the repair of bad layout bounds, and what a
 * disabled context hides. The first two are tables of plain values; the last runs real frames,
 * since focus, hover and redraw requests live in the router between frames.
 */
#include "internal/ui/gui/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::context_test {
namespace {

using namespace std::chrono_literals;

// Halves round away from zero in both directions: 1.25 times 2 gives 3, and 2 times -1.25 gives
// -3. Unusable densities count as 1, and a value that is not a number becomes 0.
TEST(Metric, RoundsDpAndSpOneWay) {
  struct Case {
    float density;
    float value;
    int want;
  } cases[] = {
      {1, 2, 2},
      {1.5f, 1, 2},  // 1.5 rounds away from zero
      {1.25f, 2, 3},
      {0.2f, 2, 0},  // a 2-dp stroke that rounds away
      {2, -1.25f, -3},
      {0, 7, 7},  // no density counts as 1
      {-3, 7, 7},
      {std::numeric_limits<float>::quiet_NaN(), 4, 4},
      {1, std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.density << " px/dp, " << c.value);
    Metric m{c.density, c.density};
    EXPECT_EQ(m.Dp(c.value), c.want);
    EXPECT_EQ(m.Sp(c.value), c.want);
  }
  // An infinite length must still convert to some large integer; the exact limit is left open.
  EXPECT_GT(RoundPx(std::numeric_limits<float>::infinity()), 1'000'000);
}

TEST(Constraints, NormalizesBadBounds) {
  struct Case {
    const char* name;
    Constraints in;
    Constraints want;
  } cases[] = {
      {"minimum above maximum", {{50, 80}, {40, 60}}, {{40, 60}, {40, 60}}},
      {"negative sizes", {{-5, -1}, {-10, 30}}, {{0, 0}, {0, 30}}},
      {"sound", {{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.Normalized(), c.want);
    // One point tests both ends: its X is above every maximum and its Y below every minimum.
    Point p = c.in.Constrain({1000, -1000});
    EXPECT_EQ(p, (Point{c.want.Max.X, c.want.Min.Y}));
  }
  EXPECT_EQ(Constraints::Exact({-4, 9}), (Constraints{{0, 9}, {0, 9}}));
  EXPECT_EQ((Constraints{{10, 10}, {20, 20}}.SubMax({15, 5})), (Constraints{{5, 10}, {5, 15}}));
  // The X minimum would be 25 and stops at the maximum of 20; the Y minimum would be -10 and stops
  // at 0.
  EXPECT_EQ((Constraints{{10, 10}, {20, 20}}.AddMin({15, -20})), (Constraints{{20, 0}, {20, 20}}));
}

TEST(Context, DisabledSeesNoInputAndDropsRedraws) {
  testing::FrameRunner run({200, 100});
  int tag = 0;
  auto widget = [&](Context& ctx) {
    Rect r{{0, 0}, {200, 100}};
    OpStack s = PushArea(*ctx.Ops, r, AreaSpec{&tag, kTakePress | kTakeHover | kTakeFocus});
    s.Pop();
    return Dimensions{ctx.Constraints.Max};
  };
  // The area has to be recorded by a frame before the press has something to land on. With a press
  // and a focus request made, empty answers below come from the disabled copy.
  run.Frame(widget);
  run.Press({10, 10});
  run.Input().RequestFocus(&tag);

  bool sawEvents = false, focused = true, hovered = true;
  run.Frame([&](Context& ctx) {
    Context off = ctx.Disabled();
    EXPECT_FALSE(off.Enabled());
    sawEvents = !off.Events(&tag).empty();
    focused = off.Focused(&tag);
    hovered = off.Hovered(&tag);
    off.InvalidateAt(ctx.Now + 16ms);
    off.Invalidate();
    // The enabled context still records the widget, so the area exists in this frame too.
    return widget(ctx);
  });
  EXPECT_FALSE(sawEvents);
  EXPECT_FALSE(focused);
  EXPECT_FALSE(hovered);
  EXPECT_EQ(run.RedrawAt(), std::nullopt);

  run.Frame([&](Context& ctx) {
    // The earliest request is neither first nor last, so keeping just the first or the last one
    // would fail.
    ctx.InvalidateAt(ctx.Now + 40ms);
    ctx.InvalidateAt(ctx.Now + 16ms);
    ctx.InvalidateAt(ctx.Now + 30ms);
    return widget(ctx);
  });
  EXPECT_EQ(run.RedrawAt(), run.Now() + 16ms);
  run.Frame([&](Context& ctx) {
    ctx.Invalidate();
    return widget(ctx);
  });
  EXPECT_EQ(run.RedrawAt(), run.Now());
  // A frame that asks for nothing clears the earlier requests.
  run.Frame(widget);
  EXPECT_EQ(run.RedrawAt(), std::nullopt);
}

}  // namespace
}  // namespace viza::ui::gui::context_test
