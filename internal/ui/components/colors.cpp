#include "internal/ui/components/colors.h"

namespace viza::ui::components {

namespace {

std::uint8_t mixChannel(std::uint8_t a, std::uint8_t b, float t) {
  const float fa = a;
  // In [0, 255] for t in [0, 1], so the conversion is defined.
  return static_cast<std::uint8_t>(fa + (static_cast<float>(b) - fa) * t);
}

}  // namespace

Color MixColor(Color a, Color b, float t) {
  // Written so that NaN fails the first test: a float-to-integer conversion of
  // NaN would be undefined.
  if (!(t > 0)) {
    t = 0;
  } else if (t > 1) {
    t = 1;
  }
  return Color{mixChannel(a.R, b.R, t), mixChannel(a.G, b.G, t), mixChannel(a.B, b.B, t),
               mixChannel(a.A, b.A, t)};
}

}  // namespace viza::ui::components
