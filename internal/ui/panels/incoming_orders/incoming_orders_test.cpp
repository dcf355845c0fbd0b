/*
 * Runs the incoming orders panel headless against a fake cloud and checks what it draws, what
 * state it reports and what requests and actions reach the cloud. A test puts orders into the
 * cloud, then drives the panel by bus events or by clicks aimed at text on the last drawn frame.
 * Answers come back through the frame queue, so they take effect when it is drained and show on
 * the next drawn frame. Most steps therefore run click, frame, settle, in that order. Tests about
 * work in flight hold the cloud's answer, look at the panel in between, then release it.
 */
#include "internal/ui/panels/incoming_orders/incoming_orders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/task.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/modules/incoming_orders/tracker.h"
#include "internal/testing/eventually.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/incoming_orders/screen_fixture_test.h"

namespace viza::ui::incoming_screen::incoming_orders_test {
namespace {

using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::EntryJSON;
namespace io = ::viza::incoming_orders;

// The whole screen over the module, drawn headless.
class PanelTest : public testing::ScreenFixture {
 protected:
  // The panel is built on the fixture's module and bus, so the fixture's own SetUp has to come
  // first.
  void SetUp() override {
    ScreenFixture::SetUp();
    panel_ = NewPanel(module_, bus_, &frame_, logs_.Logger());
    ASSERT_NE(panel_, nullptr);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed, so the panel may be null here. It is stopped and
    // dropped before the fixture takes down the module and bus it works on.
    if (panel_) panel_->Stop();
    panel_.reset();
    ScreenFixture::TearDown();
  }
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Lets the screen's work answer on the frame.
  void SettleActions() {
    // The queue is drained inside the poll because answers wait there for the frame; polling the
    // busy flag alone could wait on work that nothing runs. A time-out leaves only this helper, so
    // Settle would still draw.
    ASSERT_TRUE(Eventually([&] {
      frame_.Drain();
      return !panel_->ActionsBusy();
    }));
    // Takes whatever was queued between the last drain and the moment the panel reported idle.
    frame_.Drain();
  }
  // Then draws what they left.
  void Settle() {
    SettleActions();
    Frame();
  }
  // Matches a whole text, not a part of one: with "Accepting…" on screen, "Accept" is not found.
  // Texts with a variable ending are searched by prefix in the tests themselves.
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  // VIZA_SCREENSHOT_DIR keeps the last frame for a reviewer.
  void Keep(const std::string& name) {
    const char* dir = std::getenv("VIZA_SCREENSHOT_DIR");
    // Unset and empty both mean no picture is written. With a directory set, Keep("detail") writes
    // incoming-orders-detail.png there.
    if (dir == nullptr || *dir == '\0') return;
    EXPECT_THAT(fr_.WritePNG(std::string(dir) + "/incoming-orders-" + name + ".png", th_.Bg),
                IsOk());
  }
  void Click(const std::string& label) {
    // The position comes from the last drawn frame, so the label must already be on it. A text
    // spanning 10 to 50 across and 20 to 40 down is pressed at 30, 30. The caller draws the frame
    // that takes the press.
    const gui::RectF b = components::TextBounds(fr_, label);
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
  }
  void AddAll(int n) {
    for (int i = 0; i < n; ++i) {
      // The index is both the id and the minute, so a higher number is a newer order: e0 is from
      // 10:00, e25 from 10:25. Padding keeps the timestamp valid (5 becomes 05), and n must not
      // exceed 60.
      orders_->AddEntry(
          "7", EntryJSON("e" + std::to_string(i), fmt::format("2026-03-01T10:{:02}:00Z", i)));
    }
  }
  // Published as the banner does, then waited for.
  void OpenFromBanner(const std::string& id) {
    ASSERT_NO_FATAL_FAILURE(Open(id));
    Settle();
  }
  // The same, while an order action may still be waiting for its answer.
  void Open(const std::string& id) {
    ASSERT_THAT(
        bus_->Publish(base::Background(), io::kTopicOpenEntryRequested, io::OpenEntryPayload{id}),
        IsOk());
    // Both the id asked for and the id of the loaded detail must match, so the detail of an order
    // opened earlier cannot end the wait. It does not wait for running actions, which lets tests
    // call it while one is held.
    ASSERT_TRUE(Eventually([&] {
      frame_.Drain();
      const detailState s = panel_->DetailState();
      return s.open && s.entryID == id && s.detail && s.detail->ID == id && !s.loading;
    }));
    Frame();
  }

