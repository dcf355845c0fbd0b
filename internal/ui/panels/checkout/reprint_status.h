// The one staff line for the outcome of sending a sale's station tickets:
// shown by the payment confirmation, the scan checkout and the orders
// screen.
//
// Thread-safety: a pure function.
#pragma once

#include <string>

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

}  // namespace viza::ui::checkout
