#include "internal/ui/panels/checkout/reprint_status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "internal/modules/checkout/receipts.h"

namespace viza::ui::checkout {

StationReprintMessage formatStationReprintMessage(const ::viza::checkout::StationFanOutResult& r) {
  if (r.Relayed > 0 || r.FailedOver > 0) {
    std::vector<std::string> parts;
    if (r.Submitted > 0) parts.push_back(fmt::format("{} printing here", r.Submitted));
    if (r.Relayed > 0) parts.push_back(fmt::format("{} sent to other tills", r.Relayed));
    if (r.FailedOver > 0) parts.push_back(fmt::format("{} need reprinting here", r.FailedOver));
    if (r.Skipped > 0) parts.push_back(fmt::format("{} failed", r.Skipped));
    return {fmt::format("Station tickets: {}", fmt::join(parts, ", ")),
            r.FailedOver > 0 || r.Skipped > 0};
  }
  if (r.Submitted == 1 && r.Skipped == 0) return {"Queued 1 station ticket", false};
  if (r.Submitted > 1 && r.Skipped == 0) {
    return {fmt::format("Queued {} station tickets", r.Submitted), false};
  }
  if (r.Submitted > 0) {
    std::string text = fmt::format("Queued {}, skipped {}", r.Submitted, r.Skipped);
    if (!r.Errors.empty()) text += " \u2014 " + r.Errors.front();
    return {text, true};
  }
  std::string why = r.Reason;
  if (why.empty() && !r.Errors.empty()) why = r.Errors.front();
  if (why.empty()) why = "Nothing to print";
  return {"No station tickets queued: " + why, true};
}

}  // namespace viza::ui::checkout
