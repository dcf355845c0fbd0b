/*
 * Paints children as single-colour boxes, runs a frame and reads the recorded fills back by colour
 * to check where each layout put them. The runner's window size arrives as both the minimum and
 * the maximum constraint, so a case that wants natural sizes lowers the minimum first. Returned
 * dimensions are compared too, with baselines counted up from the bottom edge. Of the layouts
 * here, only the held band carries state between frames, so its case depends on the order of
 * frames, pointer moves and clock steps.
 */
#include "internal/ui/gui/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::layout_test {
namespace {

// A filled box of `size` (within the constraints) with a baseline.
auto Box(Point size, Color c, int baseline = 0) {
  // Captures by copy, because the callable outlives this call. Passed as a temporary, it lives
  // until the end of the full expression, which covers the Layout call that uses it.
  return [=](Context& ctx) {
    // Asking for more than is offered, such as 1000 wide, makes the painted width equal to the
    // space the parent gave.
    Point s = ctx.Constraints.Constrain(size);
    FillShape(*ctx.Ops, c, RectShape(Rect{{0, 0}, s}));
    return Dimensions{s, baseline};
  };
}

constexpr Color kA = Rgb(0xAA0000), kB = Rgb(0x00BB00), kC = Rgb(0x0000CC);

// Expects the colour to be painted exactly once. EXPECT_EQ does not stop the test, so a missing
// fill returns an empty rectangle instead of indexing an empty vector.
RectF FillOf(const gui::testing::FrameRunner& run, Color c) {
  auto f = run.FillsOf(c);
  EXPECT_EQ(f.size(), 1u);
  return f.empty() ? RectF{} : f[0].Bounds;
}

RectF R(float x0, float y0, float x1, float y1) { return {{x0, y0}, {x1, y1}}; }

TEST(Flex, RigidFirstThenFlexedByWeight) {
  gui::testing::FrameRunner run({300, 50});
  Dimensions d = run.Frame([&](Context& ctx) {
    // Only the height is freed: the row shrinks to its tallest child, 20, while its width stays at
    // the window's 300.
    ctx.Constraints.Min.Y = 0;
    return Flex{}.Layout(ctx, {Flexed(1, Box({1000, 10}, kA)), Rigid(Box({60, 20}, kB)),
                               Flexed(2, Box({1000, 10}, kC))});
  });
  // 240 left after the rigid child: 80 and 160.
  EXPECT_EQ(FillOf(run, kA), R(0, 0, 80, 10));
  // Measured first but placed second: positions follow the order of the list, not the order of
  // measuring.
  EXPECT_EQ(FillOf(run, kB), R(80, 0, 140, 20));
  EXPECT_EQ(FillOf(run, kC), R(140, 0, 300, 10));
  EXPECT_EQ(d.Size, (Point{300, 20}));
}

// Three equal weights in 100 px give 33, 33 and 34, so the rounding remainder is handed out and no
// pixel is lost. Weights of -2 and not-a-number must also stay out of the sum, since one NaN in it
// would spoil the share of the valid weight 4, which gets all 100.
TEST(Flex, SharesAddUpAndBadWeightsGetNothing) {
  struct Case {
    const char* name;
    float w1, w2, w3;
    float want1, want2, want3;
  } cases[] = {
      {"thirds of 100 add up", 1, 1, 1, 33, 33, 34},
      {"zero weight", 0, 1, 1, 0, 50, 50},
      {"negative and not-a-number", -2, std::nanf(""), 4, 0, 0, 100},
      {"all zero", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui::testing::FrameRunner run({100, 10});
    run.Frame([&](Context& ctx) {
      ctx.Constraints.Min = {0, 0};
      return Flex{}.Layout(ctx,
                           {Flexed(c.w1, Box({1000, 10}, kA)), Flexed(c.w2, Box({1000, 10}, kB)),
                            Flexed(c.w3, Box({1000, 10}, kC))});
    });
    // Does not use FillOf, which fails on a missing fill: a child given no space may paint
    // nothing, and that counts as width 0 here.
    auto width = [&](Color col) {
      auto f = run.FillsOf(col);
      return f.empty() ? 0.0f : f[0].Bounds.Dx();
    };
    EXPECT_EQ(width(kA), c.want1);
    EXPECT_EQ(width(kB), c.want2);
    EXPECT_EQ(width(kC), c.want3);
  }
}

// With 60 free, around gives each of two children a share of 30, half of it at the ends: 15, then
// 15 + 20 + 30 = 65. Evenly makes three gaps of 20, so the edges are 20 and 20 + 20 + 20 = 60.
TEST(Flex, SpacingModesPlaceTheFreeSpace) {
  // Two 20-wide children in 100: 60 free.
  struct Case {
    Spacing spacing;
    float a, b;  // left edges
  } cases[] = {
      {Spacing::kStart, 0, 20},        {Spacing::kEnd, 60, 80},
      {Spacing::kCenter, 30, 50},      {Spacing::kSpaceBetween, 0, 80},
      {Spacing::kSpaceAround, 15, 65}, {Spacing::kSpaceEvenly, 20, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.spacing));
    gui::testing::FrameRunner run({100, 10});
    Dimensions d = run.Frame([&](Context& ctx) {
      // The minimum width stays at 100 here, as it is what leaves space to distribute. The boxes
      // still come out 20 wide, so the row does not pass its main-axis minimum on to rigid
      // children.
      return Flex{Axis::kHorizontal, c.spacing}.Layout(
          ctx, {Rigid(Box({20, 5}, kA)), Rigid(Box({20, 5}, kB))});
    });
    EXPECT_EQ(FillOf(run, kA).Min.X, c.a);
    EXPECT_EQ(FillOf(run, kB).Min.X, c.b);
    EXPECT_EQ(d.Size.X, 100);
  }
}

// The expected baseline is that of the first child, measured from the bottom of the row. For
// kMiddle the short box starts at (30 - 10) / 2 = 10, its baseline lies at 10 + 8 = 18 from the
// top, and 30 - 18 = 12.
TEST(Flex, CrossAlignment) {
  // Heights 10 (baseline 2) and 30 (baseline 10) in a row.
  struct Case {
    Alignment align;
    float aTop, bTop;
    int height, baseline;
  } cases[] = {
      {Alignment::kStart, 0, 0, 30, 22},
      {Alignment::kMiddle, 10, 0, 30, 12},
      {Alignment::kEnd, 20, 0, 30, 2},
      // Baselines from the top: 8 and 20, so the short box moves down 12.
      {Alignment::kBaseline, 12, 0, 30, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.align));
    gui::testing::FrameRunner run({100, 100});
    Dimensions d = run.Frame([&](Context& ctx) {
      ctx.Constraints.Min = {0, 0};
      return Flex{Axis::kHorizontal, Spacing::kStart, c.align}.Layout(
          ctx, {Rigid(Box({10, 10}, kA, 2)), Rigid(Box({10, 30}, kB, 10))});
    });
    EXPECT_EQ(FillOf(run, kA).Min.Y, c.aTop);
    EXPECT_EQ(FillOf(run, kB).Min.Y, c.bTop);
    EXPECT_EQ(d.Size, (Point{20, c.height}));
    EXPECT_EQ(d.Baseline, c.baseline);
  }
}

