#include "internal/ui/panels/checkout/reprint_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/modules/checkout/receipts.h"

namespace viza::ui::checkout::reprint_status_test {
namespace {

using ::viza::checkout::StationFanOutResult;

TEST(FormatStationReprintMessageTest, Lines) {
  struct Case {
    StationFanOutResult in;
    std::string text;
    bool problem;
  };
  const std::vector<Case> cases = {
      {{.Submitted = 1}, "Queued 1 station ticket", false},
      {{.Submitted = 2}, "Queued 2 station tickets", false},
      {{.Submitted = 2, .Skipped = 1, .Errors = {"printer offline", "second"}},
       "Queued 2, skipped 1 \u2014 printer offline",
       true},
      {{.Submitted = 2, .Skipped = 1}, "Queued 2, skipped 1", true},
      {{.Reason = "Receipt spooler not available"},
       "No station tickets queued: Receipt spooler not available",
       true},
      {{.Skipped = 2, .Errors = {"no printer for Grill"}},
       "No station tickets queued: no printer for Grill",
       true},
      {{}, "No station tickets queued: Nothing to print", true},
      {{.Submitted = 1, .Relayed = 1},
       "Station tickets: 1 printing here, 1 sent to other tills",
       false},
      {{.Submitted = 1, .Relayed = 1, .FailedOver = 1},
       "Station tickets: 1 printing here, 1 sent to other tills, 1 need reprinting here",
       true},
      {{.Skipped = 1, .Relayed = 2}, "Station tickets: 2 sent to other tills, 1 failed", true},
      {{.FailedOver = 1}, "Station tickets: 1 need reprinting here", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(formatStationReprintMessage(tc.in), (StationReprintMessage{tc.text, tc.problem}));
  }
}

}  // namespace
}  // namespace viza::ui::checkout::reprint_status_test