  // The panel keeps a pointer to this queue. Declared before panel_, it is also destroyed after
  // it.
  gui::QueuedFrame frame_;
  std::shared_ptr<Panel> panel_;
  gui::testing::FrameRunner fr_{{1200, 900}};
  gui::Theme th_ = components::KitTheme(false);
};

// 26 orders are one more than fit without a pager, so the second page holds just the oldest, e0.
// Each end of the pager drops the arrow that would lead nowhere.
TEST_F(PanelTest, ListWithPagerAndFilters) {
  AddAll(26);
  Frame();  // starts the first load
  Settle();
  EXPECT_TRUE(HasText("Incoming Orders"));
  EXPECT_TRUE(HasText("R-e25")) << "newest first";
  EXPECT_TRUE(HasText("Needs accepting"));
  EXPECT_TRUE(HasText("Page 1"));
  EXPECT_TRUE(HasText("Next \u2192"));
  EXPECT_FALSE(HasText("\u2190 Previous"));

  Click("Next \u2192");
  Frame();
  Settle();
  EXPECT_TRUE(HasText("Page 2"));
  EXPECT_TRUE(HasText("R-e0"));
  EXPECT_TRUE(HasText("\u2190 Previous"));
  EXPECT_FALSE(HasText("Next \u2192"));

  // A filter returns to page 1; clicking the active one reloads it.
  Click("All");
  Frame();
  Settle();
  EXPECT_EQ(panel_->ListState().activeFilter, 1);
  EXPECT_EQ(panel_->ListState().page, 1);
  // Counted after the filter's own load has settled, so the one extra request below can come only
  // from the second click on the same pill.
  const size_t lists = cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/").size();
  Click("All");
  Frame();
  Settle();
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/").size(), lists + 1);

  // The order goes from the cloud without any event, so the panel learns of it by the explicit
  // refresh. 26 less one is 25, and the pager goes away.
  orders_->RemoveEntry("7", "e0");
  panel_->Refresh();
  Frame();
  Settle();
  EXPECT_EQ(panel_->ListState().total, 25);
  EXPECT_FALSE(HasText("Page 1")) << "25 orders: no pager";
}

TEST_F(PanelTest, CloudDownShowsSavedRowsOrTheErrorBlock) {
  // The cloud is down before the first frame, so no page has been loaded or saved yet and the
  // error block is all there is to show.
  CloudDown();
  Frame();
  Settle();
  EXPECT_TRUE(HasText("Couldn't load incoming orders"));
  EXPECT_TRUE(HasText("Try Again"));
  int failed = 0;
  // The reason follows the prefix and is not fixed here, so the drawn texts are scanned by prefix.
  // The same failure has to appear twice.
  for (const auto& t : fr_.Texts()) failed += t.Text.starts_with("Failed to load: ") ? 1 : 0;
  EXPECT_EQ(failed, 2) << "the message line and the error block";

  io::IncomingOrderEntry saved;
  saved.ID = "c1";
  saved.Reference = "R-c1";
  // Saved under store 7 and the filter the list starts on, which is where the retry looks. The
  // cloud is still down, so the row can come from nowhere else.
  ASSERT_THAT(module_->Cache()->Save(base::Background(), "7", "needs_action", {saved}, 1), IsOk());
  Click("Try Again");
  Frame();
  Settle();
  EXPECT_TRUE(HasText("R-c1"));
  EXPECT_TRUE(
      HasText("Showing saved orders \u2014 couldn't reach Brisko. Retrying in the background."));
  EXPECT_FALSE(HasText("Couldn't load incoming orders"));
}

TEST_F(PanelTest, SavedPageShowsWhileTheCloudIsAskedThenGoesStale) {
  io::IncomingOrderEntry saved;
  saved.ID = "c1";
  saved.Reference = "R-c1";
  // Saved before the first frame, so the first load already finds a page to show while its request
  // is held.
  ASSERT_THAT(module_->Cache()->Save(base::Background(), "7", "needs_action", {saved}, 1), IsOk());
  // The cloud holds the list request until the test lets it fail. The
  // handler outlives the test body: it holds what it waits on.
  auto release = std::make_shared<base::Signal>();
  cloud_->Handle("GET", "/v1/api/stores/incoming-orders/{store}/",
                 [release](const ::viza::testing::fakecloud::RecordedRequest&) {
                   // The limit lets the handler end by itself if the test fails before raising the
                   // signal.
                   release->WaitFor(10s);
                   return ::viza::testing::fakecloud::Reply::JSON(503, R"({"detail":"down"})");
                 });
  Frame();
  // Waits on the state instead of calling Settle, since the list request is still held at this
  // point.
  ASSERT_TRUE(Eventually([&] { return panel_->ListState().fromCache; }));
  Frame();
  EXPECT_TRUE(HasText("R-c1"));
  EXPECT_TRUE(HasText("Showing saved orders \u2014 checking for new ones\u2026"));
  // Saved rows and a running load go together: the rows are on screen while the request is open.
  EXPECT_TRUE(panel_->ListState().loading);
  Keep("checking");

  release->Raise();
  Settle();
  EXPECT_TRUE(HasText("R-c1"));
  EXPECT_TRUE(
      HasText("Showing saved orders \u2014 couldn't reach Brisko. Retrying in the background."));
  EXPECT_FALSE(HasText("Showing saved orders \u2014 checking for new ones\u2026"));
  EXPECT_FALSE(HasText("Couldn't load incoming orders"));
}

// Stop must return while the cloud is still working on its answer. The handler signals when it is
// entered and sets a flag when it gets past the wait, which shows on which side of the answer Stop
// returned.
TEST_F(PanelTest, StopCancelsAFetchInFlight) {
  auto entered = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  cloud_->Handle("GET", "/v1/api/stores/incoming-orders/{store}/",
                 [entered, release, answered](const ::viza::testing::fakecloud::RecordedRequest&) {
                   entered->Raise();
                   release->WaitFor(10s);
                   *answered = true;
                   return ::viza::testing::fakecloud::Reply::JSON(200,
                                                                  R"({"count":0,"results":[]})");
                 });
  Frame();
  // Without this wait Stop could run before the request was sent, and there would be no fetch to
  // cancel.
  ASSERT_TRUE(entered->WaitFor(10s));
  // TearDown stops the panel again, so Stop has to bear a second call.
  panel_->Stop();
  // Had Stop waited for the handler, the handler would have sat out its ten seconds and set the
  // flag first.
  EXPECT_FALSE(answered->load()) << "Stop did not wait for the cloud's answer";
  release->Raise();
}

TEST_F(PanelTest, EventsReloadOnlyWhenLoaded) {
  AddAll(1);
  // The bus has one worker: once the marker is delivered, so is the event.
  events_->Watch(*bus_, io::kTopicCountChanged);
  // The argument is the running total of markers seen since Watch, not the number for this call,
  // hence 1, 2 and 3 below.
  auto publishAndWait = [&](size_t markers) {
    ASSERT_THAT(
        bus_->Publish(base::Background(), io::kTopicOrderExpired, io::OrderExpiredPayload{}),
        IsOk());
    ASSERT_THAT(
        bus_->Publish(base::Background(), io::kTopicCountChanged, io::CountChangedPayload{}),
        IsOk());
    ASSERT_TRUE(events_->WaitFor(io::kTopicCountChanged, markers));
    // SettleActions and not Settle, because drawing a frame starts the first load and would spoil
    // the check that an event before it asks for nothing.
    SettleActions();
  };
  auto lists = [&] {
    return cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/").size();
  };
  publishAndWait(1);
  EXPECT_EQ(lists(), 0u) << "not loaded yet: dropped";
  Frame();
  Settle();
  const size_t loaded = lists();
  ASSERT_GT(loaded, 0u);
  publishAndWait(2);
  // More than before, not an exact number: the test does not fix how many list requests one event
  // may cause.
  EXPECT_GT(lists(), loaded) << "reloaded";

  // Once stopped, nothing reaches the screen.
  panel_->Stop();
  const size_t stopped = lists();
  // The test's own watcher is still on the bus and gets the marker, so the event has been handed
  // out by the time the requests are counted.
  publishAndWait(3);
  EXPECT_EQ(lists(), stopped);
}

// Follows a reject from the open order to the cloud: an empty custom reason sends nothing, a
// ready-made reason sends at once, and the order stays open afterwards.
TEST_F(PanelTest, RejectDialogFromTheOpenOrder) {
  nlohmann::json e = nlohmann::json::parse(EntryJSON("e1", "2026-03-01T10:00:00Z"));
  e["capabilities"]["can_reject"] = true;
  orders_->AddEntry("7", e.dump());
  // An open request with an empty id goes first and must be ignored. Had it been loaded, its path
  // would have an empty last part, the "/7//" looked for below.
  ASSERT_THAT(
      bus_->Publish(base::Background(), io::kTopicOpenEntryRequested, io::OpenEntryPayload{""}),
      IsOk());
  OpenFromBanner("e1");
  EXPECT_TRUE(HasText("R-e1"));
  Keep("detail");
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7//").size(), 0u);

  Click("Reject");
  // The press is taken while a frame is laid out, so a second frame is drawn before looking for
  // the dialog it opened.
  Frame();
  Frame();
  ASSERT_TRUE(HasText("Reject Order"));
  EXPECT_TRUE(HasText("Select a reason:"));
  Keep("reject-dialog");
  Click("Reject");  // the empty custom reason does nothing
  Frame();
  Frame();
  SettleActions();
  EXPECT_TRUE(orders_->Actions().empty());
  EXPECT_TRUE(panel_->RejectDialogShown());

  Click("Kitchen closed");
  Frame();
  SettleActions();
  ASSERT_EQ(orders_->Actions().size(), 1u);
  // The fake records an action as its verb, the order id and the request body, so this checks all
  // three at once.
  EXPECT_EQ(orders_->Actions()[0], R"(reject e1 {"reason":"Kitchen closed"})");
  EXPECT_FALSE(panel_->RejectDialogShown()) << "closed once the call returned";
  // The dialog's state changed when the answer was drained; its text leaves the screen with the
  // next frame.
  Frame();
  EXPECT_FALSE(HasText("Reject Order"));
  EXPECT_TRUE(HasText("R-e1"));

  Click("\u2190 Incoming Orders");
  Frame();
  Frame();
  EXPECT_FALSE(panel_->DetailState().open);
}

// The detail's own buttons: a fulfilment step sends the option's value, the
// linked order opens in the back office, Back returns to the list.
TEST_F(PanelTest, DetailButtonsReachTheirActions) {
  // Both openers below write here and the final count covers both, so an open caused by the
  // earlier step would show up too. The lock is there because an opener may run off the test's
  // thread.
  std::vector<std::string> opened;
  std::mutex openedMu;
  module_->SetURLOpenerForTesting([&](const std::string& url) {
    std::lock_guard lock(openedMu);
    opened.push_back(url);
    return base::OkStatus();
  });
  nlohmann::json e = nlohmann::json::parse(EntryJSON("e1", "2026-03-01T10:00:00Z"));
  // One option is an object and the other a bare string, and the panel must take both. The object
  // is drawn as "Mark Packed", from its value and not its label "Pack"; the unknown string is
  // drawn as it stands.
  e["available_fulfillment_actions"] = {{{"value", "mark_packed"}, {"label", "Pack"}},
                                        "custom_step"};
  // The button shows the last eight characters with the dashes left out, 12345678. The URL keeps
  // the whole id, and its slash must be escaped as %2F or it would split the path.
  e["channel_detail"] = {{"linked_order_id", "ab/cd-1234-5678"}};
  orders_->AddEntry("7", e.dump());
  OpenFromBanner("e1");
  ASSERT_TRUE(HasText("Mark Packed"));
  ASSERT_TRUE(HasText("custom_step"));
  Click("custom_step");
  Frame();
  SettleActions();
  ASSERT_FALSE(orders_->Actions().empty());
  EXPECT_EQ(orders_->Actions().back(), R"(transition e1 {"action":"custom_step"})");

  Settle();
  // Two presses while the browser is being asked are one open.
  base::Signal browser;
  module_->SetURLOpenerForTesting([&](const std::string& url) {
    // Waits before taking the lock, so the list is not locked while the browser is held. The
    // signal lives on the test's stack, which is why the actions are settled before the test ends.
    browser.WaitFor(60s);
    std::lock_guard lock(openedMu);
    opened.push_back(url);
    return base::OkStatus();
  });
  Click("View order #12345678");
  Frame();
  Frame();
  // The first press is still waiting in the opener, so this one arrives while an open is running
  // and must be dropped.
  Click("View order #12345678");
  Frame();
  Frame();
  browser.Raise();
  SettleActions();
  {
    std::lock_guard lock(openedMu);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].ends_with("/7/orders/ab%2Fcd-1234-5678")) << opened[0];
  }
  Click("\u2190 Incoming Orders");
  Frame();
  Frame();
  EXPECT_FALSE(panel_->DetailState().open);
}

