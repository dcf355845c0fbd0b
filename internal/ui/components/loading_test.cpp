/*
 * Runs the feedback widgets in simulated frames and inspects the ops, redraw requests and input
 * results they leave behind. Animation tests drive a fake wall clock, so a phase is exact and
 * separate from the frame time. Geometry is checked mostly at density 1, where dp and pixels have
 * the same numbers. The dialog tests share a fixture that puts a clickable under the scrim and
 * another in the card, to tell which of them gets the input.
 */
#include "internal/ui/components/loading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "internal/ui/components/kit_test.h"

namespace viza::ui::components::loading_test {
namespace {

using namespace std::chrono_literals;
using gui::Clickable;
using gui::Point;
using gui::RectF;
using gui::testing::FrameRunner;

// Stands still unless a test changes Nanos, so frames drawn without a change show the same phase.
class FakeWallClock final : public WallClock {
 public:
  std::int64_t Nanos = 1'765'000'000'000'000'000;
  std::int64_t UnixNanos() const override { return Nanos; }
};

// The points of the path behind the idx-th stroke of the frame.
std::vector<gui::PointF> strokePoints(const FrameRunner& fr, std::size_t idx) {
  std::vector<gui::PointF> out;
  std::size_t seen = 0;
  for (const gui::Op& op : fr.Ops().List()) {
    if (op.Kind != gui::OpKind::kStroke) continue;
    // The counter advances on every stroke, matching or not; fills and other ops do not count.
    if (seen++ != idx) continue;
    // Takes the first point of each command, which for a move or a line is where the pen ends up.
    for (std::uint32_t i = op.Shape.PathBegin; i < op.Shape.PathEnd; ++i)
      out.push_back(fr.Ops().Paths()[i].P[0]);
  }
  return out;
}

TEST(SpinnerTest, NonPositiveSizesDrawNothingAndKeepTheWindowIdle) {
  const Theme th = KitTheme(false);
  FakeWallClock clock;
  // 0.2 dp is positive but comes to 0 px, so it must take the same early return as the others.
  for (float size : {0.0f, -4.0f, 0.2f}) {
    SCOPED_TRACE(size);
    FrameRunner fr({100, 100});
    Dimensions d =
        fr.Frame(Loose([&](Context& ctx) { return Spinner(ctx, th, Accent, size, clock); }));
    EXPECT_EQ(d, Dimensions{});
    EXPECT_EQ(fr.OpCount(), 0);
    EXPECT_EQ(fr.RedrawAt(), std::nullopt);
  }
}

TEST(SpinnerTest, RingStrokeAndFaintAlphaFollowTheDensityAndColour) {
  const Theme th = KitTheme(false);
  FakeWallClock clock;
  // At density 0.2 the 2-dp stroke would come to 0 px and is held at 1. The faint alpha is
  // truncated: 128 * 51 / 255 is 25.6 and gives 25, while 4 gives 0.
  const struct {
    float density;
    std::uint8_t alpha;
    float width;
    std::uint8_t faint;
  } cases[] = {{1, 255, 2, 51}, {2, 255, 4, 51}, {0.2f, 255, 1, 51}, {1, 4, 2, 0}, {1, 128, 2, 25}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "density " << tc.density << " alpha " << int(tc.alpha));
    FrameRunner fr({200, 200}, {tc.density, tc.density});
    Color c = Success;
    c.A = tc.alpha;
    Dimensions d = fr.Frame(Loose([&](Context& ctx) { return Spinner(ctx, th, c, 28, clock); }));
    const int s = gui::Metric{tc.density, tc.density}.Dp(28);
    EXPECT_EQ(d.Size, (Point{s, s}));
    const auto strokes = fr.Strokes();
    // The ring is stroked first and the turning arc over it, so index 0 is the ring and index 1
    // the arc.
    ASSERT_EQ(strokes.size(), 2u);
    EXPECT_EQ(strokes[0].Color, (Color{c.R, c.G, c.B, tc.faint}));
    EXPECT_EQ(strokes[1].Color, c);
    EXPECT_EQ(strokes[0].Width, tc.width);
    EXPECT_EQ(strokes[1].Width, tc.width);
    // The ring's centre line keeps the stroke inside the square.
    const auto ring = strokePoints(fr, 0);
    ASSERT_EQ(ring.size(), 25u) << "a move and 24 segments";
    // The ring starts at angle 0, its rightmost point: at density 1 that is 14 + 13 = 27, half a
    // stroke inside the 28-px edge.
    EXPECT_NEAR(ring[0].X, float(s) - tc.width / 2, 1e-3);
    EXPECT_NEAR(ring[0].Y, float(s) / 2, 1e-3);
    EXPECT_EQ(fr.RedrawAt(), fr.Now() + 16ms);
  }
}

TEST(SpinnerTest, TheArcTurnsOnceEvery900MsFromTheWallClock) {
  const Theme th = KitTheme(false);
  FakeWallClock clock;
  // This instant lies 223 ms into a turn, so the arc starts at an angle that is not a multiple of
  // a quarter turn.
  clock.Nanos = 1'000'000'000'000'000'000 + 123'000'000;
  FrameRunner fr({100, 100});
  auto frame = Loose([&](Context& ctx) { return Spinner(ctx, th, Accent, 40, clock); });
  fr.Frame(frame);
  const auto start = strokePoints(fr, 1);
  ASSERT_EQ(start.size(), 25u);
  // One whole period later each point must be back where it was.
  clock.Nanos += 900'000'000;
  fr.Frame(frame);
  const auto turned = strokePoints(fr, 1);
  for (std::size_t i = 0; i < start.size(); ++i) {
    EXPECT_NEAR(turned[i].X, start[i].X, 1e-2);
    EXPECT_NEAR(turned[i].Y, start[i].Y, 1e-2);
  }
  // 225 ms is a quarter of the 900-ms turn.
  clock.Nanos += 225'000'000;
  fr.Frame(frame);
  const auto quarter = strokePoints(fr, 1);
  // A quarter turn clockwise on screen: (x, y) → (c − (y − c), c + (x − c)).
  const float c = 20;
  // Compared against the first frame, which is a full turn plus a quarter earlier.
  for (std::size_t i = 0; i < start.size(); ++i) {
    EXPECT_NEAR(quarter[i].X, c - (start[i].Y - c), 1e-2);
    EXPECT_NEAR(quarter[i].Y, c + (start[i].X - c), 1e-2);
  }
  // The frame time does not move it: only the wall clock does.
  fr.Advance(450ms);
  // The fake clock has not moved since the last frame, so the same arc is expected although the
  // frame time is 450 ms later.
  fr.Frame(frame);
  EXPECT_NEAR(strokePoints(fr, 1)[0].X, quarter[0].X, 1e-3);
}

TEST(SpinnerTest, ArcToContinuesFromItsPenWithoutANewContour) {
  gui::Ops ops;
  PenPath p(ops);
  // The first two calls share centre and radius and meet at angle 1, so the second finds the pen
  // exactly on its start. The third has another centre and must begin a new contour.
  arcTo(p, 10, 10, 5, 0, 1);
  arcTo(p, 10, 10, 5, 1, 2);
  arcTo(p, 50, 50, 5, 0, 1);
  p.Path.End();
  int moves = 0, lines = 0;
  for (const auto& cmd : ops.Paths()) {
    moves += cmd.Verb == gui::PathCommand::kMove;
    lines += cmd.Verb == gui::PathCommand::kLine;
  }
  // Three arcs of 24 segments each, whether or not they needed a move.
  EXPECT_EQ(lines, 72);
  EXPECT_EQ(moves, 2) << "the second arc starts at the pen; the third one elsewhere";
}

TEST(SkeletonTest, ZeroOrFewerRowsDrawNothingAndAskForNoFrame) {
  const Theme th = KitTheme(false);
  FakeWallClock clock;
  for (int rows : {0, -2}) {
    FrameRunner fr({300, 300});
    Dimensions d =
        fr.Frame(Loose([&](Context& ctx) { return SkeletonList(ctx, th, rows, clock); }));
    EXPECT_EQ(d, Dimensions{});
    EXPECT_EQ(fr.OpCount(), 0);
    EXPECT_EQ(fr.RedrawAt(), std::nullopt);
  }
}

TEST(SkeletonTest, RowsLagOneFifteenthOfTheCycleEach) {
  const Theme th = KitTheme(false);
  const Color sec = TextSec(th);
  // Draws one frame of n rows at the given instant and returns one bar alpha per row, top to
  // bottom.
  auto barAlphas = [&](int n, std::int64_t nanos) {
    FakeWallClock clock;
    clock.Nanos = nanos;
    FrameRunner fr({500, 600});
    fr.Frame(Loose([&](Context& ctx) { return SkeletonList(ctx, th, n, clock); }));
    EXPECT_EQ(fr.RedrawAt(), fr.Now() + 16ms);
    std::vector<int> alphas;
    const auto fills = fr.Fills();
    // Steps by two because each row leaves two fills, one per bar.
    for (std::size_t i = 0; i < fills.size(); i += 2) {
      EXPECT_EQ(fills[i].Color, fills[i + 1].Color) << "both bars of a row alike";
      EXPECT_EQ(fills[i].Color.R, sec.R);
      alphas.push_back(fills[i].Color.A);
    }
    return alphas;
  };
  // 1.4 s divides into 15 steps of 93 333 333⅓ ns; sample a third of a step
  // in, so rounding never crosses a step.
  const std::int64_t base = 1'400'000'000LL * 1'000'000'000;
  // The division drops a third of a nanosecond, so even 14 steps drift by less than 5 ns, far less
  // than the margin of a third of a step.
  const std::int64_t step = 1'400'000'000 / 15;
  // Step 0 makes the later rows wrap into the previous cycle, 7 is close to the peak and 14 is the
  // last step before the cycle restarts.
  for (int k : {0, 3, 7, 14}) {
    SCOPED_TRACE(k);
    const std::int64_t t = base + k * step + step / 3;
    const auto rows = barAlphas(5, t);
    ASSERT_EQ(rows.size(), 5u);
    for (int i = 1; i < 5; ++i) {
      // Row i must look as the top row did i steps earlier, which tests the lag without repeating
      // its formula.
      const auto earlier = barAlphas(5, t - i * step);
      EXPECT_EQ(rows[std::size_t(i)], earlier[0]) << "row " << i;
    }
  }
}

TEST(SkeletonTest, BarStrengthRunsFrom24To52AndBack) {
  Theme th = KitTheme(false);
  FrameRunner fr({500, 100});
  // Row 0 has no lag, so the phase goes in unchanged. At 0.999 the wave adds 28 * 0.002, which
  // truncates to 0 and leaves 24.
  const struct {
    double phase;
    int strength;
  } cases[] = {{0, 24}, {0.25, 38}, {0.5, 52}, {0.75, 38}, {0.999, 24}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.phase);
    Dimensions d =
        fr.Frame(Loose([&](Context& ctx) { return skeletonRow(ctx, th, 0, 5, tc.phase); }));
    const auto fills = fr.Fills();
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].Color, MulAlpha(TextSec(th), std::uint8_t(tc.strength)));
    // The bars are 34% and 62% of 500 px. The second starts at 14 + 8 = 22 and ends at 32, which
    // is also the row's height.
    EXPECT_EQ(fills[0].Bounds, (RectF{{0, 0}, {170, 14}}));
    EXPECT_EQ(fills[1].Bounds, (RectF{{0, 22}, {310, 32}}));
    EXPECT_EQ(fills[0].Radii[0], 4);
    EXPECT_EQ(d.Size, (Point{500, 32}));
  }
  // In 2 px the first bar is 0.68 px and vanishes, while the second is 1.24 px and is drawn 1 px
  // wide. The 8-px gap remains, so the height is 18.
  FrameRunner narrow({2, 100});
  Dimensions d = narrow.Frame(Loose([&](Context& ctx) { return skeletonRow(ctx, th, 0, 5, 0.5); }));
  EXPECT_EQ(narrow.Fills().size(), 1u) << "a bar of 0 px draws nothing";
  EXPECT_EQ(d.Size.Y, 10 + 8);
}