// Each rigid child is offered what the earlier ones left of 100: the first takes 70, the second is
// cut to 30 and the third gets 0.
TEST(Flex, VerticalRigidChildrenGetWhatIsLeft) {
  gui::testing::FrameRunner run({50, 100});
  Dimensions d = run.Frame([&](Context& ctx) {
    ctx.Constraints.Min = {0, 0};
    return Flex{Axis::kVertical}.Layout(
        ctx, {Rigid(Box({10, 70}, kA)), Rigid(Box({10, 70}, kB)), Rigid(Box({10, 70}, kC))});
  });
  EXPECT_EQ(FillOf(run, kA), R(0, 0, 10, 70));
  EXPECT_EQ(FillOf(run, kB), R(0, 70, 10, 100));
  // An empty fill and no fill at all are both accepted for a child without space.
  EXPECT_TRUE(run.FillsOf(kC).empty() || run.FillsOf(kC)[0].Bounds.Dy() == 0);
  EXPECT_EQ(d.Size, (Point{10, 100}));
}

// With no children there are zero shares for around and minus one gap for between, so the free
// space must not be divided by those counts. The size is still the minimum, and nothing is
// recorded.
TEST(Flex, NoChildren) {
  gui::testing::FrameRunner run({100, 10});
  for (Spacing s : {Spacing::kSpaceBetween, Spacing::kSpaceAround, Spacing::kSpaceEvenly}) {
    Dimensions d = run.Frame([&](Context& ctx) {
      return Flex{Axis::kHorizontal, s}.Layout(ctx, {});
    });
    EXPECT_EQ(d.Size, (Point{100, 10}));
    EXPECT_EQ(run.OpCount(), 0);
  }
}

