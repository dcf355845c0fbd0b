// Device-independent units. Every dp and sp value becomes whole pixels
// through Metric's one rounding conversion, so that a 1-pixel inset and a
// 2-dp outline agree everywhere.
//
// Thread-safety: a plain value.
#pragma once

namespace viza::ui::gui {

struct Metric {
  // Pixels per dp and per sp; a zero, negative or not-a-number density
  // counts as 1.
  float PxPerDp = 1;
  float PxPerSp = 1;

  // v × density rounded to the nearest pixel, halves away from zero.
  int Dp(float v) const;
  int Sp(float v) const;
  // The same conversion without rounding, for drawing in float coordinates.
  float DpF(float v) const;
  float SpF(float v) const;
};

// The one rounding of a float pixel value to whole pixels: halves away
// from zero; not-a-number gives 0; values beyond int range saturate.
int RoundPx(float px);

}  // namespace viza::ui::gui
