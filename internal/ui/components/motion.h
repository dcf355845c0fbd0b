// Eased motion: Tween (one animated scalar), InteractionMotion (the hover and
// press pair of a hoverable control) and the reduced-motion switch.
//
// A Tween is owned by the widget or screen state that animates; the zero value
// is a valid, uninitialised tween that animates from 0 towards its first
// target. The duration is not stored: each call passes it, so a caller that
// changes it mid-animation changes the rest of the curve at once.
//
// Thread-safety: Tween and InteractionMotion are unlocked and belong to the
// frame loop; ReducedMotion may be called anywhere.
#pragma once

#include <utility>

#include "internal/ui/gui/context.h"
#include "internal/ui/gui/time.h"

namespace viza::ui::components {

class Tween {
 public:
  using TimePoint = gui::Time;
  using Duration = gui::Duration;

  // Settles at v at once, without animating.
  void Reset(float v);

  // Advances to now, moving towards target over duration with a cubic
  // ease-out; returns the value and whether it is still moving. A new target
  // (a not-a-number target always counts as new) restarts the full duration
  // from the current position. A non-positive duration jumps to the target.
  std::pair<float, bool> Step(TimePoint now, float target, Duration duration);

  // The per-frame entry: Step at the frame time, asking the context for a
  // frame 16 ms later while moving (a disabled context drops the request and
  // the animation resumes on the next frame that happens anyway). Under
  // ReducedMotion it settles at the target at once and asks for nothing.
  float Value(const gui::Context& ctx, float target, Duration duration);

 private:
  // The eased position at now; the target when nothing is running.
  float current(TimePoint now, Duration duration) const;

  bool initialized_ = false;
  TimePoint startedAt_{};  // the zero time: no animation running
  float start_ = 0;
  float target_ = 0;
  float value_ = 0;
};

// The hover and press progress of a hoverable control, each from 0 (the
// resting state of a fresh value) to 1.
class InteractionMotion {
 public:
  // Hover moves towards 1 while hovered over 160 ms, press while pressed
  // over 90 ms; returns (hover, press).
  std::pair<float, float> Update(const gui::Context& ctx, bool hovered, bool pressed);

 private:
  Tween hover_;
  Tween press_;
};

// True when BRISKO_VIZA_REDUCED_MOTION, trimmed and without regard to case, is
// "1", "on", "yes" or "true". Read on every call, so a change takes effect on
// the next frame.
bool ReducedMotion();

}  // namespace viza::ui::components
