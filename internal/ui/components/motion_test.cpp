#include "internal/ui/components/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace viza::ui::components {
namespace {

using namespace std::chrono_literals;

// Any point but the zero time, which a tween reads as "not running".
const Tween::TimePoint kT0 = Tween::TimePoint{} + 1h;
constexpr Tween::Duration kRise = 160ms;

float easeOut(float p) { return 1 - (1 - p) * (1 - p) * (1 - p); }

struct StepCase {
  Tween::Duration at;  // since kT0
  float target;
  float value;
  bool moving;
};

// Drives one tween through the frames and checks each result in order.
void runTimeline(Tween& tw, std::initializer_list<StepCase> frames, Tween::Duration duration) {
  for (const StepCase& f : frames) {
    SCOPED_TRACE(::testing::Message() << "at " << f.at.count() / 1'000'000.0 << " ms, target "
                                      << f.target);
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

TEST(TweenTest, NonPositiveDurationJumpsToTheTarget) {
  for (Tween::Duration d : {Tween::Duration{0}, Tween::Duration{-5ms}}) {
    SCOPED_TRACE(::testing::Message() << "duration " << d.count());
    Tween tw;
    runTimeline(tw, {{0ms, 1, 1, false}, {10ms, 0.25f, 0.25f, false}}, d);
  }
  // A tween half-way through a rise jumps when asked with duration 0.
  Tween tw;
  runTimeline(tw, {{0ms, 1, 0, true}, {80ms, 1, 0.875f, true}}, kRise);
  runTimeline(tw, {{90ms, 1, 1, false}}, 0ms);
}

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
  runTimeline(tw, {{180ms, 0, 0, false}}, kRise);
}

TEST(TweenTest, ResetToZeroBeforeTheFirstFrameAnimatesToTheFirstTarget) {
  Tween tw;
  tw.Reset(0);
  runTimeline(tw, {{0ms, 1, 0, true}, {110ms, 1, 0.875f, true}, {220ms, 1, 1, false}}, 220ms);
}

TEST(TweenTest, ChangedDurationReshapesTheRestOfTheCurve) {
  Tween tw;
  runTimeline(tw, {{0ms, 1, 0, true}, {80ms, 1, 0.875f, true}}, kRise);
  // At 80 ms of a now 320 ms animation, a quarter of the way.
  runTimeline(tw, {{80ms, 1, easeOut(0.25f), true}}, 320ms);
  runTimeline(tw, {{80ms, 1, 1, false}}, 80ms);
}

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

TEST(TweenTest, NotANumberPositionGivesWayToTheNextTarget) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  {
    SCOPED_TRACE("reset to NaN");
    Tween tw;
    tw.Reset(nan);
    runTimeline(tw, {{0ms, 1, 1, false}, {10ms, 1, 1, false}}, kRise);
  }
  {
    SCOPED_TRACE("jump to NaN");
    Tween tw;
    EXPECT_TRUE(std::isnan(tw.Step(kT0, nan, 0ms).first));
    runTimeline(tw, {{10ms, 0.5f, 0.5f, false}}, kRise);
  }
}

// Sets BRISKO_VIZA_REDUCED_MOTION for one test and puts back what was there.
class ReducedMotionEnv {
 public:
  ReducedMotionEnv() {
    if (const char* v = std::getenv(kName)) saved_ = v;
  }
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

TEST(ReducedMotionTest, AcceptsFourWordsTrimmedWithoutRegardToCase) {
  ReducedMotionEnv env;
  const struct {
    const char* value;
    bool want;
  } cases[] = {
      {" Yes ", true},   {"1", true},       {"on", true},         {"TRUE", true},
      {"\ttrue\n", true}, {"\u00a0yes\u3000", true}, {"oN", true},
      {"2", false},      {"enabled", false}, {"", false},          {"0", false},
      {"off", false},    {"yes please", false}, {"y", false},      {"t rue", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "value \"" << c.value << "\"");
    env.Set(c.value);
    EXPECT_EQ(ReducedMotion(), c.want);
  }
  env.Unset();
  EXPECT_FALSE(ReducedMotion());
}

}  // namespace
}  // namespace viza::ui::components
