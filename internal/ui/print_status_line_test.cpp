/*
 * Checks the wording and tone of a receipt's status line, and the staff wording of a raw print
 * error. The first table feeds job counts to receiptStatusLine, which passes the error on to
 * plainPrintError with no station name; the second calls plainPrintError directly, with station
 * names of its own.
 */
#include "internal/ui/print_status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace viza::ui::print_status_line_test {
namespace {

TEST(ReceiptStatusLineTest, EachStateInItsTone) {
  namespace c = components;
  using print::JobProgress;
  // Holds the phrase "no receipt printer", so the failed row below must show the fixed staff
  // sentence in place of this text.
  const std::string none = "resolve receipt printer: no receipt printer is set up on this till";
  struct Case {
    JobProgress in;
    PrintStatusLine want;
  };
  // Rows with mixed counts pin the precedence: one printed and one failed out of two reads as
  // failed, and one queued beside one printing reads as printing.
  const std::vector<Case> cases = {
      {{}, {}},
      {{.Total = 1, .Queued = 1}, {"Receipt queued", c::ToneInfo}},
      {{.Total = 2, .Queued = 1, .Printing = 1}, {"Receipt printing\u2026", c::ToneInfo}},
      {{.Total = 1, .Printed = 1}, {"Receipt printed", c::ToneSuccess}},
      {{.Total = 2, .Printed = 2}, {"Receipt printed (2 copies)", c::ToneSuccess}},
      {{.Total = 1, .Waiting = 1, .Error = "paper out"},
       {"Receipt not printed yet \u2014 paper out", c::ToneWarning}},
      {{.Total = 1, .Waiting = 1},
       {"Receipt not printed yet \u2014 still retrying", c::ToneWarning}},
      {{.Total = 2, .Printed = 1, .Failed = 1, .Error = none},
       {"Receipt did not print \u2014 No receipt printer is set up on this till. Add one in "
        "Print \u203a Printers.",
        c::ToneDanger}},
      {{.Total = 1, .Failed = 1}, {"Receipt did not print", c::ToneDanger}},
      {{.Total = 1, .Cancelled = 1}, {"Receipt cancelled", c::ToneWarning}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want.Text);
    EXPECT_EQ(receiptStatusLine(tc.in, "Receipt"), tc.want);
  }
}

TEST(PlainPrintErrorTest, Table) {
  // Groups of 8-4-4-4-12 hex digits, the shape the scanner replaces. The "short group" row below
  // lacks the last digit, so its text must come back unchanged.
  const std::string id = "3f2b9c1e-4a5d-4e6f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string name, err, station, want;
  };
  // The fixed sentences are found without regard to case and win over id replacement. Quotes
  // vanish with the id they enclose, while a quote with no id after it stays.
  const Case cases[] = {
      {"empty", "   ", "Grill", ""},
      {"no receipt printer", "  No Receipt Printer configured ", "Grill",
       "No receipt printer is set up on this till. Add one in Print \u203a Printers."},
      {"printer lookup", "Printer LOOKUP failed: gone", "",
       "The printer for this ticket is not connected to this till. Check Print \u203a Printers."},
      {"not found", "printer x not found (neither local id nor cloud id)", "",
       "The printer for this ticket is not connected to this till. Check Print \u203a Printers."},
      {"a quoted id", "printer \"" + id + "\" is offline", " Grill ", "printer Grill is offline"},
      {"a bare id in upper case", "write to " + std::string("3F2B9C1E-4A5D-4E6F-8A9B-0C1D2E3F4A5B"),
       "Grill", "write to Grill"},
      {"a blank station", "printer " + id + " jammed", "  ", "printer this station jammed"},
      {"two ids", id + " and \"" + id + "\"", "Bar", "Bar and Bar"},
      {"a name that looks like a format", "printer " + id + " down", "$& $1 \\\\ $$",
       "printer $& $1 \\\\ $$ down"},
      {"not an id: short group", "printer 3f2b9c1e-4a5d-4e6f-8a9b-0c1d2e3f4a5 down", "Bar",
       "printer 3f2b9c1e-4a5d-4e6f-8a9b-0c1d2e3f4a5 down"},
      {"a lone quote stays", "\"oops", "Bar", "\"oops"},
      {"keeps its case and trims", "  Paper OUT  ", "Bar", "Paper OUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The station is passed untrimmed, so " Grill " also checks that its blanks are removed, and "
    // " that it falls back to "this station".
    EXPECT_EQ(plainPrintError(c.err, c.station), c.want);
  }
}

}  // namespace
}  // namespace viza::ui::print_status_line_test
