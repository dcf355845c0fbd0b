/*
 * Exercises the easing, retargeting, settling and redraw requests of the tweens on a simulated
 * clock, so no test waits for real time. Step is driven directly through runTimeline with offsets
 * from kT0, while Value and InteractionMotion run inside frames of a FrameRunner, whose pending
 * redraw is checked after each frame. Tween state carries over from one row of a table to the
 * next, so the rows depend on their order. The environment variable is shared by the whole
 * process, so tests that reach ReducedMotion hold a ReducedMotionEnv for their duration.
 */
#include "internal/ui/components/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::components::motion_test {
namespace {

using namespace std::chrono_literals;

// Any point but the zero time, which a tween reads as "not running".
const Tween::TimePoint kT0 = Tween::TimePoint{} + 1h;
// With 160 ms, the frames at 40 and 80 ms fall on a quarter and a half of the curve, where the
// eased values are 0.578125 and 0.875.
constexpr Tween::Duration kRise = 160ms;

// Sets BRISKO_VIZA_REDUCED_MOTION for one test and puts back what was there.
class ReducedMotionEnv {
 public:
  // The value is copied into a string because a later setenv may invalidate the pointer getenv
  // returned. An unset variable leaves saved_ without a value, which the destructor tells apart
  // from a variable set to some text.
  ReducedMotionEnv() {
    if (const char* v = std::getenv(kName)) saved_ = v;
  }
  // Being a destructor, this also runs when a test body returns early, so a setting does not leak
  // into the next test.
  ~ReducedMotionEnv() {
    if (saved_) {
      setenv(kName, saved_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }
  void Set(const char* v) { setenv(kName, v, 1); }
  void Unset() { unsetenv(kName); }

 private:
  static constexpr const char* kName = "BRISKO_VIZA_REDUCED_MOTION";
  std::optional<std::string> saved_;
};

// The curve of Tween::current written out a second time, for a progress p from 0 to 1. For p =
// 0.25 it gives 1 - 0.75^3 = 0.578125, for p = 0.5 it gives 0.875.
float easeOut(float p) { return 1 - (1 - p) * (1 - p) * (1 - p); }

// One call to Step and its expected result. The offset is absolute, not relative to the row
// before, so a second runTimeline on the same tween continues on the same clock.
struct StepCase {
  Tween::Duration at;  // since kT0
  float target;
  float value;
  bool moving;
};

// Drives one tween through the frames and checks each result in order.
void runTimeline(Tween& tw, std::initializer_list<StepCase> frames, Tween::Duration duration) {
  for (const StepCase& f : frames) {
    SCOPED_TRACE(::testing::Message()
                 << "at " << f.at.count() / 1'000'000.0 << " ms, target " << f.target);
    const auto [value, moving] = tw.Step(kT0 + f.at, f.target, duration);
    // Settled values are exact; moving ones are float arithmetic.
    if (f.moving) {
      EXPECT_NEAR(value, f.value, 1e-6);
    } else {
      EXPECT_EQ(value, f.value);
    }
    EXPECT_EQ(moving, f.moving);
  }
}

// At 159 ms the eased value is only about 2.4e-7 short of 1, less than the tolerance, so it is the
// moving flag that tells this frame from a settled one. At 160 ms the elapsed time is no longer
// below the duration and Step returns the exact target.
TEST(TweenTest, NewTweenRisesFromZeroWithCubicEaseOutAndSettles) {
  Tween tw;
  runTimeline(tw,
              {
                  {0ms, 1, 0, true},
                  {40ms, 1, easeOut(0.25f), true},
                  {80ms, 1, 0.875f, true},
                  {159ms, 1, easeOut(159.0f / 160), true},
                  {160ms, 1, 1, false},
                  {161ms, 1, 1, false},
                  {5s, 1, 1, false},
              },
              kRise);
}

// The fall begins at 40 ms from 0.578125 and runs its own 160 ms, so it ends at 200 ms. The
// retargeting frame itself still returns the old position, since no time of the new animation has
// passed. At 120 ms half the fall is done and 0.578125 * 0.125 is left.
TEST(TweenTest, RetargetContinuesFromTheEasedValueWithTheFullDuration) {
  Tween tw;
  const float at40 = easeOut(0.25f);  // 0.578125, well short of 1
  runTimeline(tw,
              {
                  {0ms, 1, 0, true},
                  {40ms, 0, at40, true},
                  {120ms, 0, at40 * (1 - 0.875f), true},
                  // 160 ms after the start but only 120 ms into the fall.
                  {160ms, 0, at40 * (1 - easeOut(0.75f)), true},
                  {199ms, 0, at40 * (1 - easeOut(159.0f / 160)), true},
                  {200ms, 0, 0, false},
              },
              kRise);
}

// With no positive duration Step skips the easing branch and assigns the target, even on the first
// call, which would otherwise return 0.
TEST(TweenTest, NonPositiveDurationJumpsToTheTarget) {
  for (Tween::Duration d : {Tween::Duration{0}, Tween::Duration{-5ms}}) {
    SCOPED_TRACE(::testing::Message() << "duration " << d.count());
    Tween tw;
    runTimeline(tw, {{0ms, 1, 1, false}, {10ms, 0.25f, 0.25f, false}}, d);
  }
  // A tween half-way through a rise jumps when asked with duration 0.
  Tween tw;
  // Both calls work on one tween: the rise is left at 0.875, and the same target with duration 0
  // then ends it at 90 ms, well before its 160 ms are over.
  runTimeline(tw, {{0ms, 1, 0, true}, {80ms, 1, 0.875f, true}}, kRise);
  runTimeline(tw, {{90ms, 1, 1, false}}, 0ms);
}

// Reset clears the start time, so current reports the target, 0.5, as the position when the new
// target arrives at 10 ms. The rise then covers the remaining 0.5 and ends at 10 + 160 = 170 ms.
TEST(TweenTest, ResetSettlesAtOnceAndTheNextTargetAnimatesFromThere) {
  Tween tw;
  tw.Reset(0.5f);
  runTimeline(tw,
              {
                  {0ms, 0.5f, 0.5f, false},
                  {10ms, 1, 0.5f, true},
                  {90ms, 1, 0.5f + 0.5f * 0.875f, true},
                  {170ms, 1, 1, false},
              },
              kRise);
  // Reset during a rise stops it where asked.
  tw.Reset(0);
  // The rise had already settled at 1, yet after Reset(0) a target of 0 finds nothing left to
  // animate and no fall is seen.
  runTimeline(tw, {{180ms, 0, 0, false}}, kRise);
}

// Reset marks the tween as initialised, so the first Step starts through the retarget branch
// instead of the first-call branch. Both must give the same rise from 0, here over 220 ms with its
// half at 110 ms.
TEST(TweenTest, ResetToZeroBeforeTheFirstFrameAnimatesToTheFirstTarget) {
  Tween tw;
  tw.Reset(0);
  runTimeline(tw, {{0ms, 1, 0, true}, {110ms, 1, 0.875f, true}, {220ms, 1, 1, false}}, 220ms);
}

// Progress is worked out anew from the elapsed time and the duration passed in. Stretching 160 ms
// to 320 ms at the 80 ms mark therefore moves the value back from 0.875 to 0.578125, and shrinking
// it to 80 ms finishes the tween on the spot.
TEST(TweenTest, ChangedDurationReshapesTheRestOfTheCurve) {
  Tween tw;
  runTimeline(tw, {{0ms, 1, 0, true}, {80ms, 1, 0.875f, true}}, kRise);
  // At 80 ms of a now 320 ms animation, a quarter of the way.
  runTimeline(tw, {{80ms, 1, easeOut(0.25f), true}}, 320ms);
  runTimeline(tw, {{80ms, 1, 1, false}}, 80ms);
}

// The NaN check in current comes before the check for a finished animation. That matters at 250
// ms, exactly 160 ms after the call at 90 ms: progress is 1, and without that order the NaN target
// would be returned and become the new start.
TEST(TweenTest, NotANumberTargetRetargetsOnEveryCallAndHoldsThePosition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Tween tw;
  runTimeline(tw, {{0ms, 1, 0, true}, {80ms, 1, 0.875f, true}}, kRise);
  // Every call restarts the duration, so the tween never settles while the
  // target is NaN; the value stays where the rise was.
  for (std::chrono::milliseconds at : {80ms, 90ms, 250ms, 400ms, 1000ms}) {
    SCOPED_TRACE(::testing::Message() << "at " << at.count() << " ms");
    const auto [v, moving] = tw.Step(kT0 + at, nan, kRise);
    EXPECT_FLOAT_EQ(v, 0.875f);
    EXPECT_TRUE(moving);
  }
  // A real target afterwards moves from there over the full duration.
  runTimeline(tw,
              {
                  {2000ms, 0.25f, 0.875f, true},
                  {2080ms, 0.25f, 0.875f - 0.625f * 0.875f, true},
                  {2160ms, 0.25f, 0.25f, false},
              },
              kRise);
}

// A NaN position cannot be eased from, so Step replaces it with the new target and settles in the
// same call.
TEST(TweenTest, NotANumberPositionGivesWayToTheNextTarget) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  {
    SCOPED_TRACE("reset to NaN");
    Tween tw;
    // No animation is running after Reset, so the NaN reaches Step as the stored target that
    // current returns.
    tw.Reset(nan);
    runTimeline(tw, {{0ms, 1, 1, false}, {10ms, 1, 1, false}}, kRise);
  }
  {
    SCOPED_TRACE("jump to NaN");
    Tween tw;
    // Here a start time exists, so on the next call the NaN comes from the stored start position
    // instead. Both routes have to be caught by the same check in Step.
    EXPECT_TRUE(std::isnan(tw.Step(kT0, nan, 0ms).first));
    runTimeline(tw, {{10ms, 0.5f, 0.5f, false}}, kRise);
  }
}

// The table includes a no-break space and an ideographic space around a word, which trimming ASCII
// blanks alone would leave in place. Only the ends are trimmed, so "t rue" does not count, and a
// word must match as a whole, so neither "y" nor "yes please" does.
TEST(ReducedMotionTest, AcceptsFourWordsTrimmedWithoutRegardToCase) {
  ReducedMotionEnv env;
  const struct {
    const char* value;
    bool want;
  } cases[] = {
      {" Yes ", true},       {"1", true},        {"on", true},
      {"TRUE", true},        {"\ttrue\n", true}, {"\u00a0yes\u3000", true},
      {"oN", true},          {"2", false},       {"enabled", false},
      {"", false},           {"0", false},       {"off", false},
      {"yes please", false}, {"y", false},       {"t rue", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "value \"" << c.value << "\"");
    env.Set(c.value);
    EXPECT_EQ(ReducedMotion(), c.want);
  }
  // An unset variable takes a path of its own, the null check before any trimming.
  env.Unset();
  EXPECT_FALSE(ReducedMotion());
}

// One frame and its expected outcome. Unlike StepCase::at, advance counts from the previous frame,
// so the time on the curve is the sum of the rows so far.
struct FrameCase {
  Tween::Duration advance;  // before this frame
  float target;
  float value;
  bool redraw;  // a frame asked for 16 ms after this one
};

// Runs one frame per case, the tween asked for its Value in each, and checks
// the value and the redraw request as one sequence.
void runFrames(gui::testing::FrameRunner& run, Tween& tw, Tween::Duration duration,
               std::initializer_list<FrameCase> frames) {
  Tween::Duration elapsed{0};
  for (const FrameCase& f : frames) {
    run.Advance(f.advance);
    elapsed += f.advance;
    SCOPED_TRACE(::testing::Message()
                 << "frame at " << elapsed.count() / 1'000'000.0 << " ms, target " << f.target);
    // No case expects -1, so a frame that never ran the body would fail the value check.
    float value = -1;
    run.Frame([&](gui::Context& ctx) {
      value = tw.Value(ctx, f.target, duration);
      return gui::Dimensions{ctx.Constraints.Max};
    });
    EXPECT_NEAR(value, f.value, 1e-6);
    if (f.redraw) {
      EXPECT_EQ(run.RedrawAt(), run.Now() + 16ms);
    } else {
      // A settled tween must leave no request behind, or the window would keep drawing while
      // nothing changes.
      EXPECT_EQ(run.RedrawAt(), std::nullopt);
    }
  }
}

// The advances add up to 0, 80, 159, 160 and 176 ms, so the request disappears on exactly the
// frame that reaches the full duration.
TEST(TweenValueTest, AsksForTheNextFrameOnlyWhileMoving) {
  ReducedMotionEnv env;
  // A value inherited from the environment of the test run could otherwise switch on reduced
  // motion, and every tween would jump.
  env.Unset();
  gui::testing::FrameRunner run({100, 100});
  Tween tw;
  runFrames(run, tw, kRise,
            {
                {0ms, 1, 0, true},
                {80ms, 1, 0.875f, true},
                {79ms, 1, easeOut(159.0f / 160), true},
                {1ms, 1, 1, false},
                {16ms, 1, 1, false},
            });
}

// The same fall as in the Step test, now through Value: it starts at 40 ms, and the last two
// frames are 159 and 160 ms into it.
TEST(TweenValueTest, RetargetFallsFromTheEasedValueOverAFullDuration) {
  ReducedMotionEnv env;
  env.Unset();
  gui::testing::FrameRunner run({100, 100});
  Tween tw;
  const float at40 = easeOut(0.25f);
  runFrames(run, tw, kRise,
            {
                {0ms, 1, 0, true},
                {40ms, 0, at40, true},
                {80ms, 0, at40 * (1 - 0.875f), true},
                {79ms, 0, at40 * (1 - easeOut(159.0f / 160)), true},
                {1ms, 0, 0, false},
            });
}

TEST(TweenValueTest, ZeroDurationGivesTheTargetWithoutARedraw) {
  ReducedMotionEnv env;
  env.Unset();
  gui::testing::FrameRunner run({100, 100});
  Tween tw;
  runFrames(run, tw, 0ms, {{0ms, 1, 1, false}, {16ms, 0.5f, 0.5f, false}});
}

// Only the first frame is looked at. Under reduced motion each tween is already at its target;
// otherwise each is still at its start and has asked for the next frame.
TEST(TweenValueTest, ReducedMotionJumpsEveryTweenAndOnlyItsFourWordsCount) {
  const struct {
    const char* value;
    bool reduced;
  } cases[] = {{" Yes ", true}, {"2", false}, {"enabled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "BRISKO_VIZA_REDUCED_MOTION=\"" << c.value << "\"");
    ReducedMotionEnv env;
    env.Set(c.value);
    gui::testing::FrameRunner run({100, 100});
    Tween rise, fall;
    // Starting at 1 gives a tween that has to move down, so jumps in both directions are covered.
    fall.Reset(1);
    InteractionMotion motion;
    float riseV = -1, fallV = -1;
    std::pair<float, float> hp;
    run.Frame([&](gui::Context& ctx) {
      riseV = rise.Value(ctx, 1, kRise);
      fallV = fall.Value(ctx, 0, 220ms);
      hp = motion.Update(ctx, true, true);
      return gui::Dimensions{ctx.Constraints.Max};
    });
    if (c.reduced) {
      EXPECT_EQ(riseV, 1.0f);
      EXPECT_EQ(fallV, 0.0f);
      EXPECT_EQ(hp, std::make_pair(1.0f, 1.0f));
      EXPECT_EQ(run.RedrawAt(), std::nullopt);
    } else {
      EXPECT_EQ(riseV, 0.0f);
      EXPECT_EQ(fallV, 1.0f);
      EXPECT_EQ(hp, std::make_pair(0.0f, 0.0f));
      // All four tweens ask for the same moment, 16 ms after the frame, so one redraw time serves
      // them together.
      EXPECT_EQ(run.RedrawAt(), run.Now() + 16ms);
    }
  }
}

// Only the request is lost in a disabled context; the tween still records its start time. Its
// position follows from elapsed time rather than from a count of frames, so the next frame 80 ms
// later finds it at 0.875.
TEST(TweenValueTest, DisabledContextDropsTheRequestAndTheNextFrameResumes) {
  ReducedMotionEnv env;
  env.Unset();
  gui::testing::FrameRunner run({100, 100});
  Tween tw;
  float v = -1;
  auto frame = [&](bool disabled) {
    run.Frame([&](gui::Context& ctx) {
      v = disabled ? tw.Value(ctx.Disabled(), 1, kRise) : tw.Value(ctx, 1, kRise);
      return gui::Dimensions{ctx.Constraints.Max};
    });
  };
  frame(true);
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(run.RedrawAt(), std::nullopt);
  // Some other cause draws a frame half-way through: the tween has moved on.
  run.Advance(80ms);
  frame(false);
  EXPECT_NEAR(v, 0.875f, 1e-6);
  EXPECT_EQ(run.RedrawAt(), run.Now() + 16ms);
}

// A card that tracks its hover and press through a real input area.
struct Card {
  gui::Clickable click;
  InteractionMotion motion;
  std::pair<float, float> progress{-1, -1};

