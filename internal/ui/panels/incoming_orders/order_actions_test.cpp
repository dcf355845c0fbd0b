/*
 * Drives the order actions against a fake cloud and checks three things after each call: what the
 * cloud received, what the detail store holds and how often the order was loaded. The reload
 * callback runs at once on the test's thread, so state can be read as soon as an action returns,
 * without waiting. Only the test that needs the tracker starts the module and has to wait for it.
 * Orders are added under store 7.
 */
#include "internal/ui/panels/incoming_orders/order_actions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/testing/eventually.h"
#include "internal/ui/panels/incoming_orders/screen_fixture_test.h"

namespace viza::ui::incoming_screen::order_actions_test {
namespace {

using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::EntryJSON;
using ::viza::incoming_orders::Service;

// The runner over the module, its reloads run at once on the caller's task.
class OrderActionsTest : public testing::ScreenFixture {
 protected:
  void SetUp() override {
    // Has to run first: the service and the runner are built from the connection, module and logs
    // of the base fixture.
    ScreenFixture::SetUp();
    service_ = std::make_unique<Service>(connect_->APIClient(), logs_.Logger());
    actions_ = std::make_unique<orderActions>(
        *module_, *service_, ds_, logs_.Logger(), [this] { ++redraws_; },
        [this](const std::string& id) {
          // Notes the id before loading, so a test can tell a reload asked for by an action from a
          // fetch it made itself.
          spawned_.push_back(id);
          actions_->fetchDetail(ctx_, id);
        });
  }
  void TearDown() override {
    // The runner holds references to the service and the module, so it goes before both.
    actions_.reset();
    service_.reset();
    ScreenFixture::TearDown();
  }
  // Counts requests for the detail of e1 only; loads of e2 do not change it.
  int DetailLoads() {
    return int(cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/e1/").size());
  }

  base::Context ctx_ = base::Background();
  // Declared before actions_, which keeps a reference to it.
  detailStore ds_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<orderActions> actions_;
  int redraws_ = 0;
  std::vector<std::string> spawned_;
};

TEST_F(OrderActionsTest, OpensAnOrderWithItsTimeline) {
  orders_->AddEntry("7", EntryJSON("e1", "2026-03-01T10:00:00Z"));
  orders_->SetTimeline("7", "e1", R"([{"event_type": "order.created"}])");
  actions_->fetchDetail(ctx_, "e1");
  const detailState s = ds_.snapshot();
  EXPECT_TRUE(s.open);
  EXPECT_FALSE(s.loading);
  ASSERT_NE(s.detail, nullptr);
  EXPECT_EQ(s.detail->Reference, "R-e1");
  ASSERT_EQ(s.timeline.size(), 1u);
  EXPECT_EQ(s.timeline[0].Label(), "Order placed");
  // One redraw follows each of beginLoad, finishLoad and setTimeline.
  EXPECT_EQ(redraws_, 3) << "begun, detail, timeline";
}

TEST_F(OrderActionsTest, LoadFailures) {
  // The cases share one fixture and Unpair is not undone, so the unpaired case has to come last.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantErr;
    size_t warnings;
  } cases[] = {
      {"gone", [] {}, "get incoming order detail: ", 1},
      {"unpaired", [this] { Unpair(); }, "This terminal isn't paired to a store.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Log records pile up across the cases, so each case compares against the count before its own
    // load.
    const size_t before = logs_.Named("incoming order detail load failed").size();
    actions_->fetchDetail(ctx_, "missing");
    const detailState s = ds_.snapshot();
    // Only the start is compared, as the rest of the text comes from the failed request.
    EXPECT_TRUE(s.err.starts_with(c.wantErr)) << s.err;
    EXPECT_EQ(s.detail, nullptr);
    EXPECT_FALSE(s.loading);
    EXPECT_EQ(logs_.Named("incoming order detail load failed").size() - before, c.warnings);
  }
}

TEST_F(OrderActionsTest, EachActionSendsAndReloadsTheOrder) {
  // An expected action reads as verb, order id and request body. Acknowledge sends no body, which
  // is why its text ends in a space where accept has {}.
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string wantAction;
    std::string wantMsg;
  } cases[] = {
      {"accept", [&] { actions_->doAccept(ctx_, "e1"); }, "accept e1 {}", "Order accepted"},
      {"reject", [&] { actions_->doReject(ctx_, "e1", "Kitchen closed"); },
       R"(reject e1 {"reason":"Kitchen closed"})", "Order rejected"},
      {"acknowledge", [&] { actions_->doAcknowledge(ctx_, "e1"); }, "acknowledge e1 ",
       "Order acknowledged"},
      {"restock", [&] { actions_->doRestockAndAccept(ctx_, "e1"); }, "restock-and-accept e1 {}",
       "Order accepted"},
      {"step", [&] { actions_->doFulfillmentTransition(ctx_, "e1", "mark_ready_for_pickup"); },
       R"(transition e1 {"action":"mark_ready_for_pickup"})", "Ready for Pickup \u2014 done"},
  };
  orders_->AddEntry("7", EntryJSON("e1", "2026-03-01T10:00:00Z"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading here, before the count is taken, means that the one extra load seen afterwards is
    // the action's own reload.
    actions_->fetchDetail(ctx_, "e1");
    const int loads = DetailLoads();
    spawned_.clear();
    c.act();
    EXPECT_EQ(orders_->Actions().back(), c.wantAction);
    ASSERT_EQ(spawned_.size(), 1u) << "one reload task";
    EXPECT_EQ(DetailLoads(), loads + 1);
    const detailState s = ds_.snapshot();
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.entryID, "e1");
    EXPECT_FALSE(s.actionErr);
    // report stores the text before it reloads, so beginLoad for the same order must leave it in
    // place.
    EXPECT_EQ(s.actionMsg, c.wantMsg) << "the reload keeps the confirmation";
    ASSERT_NE(s.detail, nullptr);
  }
}

TEST_F(OrderActionsTest, SuccessTextStaysUntilAnotherOrderOrAction) {
  orders_->AddEntry("7", EntryJSON("e1", "2026-03-01T10:00:00Z"));
  orders_->AddEntry("7", EntryJSON("e2", "2026-03-01T10:01:00Z"));
  actions_->fetchDetail(ctx_, "e1");
  actions_->doAccept(ctx_, "e1");
  EXPECT_EQ(ds_.snapshot().actionMsg, "Order accepted");
  // A second load of the same order keeps the text; only a newer action or another order replaces
  // it.
  actions_->fetchDetail(ctx_, "e1");  // Refresh
  EXPECT_EQ(ds_.snapshot().actionMsg, "Order accepted");
  actions_->doFulfillmentTransition(ctx_, "e1", "mark_ready_for_pickup");
  EXPECT_EQ(ds_.snapshot().actionMsg, "Ready for Pickup \u2014 done");
  // Opening e2 drops the text for good, so the return to e1 below finds nothing to restore.
  actions_->fetchDetail(ctx_, "e2");
  EXPECT_EQ(ds_.snapshot().actionMsg, "") << "another order starts clean";
  actions_->fetchDetail(ctx_, "e1");
  EXPECT_EQ(ds_.snapshot().actionMsg, "") << "nor does coming back bring it again";
}

TEST_F(OrderActionsTest, FailedActionReportsAndKeepsEverything) {
  // The tracker exists only once the module is running, and this test needs one to show that the
  // order is not removed.
  StartModule();
  auto tracker = module_->Tracker();
  ASSERT_NE(tracker, nullptr);
  orders_->AddEntry("7", EntryJSON("e1", "2026-03-01T10:00:00Z"));
  // The tracker learns of the order in the background, so its count has to be waited for before
  // the action.
  ASSERT_TRUE(Eventually([&] { return tracker->Count() == 1; }));
  actions_->fetchDetail(ctx_, "e1");
  const int loads = DetailLoads();
  // Taken down only after the order has loaded, so the action is the one call that fails.
  CloudDown();
  actions_->doAccept(ctx_, "e1");
  const detailState s = ds_.snapshot();
  EXPECT_TRUE(s.actionErr);
  // "Accept failed: " is the step's prefix and "accept order: " the start of the service's own
  // error.
  EXPECT_TRUE(s.actionMsg.starts_with("Accept failed: accept order: ")) << s.actionMsg;
  ASSERT_NE(s.detail, nullptr) << "the order stays as it was";
  EXPECT_EQ(DetailLoads(), loads) << "no reload";
  // send returns on the error before it reaches the tracker.
  EXPECT_EQ(tracker->Count(), 1u);
}

TEST_F(OrderActionsTest, OutcomeForAnOrderNoLongerOpenIsDropped) {
  orders_->AddEntry("7", EntryJSON("e1", "2026-03-01T10:00:00Z"));
  orders_->AddEntry("7", EntryJSON("e2", "2026-03-01T10:01:00Z"));
  actions_->fetchDetail(ctx_, "e2");
  const int loads = DetailLoads();
  // Accepting e1 finishes while e2 is open (staff moved on), then after Back.
  actions_->doAccept(ctx_, "e1");
  detailState s = ds_.snapshot();
  EXPECT_EQ(s.entryID, "e2");
  // The store refuses a result for e1 while e2 is open, so there is neither a text nor a reload.
  EXPECT_EQ(s.actionMsg, "");
  EXPECT_EQ(DetailLoads(), loads) << "e1 is not reopened";
  ds_.close();
  actions_->doAccept(ctx_, "e1");
  EXPECT_FALSE(ds_.snapshot().open);
  // Which order is open affects only the report; send does not look at it, so both accepts reached
  // the cloud.
  EXPECT_EQ(orders_->Actions().size(), 2u) << "both were still sent";
}

TEST_F(OrderActionsTest, UnpairedActionSaysWhyAndSendsNothing) {
  orders_->AddEntry("7", EntryJSON("e1", "2026-03-01T10:00:00Z"));
  actions_->fetchDetail(ctx_, "e1");
  // Comes after the load, so the order is open and can show the error. The store lookup in send
  // then fails before the service is called, hence the empty action list at the end.
  Unpair();
  actions_->doAccept(ctx_, "e1");
  const detailState s = ds_.snapshot();
  EXPECT_TRUE(s.actionErr);
  EXPECT_EQ(s.actionMsg, "Accept failed: This terminal isn't paired to a store.");
  EXPECT_TRUE(orders_->Actions().empty());
}

TEST(FulfillmentStepLabel, KnownAndUnknownSteps) {
  struct Case {
    const char* value;
    const char* label;
  } cases[] = {
      {"mark_processing", "Start Preparing"}, {"mark_ready_for_pickup", "Ready for Pickup"},
      {"mark_in_transit", "Mark In Transit"}, {"mark_packed", "Mark Packed"},
      {"mark_fulfilled", "Mark Fulfilled"},   {"mark_teleported", "mark_teleported"},
  };
  // The last case has no row in the label table and comes back unchanged, as a step the till does
  // not know would.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(fulfillmentStepLabel(c.value), c.label);
  }
}

}  // namespace
}  // namespace viza::ui::incoming_screen::order_actions_test