TEST(ErrorStateTest, LeavesOutWhatIsEmptyAndSkipsActionsItCannotDraw) {
  const Theme th = KitTheme(false);
  Clickable retry, back, broken;
  // The expected texts are in drawing order. In the last case one action has no label and another
  // no clickable, and neither may leave a text.
  const struct {
    const char* name;
    const char* title;
    const char* message;
    std::vector<ErrorAction> actions;
    std::vector<std::string> texts;
  } cases[] = {
      {"icon only", "", "", {}, {}},
      {"no actions",
       "Couldn't open this order",
       "timeout",
       {},
       {"Couldn't open this order", "timeout"}},
      {"skips the unlabelled",
       "This order is no longer available",
       "",
       {{&retry, "Try Again", true},
        {&broken, "", true},
        {nullptr, "Lost", false},
        {&back, "Back", false}},
       {"This order is no longer available", "Try Again", "Back"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FrameRunner fr({800, 600});
    Dimensions d = fr.Frame(
        [&](Context& ctx) { return ErrorState(ctx, th, tc.title, tc.message, tc.actions); });
    // Without Loose the window is the minimum, so the block reports all of it however little it
    // holds.
    EXPECT_EQ(d.Size, (Point{800, 600}));
    std::vector<std::string> texts;
    for (auto& t : fr.Texts()) texts.push_back(t.Text);
    EXPECT_EQ(texts, tc.texts);
    ASSERT_EQ(fr.Images().size(), 1u);
    const RectF icon = fr.Images()[0].Bounds;
    EXPECT_EQ(icon.Dx(), 40);
    // The two edges add up to twice the centre, so 800 means the icon sits at 400.
    EXPECT_EQ(icon.Min.X + icon.Max.X, 800) << "centred across";
  }
  // The block ends at the message without actions, and 16 dp above the row
  // with them; its height is centred in the area.
  FrameRunner fr({800, 600});
  Dimensions block =
      fr.Frame(Loose([&](Context& ctx) { return ErrorState(ctx, th, "Title", "Message", {}); }));
  // With no minimum the block is only as tall as its content and starts at 0, so its height equals
  // the bottom edge of its last text.
  EXPECT_EQ(float(block.Size.Y), TextBounds(fr, "Message").Max.Y);
  const ErrorAction one[] = {{&retry, "Try Again", true}};
  fr.Frame(Loose([&](Context& ctx) { return ErrorState(ctx, th, "Title", "Message", one); }));
  // A lower bound, because the label may sit below the top edge of its button.
  EXPECT_GE(TextBounds(fr, "Try Again").Min.Y, TextBounds(fr, "Message").Max.Y + 16);
}

TEST(ErrorStateTest, TakesTheAreasWidthBelow480Dp) {
  const Theme th = KitTheme(false);
  // A single word with no break, long enough to want more than either width allows.
  const std::string message(400, 'm');
  for (int width : {300, 1000}) {
    SCOPED_TRACE(width);
    FrameRunner fr({width, 600});
    Dimensions d =
        fr.Frame(Loose([&](Context& ctx) { return ErrorState(ctx, th, "Title", message, {}); }));
    EXPECT_EQ(d.Size.X, std::min(width, 480));
  }
}

// Keeps both clickables and the theme across frames, so input sent after one frame is seen by the
// next. The content callback stores its size in card_ for the width test.
class DialogTest : public ::testing::Test {
 protected:
  Theme th_ = KitTheme(false);
  Clickable below_, inside_;
  Dimensions card_;

  // A screen-wide button under a dialog holding a button.
  Dimensions Frame(FrameRunner& fr, float width, float progress) {
    return fr.Frame([&](Context& ctx) {
      // Laid out before the dialog and filling the window, so without the scrim it would take the
      // clicks made outside the card.
      below_.Layout(ctx, [](Context& k) { return Dimensions{k.Constraints.Min}; });
      auto content = [&](Context& k) { return card_ = PrimaryButton(k, th_, inside_, "Confirm"); };
      return DialogTransition(ctx, th_, content, width, progress);
    });
  }
  // The card's outer fill: the palette border rounded rectangle.
  RectF Card(const FrameRunner& fr) const {
    for (auto& f : fr.FillsOf(PaletteFor(th_).Border)) {
      if (f.Kind == gui::ShapeKind::kRoundedRect) return f.Bounds;
    }
    ADD_FAILURE() << "no card";
    return {};
  }
};

TEST_F(DialogTest, ProgressIsClampedForTheScrimAndTheSlide) {
  // Halfway gives an alpha of 168 * 0.5 = 84 and a drop of 10 * 0.5 = 5 px. Values outside 0..1
  // behave like the nearest end, and NaN like 0.
  const struct {
    float progress;
    std::uint8_t alpha;
    float drop;
  } cases[] = {{-1, 0, 10}, {0, 0, 10}, {0.5f, 84, 5}, {1, 168, 0}, {2, 168, 0}, {NAN, 0, 10}};
  FrameRunner fr({1000, 700});
  // A frame at rest supplies the position against which each slide is measured.
  Frame(fr, 520, 1);
  const RectF rest = Card(fr);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.progress);
    Frame(fr, 520, tc.progress);
    const auto fills = fr.Fills();
    ASSERT_FALSE(fills.empty());
    // The scrim is the frame's first fill, because it is painted ahead of the card.
    EXPECT_EQ(fills[0].Color, (Color{0x0B, 0x0A, 0x13, tc.alpha}));
    EXPECT_EQ(fills[0].Bounds, (RectF{{0, 0}, {1000, 700}}));
    const RectF card = Card(fr);
    EXPECT_EQ(card.Min.Y - rest.Min.Y, tc.drop);
    EXPECT_EQ(card.Min.X, rest.Min.X);
  }
  EXPECT_EQ(rest.Dx(), 520);
  // (1000 - 520) / 2 is 240; the next line checks the vertical centring in the same way, as the
  // edges add up to the window's height.
  EXPECT_EQ(rest.Min.X, 240);
  EXPECT_EQ(rest.Min.Y + rest.Max.Y, 700);
}