// An order that can be accepted, acknowledged, rejected and prepared.
std::string ActionableEntry(const std::string& id, const std::string& created) {
  nlohmann::json e = nlohmann::json::parse(EntryJSON(id, created));
  // Accept needs no entry here: a plain EntryJSON order already shows that button.
  e["capabilities"]["can_reject"] = true;
  e["capabilities"]["can_acknowledge"] = true;
  // The panel draws this value as "Start Preparing", the label the tests press.
  e["available_fulfillment_actions"] = {"mark_processing"};
  return e.dump();
}

// The cloud holds an order action's answer while staff leave the order: its
// outcome is not shown on what they look at, and none is lost.
TEST_F(PanelTest, AnActionAnsweredAfterLeavingTheOrderReachesTheNoticeBoard) {
  // One way to leave an order with an action running. wantText is a prefix, since a failure's
  // reason follows it, and fail also decides whether the notice must be marked as a problem.
  struct Case {
    std::string name;
    std::vector<std::string> clicks;  // on the open order
    bool openAnother;                 // else Back to the list
    bool fail;
    std::string wantText;
  };
  const std::vector<Case> cases = {
      {"accept then back", {"Accept"}, false, true, "Accept failed: "},
      {"acknowledge then another order", {"Acknowledge"}, true, true, "Acknowledge failed: "},
      {"step then back", {"Start Preparing"}, false, true, "Start Preparing failed: "},
      {"reject then cancel and back",
       {"Reject", "Kitchen closed", "\u2190 Cancel"},
       false,
       true,
       "Reject failed: "},
      {"accepted after back", {"Accept"}, false, false, "Order accepted"},
  };
  // The order to switch to; the cases that go back to the list do not need it.
  orders_->AddEntry("7", EntryJSON("other", "2026-03-01T09:00:00Z"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e" + std::to_string(++n);
    orders_->AddEntry("7", ActionableEntry(id, fmt::format("2026-03-01T10:{:02}:00Z", n)));
    OpenFromBanner(id);
    // The record runs on across the cases, so each one compares with the count at its own start.
    const size_t sent = orders_->Actions().size();
    // Held before the click, so the answer cannot arrive before the test has left the order.
    orders_->HoldActions();
    for (const std::string& label : c.clicks) {
      ASSERT_TRUE(HasText(label)) << label;
      Click(label);
      Frame();
      Frame();
    }
    // If the action had already ended, the rest of the case would prove nothing about leaving
    // early.
    ASSERT_TRUE(panel_->ActionsBusy());
    if (c.openAnother) {
      // Open and not OpenFromBanner, whose Settle waits for all actions and would time out on the
      // held one.
      ASSERT_NO_FATAL_FAILURE(Open("other"));
      EXPECT_TRUE(HasText("R-other"));
    } else {
      Click("\u2190 Incoming Orders");
      Frame();
      Frame();
      ASSERT_FALSE(panel_->DetailState().open);
    }
    // The cloud goes down while the call is held and before it is released, so the call fails only
    // after staff have left the order.
    if (c.fail) CloudDown();
    orders_->ReleaseActions();
    Settle();
    // Brings the cloud back, since the next case has to load its order.
    orders_->RefuseDeviceCredential(0);
    orders_->RefuseStaffCredential(0);
    // A refused action is not recorded, so the count moves only in the case that succeeds.
    EXPECT_EQ(orders_->Actions().size(), c.fail ? sent : sent + 1);
    EXPECT_EQ(panel_->DetailState().actionMsg, "") << "nothing on what is shown";
    const std::vector<gui::Notice> notices = frame_.Notices().Pending();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Source, "Order R-" + id);
    EXPECT_TRUE(notices[0].Text.starts_with(c.wantText)) << notices[0].Text;
    EXPECT_EQ(notices[0].Problem, c.fail);
    if (c.fail) {
      bool logged = false;
      for (const nlohmann::json& r : logs_.Named("action failed")) {
        // The log also grows across cases, so a record counts only if it names this order. The
        // quotes make the id match as a whole value and not as part of a longer one.
        logged = logged || r.dump().find("\"" + id + "\"") != std::string::npos;
      }
      EXPECT_TRUE(logged);
    }
    // Takes the notice off the board; otherwise the next case would find two where it expects one.
    frame_.Notices().Seen(notices[0].ID);
  }
}

