#include "internal/ui/components/motion.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace viza::ui::components {

namespace {

using namespace std::chrono_literals;

// The next frame of a moving tween.
constexpr gui::Duration kFrameInterval = 16ms;
constexpr gui::Duration kHoverDuration = 160ms;
constexpr gui::Duration kPressDuration = 90ms;

}  // namespace

void Tween::Reset(float v) {
  initialized_ = true;
  start_ = target_ = value_ = v;
  startedAt_ = TimePoint{};
}

float Tween::current(TimePoint now, Duration duration) const {
  if (duration <= Duration::zero() || startedAt_ == TimePoint{}) return target_;
  const float p =
      static_cast<float>((now - startedAt_).count()) / static_cast<float>(duration.count());
  if (p <= 0) return start_;
  // A NaN target holds the position where it is rather than spreading NaN
  // into start and value, where it would outlast the target.
  if (std::isnan(target_)) return start_;
  if (p >= 1) return target_;
  const float rest = 1 - p;
  return start_ + (target_ - start_) * (1 - rest * rest * rest);
}

std::pair<float, bool> Tween::Step(TimePoint now, float target, Duration duration) {
  if (!initialized_) {
    initialized_ = true;
    startedAt_ = now;
    start_ = 0;
    target_ = target;
    value_ = 0;
  }
  // != is true whenever either side is NaN, so a NaN target always retargets.
  if (target != target_) {
    float from = current(now, duration);
    // Nothing to animate from (after a jump or Reset to NaN): start at the
    // new target.
    if (std::isnan(from)) from = target;
    start_ = value_ = from;
    target_ = target;
    startedAt_ = now;
  }
  if (duration > Duration::zero() && value_ != target_) {
    value_ = current(now, duration);
    if (now - startedAt_ < duration) return {value_, true};
  }
  value_ = target_;
  return {target_, false};
}

float Tween::Value(const gui::Context& ctx, float target, Duration duration) {
  if (ReducedMotion()) {
    Reset(target);
    return target;
  }
  const auto [v, moving] = Step(ctx.Now, target, duration);
  if (moving) ctx.InvalidateAt(ctx.Now + kFrameInterval);
  return v;
}

std::pair<float, float> InteractionMotion::Update(const gui::Context& ctx, bool hovered,
                                                  bool pressed) {
  const float h = hover_.Value(ctx, hovered ? 1.0f : 0.0f, kHoverDuration);
  const float p = press_.Value(ctx, pressed ? 1.0f : 0.0f, kPressDuration);
  return {h, p};
}

bool ReducedMotion() {
  const char* raw = std::getenv("BRISKO_VIZA_REDUCED_MOTION");
  if (raw == nullptr) return false;
  const std::string_view v = base::TrimUnicodeSpace(raw);
  for (std::string_view word : {"1", "on", "yes", "true"}) {
    if (base::EqualFoldASCII(v, word)) return true;
  }
  return false;
}

}  // namespace viza::ui::components
