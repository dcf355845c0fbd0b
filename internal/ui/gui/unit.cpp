/*
 * Scales by a density that falls back to 1 when unusable, infinity included, then rounds and
 * clamps.
 */
#include "internal/ui/gui/unit.h"

#include <cmath>
#include <limits>

namespace viza::ui::gui {
namespace {

float Density(float d) { return (std::isfinite(d) && d > 0) ? d : 1.0f; }

}  // namespace

int RoundPx(float px) {
  // Not-a-number fails both comparisons below and would reach lround.
  if (std::isnan(px)) return 0;
  // As a float this is 2^30, which fits a 32-bit int; the full maximum would round up to 2^31 and
  // overflow the cast.
  constexpr float kMax = float(std::numeric_limits<int>::max() / 2);
  if (px >= kMax) return int(kMax);
  if (px <= -kMax) return -int(kMax);
  return int(std::lround(px));
}

float Metric::DpF(float v) const { return v * Density(PxPerDp); }
float Metric::SpF(float v) const { return v * Density(PxPerSp); }
int Metric::Dp(float v) const { return RoundPx(DpF(v)); }
int Metric::Sp(float v) const { return RoundPx(SpF(v)); }

}  // namespace viza::ui::gui