// While an action runs its control says so, and a second press or a second
// reject reason sends nothing and keeps the dialog until the first answers.
TEST_F(PanelTest, ARunningActionShowsAndTakesNoSecondPress) {
  orders_->AddEntry("7", ActionableEntry("e1", "2026-03-01T10:00:00Z"));
  OpenFromBanner("e1");
  orders_->HoldActions();
  Click("Accept");
  Frame();
  Frame();
  EXPECT_TRUE(HasText("Accepting\u2026"));
  EXPECT_FALSE(HasText("Accept")) << "its buttons stand aside";
  EXPECT_FALSE(HasText("Start Preparing"));
  orders_->ReleaseActions();
  Settle();
  ASSERT_EQ(orders_->Actions().size(), 1u);
  EXPECT_EQ(orders_->Actions()[0], "accept e1 {}");
  EXPECT_FALSE(HasText("Accepting\u2026"));
  EXPECT_EQ(panel_->DetailState().actionMsg, "Order accepted");

  orders_->AddEntry("7", ActionableEntry("e2", "2026-03-01T10:01:00Z"));
  OpenFromBanner("e2");
  orders_->HoldActions();
  Click("Reject");
  Frame();
  Frame();
  Click("Kitchen closed");
  Frame();
  Frame();
  EXPECT_TRUE(HasText("Rejecting\u2026"));
  // The first reason is still unanswered, so this press must send nothing.
  Click("Too busy right now");
  Frame();
  Frame();
  EXPECT_TRUE(panel_->RejectDialogShown()) << "open until the first reason is answered";
  orders_->ReleaseActions();
  Settle();
  // One accept and one reject: the second reason added no third entry.
  ASSERT_EQ(orders_->Actions().size(), 2u);
  EXPECT_EQ(orders_->Actions()[1], R"(reject e2 {"reason":"Kitchen closed"})");
  EXPECT_FALSE(panel_->RejectDialogShown());
  EXPECT_EQ(panel_->DetailState().actionMsg, "Order rejected");
  // Both orders stayed open until their answers came, so the outcomes went to the order's own
  // message and not to the notice board.
  EXPECT_TRUE(frame_.Notices().Pending().empty());
}

