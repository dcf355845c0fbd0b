/*
 * Drives a list through frames of wheel and thumb input and checks its position, the rows painted
 * and the rows laid out. Input queued on the runner takes effect in the next frame, when the list
 * reads its events and lays out again, so checks follow a frame. The fixture's rows carry their
 * index in their fill colour, and the list lives across frames, keeping its position and average
 * row size.
 */
#include "internal/ui/gui/list.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::list_test {
namespace {

using gui::testing::FrameRunner;

// Rows of 40 px in a 200 × 400 window: ten show at a time.
class ListTest : public ::testing::Test {
 protected:
  Dimensions Layout(Context& ctx, int count) {
    // Keeps just the last layout's rows, so the size of the set tells how much work one frame did.
    laid.clear();
    return list.Layout(ctx, count, [&](Context& c, int i) {
      laid.insert(i);
      Point s = c.Constraints.Constrain({1000, 40});
      // The index is split over red and green, and blue 7 marks a row: row 300 is red 44, green 1,
      // which RowAt turns back into 44 + 256.
      FillShape(*c.Ops, Color{std::uint8_t(i % 256), std::uint8_t(i / 256), 7, 255},
                RectShape(Rect{{0, 0}, s}));
      return Dimensions{s};
    });
  }
  void Frame(int count) {
    run.Frame([&](Context& ctx) { return Layout(ctx, count); });
  }
  // The row painted at window y.
  int RowAt(float y) {
    for (const auto& f : run.Fills()) {
      // The lower edge is excluded, so a y on the border of two rows belongs to the second.
      if (f.Color.B == 7 && f.Bounds.Min.Y <= y && y < f.Bounds.Max.Y)
        return f.Color.R + 256 * f.Color.G;
    }
    return -1;
  }

