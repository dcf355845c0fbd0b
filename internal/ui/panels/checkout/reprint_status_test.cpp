/*
 * Table tests for the two steps of the station ticket line: one feeds fan-out counts to the
 * formatter and compares text and problem flag, the other feeds a message and rows to
 * stationStatusLine and compares text and tone. The second writes its messages by hand, so it does
 * not depend on the formatter's wording.
 */
#include "internal/ui/panels/checkout/reprint_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/modules/checkout/receipts.h"

namespace viza::ui::checkout::reprint_status_test {
namespace {

using ::viza::checkout::StationFanOutResult;

// Compares the whole struct through its defaulted equality, so a right text with a wrong problem
// flag still fails.
TEST(FormatStationReprintMessageTest, Lines) {
  struct Case {
    StationFanOutResult in;
    std::string text;
    bool problem;
  };
  // Designators have to follow the struct's declaration order in C++20, which is why Skipped
  // stands before Relayed here although the text prints the failed count last.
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
    // The cases share one loop, so the trace tells which of them failed; EXPECT_EQ lets the later
    // ones still run.
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(formatStationReprintMessage(tc.in), (StationReprintMessage{tc.text, tc.problem}));
  }
}

TEST(StationStatusLineTest, TheRowsDecideTheTone) {
  namespace c = components;
  // These rows carry no Detail, so the retrying case expects the "still retrying" fallback. Cases
  // that need a detail or a remote ticket build their rows by hand.
  auto rows = [](std::vector<std::string> states) {
    std::vector<print::StationRow> out;
    for (auto& s : states) out.push_back(print::StationRow{.StationName = "Bar", .State = s});
    return out;
  };
  const StationReprintMessage queued{"Queued 2 station tickets", false};
  struct Case {
    std::string name;
    StationReprintMessage m;
    std::vector<print::StationRow> rows;
    PrintStatusLine want;
  };
  // "Nothing sent" has a failed row and still wants a blank line, because an empty message returns
  // before the rows are read. "A problem already" keeps danger over two printed rows. The rerouted
  // row adds to none of the three tallies, so its warning tone comes from Bad() alone.
  const std::vector<Case> cases = {
      {"nothing sent", {}, rows({"failed"}), {}},
      {"no rows known", queued, {}, {"Queued 2 station tickets", c::ToneInfo}},
      {"still going",
       queued,
       rows({"printed", "queued"}),
       {"Queued 2 station tickets", c::ToneInfo}},
      {"all printed",
       queued,
       rows({"printed", "printed"}),
       {"2 station tickets printed", c::ToneSuccess}},
      {"one printed",
       {"Queued 1 station ticket", false},
       rows({"printed"}),
       {"Station ticket printed", c::ToneSuccess}},
      {"one failed",
       queued,
       rows({"printed", "failed"}),
       {"1 of 2 station tickets did not print", c::ToneDanger}},
      {"the only one failed",
       {"Queued 1 station ticket", false},
       rows({"failed"}),
       {"The station ticket did not print", c::ToneDanger}},
      {"retrying",
       queued,
       rows({"printed", "retrying"}),
       {"1 of 2 station tickets not printed yet \u2014 still retrying", c::ToneWarning}},
      {"the only one kept for an absent printer",
       {"Queued 1 station ticket", false},
       {print::StationRow{.StationName = "Bar",
                          .State = "retrying",
                          .Detail = "Printer unavailable; retained in Viza"}},
       {"Station ticket not printed yet \u2014 Printer unavailable; retained in Viza",
        c::ToneWarning}},
      {"waiting for staff to print it here",
       queued,
       {print::StationRow{.StationName = "Bar",
                          .Remote = true,
                          .State = "rerouted",
                          .Detail = "Waiting for you to print it here"}},
       {"Queued 2 station tickets", c::ToneWarning}},
      {"a problem already",
       {"Queued 2, skipped 1", true},
       rows({"printed", "printed"}),
       {"Queued 2, skipped 1", c::ToneDanger}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(stationStatusLine(tc.m, tc.rows), tc.want);
  }
}

}  // namespace
}  // namespace viza::ui::checkout::reprint_status_test