// The list keeps up with what changes its orders: an accept made here (no
// channel tells this till of its own actions), and an order event that
// arrives while a fetch runs (the cloud holds that fetch's answer, worked
// out before the event).
TEST_F(PanelTest, TheListFollowsAnAcceptAndAnEventDuringAFetch) {
  orders_->AddEntry("7", ActionableEntry("a1", "2026-03-01T10:00:00Z"));
  Frame();
  Settle();
  ASSERT_TRUE(HasText("Needs accepting"));
  OpenFromBanner("a1");
  Click("Accept");
  Frame();
  Settle();
  ASSERT_EQ(orders_->Actions().size(), 1u);
  Click("\u2190 Incoming Orders");
  Frame();
  // Each poll also draws, because HasText reads the last drawn frame and would never see a reload
  // that nobody drew. It waits for the text to come or, with want false, to go.
  auto listShows = [&](const std::string& text, bool want) {
    return Eventually(
        [&] {
          frame_.Drain();
          Frame();
          return HasText(text) == want && !panel_->ActionsBusy();
        },
        60s);
  };
  EXPECT_TRUE(listShows("Needs accepting", false)) << "the accepted order still reads pending";

  const size_t lists = cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/").size();
  orders_->HoldLists();
  ASSERT_THAT(bus_->Publish(base::Background(), io::kTopicOrderExpired, io::OrderExpiredPayload{}),
              IsOk());
  // The fetch must be held with its answer already worked out before a2 is added, so that answer
  // cannot contain a2.
  ASSERT_TRUE(Eventually(
      [&] {
        frame_.Drain();
        return orders_->ListsHeld() == 1;
      },
      60s));
  orders_->AddEntry("7", ActionableEntry("a2", "2026-03-01T11:00:00Z"));
  events_->Watch(*bus_, io::kTopicCountChanged);
  ASSERT_THAT(bus_->Publish(base::Background(), io::kTopicNewOrders, io::NewOrdersPayload{}),
              IsOk());
  ASSERT_THAT(bus_->Publish(base::Background(), io::kTopicCountChanged, io::CountChangedPayload{}),
              IsOk());
  ASSERT_TRUE(events_->WaitFor(io::kTopicCountChanged, 1));  // the event was delivered
  // Lets the panel take the event while the fetch is still open. If the fetch were released first,
  // it could end before the event, and an ordinary reload would satisfy the test.
  frame_.Drain();
  orders_->ReleaseLists();
  EXPECT_TRUE(listShows("R-a2", true)) << "the order that arrived during the fetch is missing";
  // At least two: the held fetch and another after it, the first that can bring a2.
  EXPECT_GE(cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/").size(), lists + 2);
}

// With the cloud down, a new pill or page says the list could not load
// instead of keeping the rows of the last one under it.
TEST_F(PanelTest, AFilterOrPageThatCannotLoadShowsNoRowsOfTheLastOne) {
  struct Case {
    const char* name;
    std::string click;
    std::string shown;  // a row of the list before
  };
  const std::vector<Case> cases = {
      {"filter", "Accepted", "R-e25"},
      {"next page", "Next \u2192", "R-e25"},
  };
  AddAll(26);
  Frame();
  Settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the CloudDown of the case before; in the first case there is nothing to undo.
    orders_->RefuseDeviceCredential(0);
    orders_->RefuseStaffCredential(0);
    // Returns to page 1 of the first filter from wherever the last case ended, so R-e25, the
    // newest row, is on screen again.
    Click("Needs Action");
    Frame();
    Settle();
    ASSERT_TRUE(HasText(c.shown));
    CloudDown();
    // Neither the Accepted list nor page 2 has been loaded while the cloud was up, so there is no
    // saved page to fall back on and the error must show.
    Click(c.click);
    Frame();
    Settle();
    EXPECT_FALSE(HasText(c.shown)) << "a row of the last list stays under the new one";
    EXPECT_TRUE(HasText("Couldn't load incoming orders"));
  }
}