// The size is the largest width and the largest height, which come from different children: 40
// from one, 30 from the other. Centring then puts the 20-high box at (30 - 20) / 2 = 5 and the
// 10-wide one at (40 - 10) / 2 = 15.
TEST(Stack, StackedChildrenSetTheSizeExpandedOnesFillIt) {
  gui::testing::FrameRunner run({200, 200});
  Dimensions d = run.Frame([&](Context& ctx) {
    ctx.Constraints.Min = {0, 0};
    return gui::Stack{Direction::kCenter}.Layout(
        ctx, {Expanded([&](Context& c) { return FillMin(c, kA); }), Stacked(Box({40, 20}, kB)),
              Stacked(Box({10, 30}, kC, 4))});
  });
  EXPECT_EQ(d.Size, (Point{40, 30}));
  EXPECT_EQ(FillOf(run, kA), R(0, 0, 40, 30));
  EXPECT_EQ(FillOf(run, kB), R(0, 5, 40, 25));
  EXPECT_EQ(FillOf(run, kC), R(15, 0, 25, 30));
  // Comes from the third child, which spans the full height, so its 4 needs no shift.
  EXPECT_EQ(d.Baseline, 4);
  // The expanded background is painted first, under the others.
  auto fills = run.Fills();
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[0].Color, kA);
}

// At 2 px per dp the box gets 100 - 4 = 96 px of width. The height is 2 + 10 + 6 = 18, and the
// baseline rises by the bottom inset: 5 + 6 = 11.
TEST(Inset, ShrinksAndOffsetsInDp) {
  gui::testing::FrameRunner run({100, 100}, Metric{2, 2});
  Dimensions d = run.Frame([&](Context& ctx) {
    ctx.Constraints.Min = {0, 0};
    return Inset{1, 2, 3, -4}.Layout(ctx, Box({1000, 10}, kA, 5));
  });
  // 2 px top, 4 right, 6 bottom, negative left counts as 0.
  EXPECT_EQ(FillOf(run, kA), R(0, 2, 96, 12));
  EXPECT_EQ(d.Size, (Point{100, 18}));
  EXPECT_EQ(d.Baseline, 11);
}

// At 1.5 px per dp, 3 dp is 4.5 px and rounds to 5. A negative width becomes 0, and 1000 dp is cut
// to the window's 100.
TEST(Spacer, SizesInDpWithinConstraints) {
  gui::testing::FrameRunner run({100, 100}, Metric{1.5f, 1.5f});
  struct Case {
    Spacer s;
    Point want;
  } cases[] = {{{10, 3}, {15, 5}}, {{-10, 1000}, {0, 100}}};
  for (const Case& c : cases) {
    Dimensions d = run.Frame([&](Context& ctx) {
      ctx.Constraints.Min = {0, 0};
      return c.s.Layout(ctx);
    });
    EXPECT_EQ(d.Size, c.want);
  }
}

