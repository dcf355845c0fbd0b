// The paper profile of a receipt printer, its built-in default and the bounds
// a profile must keep before anything is stored or drawn with it.
//
// Thread-safety: ReceiptConfig is a plain value; the functions are pure.
#pragma once

#include <cmath>

#include "internal/base/error.h"

namespace viza::print {

inline constexpr base::Sentinel kInvalidReceiptLogoHeight{"invalid receipt logo height"};
inline constexpr base::Sentinel kInvalidReceiptPaper{
    "invalid receipt paper width, resolution or margins"};

struct ReceiptConfig {
  double PaperWidthMM = 80;
  // 0 or less: the full paper width.
  double PrintableWidthMM = 72;
  int DPI = 300;
  double MarginMM = 3;
  double LogoMaxHeightMM = 15;

  double EffectiveWidthMM() const { return PrintableWidthMM > 0 ? PrintableWidthMM : PaperWidthMM; }
  bool operator==(const ReceiptConfig&) const = default;
};

// 80 / 72 / 300 / 3 / 15.
inline constexpr ReceiptConfig kDefaultReceiptConfig{};
inline ReceiptConfig DefaultReceiptConfig() { return ReceiptConfig{}; }

// The bounds of a profile: logo height finite and at most 50 mm (zero and
// negative pass); effective width 30 to 112 mm; DPI 150 to 600; margin 0 to
// a quarter of the effective width. The first failing check is returned.
inline base::Status ValidateReceiptConfig(const ReceiptConfig& c) {
  if (!std::isfinite(c.LogoMaxHeightMM) || c.LogoMaxHeightMM > 50) {
    return kInvalidReceiptLogoHeight;
  }
  const double w = c.EffectiveWidthMM();
  if (!std::isfinite(w) || w < 30 || w > 112 || c.DPI < 150 || c.DPI > 600 ||
      !std::isfinite(c.MarginMM) || c.MarginMM < 0 || c.MarginMM > w / 4) {
    return kInvalidReceiptPaper;
  }
  return {};
}

}  // namespace viza::print
