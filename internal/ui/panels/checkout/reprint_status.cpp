/*
 * Builds the staff text for station tickets in two steps. The counts from the fan-out first become
 * a message with a problem flag, then stationStatusLine weighs that message against the tickets'
 * rows and picks the final text and tone. A message already marked as a problem keeps its text
 * whatever the rows say.
 */
#include "internal/ui/panels/checkout/reprint_status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "internal/modules/checkout/receipts.h"
#include "internal/ui/panels/checkout/print_attention.h"

namespace viza::ui::checkout {

StationReprintMessage formatStationReprintMessage(const ::viza::checkout::StationFanOutResult& r) {
  // Tested first because the wordings below count only submitted and skipped tickets. Zero counts
  // are left out of the list: 1 submitted, 1 relayed and nothing else gives "1 printing here, 1
  // sent to other tills", which is no problem.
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
  // The reason wins over the first error, and the fixed text stands in when both are empty, so the
  // line does not end at the colon.
  if (why.empty() && !r.Errors.empty()) why = r.Errors.front();
  if (why.empty()) why = "Nothing to print";
  return {"No station tickets queued: " + why, true};
}

PrintStatusLine autoPrintOffLine() {
  return {"No receipt printed: this store's auto-print is off. Press Reprint Receipt for one.",
          components::ToneWarning};
}

PrintStatusLine stationStatusLine(const StationReprintMessage& m,
                                  const std::vector<print::StationRow>& rows) {
  namespace c = components;
  if (m.Text.empty()) return {};
  if (m.Problem) return {m.Text, c::ToneDanger};
  int failed = 0;
  int printed = 0;
  int waiting = 0;
  std::string why;
  bool bad = false;
  for (const print::StationRow& r : rows) {
    failed += r.State == "failed" ? 1 : 0;
    printed += r.State == "printed" ? 1 : 0;
    if (r.State == "retrying") {
      ++waiting;
      if (why.empty()) why = plainPrintError(r.Detail, r.StationName);
    }
    bad = bad || r.Bad();
  }
  const int n = static_cast<int>(rows.size());
  // Checked from worst to mildest: one failed and one retrying ticket read as "1 of 2 station
  // tickets did not print" in danger, with no mention of the retry.
  if (failed > 0) {
    return {n == 1 ? std::string("The station ticket did not print")
                   : fmt::format("{} of {} station tickets did not print", failed, n),
            c::ToneDanger};
  }
  // Kept for a printer that is away, or stuck: not printed yet, and why.
  if (waiting > 0) {
    const std::string what = n == 1 ? std::string("Station ticket")
                                    : fmt::format("{} of {} station tickets", waiting, n);
    return {what + " not printed yet \u2014 " + (why.empty() ? "still retrying" : why),
            c::ToneWarning};
  }
  if (bad) return {m.Text, c::ToneWarning};
  // Without n > 0, an empty list would pass, as 0 printed equals 0 rows, and claim success.
  if (n > 0 && printed == n) {
    return {n == 1 ? std::string("Station ticket printed")
                   : fmt::format("{} station tickets printed", n),
            c::ToneSuccess};
  }
  return {m.Text, c::ToneInfo};
}

}  // namespace viza::ui::checkout
