/*
 * Turns typed amounts and the text fields of a cash shift into what the till screen shows, keeping
 * no state between calls. Typed text goes through ReadAmount, and ReadDropAmount adds one more
 * check to its result. For a shift, DetailLines cuts its dates with ShortDateTime, and shares its
 * money formatter with VarianceBadge.
 */
#include "internal/ui/panels/till/till_view.h"

#include <cmath>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/ui/components/colors.h"

namespace viza::ui::till {

base::Result<base::Decimal> ReadAmount(std::string_view text) {
  auto d = base::Decimal::Parse(base::TrimASCIISpace(text));
  if (!d.ok()) return base::Error("Enter a number, such as 1250.00");
  if (auto problem = base::AmountProblem(*d)) return base::Error(*problem);
  return d;
}

base::Result<base::Decimal> ReadDropAmount(std::string_view text) {
  // A refusal by ReadAmount leaves here with its own text, so "-5" is told it is negative, while
  // "0" goes on to the check below.
  base::Decimal d = BASE_TRY(ReadAmount(text));
  if (d.Sign() <= 0) return base::Error("Enter an amount above zero");
  return d;
}

std::string ShortDateTime(std::string_view text) {
  // Sixteen characters are the fewest that fill both cuts below, the second ending at index 15;
  // under 11 characters substr(11, 5) would throw.
  if (text.size() <= 15) return std::string(text);
  // The cloud sends UTC; staff read the store's wall clock, as on the orders
  // list and the receipts.
  if (base::ParseRFC3339(text).ok()) {
    return ::viza::checkout::receiptSaleTime(text).substr(0, 16);
  }
  std::string out(text.substr(0, 10));
  out += ' ';
  out += text.substr(11, 5);
  return out;
}

std::string ShiftTitle(const ::viza::checkout::till::CashShift& s) {
  if (!s.Register) return s.Status;
  return "Register " + s.Register->RegisterNumber + " \u00b7 " + s.Status;
}

std::optional<Badge> VarianceBadge(const ::viza::checkout::till::CashShift& s,
                                   std::string_view currency) {
  if (s.Variance.empty() || s.Status == ::viza::checkout::till::kShiftOpen) return std::nullopt;
  // The word says which way; the amount is how much ("Short ₦90.00").
  std::string_view magnitude = base::TrimASCIISpace(s.Variance);
  if (magnitude.starts_with('-')) magnitude.remove_prefix(1);
  const std::string amount = ::viza::base::FormatMoneyFixed(magnitude, currency);
  if (s.VarianceStatus == kVarianceOver) return Badge{"Over " + amount, components::Warning};
  if (s.VarianceStatus == kVarianceShort) return Badge{"Short " + amount, components::Danger};
  // The two matches above are exact and in upper case, so "over" or an empty status ends here
  // whatever the amount.
  return Badge{"Balanced", components::Success};
}

std::vector<DetailLine> DetailLines(const ::viza::checkout::till::CashShift& s,
                                    std::string_view currency) {
  auto money = [&](const std::string& amount) {
    return ::viza::base::FormatMoneyFixed(amount, currency);
  };
  std::vector<DetailLine> out;
  out.push_back({"Status", s.Status});
  out.push_back({"Opened", ShortDateTime(s.OpenedAt)});
  if (!s.ClosedAt.empty()) out.push_back({"Closed", ShortDateTime(s.ClosedAt)});
  out.push_back({"Opening Float", money(s.OpeningFloat)});
  out.push_back({"Expected Cash", money(s.ExpectedCash)});
  if (!s.ActualCash.empty()) out.push_back({"Counted Cash", money(s.ActualCash)});
  if (!s.Variance.empty()) {
    out.push_back({"Variance (" + s.VarianceStatus + ")", money(s.Variance)});
  }
  out.push_back({"Total Sales", money(s.TotalSales)});
  out.push_back({"Total Safe Drops", money(s.TotalSafeDrops)});
  return out;
}

bool ButtonBesideCopy(int contentPx, const gui::Metric& m) {
  // The limit grows with the display's density: 520 px at density 1, 1040 px at density 2.
  return contentPx >= m.Dp(kSideBySideWidthDp);
}

}  // namespace viza::ui::till
