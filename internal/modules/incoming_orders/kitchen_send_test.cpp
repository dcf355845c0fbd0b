/*
 * Checks the staff-facing labels through the public surface: jobs go in by construction or Apply,
 * and the summary line with its attention flag comes out. Expected lines are spelled out in full,
 * so separators and ticket order are covered too.
 */
#include "internal/modules/incoming_orders/kitchen_send.h"

#include <gtest/gtest.h>

namespace viza::incoming_orders::kitchen_send_test {
namespace {

// The status and failover texts are stored unchecked, which lets cases use unknown or wrongly
// cased values.
print::CloudJob Job(std::string id, std::string station, std::string status,
                    std::string failover = "") {
  print::CloudJob j;
  j.ID = std::move(id);
  j.StationName = std::move(station);
  j.Status = std::move(status);
  j.FailoverState = std::move(failover);
  return j;
}

TEST(KitchenSendTest, TicketStateByFailoverThenStatus) {
  struct Case {
    const char* failover;
    const char* status;
    const char* label;
    bool bad;
  };
  // The first rows pair a failover state with a status that would give another label, proving that
  // failover wins. The rows with an empty failover test the status alone.
  const Case cases[] = {
      {"pending", "printed", "not confirmed \u2014 reprint offered here", true},
      {"printed", "failed", "printed here (duplicate)", false},
      {"failed", "printed", "failed on this till too", true},
      {"dismissed", "", "not printed (dismissed)", true},
      {"unavailable", "dispatched", "not printed", true},
      {"rerouted", "retrying", "printer problem", true},  // unknown failover falls through
      {"Printed", "printed", "printed", false},           // exact, case-sensitive
      {"", "failed", "failed", true},
      {"", "cancelled", "rerouted", false},
      {"", "dispatched", "received, printing", false},
      {"", "Printed", "sent", false},
      {"", "", "sent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failover) + "/" + c.status);
    KitchenSend ks("e1", {Job("j1", "Grill", c.status, c.failover)});
    auto [line, attention] = ks.Summary();
    EXPECT_EQ(line, std::string("Station tickets \u2014 Grill: ") + c.label);
    EXPECT_EQ(attention, c.bad);
  }
}

TEST(KitchenSendTest, SummaryLineAndStationNames) {
  auto ks = NewKitchenSend("e7", {Job("a", "Grill", "printed"), Job("b", "Bar", "retrying")});
  EXPECT_EQ(ks->EntryID(), "e7");
  auto [line, attention] = ks->Summary();
  EXPECT_EQ(line, "Station tickets \u2014 Grill: printed \u00b7 Bar: printer problem");
  EXPECT_TRUE(attention);

  // The third name holds a no-break space, U+00A0, so trimming only ASCII blanks would leave it
  // non-empty and the "Station" fallback would not apply.
  KitchenSend names("e8", {Job("a", "  Pastry \t", "printed"), Job("b", "", "printed"),
                           Job("c", " \u00a0 ", "printed")});
  EXPECT_EQ(names.Summary(),
            std::make_pair(std::string("Station tickets \u2014 Pastry: printed \u00b7 "
                                       "Station: printed \u00b7 Station: printed"),
                           false));

  // An order without jobs still yields the bare heading and no attention.
  KitchenSend none("e9", {});
  EXPECT_EQ(none.Summary(), std::make_pair(std::string("Station tickets \u2014 "), false));
}

TEST(KitchenSendTest, ApplyReportsOnlyChanges) {
  KitchenSend ks("e1", {Job("a", "Grill", "dispatched"), Job("b", "Bar", "")});

  // Same label: nothing changes.
  EXPECT_FALSE(ks.Apply(Job("a", "Other", "dispatched")));
  // A job of another order matches no ticket.
  EXPECT_FALSE(ks.Apply(Job("zz", "Grill", "failed")));
  EXPECT_EQ(ks.Summary().first,
            "Station tickets \u2014 Grill: received, printing \u00b7 Bar: sent");

  // The update carries another station name, yet the summary must keep "Bar": only the state is
  // taken over.
  EXPECT_TRUE(ks.Apply(Job("b", "Renamed", "retrying")));
  EXPECT_EQ(ks.Summary(),
            std::make_pair(std::string("Station tickets \u2014 Grill: received, printing \u00b7 "
                                       "Bar: printer problem"),
                           true));
  // No state is final: a problem can clear again; the station name never changes.
  EXPECT_TRUE(ks.Apply(Job("b", "Renamed", "printed")));
  // Status "failed" alone would need attention, but failover "printed" takes precedence. With the
  // other ticket printed as well, attention drops back to false.
  EXPECT_TRUE(ks.Apply(Job("a", "", "failed", "printed")));
  EXPECT_EQ(
      ks.Summary(),
      std::make_pair(std::string("Station tickets \u2014 Grill: printed here (duplicate) \u00b7 "
                                 "Bar: printed"),
                     false));
}

}  // namespace
}  // namespace viza::incoming_orders::kitchen_send_test