// Opening an order is one load however often it is asked for while it runs
// (the banner pressed again; the cloud holds the detail's answer meanwhile).
TEST_F(PanelTest, ASecondOpenWhileTheOrderLoadsIsTheSameLoad) {
  const std::string entry = ActionableEntry("d1", "2026-03-01T10:00:00Z");
  orders_->AddEntry("7", entry);
  auto release = std::make_shared<base::Signal>();
  auto asked = std::make_shared<std::atomic<int>>(0);
  cloud_->Handle("GET", "/v1/api/stores/incoming-orders/{store}/{entry}/",
                 [release, asked, entry](const ::viza::testing::fakecloud::RecordedRequest&) {
                   // Counted on entry, before the wait, so a second load would be seen even while
                   // the first is held.
                   ++*asked;
                   release->WaitFor(60s);
                   return ::viza::testing::fakecloud::Reply::JSON(200, entry);
                 });
  // Publishes without waiting, unlike Open, which waits for a detail that is held back here.
  auto ask = [&] {
    ASSERT_THAT(
        bus_->Publish(base::Background(), io::kTopicOpenEntryRequested, io::OpenEntryPayload{"d1"}),
        IsOk());
  };
  ask();
  // The second ask has to come while the first load is truly running, so the test waits until the
  // cloud has been asked.
  ASSERT_TRUE(Eventually(
      [&] {
        frame_.Drain();
        return asked->load() == 1;
      },
      60s));
  // The bus has one worker: once the marker is delivered, so is the ask.
  events_->Watch(*bus_, io::kTopicCountChanged);
  ask();
  ASSERT_THAT(bus_->Publish(base::Background(), io::kTopicCountChanged, io::CountChangedPayload{}),
              IsOk());
  ASSERT_TRUE(events_->WaitFor(io::kTopicCountChanged, 1));
  // Runs anything the second ask queued for the frame, so a second load would have its chance to
  // start before the answer is released.
  frame_.Drain();
  Frame();
  EXPECT_TRUE(panel_->DetailState().loading);
  release->Raise();
  Settle();
  const detailState shown = panel_->DetailState();
  ASSERT_TRUE(shown.detail) << shown.err;
  EXPECT_EQ(shown.detail->ID, "d1");
  EXPECT_FALSE(shown.loading);
  EXPECT_EQ(asked->load(), 1) << "a second open started a second load";
}

// The badge leads to the phone handoff and not to the order under it, and Back leads to the list
// again.
TEST_F(PanelTest, UnreadBadgeOpensTheHandoff) {
  nlohmann::json e = nlohmann::json::parse(EntryJSON("e1", "2026-03-01T10:00:00Z"));
  // The channel id is a number and the unread count a string, and both must be read. 150 unread is
  // drawn as "99+"; the channel id ends the handoff's URL.
  e["thread_ref"] = {{"channel_id", 123}, {"unread_count", "150"}};
  orders_->AddEntry("7", e.dump());
  Frame();
  Settle();
  ASSERT_TRUE(HasText("99+"));
  Click("99+");
  Frame();
  Frame();
  EXPECT_TRUE(HasText("Reply on your phone"));
  EXPECT_TRUE(HasText("Scan to continue the conversation on R-e1 from your phone."));
  Keep("handoff");
  EXPECT_TRUE(panel_->Handoff().url.ends_with("/7/chat/123")) << panel_->Handoff().url;
  EXPECT_FALSE(panel_->DetailState().open) << "the badge does not open the order";
  Click("\u2190 Back");
  Frame();
  Frame();
  EXPECT_FALSE(panel_->Handoff().active);
  EXPECT_TRUE(HasText("R-e1"));
}

TEST_F(PanelTest, AnOrderFromTheBannerClosesTheHandoff) {
  nlohmann::json e = nlohmann::json::parse(EntryJSON("e1", "2026-03-01T10:00:00Z"));
  e["thread_ref"] = {{"channel_id", 123}, {"unread_count", "150"}};
  orders_->AddEntry("7", e.dump());
  orders_->AddEntry("7", EntryJSON("e2", "2026-03-01T10:01:00Z"));
  Frame();
  Settle();
  Click("99+");
  Frame();
  Frame();
  ASSERT_TRUE(HasText("Reply on your phone"));
  // The handoff covers the list when the banner's request arrives; the order must take its place,
  // not open beneath it.
  OpenFromBanner("e2");
  Frame();
  EXPECT_FALSE(panel_->Handoff().active);
  EXPECT_FALSE(HasText("Reply on your phone"));
  EXPECT_TRUE(HasText("R-e2"));
}

// Accepting an order reloads it, and the fresh detail must not wipe the message about the accept.
TEST_F(PanelTest, TheOutcomeOfAnActionOutlastsItsReload) {
  orders_->AddEntry("7", EntryJSON("e1", "2026-03-01T10:00:00Z"));
  OpenFromBanner("e1");
  ASSERT_TRUE(HasText("Accept"));
  // Counted once the order is open, so any further request for it is the reload after the accept.
  const size_t loads = cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/e1/").size();
  Click("Accept");
  Frame();
  ASSERT_TRUE(Eventually([&] {
    frame_.Drain();  // the accept answers on the frame, then the reload starts
    return cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/e1/").size() > loads;
  }));
  Settle();
  Frame();
  EXPECT_EQ(orders_->Actions().back(), "accept e1 {}");
  EXPECT_TRUE(HasText("Order accepted"));
  Keep("accepted");
}

