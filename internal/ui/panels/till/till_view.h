// The till screen's plain logic, kept free of the window so it is tested as
// tables: the strict reading of a typed cash amount, the cut of a cloud
// date-time, a history row's title and variance badge, the detail lines and
// where the no-shift card puts its button.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.h"
#include "internal/modules/checkout/till.h"
#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/unit.h"

namespace viza::ui::till {

// The screen's views; any other value draws the home view.
inline constexpr std::string_view kViewHome = "home";
inline constexpr std::string_view kViewOpen = "open";
inline constexpr std::string_view kViewClose = "close";
inline constexpr std::string_view kViewSafeDrop = "safedrop";
inline constexpr std::string_view kViewDetail = "detail";

inline constexpr std::string_view kVarianceOver = "OVER";
inline constexpr std::string_view kVarianceShort = "SHORT";

// The card's content width from which the "Open Shift" button sits beside
// the copy instead of under it.
inline constexpr float kSideBySideWidthDp = 520;

// A typed amount: the text without surrounding blanks must be, in full, a
// plain decimal (optional sign, digits with an optional point, an optional
// exponent) within the bounds of base::AmountProblem: not negative, at most
// two places, at most 999,999,999.99. Nothing else reads: no inner blank,
// currency symbol, digit separator, infinity, not-a-number or hexadecimal.
// The error's text says why, for staff.
base::Result<base::Decimal> ReadAmount(std::string_view text);
// A drop amount: ReadAmount above zero.
base::Result<base::Decimal> ReadDropAmount(std::string_view text);

// A cloud date-time for display, "YYYY-MM-DD HH:MM": an RFC 3339 time in
// the store's zone; other text longer than 15 characters becomes its first
// 10, a blank and its characters 12 to 16 (date, hours and minutes of an
// ISO 8601 text); shorter text stays whole.
std::string ShortDateTime(std::string_view text);

// A history row's title: "Register N · STATUS", or the status alone.
std::string ShiftTitle(const ::viza::checkout::till::CashShift& s);

struct Badge {
  std::string Text;
  gui::Color Color;
};
// None for an open shift or one without a variance.
std::optional<Badge> VarianceBadge(const ::viza::checkout::till::CashShift& s,
                                   std::string_view currency);

struct DetailLine {
  std::string Label;
  std::string Value;
};
// The detail view's lines, in order, those without a value left out.
std::vector<DetailLine> DetailLines(const ::viza::checkout::till::CashShift& s,
                                    std::string_view currency);

// Whether the no-shift card, its content `contentPx` wide, shows its
// button beside the copy.
bool ButtonBesideCopy(int contentPx, const gui::Metric& m);

}  // namespace viza::ui::till
