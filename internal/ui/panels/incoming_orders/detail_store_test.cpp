/*
 * Drives the store through plain call sequences on one thread and checks the copies it hands out.
 * Loads are started and answered by hand, so late answers, reloads and closing happen in a fixed
 * order without timing. The cases cover which answers are accepted, what a reload or a failure
 * keeps, and when an action's outcome is stored.
 */
#include "internal/ui/panels/incoming_orders/detail_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace viza::ui::incoming_screen::detail_store_test {
namespace {

using ::viza::incoming_orders::IncomingOrderDetail;
using ::viza::incoming_orders::TimelineEvent;

// The ID has to be the one the load was started with, because beginLoad compares it to decide
// whether the held detail survives.
std::shared_ptr<const IncomingOrderDetail> Detail(const std::string& id) {
  auto d = std::make_shared<IncomingOrderDetail>();
  d->ID = id;
  d->Reference = "R-" + id;
  return d;
}

std::vector<TimelineEvent> Timeline(const std::string& type) {
  TimelineEvent e;
  e.EventType = type;
  return {e};
}

TEST(DetailStore, OnlyTheOpenOrdersAnswersLand) {
  detailStore ds;
  ds.beginLoad("A");
  ds.beginLoad("B");
  // A's answers arrive after B was opened.
  ds.finishLoad("A", Detail("A"));
  ds.setTimeline("A", Timeline("order.created"));
  ds.failLoad("A", "late failure");
  // The snapshot is a copy, so it has to be taken again after later calls to see their effect.
  detailState s = ds.snapshot();
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.entryID, "B");
  EXPECT_TRUE(s.loading);
  EXPECT_EQ(s.detail, nullptr);
  EXPECT_TRUE(s.timeline.empty());
  EXPECT_EQ(s.err, "");

  ds.finishLoad("B", Detail("B"));
  ds.setTimeline("B", Timeline("order.accepted"));
  s = ds.snapshot();
  EXPECT_FALSE(s.loading);
  ASSERT_NE(s.detail, nullptr);
  EXPECT_EQ(s.detail->ID, "B");
  ASSERT_EQ(s.timeline.size(), 1u);

  // Back while a load runs: the late answer finds the store closed.
  ds.beginLoad("B");
  ds.close();
  // close blanked the stored id, so "B" no longer matches and the answer is ignored.
  ds.finishLoad("B", Detail("B"));
  s = ds.snapshot();
  EXPECT_FALSE(s.open);
  EXPECT_EQ(s.detail, nullptr);
}

TEST(DetailStore, ReloadKeepsTheOrderAndFailureDropsIt) {
  detailStore ds;
  ds.beginLoad("A");
  ds.finishLoad("A", Detail("A"));
  ds.setTimeline("A", Timeline("order.created"));
  // Stored as an error, so the next beginLoad clears it although the id is the same.
  ASSERT_TRUE(ds.setActionResult("A", "Accept failed: boom", true));

  ds.beginLoad("A");
  detailState s = ds.snapshot();
  EXPECT_TRUE(s.loading);
  ASSERT_NE(s.detail, nullptr) << "a reload keeps the order on screen";
  EXPECT_EQ(s.timeline.size(), 1u);
  EXPECT_EQ(s.actionMsg, "") << "a reload clears a failure's line";
  // This result replaces the failure and is no error, so the reload of A that follows leaves its
  // text alone.
  ASSERT_TRUE(ds.setActionResult("A", "Order accepted", false));
  ds.beginLoad("A");
  EXPECT_EQ(ds.snapshot().actionMsg, "Order accepted") << "and keeps a success's";

  ds.failLoad("A", "get incoming order detail: gone");
  s = ds.snapshot();
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(s.err, "get incoming order detail: gone");
  EXPECT_EQ(s.detail, nullptr);
  EXPECT_TRUE(s.timeline.empty());

  // Another order drops what was held.
  ds.beginLoad("A");
  ds.finishLoad("A", Detail("A"));
  // The held detail has ID "A", which differs from "B", so it goes at once and not when B's answer
  // arrives.
  ds.beginLoad("B");
  EXPECT_EQ(ds.snapshot().detail, nullptr);
}

TEST(DetailStore, ActionResultsStayWithTheirOrder) {
  struct Case {
    const char* name;
    const char* open;  // nullptr: closed
    const char* resultFor;
    bool shown;
  } cases[] = {
      {"same order", "A", "A", true},
      {"another order open", "B", "A", false},
      {"closed", nullptr, "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detailStore ds;
    // A null open skips the load, leaving a new store that was never opened.
    if (c.open) ds.beginLoad(c.open);
    EXPECT_EQ(ds.setActionResult(c.resultFor, "Order accepted", false), c.shown);
    const detailState s = ds.snapshot();
    // A refused result must leave the text empty as well as return false.
    EXPECT_EQ(s.actionMsg, c.shown ? "Order accepted" : "");
  }
}

}  // namespace
}  // namespace viza::ui::incoming_screen::detail_store_test