TEST(Background, LaidUnderContentAtItsSize) {
  gui::testing::FrameRunner run({100, 100});
  Dimensions d = run.Frame([&](Context& ctx) {
    ctx.Constraints.Min = {0, 0};
    return AtOffset(ctx, {5, 7}, [&](Context& c) {
      // FillMinRounded paints the minimum size it is given, so the background matches the content
      // only if Background passes the content's size as that minimum.
      return Background(
          c, [&](Context& b) { return FillMinRounded(b, kA, 4); }, Box({30, 20}, kB));
    });
  });
  // The offset moves the painting but is not added to the returned size.
  EXPECT_EQ(d.Size, (Point{30, 20}));
  auto fills = run.Fills();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].Color, kA);
  EXPECT_EQ(fills[0].Bounds, R(5, 7, 35, 27));
  EXPECT_EQ(fills[0].Kind, ShapeKind::kRoundedRect);
  EXPECT_EQ(fills[1].Color, kB);
}

// The box is only 10 by 10, so the result of 50 by 60 is the minimum after lowering, on both axes.
TEST(Layout, MinimumAboveMaximumIsLoweredToIt) {
  gui::testing::FrameRunner run({100, 100});
  Dimensions d = run.Frame([&](Context& ctx) {
    ctx.Constraints = Constraints{{80, 80}, {50, 60}};
    return Flex{}.Layout(ctx, {Rigid(Box({10, 10}, kA))});
  });
  EXPECT_EQ(d.Size, (Point{50, 60}));
}

// A band that grows above a body: it waits while the pointer works below
// it, waits however long it rests while the layout is held (a dialog, a
// payment), and takes its height at once when the pointer is on the band
// itself, where nothing below is aimed at.
TEST(HeldBand, GrowsOnlyWhereNothingBelowIsAimedAt) {
  // The waits lie on either side of the band's default Rest of 1500 ms. The 8 s case shows that a
  // held layout is not merely a longer wait.
  struct Case {
    const char* name;
    bool held;
    bool onBand;
    Duration after;
    bool grown;
  } cases[] = {
      {"the pointer works below", false, false, std::chrono::milliseconds(200), false},
      {"the pointer rests below", false, false, std::chrono::seconds(2), true},
      {"held, the pointer rests below", true, false, std::chrono::seconds(8), false},
      {"held, the pointer on the band", true, true, std::chrono::milliseconds(200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui::testing::FrameRunner run({100, 200});
    HeldBand band;
    int bandH = 20;
    auto frame = [&] {
      run.Frame([&](Context& ctx) {
        // Called in every frame, since the band goes by what the last frame drew.
        if (c.held) ctx.Source()->HoldLayout();
        return Flex{Axis::kVertical}.Layout(ctx, {Rigid([&](Context& k) {
                                                    // bandH is captured by reference, so changing it
                                                    // below alters the content of the next frame.
                                                    return band.Layout(k, Box({100, bandH}, kA));
                                                  }),
                                                  Rigid(Box({100, 20}, kB))});
      });
    };
    // The first layout takes the content's height at once, which gives the band 20 px to keep
    // before its content grows.
    frame();
    frame();
    // y = 10 is inside the 20 px band; y = 30 is on the box below it.
    run.Move(c.onBand ? PointF{50, 10} : PointF{50, 30});
    // Lets the band see the move before the clock advances, so that the rest is timed from here.
    frame();
    bandH = 60;
    run.Advance(c.after);
    frame();
    frame();
    // The lower box starts where the band ends, so its top edge shows the height the band really
    // took.
    EXPECT_EQ(FillOf(run, kB).Min.Y, c.grown ? 60.f : 20.f);
  }
}

}  // namespace
}  // namespace viza::ui::gui::layout_test