// An action's outcome, a success or a failure, shows beside the title and
// moves no card under the pointer.
TEST_F(PanelTest, AnActionsOutcomeMovesNoCard) {
  struct Case {
    const char* name;
    bool fail;
    const char* want;
  } cases[] = {{"accepted", false, "Order accepted"}, {"refused", true, "Accept failed: "}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(++n);
    orders_->AddEntry("7", ActionableEntry(id, fmt::format("2026-03-01T11:{:02}:00Z", n)));
    OpenFromBanner(id);
    // The places of two texts in the cards stand in for the cards themselves: if the message
    // pushed the layout down, these would move.
    auto cardTitles = [&] {
      std::vector<gui::RectF> out;
      for (const char* t : {"Items", "Total"}) {
        for (const auto& r : components::TextsOf(fr_, t)) out.push_back(r.Bounds);
      }
      return out;
    };
    const std::vector<gui::RectF> before = cardTitles();
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(before.empty());
    // After the order has loaded, so that only the accept meets the failure.
    if (c.fail) CloudDown();
    Click("Accept");
    Frame();
    SettleActions();
    Settle();
    orders_->RefuseDeviceCredential(0);
    orders_->RefuseStaffCredential(0);
    const detailState s = panel_->DetailState();
    ASSERT_TRUE(s.actionMsg.starts_with(c.want)) << s.actionMsg;
    bool shown = false;
    for (const auto& t : fr_.Texts()) shown = shown || t.Text.starts_with(c.want);
    EXPECT_TRUE(shown) << "the outcome is not drawn";
    EXPECT_EQ(cardTitles(), before) << "the outcome moved the cards";
    Click("\u2190 Incoming Orders");
    Frame();
  }
}

// The cards' ages and the acknowledge hint follow the clock: the screen asks
// for a frame when the first of them changes and draws it without a reload,
// and a card whose age gains a digit moves nothing staff aim at.
TEST_F(PanelTest, CardAgesFollowTheClockWithoutAReloadAndHoldStill) {
  const base::Time t0 = base::ParseRFC3339("2026-03-01T12:00:00Z").value();
  base::FakeClock clock(t0);
  panel_->Stop();
  // Replaces the fixture's panel with one that reads the test's clock; the old one is stopped
  // first so that it no longer works on the same bus and frame queue.
  panel_ = NewPanel(module_, bus_, &frame_, logs_.Logger(), {.Clock = &clock});
  ASSERT_NE(panel_, nullptr);
  // At 9 min 30 s this order is 30 seconds short of "10 min ago". The other, at 11 h 59 min, is
  // one minute short of twelve hours, where its hint also goes.
  orders_->AddEntry("7", EntryJSON("new", base::FormatRFC3339(t0 - 9min - 30s)));
  nlohmann::json ack =
      nlohmann::json::parse(EntryJSON("ack", base::FormatRFC3339(t0 - 11h - 59min)));
  ack["status"] = "accepted";
  ack["capabilities"] = {{"can_acknowledge", true}};
  orders_->AddEntry("7", ack.dump());
  Frame();
  Settle();
  auto subtitleHas = [&](const std::string& age) {
    // The name before and the separator after pin the age to its place in a card's subtitle, so a
    // longer or different age does not match.
    return std::ranges::any_of(fr_.Texts(), [&](const auto& t) {
      return t.Text.starts_with("Ada Obi  \u00b7  " + age + "  \u00b7  ");
    });
  };
  auto areas = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
    return out;
  };
  ASSERT_TRUE(subtitleHas("9 min ago"));
  ASSERT_TRUE(subtitleHas("11 hr ago"));
  ASSERT_TRUE(HasText("Needs acknowledging"));
  const std::vector<gui::RectF> before = areas();
  const size_t lists = cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/").size();

  struct Step {
    const char* name;
    // The earliest change on screen decides. At first that is the newer order's tenth minute, 30 s
    // away. Then its next is 60 s off, but the older order reaches twelve hours in 30 s, so the
    // wait is 30 s again.
    std::chrono::seconds redrawIn;  // the frame the screen asked for
    const char* newAge;
    const char* ackAge;
    bool acknowledge;
  } steps[] = {
      {"a digit more", 30s, "10 min ago", "11 hr ago", true},
      {"past twelve hours", 30s, "10 min ago", "12 hr ago", false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(fr_.RedrawAt().has_value()) << "no frame asked for while ages run";
    EXPECT_EQ(*fr_.RedrawAt(), fr_.Now() + st.redrawIn);
    // Ages are read from the clock while the asked frame is measured on the runner's time, so both
    // have to move by the same step.
    clock.Advance(st.redrawIn);
    fr_.Advance(st.redrawIn);
    Frame();
    EXPECT_TRUE(subtitleHas(st.newAge)) << "the newer order reads " << st.newAge;
    EXPECT_TRUE(subtitleHas(st.ackAge)) << "the older order reads " << st.ackAge;
    EXPECT_EQ(HasText("Needs acknowledging"), st.acknowledge);
    EXPECT_EQ(areas(), before) << "a card or control moved when an age changed";
  }
  // An unchanged request count shows that the new ages came from drawing alone.
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/").size(), lists)
      << "the ages changed by a reload, not by the clock";
}

// A reload shows the saved page's banner while the cloud is asked, and a
// list error or an action's outcome shows on the message line; neither moves
// a card, a pill or Refresh under the pointer.
TEST_F(PanelTest, TheCacheBannerAndTheMessageLineMoveNoCard) {
  AddAll(3);
  Frame();
  Settle();
  ASSERT_TRUE(HasText("R-e2"));
  auto areas = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
    return out;
  };
  const std::vector<gui::RectF> before = areas();

  // Holding the new list keeps the panel on its saved page, which the first load left behind, long
  // enough to measure it.
  orders_->HoldLists();
  panel_->Refresh();
  Frame();
  ASSERT_TRUE(Eventually([&] {
    frame_.Drain();
    const listView v = panel_->ListState();
    return v.fromCache && v.loading;
  }));
  Frame();
  ASSERT_TRUE(HasText("Showing saved orders \u2014 checking for new ones\u2026"));
  EXPECT_EQ(areas(), before) << "the saved page's banner moved the cards";

  orders_->ReleaseLists();
  Settle();
  ASSERT_FALSE(HasText("Showing saved orders \u2014 checking for new ones\u2026"));
  // Checked both ways: the banner must not push the cards when it comes nor pull them back when it
  // goes.
  EXPECT_EQ(areas(), before) << "the banner's going moved the cards";

  // Without a pairing the refresh fails with its own message, while the rows already on screen
  // stay.
  Unpair();
  Click("Refresh");
  Frame();
  Settle();
  ASSERT_TRUE(HasText(std::string(kNotPairedListText)));
  ASSERT_TRUE(HasText("R-e2")) << "the rows shown stay";
  EXPECT_EQ(areas(), before) << "the message line moved the cards";
}