TEST_F(DialogTest, CardIsTheWindowLess32DpWhenTheWindowIsNarrow) {
  // 552 px is the narrowest window that still fits 520 beside the 32-dp margin; one pixel less
  // starts to shrink the card.
  const struct {
    int window;
    float maxWidth;
    float want;
  } cases[] = {{1000, 520, 520}, {552, 520, 520}, {551, 520, 519}, {400, 640, 368}, {20, 520, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.window);
    FrameRunner fr({tc.window, 600});
    Frame(fr, tc.maxWidth, 1);
    // 48 is the 24-dp inset on both sides. A card no wider than that has no room for content, so
    // for it the test only requires that the frame can be drawn.
    if (tc.want > 48) {
      EXPECT_EQ(Card(fr).Dx(), tc.want);
      EXPECT_EQ(float(card_.Size.X), tc.want - 48) << "the content gets exactly the inner width";
    }
  }
}

TEST_F(DialogTest, TheScrimSwallowsClicksOutsideTheCardAndTheCardKeepsItsOwn) {
  FrameRunner fr({1000, 700});
  Frame(fr, 520, 1);
  const RectF card = Card(fr);
  const struct {
    const char* name;
    gui::PointF at;
    int inside;
  } cases[] = {
      {"scrim corner", {5, 5}, 0},
      {"scrim beside the card", {card.Min.X - 10, (card.Min.Y + card.Max.Y) / 2}, 0},
      {"card padding", {card.Min.X + 4, card.Min.Y + 4}, 0},
      {"button in the card", {card.Min.X + 30, card.Min.Y + 30}, 1},
  };
  // The pointer moves before it clicks, so hover and cursor are tested along with the press. The
  // point 4 px into the card falls in its 24-px padding, and the one at 30 px is 6 px inside the
  // button.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fr.Move(tc.at);
    EXPECT_EQ(fr.Cursor(), tc.inside ? gui::Cursor::kPointer : gui::Cursor::kDefault);
    fr.Click(tc.at);
    // Another frame is drawn before the counters are read, so the clickables are laid out again
    // after the click.
    Frame(fr, 520, 1);
    EXPECT_EQ(below_.Clicks(), 0);
    EXPECT_FALSE(below_.Hovered());
    EXPECT_EQ(inside_.Clicks(), tc.inside);
  }
}

}  // namespace
}  // namespace viza::ui::components::loading_test