  // The click area is laid out before its hover and press state is read, and the same frame then
  // feeds that state to the motion.
  gui::Dimensions operator()(gui::Context& ctx) {
    gui::Dimensions d = click.Layout(ctx, [](gui::Context& c) {
      return gui::Dimensions{gui::Point{c.Dp(100), c.Dp(40)}};
    });
    progress = motion.Update(ctx, click.Hovered(), click.Pressed());
    return d;
  }
};

// Frames fall at 0, 16, 96, 106, 151, 176, 196, 296, 341, 386 and 546 ms. Hover rises from 16 ms
// and press from 106 ms, so they settle at 176 and 196 ms. Press falls from 296 ms and hover from
// 341 ms, and redraws must go on until the later of the two is done.
TEST(InteractionMotionTest, HoverAndPressRiseAndFallWithRedrawsUntilBothSettle) {
  ReducedMotionEnv env;
  env.Unset();
  gui::testing::FrameRunner run({200, 100});
  Card card;
  const gui::PointF inside{50, 20};
  const struct {
    const char* step;
    std::function<void()> input;
    Tween::Duration advance;
    float hover, press;
    bool redraw;
  } frames[] = {
      {"at rest", [] {}, 0ms, 0, 0, false},
      {"pointer enters", [&] { run.Move(inside); }, 16ms, 0, 0, true},
      {"half the hover", [] {}, 80ms, 0.875f, 0, true},
      {"pressed", [&] { run.Press(inside); }, 10ms, easeOut(90.0f / 160), 0, true},
      {"half the press", [] {}, 45ms, easeOut(135.0f / 160), 0.875f, true},
      {"hover settled", [] {}, 25ms, 1, easeOut(70.0f / 90), true},
      {"both settled", [] {}, 20ms, 1, 1, false},
      {"released", [&] { run.Release(inside); }, 100ms, 1, 1, true},
      {"pointer leaves", [&] { run.Leave(); }, 45ms, 1, 1 - 0.875f, true},
      {"press gone", [] {}, 45ms, 1 - easeOut(45.0f / 160), 0, true},
      {"all gone", [] {}, 160ms, 0, 0, false},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.step);
    // The input is given before the clock advances, yet the animation starts at the time of the
    // frame that sees it. That is why "pointer enters" expects 0 after an advance of 16 ms.
    f.input();
    run.Advance(f.advance);
    // Passing a reference keeps the click and tween state in this one card from frame to frame,
    // and lets progress be read afterwards.
    run.Frame(std::ref(card));
    EXPECT_NEAR(card.progress.first, f.hover, 1e-6);
    EXPECT_NEAR(card.progress.second, f.press, 1e-6);
    if (f.redraw) {
      EXPECT_EQ(run.RedrawAt(), run.Now() + 16ms);
    } else {
      EXPECT_EQ(run.RedrawAt(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace viza::ui::components::motion_test