// A new order is listed first and an order taken elsewhere leaves the list:
// while the pointer works over the cards they stay where they are (a press
// opens the order drawn under it), and the list takes the change once the
// pointer rests, leaves the cards or leaves the window.
TEST_F(PanelTest, AReloadMovesNoCardUnderAPointerWorkingOverThem) {
  auto areas = [&] {
    std::vector<gui::RectF> out;
    for (const auto& a : fr_.Areas()) out.push_back(a.Bounds);
    return out;
  };
  auto centre = [&](const std::string& text) {
    const gui::RectF b = components::TextBounds(fr_, text);
    return gui::PointF{(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2};
  };
  // The list's rows once its reload for an order event has landed.
  auto reloadedTo = [&](std::vector<std::string> ids) {
    ASSERT_THAT(bus_->Publish(base::Background(), io::kTopicNewOrders, io::NewOrdersPayload{}),
                IsOk());
    ASSERT_TRUE(Eventually(
        [&] {
          frame_.Drain();
          const listView v = panel_->ListState();
          std::vector<std::string> got;
          for (const auto& e : v.orders) got.push_back(e.ID);
          return !v.loading && got == ids;
        },
        60s))
        << "the list never reloaded";
    Settle();
  };
  AddAll(3);  // e2, e1, e0: newest first
  Frame();
  Settle();
  ASSERT_TRUE(HasText("R-e1"));
  // The cases build on each other: n1 comes in the first, goes in the second, and n2 comes in the
  // third. release is the pointer's act that must let the held change through.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> ids;
    std::function<void()> release;
  } cases[] = {
      {"a new order, the pointer rests",
       [&] { orders_->AddEntry("7", EntryJSON("n1", "2026-03-01T11:00:00Z")); },
       {"n1", "e2", "e1", "e0"},
       [&] { fr_.Advance(1600ms); }},
      {"an order taken elsewhere, the pointer leaves the cards",
       [&] { orders_->RemoveEntry("7", "n1"); },
       {"e2", "e1", "e0"},
       [&] { fr_.Move(centre("Incoming Orders")); }},
      {"a new order, the pointer leaves the window",
       [&] { orders_->AddEntry("7", EntryJSON("n2", "2026-03-01T12:00:00Z")); },
       {"n2", "e2", "e1", "e0"},
       [&] { fr_.Leave(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Staff move onto a card, as to press it.
    fr_.Move(centre("R-e1"));
    Frame();
    Frame();
    const std::vector<gui::RectF> before = areas();
    const gui::RectF card = components::TextBounds(fr_, "R-e1");
    c.change();
    ASSERT_NO_FATAL_FAILURE(reloadedTo(c.ids));
    const gui::PointF at = centre("R-e1");
    // A small move shows the pointer still at work over the card, so the cards must go on holding.
    fr_.Move({at.X + 2, at.Y});
    Frame();
    const std::vector<gui::RectF> after = areas();
    // The sizes must match before the loop below may index both lists.
    ASSERT_EQ(after.size(), before.size()) << "the reload changed the cards under the pointer";
    for (size_t i = 0; i < before.size(); ++i) {
      ASSERT_TRUE(after[i] == before[i]) << "the reload moved a card's area from y "
                                         << before[i].Min.Y << " to y " << after[i].Min.Y;
    }
    EXPECT_TRUE(components::TextBounds(fr_, "R-e1") == card) << "R-e1 left its place";
    ASSERT_TRUE(fr_.RedrawAt().has_value()) << "no frame asked for when the pointer has rested";
    c.release();
    Frame();
    Frame();
    ASSERT_TRUE(HasText("R-" + c.ids.front())) << "the list never took the change";
    // R-e2 was on screen before this change too, so finding it says nothing here; the list has
    // taken the change when R-n1 is gone.
    if (c.ids.front() == "e2") {
      EXPECT_FALSE(HasText("R-n1"));
    }
  }
  // While held, a press lands on the order drawn under it.
  fr_.Move(centre("R-e1"));
  Frame();
  Frame();
  orders_->AddEntry("7", EntryJSON("n3", "2026-03-01T13:00:00Z"));
  // The state already lists n3 first while the screen still holds the old order. A press resolved
  // against the new positions would open a different order than the one drawn.
  ASSERT_NO_FATAL_FAILURE(reloadedTo({"n3", "n2", "e2", "e1", "e0"}));
  Frame();
  fr_.Click(centre("R-e1"));
  Frame();
  // Waits for the id alone, which tells which order the press reached; its detail need not have
  // loaded.
  ASSERT_TRUE(Eventually([&] {
    frame_.Drain();
    return !panel_->DetailState().entryID.empty();
  }));
  EXPECT_EQ(panel_->DetailState().entryID, "e1");
}

}  // namespace
}  // namespace viza::ui::incoming_screen::incoming_orders_test