  FrameRunner run{{200, 400}};
  List list;
  std::set<int> laid;
};

TEST_F(ListTest, LaysOutOnlyTheVisibleRowsAndMovesByTheWheel) {
  Frame(1000);
  EXPECT_EQ(laid, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(list.Position.Count, 10);
  EXPECT_TRUE(list.Position.BeforeEnd);

  run.Wheel({50, 50}, {0, 100});
  Frame(1000);
  // 100 px is two rows of 40 and 20 px of the third.
  EXPECT_EQ(list.Position.First, 2);
  EXPECT_EQ(list.Position.Offset, 20);
  EXPECT_EQ(RowAt(0), 2);
  EXPECT_EQ(RowAt(25), 3);
  // Rows 0 and 1 are laid out to be stepped over, then 2 to 12 show: 13 in all.
  EXPECT_LE(laid.size(), 13u);
  EXPECT_EQ(list.Position.Count, 11);

  // Under two viewports (800 px), so Layout walks back row by row and clamps the offset at 0.
  run.Wheel({50, 50}, {0, -500});
  Frame(1000);
  EXPECT_EQ(list.Position.First, 0);
  EXPECT_EQ(list.Position.Offset, 0);

  // A long turn back (a flick, the thumb dragged up) from part-way into a
  // row reaches the very start.
  run.Wheel({50, 50}, {0, 1225});
  Frame(1000);
  // 1225 px is over 800, so it goes as a jump: 30 rows of the average 40, with 25 px left.
  ASSERT_EQ(list.Position.First, 30);
  ASSERT_EQ(list.Position.Offset, 25);
  // Exactly 2500 rows back with no remainder, so the old offset of 25 would survive if the jump
  // did not clear it.
  run.Wheel({50, 50}, {0, -100000});
  Frame(1000);
  EXPECT_EQ(list.Position.First, 0);
  EXPECT_EQ(list.Position.Offset, 0);
  EXPECT_EQ(RowAt(0), 0);
}

TEST_F(ListTest, StopsFlushWithTheEndAndClampsAPositionPastIt) {
  struct Case {
    const char* name;
    ListPosition set;
    float wheel;
  } cases[] = {
      {"wheel past the end", {990, 0}, 10000},
      {"a first element past the end", {5000, 13}, 0},
      {"a negative first element", {-4, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list.Position = c.set;
    if (c.wheel != 0) {
      // Sets the average row size, so the 10000 px turn goes as a jump of 250 rows, past the last
      // one.
      Frame(1000);
      run.Wheel({50, 50}, {0, c.wheel});
    }
    Frame(1000);
    if (c.set.First < 0) {
      EXPECT_EQ(list.Position.First, 0);
      continue;
    }
    // Ten rows fill the window, so 990 is the furthest first row. From row 999 Layout walks back
    // nine rows to fill the space left.
    EXPECT_EQ(list.Position.First, 990);
    EXPECT_EQ(list.Position.Offset, 0);
    EXPECT_FALSE(list.Position.BeforeEnd);
    EXPECT_EQ(RowAt(399), 999);
  }
}

// One element taller than the window (a page): a long turn or a thumb
// dragged down lands at its end whatever the page's height.
TEST_F(ListTest, ALongTurnOnAPageReachesItsEnd) {
  // The heights leave different remainders of the 100000 px turn: 1090, 10 and 0. Applied as they
  // are, the last two would stop near the top of the page instead of at its end.
  for (int height : {1099, 1111, 5000}) {
    SCOPED_TRACE(height);
    list.Position = {};
    auto page = [&](Context& ctx) {
      return list.Layout(ctx, 1, [&](Context& c, int) {
        Point s = c.Constraints.Constrain({200, height});
        FillShape(*c.Ops, Color{0, 0, 7, 255}, RectShape(Rect{{0, 0}, s}));
        return Dimensions{s};
      });
    };
    run.Frame(page);
    run.Wheel({50, 50}, {0, 100000});
    run.Frame(page);
    EXPECT_EQ(list.Position.First, 0);
    EXPECT_EQ(list.Position.Offset, height - 400);
    EXPECT_FALSE(list.Position.BeforeEnd);
  }
}

TEST_F(ListTest, EmptyAndShortLists) {
  Dimensions d = run.Frame([&](Context& ctx) {
    ctx.Constraints.Min = {0, 0};
    return Layout(ctx, 0);
  });
  EXPECT_EQ(d.Size, (Point{0, 0}));
  EXPECT_TRUE(laid.empty());
  // An empty list returns before it pushes its clip or scroll area.
  EXPECT_EQ(run.OpCount(), 0);

  d = run.Frame([&](Context& ctx) {
    ctx.Constraints.Min = {0, 0};
    return Layout(ctx, 3);
  });
  EXPECT_EQ(d.Size, (Point{200, 120}));
  EXPECT_FALSE(list.Position.BeforeEnd);
  // Nothing to scroll: no scrollbar and the wheel does nothing.
  run.Wheel({50, 50}, {0, 100});
  // The turn first steps over rows 0 and 1; filling the space left at the end then brings both
  // back and clamps the offset to 0.
  Frame(3);
  EXPECT_EQ(list.Position.First, 0);
  EXPECT_EQ(list.Position.Offset, 0);
  EXPECT_TRUE(run.FillsOf(kScrollThumb).empty());
}

TEST_F(ListTest, AScreenResetsThePosition) {
  list.ScrollTo(500);
  Frame(1000);
  EXPECT_EQ(RowAt(0), 500);
  list.Position = {};
  Frame(1000);
  EXPECT_EQ(RowAt(0), 0);
}

TEST_F(ListTest, DraggingTheScrollbarThumb) {
  Frame(1000);
  auto thumbs = run.FillsOf(kScrollThumb);
  ASSERT_EQ(thumbs.size(), 1u);
  RectF thumb = thumbs[0].Bounds;
  EXPECT_EQ(thumb.Min.Y, 0);
  EXPECT_EQ(thumb.Max.X, 200);
  PointF grab{thumb.Min.X + 2, thumb.Min.Y + 5};
  run.Press(grab);
  // Half the free track: half the content less a screen.
  float track = 400 - thumb.Dy();
  run.Move({grab.X, grab.Y + track / 2});
  Frame(1000);
  EXPECT_TRUE(list.Dragging());
  // Half the free track stands for half of 40000 - 400 px: 19800 px, or row 495. The tolerance
  // covers rounding of the thumb to whole pixels.
  EXPECT_NEAR(list.Position.First, 495, 2);
  // The drag jumps by the average size instead of laying out the 495 rows it passes.
  EXPECT_LE(laid.size(), 12u);
  // Further moves before the release keep the thumb under the pointer.
  run.Move({grab.X, grab.Y + track});
  // Both events are measured from the thumb as last drawn, half-way down, so each reads half a
  // track; Layout takes the latest rather than their sum.
  run.Release({grab.X, grab.Y + track});
  Frame(1000);
  EXPECT_FALSE(list.Dragging());
  // Exact, since stopping flush with the end absorbs any rounding.
  EXPECT_EQ(list.Position.First, 990);
  EXPECT_FALSE(list.Position.BeforeEnd);
}

TEST(List, HorizontalInsideVerticalTakesTheOtherAxis) {
  FrameRunner run({300, 300});
  List outer, inner;
  inner.Axis = Axis::kHorizontal;
  auto row = [](Context& c, int) {
    Point s = c.Constraints.Constrain({100, 100});
    return Dimensions{s};
  };
  auto layout = [&](Context& ctx) {
    return outer.Layout(ctx, 50, [&](Context& c, int i) {
      if (i != 0) return row(c, i);
      Context strip = c;
      // The outer list offers its rows a practically unbounded height, so the strip is capped at
      // 100 in a copy of the context.
      strip.Constraints.Max.Y = 100;
      return inner.Layout(strip, 50, row);
    });
  };
  run.Frame(layout);
  run.Wheel({50, 50}, {30, 0});
  // Same point as the sideways turn, where both lists lie: each must take its own axis and leave
  // the other's alone.
  run.Wheel({50, 50}, {0, 20});
  run.Frame(layout);
  EXPECT_EQ(inner.Position.Offset, 30);
  EXPECT_EQ(outer.Position.Offset, 20);
}

}  // namespace
}  // namespace viza::ui::gui::list_test
