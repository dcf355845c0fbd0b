// The staff lines for a sale's prints: the outcome of sending its station
// tickets, and where its customer receipt (or a reprint) has got to, as the
// receipt queue reports it. Shown by the payment confirmation, the scan
// checkout and the orders screen.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/print/cloud/station_board.h"
#include "internal/modules/print/job_watch.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/print_status_line.h"

namespace viza::checkout {
struct StationFanOutResult;
}

namespace viza::ui::checkout {

struct StationReprintMessage {
  std::string Text;
  // The line reports a problem (shown in the danger tone).
  bool Problem = false;
  bool operator==(const StationReprintMessage&) const = default;
};

StationReprintMessage formatStationReprintMessage(const ::viza::checkout::StationFanOutResult& r);

using ::viza::ui::PrintStatusLine;
using ::viza::ui::receiptStatusLine;

// After a sale that printed nothing because the store's auto-print is off.
PrintStatusLine autoPrintOffLine();
// The station message in the tone of its tickets' rows: "Queued" is not
// yet success, and a ticket that did not print says so.
PrintStatusLine stationStatusLine(const StationReprintMessage& m,
                                  const std::vector<print::StationRow>& rows);

}  // namespace viza::ui::checkout
