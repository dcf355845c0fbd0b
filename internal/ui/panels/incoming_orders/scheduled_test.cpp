/*
 * Drives the meal-collection flow without a window, against a fake cloud, a journal in a real
 * database file and a frame whose queued answers are applied on request. A typical test sets what
 * the cloud will reply, fills editors and boxes as staff would, calls a panel method, and checks
 * the banner, the pending list, the journal rows and the requests the cloud received. Answers land
 * when the frame is drained, so whatever a test does between the call and Run() happens while the
 * answer is still on its way. Cases in a loop share the cloud, the events and the journal, so many
 * expectations count from a figure taken at the start of the case.
 */
#include "internal/ui/panels/incoming_orders/scheduled.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/ids.h"
#include "internal/modules/incoming_orders/cloud_fixture_test.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/mealplans.h"
#include "internal/ui/panels/incoming_orders/scheduled_text.h"

namespace viza::ui::incoming_screen::scheduled_test {
namespace {

namespace io = ::viza::incoming_orders;
using base::testing::IsOk;
using nlohmann::json;
using ::viza::testing::fakecloud::FakeMealPlans;
using ::viza::testing::fakecloud::Reply;
using namespace std::chrono_literals;

// The 7 in both paths is the store half of who_; a test signed in to another store would not find
// its requests under them.
constexpr std::string_view kResolve = "/v1/api/plans/7/passes/resolve/";
constexpr std::string_view kAssisted = "/v1/api/plans/7/passes/assisted-resolve/";

// Keeps analytics events in memory for a test to look up by name. The lock lets an event arrive on
// one thread while the test reads on another.
class Events : public analytics::Sink {
 public:
  // Parsing on arrival means an event that is not valid JSON throws here instead of failing a
  // later lookup.
  void Enqueue(std::string_view data) override {
    std::lock_guard lock(mu_);
    events_.push_back(json::parse(data));
  }
  void TriggerFlush() override {}
  // Returns copies in order of arrival, so the caller needs no lock to read them. Nothing is ever
  // removed, so counts grow over a whole test, also across panels.
  std::vector<json> Named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const json& e : events_) {
      if (e["event_name"] == name) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<json> events_;
};

// One planned meal as the cloud describes it, at version 2 and not yet sent to the kitchen. The
// names in allowed_actions use underscores, while runScheduled takes hyphens: "check_in" here
// permits runScheduled("check-in").
json Occ(const std::string& id, json allowed = {"check_in", "release"}) {
  return {{"id", id},
          {"version", 2},
          {"execution_status", "unreleased"},
          {"allowed_actions", std::move(allowed)},
          {"customer", {{"id", 1}, {"name", "Ada Obi"}}},
          {"fulfillment_start_at", "2024-05-07T11:00:00Z"},
          {"fulfillment_end_at", "2024-05-07T12:00:00Z"},
          {"timezone", "Africa/Lagos"},
          {"items", {{{"name", "Jollof rice"}, {"quantity", "1.000"}, {"unit", "plate"}}}}};
}

// A walk-in item. All of them share product 11 and the same quantity, so two picks give two equal
// entries in a request's items and differ just in their selection ids. An empty menu is used for a
// fixed basket.
json Sel(const std::string& id, const std::string& menu, bool available = true) {
  return {{"selection_id", id},   {"menu_version_id", menu},       {"available", available},
          {"product_id", 11},     {"quantity", "1.000"},           {"unit", "plate"},
          {"name", "Rice " + id}, {"options", {{"spice", "mild"}}}};
}

// A checked pass of store 7: one meal shown, two on the pass, three walk-in
// selections over two menus.
json Pass() {
  // Look-alike values differ on purpose, so that a mix-up shows: the subscription is at version 3
  // and the meal at 2, and the channel is ready at 12:30 while the pass as a whole says 12:45.
  // Keep them apart when editing.
  return {{"store_id", 7},
          {"resolution_token", "tok-1"},
          {"timezone", "Africa/Lagos"},
          {"customer", {{"id", 1}, {"name", "Ada Obi"}, {"phone_number", "+234 801 234 4567"}}},
          {"subscription", {{"id", "sub-1"}, {"version", 3}, {"available_units", 4}}},
          {"occurrence", Occ("occ-1")},
          {"eligible_occurrences", {Occ("occ-1"), Occ("occ-2")}},
          {"eligible_selections", {Sel("s1", "mv-1"), Sel("s2", "mv-1"), Sel("s3", "mv-2")}},
          {"fulfillment_channels",
           {{{"id", 5}, {"name", "Counter"}, {"estimated_ready_at", "2024-05-07T12:30:00Z"}}}},
          {"default_fulfillment_channel_id", 5},
          {"estimated_ready_at", "2024-05-07T12:45:00Z"},
          {"allowed_actions", {"walk_in"}}};
}

// The flow over the fake cloud's plans and a journal in a real database
// file. The work answers on a queued frame that only Run() drains, so a
// test decides what happens while an answer is on its way.
class ScheduledFlowTest : public io::CloudFixture {
 protected:
  // Open() comes last because Deps() hands the panel the service and journal as they are at that
  // moment.
  void SetUp() override {
    CloudFixture::SetUp();
    SignInStaff();
    plans_ = std::make_unique<FakeMealPlans>(*cloud_);
    service_ = std::make_unique<io::Service>(*client_, logs_.Logger());
    journal_ = std::make_shared<io::Cache>(db_, logs_.Logger());
    facade_ = analytics::NewFacade(events_, "anon", "1.0", logs_.Logger());
    Open();
  }
  // Users go before what they use. The panel holds bare pointers to the frame and the service, so
  // it is destroyed first, and the journal lets go of the second connection before that is closed.
  // Only a test that called Restart() has one.
  void TearDown() override {
    panel_.reset();
    journal_.reset();
    if (second_) {
      EXPECT_THAT(second_->Close(), IsOk());
    }
    second_.reset();
    service_.reset();
    plans_.reset();
    CloudFixture::TearDown();
  }
  // The identity and analytics callbacks read the fixture at each call, so assigning who_ changes
  // the signed-in staff at once. The service, journal and timeout are taken when the panel is
  // built: after changing noService_, journal_ or timeout_, call Open() for it to count.
  scheduledDeps Deps() {
    return scheduledDeps{.frame = &frame_,
                         .logger = logs_.Logger(),
                         .hasAccounts = true,
                         .identity = [this] { return who_; },
                         .analytics = [this] { return facade_; },
                         .service = noService_ ? nullptr : service_.get(),
                         .journal = journal_,
                         .taskTimeout = timeout_};
  }
  // A fresh sub-screen, opened and with its journal read.
  void Open() {
    // Only the panel is new. The journal, the cloud's request log, the events and who_ carry over,
    // so an action left unanswered by an earlier panel shows up as pending again.
    panel_ = std::make_unique<scheduledPanel>(Deps());
    panel_->openScheduled();
    Run();
  }
  // The till restarted: a new connection to the same file and a new screen.
  void Restart() {
    // The old panel is destroyed before the file is opened again, and nothing but the file links
    // the two screens, so whatever the new one lists was really written. db_ stays open beside the
    // second connection.
    panel_.reset();
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    second_ = std::shared_ptr<store::SQLiteStore>(std::move(db).value());
    journal_ = std::make_shared<io::Cache>(second_, logs_.Logger());
    Open();
  }
  // Lets what was started answer on the frame, then one frame's update.
  void Run() {
    // Waits on working(), not busy(), so that a journal read is waited for as well as a check or
    // an action. The update comes after the wait; anything it starts, such as a read for newly
    // signed-in staff, is left to the next Run().
    ASSERT_TRUE(viza::testing::Eventually(
        [&] {
          frame_.Drain();
          return !panel_->working();
        },
        60s))
        << "still working: " << panel_->message;
    panel_->updateScheduledState();
  }
  void Check(const std::string& code) {
    panel_->code.SetText(code);
    panel_->resolveScheduled(false);
    Run();
  }
  // Six digits go out as a short code, which is not tracked, so this helper adds no qr_scanned
  // event. A failed assertion leaves the helper but not the calling test.
  void CheckPass() {
    plans_->SetResolution("7", Reply::JSON(200, Pass().dump()));
    Check("123456");
    ASSERT_TRUE(panel_->resolution.has_value()) << panel_->message << " / " << panel_->detail;
  }
  // Reads the rows of uid-1 in store 7 whoever is signed in, which lets a test see what is left
  // after another staff member took over. A failed read is reported and counts as no rows.
  std::vector<io::ScheduledRequest> Journal() {
    auto got = journal_->LoadScheduledRequests(base::Background(), "uid-1", "7");
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::vector<io::ScheduledRequest>{};
  }
  // Removing a journal row fails until Unstick().
  void StickJournal() {
    // The trigger aborts deletes of journal keys alone, so saving and reading requests still work.
    // It is stored in the database file and therefore outlasts a new panel; a test must call
    // Unstick() to get past it.
    ASSERT_TRUE(db_->Exec(base::Background(),
                          "CREATE TRIGGER journal_stuck BEFORE DELETE ON settings "
                          "WHEN OLD.key LIKE 'scheduled-request:%' "
                          "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END")
                    .ok());
  }
  void Unstick() { ASSERT_TRUE(db_->Exec(base::Background(), "DROP TRIGGER journal_stuck").ok()); }
  // Compares whole strings and reports all three differences. A failure points at this helper
  // rather than the case, which is why the loops set SCOPED_TRACE.
  void Expect(components::StatusTone tone, const std::string& message, const std::string& detail) {
    EXPECT_EQ(panel_->message, message);
    EXPECT_EQ(panel_->detail, detail);
    EXPECT_EQ(panel_->tone, tone);
  }

  std::unique_ptr<FakeMealPlans> plans_;
  std::unique_ptr<io::Service> service_;
  std::shared_ptr<io::Cache> journal_;
  // Stays null until Restart(), which makes it the connection that journal_ works on.
  std::shared_ptr<store::SQLiteStore> second_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  analytics::Facade facade_;
  // (actor, store) as the panel's identity callback returns it; an empty pair means nobody is
  // signed in.
  std::pair<std::string, std::string> who_{"uid-1", "7"};
  bool noService_ = false;
  // How long the next panel's checks and actions may take. It is generous so that a slow machine
  // does not turn an answer into a timeout.
  std::chrono::milliseconds timeout_ = 20s;
  // Declared above panel_ because members are destroyed in reverse order and the frame must
  // outlive the panel.
  gui::QueuedFrame frame_;
  std::unique_ptr<scheduledPanel> panel_;
};

// Spaces and hyphens are dropped before counting, so "123-456" is the short code 123456, while
// five digits go as a token. Six Arabic-Indic digits are a token too: only ASCII digits make a
// short code. The literal "12\xff" is split from "3456" because a hex escape would otherwise
// swallow the digits after it. The three bytes \xed\xa0\x80 encode a lone surrogate, which UTF-8
// forbids, and each becomes its own replacement character.
TEST_F(ScheduledFlowTest, CodesAreShortCodesOrTrimmedTokensAndOnlyTokenPassesAreTracked) {
  plans_->SetResolution("7", Reply::JSON(200, Pass().dump()));
  struct Case {
    std::string typed;
    json body;
  } cases[] = {
      {"123 456", {{"short_code", "123456"}}},
      {"123-456", {{"short_code", "123456"}}},
      {"12345", {{"token", "12345"}}},
      {" a-token ", {{"token", "a-token"}}},
      {"\u0661\u0662\u0663\u0664\u0665\u0666", {{"token", "\u0661\u0662\u0663\u0664\u0665\u0666"}}},
      // Bytes that are not UTF-8 reach the check as the editor holds them,
      // replacement characters, and go as a token.
      {"12\xff"
       "3456",
       {{"token", "12\ufffd3456"}}},
      {"tok-\xed\xa0\x80", {{"token", "tok-\ufffd\ufffd\ufffd"}}},
  };
  // The number of qr_scanned events expected so far. The two short codes leave it alone and the
  // five tokens raise it to 5, where it must stay for the rest of the test.
  size_t tracked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Clears the previous case's pass, so that the resolution found below can only come from this
    // check.
    panel_->resetScheduledPreview();
    Check(c.typed);
    auto sent = cloud_->RequestsTo("POST", kResolve);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(json::parse(sent.back().Body), c.body);
    EXPECT_TRUE(panel_->resolution.has_value());
    if (c.body.contains("token")) ++tracked;
    auto qr = events_->Named("qr_scanned");
    ASSERT_EQ(qr.size(), tracked);
    if (!qr.empty()) {
      // The properties are compared whole, so an event that also carried the scanned token would
      // fail.
      EXPECT_EQ(qr.back()["properties"], (json{{"store_id", "7"}}));
    }
  }
  // Check again repeats the token check untracked; a refused token is not
  // tracked either.
  panel_->refreshScheduled();
  Run();
  // The repeat sends the payload kept from the last check, here that of the last case, with the
  // same replacement characters in it.
  EXPECT_EQ(json::parse(cloud_->RequestsTo("POST", kResolve).back().Body),
            cases[std::size(cases) - 1].body);
  plans_->SetResolution("7", Reply::JSON(404, R"({"detail":"Not found."})"));
  panel_->resetScheduledPreview();
  Check("some-token");
  EXPECT_EQ(events_->Named("qr_scanned").size(), tracked);
  Expect(components::ToneDanger, "Couldn't find that meal plan or order at this branch.",
         "Not found.");
  EXPECT_EQ(panel_->code.Text(), "") << "emptied for the next scan";
  EXPECT_TRUE(panel_->focusCode);

  // An answer without a pass authorisation is no checked pass.
  json tokenless = Pass();
  // The reply is a 200 with the customer and meals in place but an empty token. Later actions send
  // that token, so the panel treats the check as failed, with its general advice as the detail
  // because the server gave no reason.
  tokenless["resolution_token"] = "";
  plans_->SetResolution("7", Reply::JSON(200, tokenless.dump()));
  Check("another-token");
  EXPECT_FALSE(panel_->resolution.has_value());
  Expect(components::ToneDanger, "Couldn't check this pass.",
         "Check the connection and scan again.");
  EXPECT_EQ(events_->Named("qr_scanned").size(), tracked);
}

// These refusals are decided inside the call itself: busy() is read straight after it, without
// Run(). The signed-out case stands last because who_ stays empty from then on, and each case
// reopens the panel to start from blank editors and boxes.
TEST_F(ScheduledFlowTest, ChecksRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    // Takes the panel as an argument because Open() replaces it for each case.
    std::function<void(scheduledPanel&)> setUp;
    bool assisted;
    std::string message, detail;
  } cases[] = {
      {"empty code", [](scheduledPanel& p) { p.code.SetText("  "); }, false,
       "Scan the customer's pass or type their 6-digit code.", ""},
      {"ID box without a reason",
       [](scheduledPanel& p) {
         p.identity.Value = true;
         p.reason.SetText("   ");
       },
       true, "A manager must check the customer's ID and say how.",
       "Tick the ID box and fill in how you checked."},
      {"nobody found",
       [](scheduledPanel& p) {
         p.identity.Value = true;
         p.reason.SetText("Driver's licence");
       },
       true, "Find the customer first.", "Search by name or phone, then pick their meal plan."},
      {"signed out",
       [this](scheduledPanel& p) {
         // Clearing who_ is not enough by itself; the update is what makes the panel take note
         // that nobody is signed in.
         who_ = {};
         p.updateScheduledState();
         p.code.SetText("123456");
       },
       false, "Sign in to this store to check a pass.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    c.setUp(*panel_);
    panel_->resolveScheduled(c.assisted);
    EXPECT_FALSE(panel_->busy());
    Expect(components::ToneWarning, c.message, c.detail);
  }
  EXPECT_TRUE(cloud_->RequestsTo("POST", kResolve).empty());
  EXPECT_TRUE(cloud_->RequestsTo("POST", kAssisted).empty());
}

// With an order on screen and no pass, the check is two calls in one task: a GET of the occurrence
// yields its kitchen order id, and the assisted check is then posted with that id. For occ-1 that
// is "ko-9".
TEST_F(ScheduledFlowTest, ManagerCheckOfAnOrderLooksItsOccurrenceUpFirst) {
  plans_->SetResolution("7", Reply::JSON(200, Pass().dump()));
  plans_->SetOccurrenceReference("7", "occ-1", R"({"execution_order_id": "ko-9"})");
  // A null id stands for an order that has not reached the kitchen; the task stops after the
  // lookup and posts nothing.
  plans_->SetOccurrenceReference("7", "occ-early", R"({"execution_order_id": null})");
  io::IncomingOrderDetail order;
  order.Reference = "57";
  order.CustomerName = "Ada Obi";
  order.ScheduledCommerce = io::ScheduledLink{.OccurrenceID = "occ-1"};

  panel_->openScheduledFor(&order);
  panel_->identity.Value = true;
  panel_->reason.SetText(" Driver's licence ");
  panel_->resolveScheduled(true);
  Run();
  auto sent = cloud_->RequestsTo("POST", kAssisted);
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared: the reason is trimmed, and the kitchen order id takes the place of
  // a chosen subscription.
  EXPECT_EQ(json::parse(sent[0].Body), (json{{"recipient_identity_checked", true},
                                             {"reason", "Driver's licence"},
                                             {"execution_order_id", "ko-9"}}));
  ASSERT_TRUE(panel_->occurrence.has_value());
  EXPECT_EQ(panel_->occurrence->ID, "occ-1");
  Expect(components::ToneInfo, "Pass checked. Nothing has been charged or handed over yet.", "");
  EXPECT_EQ(panel_->recipient.Text(), "Ada Obi");
  // channel is a position in the pass's channel list, not an id: the default id 5 is the first
  // entry, so 0.
  EXPECT_EQ(panel_->channel, 0) << "the default channel";
  EXPECT_TRUE(events_->Named("qr_scanned").empty());

  // Check again looks the reference up again (the id was the task's own).
  panel_->refreshScheduled();
  Run();
  // One lookup for each of the two checks. The order id is not remembered between them, so Check
  // again sees a change the kitchen made meanwhile.
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/plans/7/occurrences/occ-1/").size(), 2u);
  EXPECT_EQ(json::parse(cloud_->RequestsTo("POST", kAssisted).back().Body)["execution_order_id"],
            "ko-9");

  // An order the kitchen has not got yet cannot be verified without a pass.
  order.ScheduledCommerce->OccurrenceID = "occ-early";
  // Opened again because the new occurrence id has to reach the panel through openScheduledFor;
  // changing the test's order is not enough.
  panel_->openScheduledFor(&order);
  panel_->identity.Value = true;
  panel_->reason.SetText("Passport");
  panel_->resolveScheduled(true);
  Run();
  Expect(components::ToneWarning,
         "This order hasn't reached the kitchen yet, so it can't be verified without a pass.", "");
  // Still the two posts from before.
  EXPECT_EQ(cloud_->RequestsTo("POST", kAssisted).size(), 2u);

  // An id from the cloud that holds "/" and ".." stays one path segment.
  order.ScheduledCommerce->OccurrenceID = "../x/..";
  panel_->openScheduledFor(&order);
  panel_->identity.Value = true;
  panel_->reason.SetText("Passport");
  // Emptied so that the single request expected below is this lookup. It has no prepared answer,
  // and no assisted check follows it.
  cloud_->ClearRequests();
  panel_->resolveScheduled(true);
  Run();
  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Each slash inside the id is sent as %2F, so "../x/.." cannot climb out of the occurrences
  // path. The dots may stay, as the segment as a whole is not "..".
  EXPECT_EQ(reqs[0].Path, "/v1/api/plans/7/occurrences/..%2Fx%2F../");
}

// The pass holds occ-1 and occ-2 and shows occ-1 by itself. An order for occ-2 switches the
// display to that meal; one for occ-9 is not on the pass, so occ-1 stays shown under a warning
// naming the order. A reference that already begins with "#" does not get a second one, and an
// empty one is replaced by words.
TEST_F(ScheduledFlowTest, PassForAnotherMealThanTheOrders) {
  plans_->SetResolution("7", Reply::JSON(200, Pass().dump()));
  struct Case {
    std::string occurrence, reference, shown, message;
  } cases[] = {
      {"occ-9", "57", "occ-1", "This pass doesn't match order #57."},
      {"occ-9", "#57", "occ-1", "This pass doesn't match order #57."},
      {"occ-9", "", "occ-1", "This pass doesn't match order from Incoming Orders."},
      {"occ-2", "57", "occ-2", "Pass checked. Nothing has been charged or handed over yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.occurrence + " " + c.reference);
    io::IncomingOrderDetail order;
    order.Reference = c.reference;
    order.ScheduledCommerce = io::ScheduledLink{.OccurrenceID = c.occurrence};
    panel_->openScheduledFor(&order);
    Run();
    Check("123456");
    ASSERT_TRUE(panel_->occurrence.has_value());
    EXPECT_EQ(panel_->occurrence->ID, c.shown);
    EXPECT_EQ(panel_->message, c.message);
  }
}

// The list of plans is fetched by the first search and later ones filter it on the till. sub-3 has
// a plan name but no customer, so a search for "Orphan" must find nobody.
TEST_F(ScheduledFlowTest, SearchLoadsOnceAndChoosingSomeoneElseAsksForTheIDAgain) {
  plans_->SetSubscribers(
      "7", json::array({{{"id", "sub-1"},
                         {"customer", {{"name", "Ada Obi"}, {"phone_number", "+234 801 234 4567"}}},
                         {"plan", {{"name", "Lunch"}}},
                         {"available_units", 1}},
                        {{"id", "sub-2"},
                         {"customer", {{"name", "Adamu Bello"}}},
                         {"plan", {{"name", "Lunch"}}}},
                        {{"id", "sub-3"}, {"plan", {{"name", "Orphan"}}}}})
               .dump());
  panel_->lookup.SetText("ada");
  panel_->searchSubscribers();
  Run();
  // "ada" matches both Ada Obi and Adamu Bello: case is ignored and part of a name is enough.
  ASSERT_EQ(panel_->matches.size(), 2u);
  Expect(components::ToneInfo, "", "");
  panel_->lookup.SetText("4567");
  panel_->searchSubscribers();
  EXPECT_FALSE(panel_->busy()) << "filtered locally";
  // "4567" is the end of Ada's phone number; Adamu has none and drops out.
  ASSERT_EQ(panel_->matches.size(), 1u);
  panel_->lookup.SetText("Orphan");
  panel_->searchSubscribers();
  Expect(components::ToneWarning, "No active meal plan matches \u201cOrphan\u201d.",
         "Try part of the name, or the last digits of their phone number.");
  // Three searches, one request.
  EXPECT_EQ(cloud_->RequestsTo("GET", "/v1/api/plans/7/subscriptions/").size(), 1u);

  panel_->lookup.SetText("ada");
  panel_->searchSubscribers();
  // The argument is an element of the panel's own matches, so choose() must be done with it before
  // it changes that list.
  panel_->choose(panel_->matches[0]);
  panel_->identity.Value = true;
  panel_->reason.SetText("Passport");
  panel_->choose(panel_->matches[0]);
  EXPECT_TRUE(panel_->identity.Value) << "same person: the ID check stands";
  EXPECT_EQ(panel_->reason.Text(), "Passport");
  panel_->choose(panel_->matches[1]);
  // The ID check vouches for one person. If the tick and the reason survived a change of customer,
  // sub-2 could be served on the papers shown for sub-1.
  EXPECT_FALSE(panel_->identity.Value);
  EXPECT_EQ(panel_->reason.Text(), "");

  panel_->identity.Value = true;
  panel_->reason.SetText("Passport");
  plans_->SetResolution("7", Reply::JSON(200, Pass().dump()));
  panel_->resolveScheduled(true);
  Run();
  EXPECT_EQ(json::parse(cloud_->RequestsTo("POST", kAssisted).back().Body)["subscription_id"],
            "sub-2");
}

// Both cases leave the till not knowing whether the server acted. The promise under test is that
// each retry repeats the journalled path and body exactly, idempotency key included, so the server
// can recognise it as the same action.
TEST_F(ScheduledFlowTest, UnansweredWalkInIsRetriedByteForByteAfterARestart) {
  struct Case {
    std::string name;
    Reply reply;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"the connection drops", Reply::Dropped(), 20s},
      // Cut short when the fake cloud stops.
      {"answered long after the till has given up",
       Reply{.Status = 200, .Body = R"({"id": "late"})", .Delay = 120s}, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Open(), since the panel takes its timeout when it is built.
    timeout_ = c.timeout;
    Open();
    CheckPass();
    // The cloud's action log runs on through both cases, so this case's requests start at this
    // index.
    const std::size_t before = plans_->Actions().size();
    panel_->toggleSelection(0);
    panel_->toggleSelection(1);
    panel_->waitAccepted.Value = true;
    plans_->SetActionReply(c.reply);
    panel_->runScheduled("walk-in");
    // The action is listed as pending at once, before the journal write and the sending have been
    // answered.
    ASSERT_EQ(panel_->pending.size(), 1u);
    EXPECT_TRUE(panel_->busy());
    Expect(components::ToneInfo, "Contacting the store server\u2026", "");
    Run();
    Expect(components::ToneWarning, "No answer from the server yet.",
           "Tap Retry on the yellow banner. It's safe: the server never repeats an action. You "
           "can serve other customers meanwhile.");
    ASSERT_EQ(panel_->pending.size(), 1u);
    EXPECT_EQ(pendingLabel(panel_->pending[0]), "Send to kitchen \u00b7 Ada Obi");
    const std::vector<io::ScheduledRequest> kept = Journal();
    ASSERT_EQ(kept.size(), 1u);
    const std::string path = "/v1/api/plans/7/subscriptions/sub-1/actions/walk-in/";
    EXPECT_EQ(kept[0].Path, path);
    // What was sent is what the journal holds, byte for byte.
    const std::string sent = path + " " + kept[0].Body;
    const auto first = plans_->Actions();
    // A request still on its way when the till gave up may never arrive,
    // and the cloud client sends one again once when its connection drops.
    ASSERT_LE(first.size(), before + 2);
    for (std::size_t i = before; i < first.size(); ++i) EXPECT_EQ(first[i], sent);
    json body = json::parse(kept[0].Body);
    // The key is random, so its shape is checked and it is then removed to let the rest be
    // compared whole.
    EXPECT_TRUE(base::IsUUID(body["idempotency_key"].get<std::string>()));
    body.erase("idempotency_key");
    // Version 3 is the subscription's, as a walk-in acts on the plan and not on a planned meal.
    // The accepted time is 12:30 from the chosen channel, not the pass's 12:45. Both picks come
    // from menu mv-1, which is the one named.
    EXPECT_EQ(body, (json{{"resolution_token", "tok-1"},
                          {"expected_version", 3},
                          {"menu_version_id", "mv-1"},
                          {"selection_ids", {"s1", "s2"}},
                          {"items",
                           {{{"product_id", 11},
                             {"quantity", "1.000"},
                             {"unit", "plate"},
                             {"options", {{"spice", "mild"}}}},
                            {{"product_id", 11},
                             {"quantity", "1.000"},
                             {"unit", "plate"},
                             {"options", {{"spice", "mild"}}}}}},
                          {"fulfillment_channel_id", 5},
                          {"accept_estimated_ready_at", "2024-05-07T12:30:00Z"}}));

    // The normal timeout is restored before Restart() builds its panel; with the 2 seconds of the
    // second case a slow retry could go unanswered again.
    timeout_ = 20s;
    Restart();
    ASSERT_EQ(panel_->pending.size(), 1u) << "back from the journal";
    EXPECT_FALSE(panel_->loading);
    // Kept as a string of its own because the pending entry it is read from goes away when the
    // retry settles.
    const std::string resource = panel_->pending[0].Resource();

    // Too many requests: kept for another Retry.
    plans_->SetActionReply(Reply::JSON(429, R"({"code": "rate_limited"})"));
    panel_->retryScheduled(resource);
    Run();
    EXPECT_EQ(panel_->pending.size(), 1u);
    EXPECT_EQ(panel_->message, "No answer from the server yet.");
    EXPECT_EQ(Journal().size(), 1u);

    // A final refusal clears it.
    plans_->SetActionReply(Reply::JSON(409, R"({"code": "version_conflict"})"));
    panel_->retryScheduled(resource);
    Run();
    auto all = plans_->Actions();
    // Exactly the two retries were added, whether or not the first sending ever arrived.
    ASSERT_EQ(all.size(), first.size() + 2);
    EXPECT_EQ(all[all.size() - 2], sent);
    EXPECT_EQ(all.back(), sent);
    EXPECT_TRUE(panel_->pending.empty());
    Expect(components::ToneDanger,
           "Someone else just changed this meal. Tap Check again to see the latest.", "");
    EXPECT_TRUE(Journal().empty());
  }
}

// Pending actions block by resource. The unanswered release holds occurrence occ-1, so a check-in
// of the same meal is refused on the till, while a walk-in acts on the subscription and may go.
TEST_F(ScheduledFlowTest, OneUnconfirmedActionPerCustomerAndOnlyItsStaffMayRetry) {
  CheckPass();
  // A 503 does not tell whether the action was carried out, so it counts as no answer and the
  // request is kept.
  plans_->SetActionReply(Reply::JSON(503, R"({"detail": "upstream busy"})"));
  panel_->runScheduled("release");
  Run();
  ASSERT_EQ(panel_->pending.size(), 1u);
  panel_->runScheduled("check-in");
  EXPECT_FALSE(panel_->busy());
  Expect(components::ToneWarning, "The last action for this customer hasn't been confirmed yet.",
         "Tap Retry on the yellow banner first. Retrying is safe: it never repeats the action.");
  EXPECT_EQ(plans_->Actions().size(), 1u);

  // The subscription is another resource: a walk-in goes.
  plans_->SetActionReply(Reply::JSON(200, R"({"id": "walk-in-1", "version": 1})"));
  // Index 2 is s3, the one item of menu mv-2; picked alone it keeps the walk-in to a single menu.
  panel_->toggleSelection(2);
  panel_->waitAccepted.Value = true;
  panel_->runScheduled("walk-in");
  Run();
  EXPECT_EQ(plans_->Actions().size(), 2u);
  // The walk-in was settled by its answer; what remains is the release.
  EXPECT_EQ(panel_->pending.size(), 1u);
  ASSERT_TRUE(panel_->occurrence.has_value());
  EXPECT_EQ(panel_->occurrence->ID, "walk-in-1");

  // Someone else at the till.
  who_ = {"uid-2", "7"};
  // Called before the panel's identity watch has run, which shows that a retry looks at the
  // current sign-in for itself. Otherwise uid-2 could finish uid-1's action within that one frame.
  panel_->retryScheduled(panel_->pending[0].Resource());
  EXPECT_FALSE(panel_->busy());
  Expect(components::ToneWarning,
         "Sign in as the staff member who started this action to finish it.", "");
  // The refused retry leaves uid-1's row alone, so the action is still there when uid-1 signs in
  // again.
  EXPECT_EQ(Journal().size(), 1u);
  panel_->updateScheduledState();
  EXPECT_EQ(panel_->actor, "uid-2");
  Run();
  EXPECT_TRUE(panel_->pending.empty()) << "uid-2 has no unfinished actions";
}

TEST_F(ScheduledFlowTest, NothingIsSentWithoutASafeRetry) {
  CheckPass();
  // Makes each journal write fail. The save comes before the sending, so a failed one must stop
  // the request from leaving the till.
  ASSERT_TRUE(db_->Exec(base::Background(),
                        "CREATE TRIGGER journal_full BEFORE INSERT ON settings "
                        "WHEN NEW.key LIKE 'scheduled-request:%' "
                        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                  .ok());
  panel_->runScheduled("release");
  // Listed when the action starts and taken off again when the save fails: as nothing was sent,
  // there is nothing to retry.
  EXPECT_EQ(panel_->pending.size(), 1u);
  Run();
  EXPECT_TRUE(panel_->pending.empty());
  EXPECT_EQ(panel_->message, "Couldn't save a safe retry, so nothing was sent.");
  // The detail passes on the database's own reason.
  EXPECT_NE(panel_->detail.find("full"), std::string::npos) << panel_->detail;
  EXPECT_EQ(panel_->tone, components::ToneDanger);
  EXPECT_TRUE(plans_->Actions().empty());

  // No journal at all: refused before anything starts.
  journal_.reset();
  Open();
  // Checking a pass works without a journal; only actions depend on one.
  CheckPass();
  panel_->runScheduled("release");
  EXPECT_FALSE(panel_->busy());
  Expect(components::ToneDanger, "This till can't save a safe retry right now.", "");
  EXPECT_TRUE(plans_->Actions().empty());
}

TEST_F(ScheduledFlowTest, UnreadableJournalBlocksNewActionsUntilReopened) {
  // With the table renamed the read fails outright, which must not be mistaken for an empty
  // journal: an unfinished action might be hidden behind it.
  ASSERT_TRUE(db_->Exec(base::Background(), "ALTER TABLE settings RENAME TO settings_away").ok());
  panel_->openScheduled();
  Run();
  EXPECT_TRUE(panel_->recoveryBlocked);
  EXPECT_EQ(panel_->message, "Couldn't read this till's unfinished actions");
  EXPECT_TRUE(panel_->detail.starts_with("Close and reopen this screen before serving anyone: "));
  ASSERT_TRUE(db_->Exec(base::Background(), "ALTER TABLE settings_away RENAME TO settings").ok());
  CheckPass();
  // The table is readable again, but the block stays until a new opening has read it. The release
  // is refused although the pass itself was checked.
  panel_->runScheduled("release");
  EXPECT_EQ(panel_->message, "Recovery storage must be readable before a new action.");
  EXPECT_FALSE(panel_->busy());

  panel_->openScheduled();
  EXPECT_TRUE(panel_->loading);
  Run();
  EXPECT_FALSE(panel_->recoveryBlocked);
  panel_->openScheduled();
  // No Run() after reopening, so the read is still outstanding. Until it lands the panel cannot
  // know whether this meal already has an unfinished action.
  panel_->runScheduled("release");
  EXPECT_EQ(panel_->message,
            "Still reading this till's unfinished actions. Try again in a moment.");
  Run();
  panel_->runScheduled("release");
  Run();
  // The release went out without another check: reopening the panel keeps the checked pass.
  EXPECT_EQ(plans_->Actions().size(), 1u);
}

// The check was started for uid-1, so its answer must not put a customer on uid-2's screen. The
// banner changes in two steps: "Staff changed" while the work is still going, then the full advice
// once it has ended and the panel belongs to uid-2.
TEST_F(ScheduledFlowTest, StaffChangeDuringACheckDropsTheResult) {
  plans_->SetResolution("7", Reply::JSON(200, Pass().dump()));
  panel_->code.SetText("123456");
  panel_->resolveScheduled(false);
  ASSERT_TRUE(panel_->busy());
  who_ = {"uid-2", "7"};
  panel_->updateScheduledState();
  Expect(components::ToneInfo, "Staff changed", "");
  EXPECT_TRUE(panel_->busy());
  Run();
  EXPECT_FALSE(panel_->busy());
  EXPECT_FALSE(panel_->resolution.has_value());
  Expect(components::ToneInfo, "Staff changed. Sign in and check the pass again.", "");
  EXPECT_EQ(panel_->actor, "uid-2");
}

// Whoever is at the till can no longer follow the action here, so its outcome has to be told
// elsewhere. A journal row remains just in the unanswered case, which is the one that still needs
// a retry.
TEST_F(ScheduledFlowTest, AnActionsOutcomeStaffCannotSeeHereReachesTheNoticeBoard) {
  const json queued = {{"id", "occ-1"}, {"version", 3}, {"execution_status", "queued"}};
  struct Case {
    std::string name;
    Reply reply;
    // Another staff member signs in while it runs; else the screen is asked
    // to show an order.
    bool staffChanged;
    bool journalFull;
    std::string text;
    bool problem;
    std::size_t journalLeft;
  } cases[] = {
      {"sent, then someone else signed in", Reply::JSON(200, queued.dump()), true, false,
       "Sent to the kitchen", false, 0},
      {"refused, then someone else signed in", Reply::JSON(409, R"({"code": "version_conflict"})"),
       true, false, "Someone else just changed this meal. Tap Check again to see the latest.", true,
       0},
      {"unanswered, then someone else signed in",
       Reply::JSON(503, R"({"detail": "upstream busy"})"), true, false,
       "No answer from the server yet. Tap Retry on the yellow banner.", true, 1},
      {"refused as an order was asked for", Reply::JSON(409, R"({"code": "version_conflict"})"),
       false, false, "Someone else just changed this meal. Tap Check again to see the latest.",
       true, 0},
      {"not journalled as an order was asked for", Reply::JSON(200, queued.dump()), false, true,
       "Couldn't save a safe retry, so nothing was sent. ", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    who_ = {"uid-1", "7"};
    // The unanswered case leaves its row behind. Without this, the next case's release of the same
    // meal would be refused as unconfirmed.
    for (const io::ScheduledRequest& r : Journal()) {
      ASSERT_THAT(journal_->ClearScheduledRequest(base::Background(), r), IsOk());
    }
    Open();
    CheckPass();
    if (c.journalFull) {
      ASSERT_TRUE(db_->Exec(base::Background(),
                            "CREATE TRIGGER journal_full BEFORE INSERT ON settings "
                            "WHEN NEW.key LIKE 'scheduled-request:%' "
                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                      .ok());
    }
    plans_->SetActionReply(c.reply);
    panel_->runScheduled("release");
    ASSERT_TRUE(panel_->busy());
    if (c.staffChanged) {
      who_ = {"uid-2", "7"};
      panel_->updateScheduledState();
      EXPECT_EQ(panel_->message, "Staff changed");
    } else {
      // Set directly, in place of the view asking for an order. The same staff member stays signed
      // in, so the banner is still filled in as well.
      panel_->leaving = true;
    }
    Run();
    if (c.journalFull) {
      ASSERT_TRUE(db_->Exec(base::Background(), "DROP TRIGGER journal_full").ok());
    }
    const std::vector<gui::Notice> notices = frame_.Notices().Pending();
    ASSERT_EQ(notices.size(), 1u) << panel_->message;
    // The notice is headed by the action's label, because the reader may have no idea which
    // customer it concerns.
    EXPECT_EQ(notices[0].Source, "Send to kitchen \u00b7 Ada Obi");
    EXPECT_TRUE(notices[0].Text.starts_with(c.text)) << notices[0].Text;
    EXPECT_EQ(notices[0].Problem, c.problem);
    // Marked as seen, so that the next case again finds exactly one notice.
    frame_.Notices().Seen(notices[0].ID);
    if (c.staffChanged) {
      Expect(components::ToneInfo, "Staff changed. Sign in and check the pass again.", "");
      EXPECT_FALSE(panel_->resolution.has_value());
    } else {
      // The comparison is turned round: the notice holds the banner's message and may go on with
      // its detail, so it begins with the message.
      EXPECT_TRUE(notices[0].Text.starts_with(panel_->message)) << panel_->message;
    }
    EXPECT_EQ(Journal().size(), c.journalLeft);
  }
  // An outcome shown here is not noticed as well.
  who_ = {"uid-1", "7"};
  Open();
  CheckPass();
  plans_->SetActionReply(Reply::JSON(200, queued.dump()));
  panel_->runScheduled("release");
  Run();
  EXPECT_EQ(panel_->message, "Sent to the kitchen");
  // Same action and same reply as the first case, but the staff member and the screen stayed, so
  // the banner is enough.
  EXPECT_TRUE(frame_.Notices().Pending().empty());
}

// Each input is refused while the request is being built: no work starts, nothing becomes pending
// and the tone is a warning rather than an error.
TEST_F(ScheduledFlowTest, ActionChecksShownInSentenceCase) {
  json fixed = Pass();
  // Both items belong to the basket without being picked, so the unavailable second one is enough
  // to refuse the walk-in.
  fixed["eligible_selections"] = {Sel("fixed:1", ""), Sel("fixed:2", "", false)};
  json slashed = Pass();
  // The id would become part of the action's path. Here the path is refused as a whole, unlike the
  // lookup of an order's occurrence, where the slashes are encoded.
  slashed["occurrence"] = Occ("a/../b");
  struct Case {
    std::string name;
    json pass;
    std::function<void(scheduledPanel&)> input;
    std::string action, message;
  } cases[] = {
      {"two menus", Pass(),
       [](scheduledPanel& p) {
         // Items 0 and 2 are s1 from mv-1 and s3 from mv-2, while a walk-in request has room for
         // one menu id.
         p.toggleSelection(0);
         p.toggleSelection(2);
         p.waitAccepted.Value = true;
       },
       "walk-in", "Choose items from one menu."},
      {"fixed basket with an unavailable item", fixed,
       [](scheduledPanel& p) {
         p.toggleSelection(0);  // a fixed basket cannot be changed
         p.waitAccepted.Value = true;
       },
       "walk-in", "This item is unavailable. Tap Check again."},
      {"nothing picked", Pass(), [](scheduledPanel& p) { p.waitAccepted.Value = true; }, "walk-in",
       "Add at least one eligible item."},
      {"wait not accepted", Pass(), [](scheduledPanel& p) { p.toggleSelection(0); }, "walk-in",
       "Pick where they'll collect and confirm they're happy to wait."},
      {"not allowed now", Pass(), [](scheduledPanel&) {}, "handover",
       "This action is no longer available. Tap Check again."},
      {"a path the cloud made up", slashed, [](scheduledPanel&) {}, "release",
       "Scheduled request path refused."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plans_->SetResolution("7", Reply::JSON(200, c.pass.dump()));
    // Picks and ticks from the case before must be gone: "nothing picked" and "wait not accepted"
    // would otherwise meet a different refusal or none.
    panel_->resetScheduledPreview();
    Check("123456");
    ASSERT_TRUE(panel_->resolution.has_value());
    c.input(*panel_);
    panel_->runScheduled(c.action);
    EXPECT_FALSE(panel_->busy());
    EXPECT_EQ(panel_->message, c.message);
    EXPECT_EQ(panel_->tone, components::ToneWarning);
    EXPECT_TRUE(panel_->pending.empty());
  }
  EXPECT_TRUE(plans_->Actions().empty());
}

// With one channel there is nothing to choose, so it is taken whatever the default says, even when
// the default 9 is not in the list. With two, the default decides: id 6 is the second entry and
// gives index 1, and without a default the index stays -1 until staff pick.
TEST_F(ScheduledFlowTest, TheOnePickUpPointIsChosenWithoutADefault) {
  const json counter = {{"id", 5}, {"name", "Counter"}};
  const json window = {{"id", 6}, {"name", "Window"}};
  struct Case {
    std::string name;
    json channels;
    std::optional<int> defaultID;
    int chosen;
  } cases[] = {
      {"one, no default", json::array({counter}), std::nullopt, 0},
      {"one, a default it is not", json::array({counter}), 9, 0},
      {"two, no default", json::array({counter, window}), std::nullopt, -1},
      {"two, the second by default", json::array({counter, window}), 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json pass = Pass();
    pass["fulfillment_channels"] = c.channels;
    // Pass() comes with default 5, so it is removed first and put back only where the case names
    // one.
    pass.erase("default_fulfillment_channel_id");
    if (c.defaultID) pass["default_fulfillment_channel_id"] = *c.defaultID;
    plans_->SetResolution("7", Reply::JSON(200, pass.dump()));
    panel_->resetScheduledPreview();
    Check("123456");
    ASSERT_TRUE(panel_->resolution.has_value());
    EXPECT_EQ(panel_->channel, c.chosen);
  }
  // The walk-in of the last one-channel pass goes to that channel.
  json pass = Pass();
  pass.erase("default_fulfillment_channel_id");
  plans_->SetResolution("7", Reply::JSON(200, pass.dump()));
  panel_->resetScheduledPreview();
  Check("123456");
  panel_->toggleSelection(0);
  panel_->waitAccepted.Value = true;
  plans_->SetActionReply(Reply::JSON(200, json{{"id", "occ-9"}}.dump()));
  panel_->runScheduled("walk-in");
  // The screen's own work may still be landing from its threads: run what it
  // queued until the walk-in has gone.
  ASSERT_TRUE(viza::testing::Eventually([&] {
    Run();
    return !plans_->Actions().empty();
  })) << panel_->message;
  const auto sent = plans_->Actions();
  ASSERT_EQ(sent.size(), 1u) << panel_->message;
  const std::string path = "/v1/api/plans/7/subscriptions/sub-1/actions/walk-in/";
  ASSERT_TRUE(sent[0].starts_with(path + " "));
  // The request carries the channel's id 5, not its position 0.
  EXPECT_EQ(json::parse(sent[0].substr(path.size() + 1))["fulfillment_channel_id"], 5);
}

// The customer needs no tick, as the pass has identified them. The name typed is compared with Ada
// Obi ignoring case and extra spaces, so "  ada   OBI " is the customer herself, while "Bola" is
// someone else and needs the tick. A blank name fails even with it.
TEST_F(ScheduledFlowTest, HandoverNeedsTheTickOnlyForSomeoneElse) {
  json pass = Pass();
  pass["occurrence"] = Occ("occ-1", {"handover"});
  plans_->SetResolution("7", Reply::JSON(200, pass.dump()));
  Check("123456");
  struct Case {
    std::string name;
    bool tick;
    bool builds;
  } cases[] = {
      {"  ada   OBI ", false, true},
      {"Bola", false, false},
      {"Bola", true, true},
      {"   ", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_->recipient.SetText(c.name);
    panel_->received.Value = c.tick;
    // Only builds the request. Nothing is sent or listed as pending, so the cases cannot block
    // each other.
    auto req = panel_->buildScheduledRequest("handover");
    ASSERT_EQ(req.ok(), c.builds);
    if (!req.ok()) {
      // This is the raw error in lower case; runScheduled turns such texts into sentence case for
      // the banner.
      EXPECT_EQ(req.error().Message(),
                "enter who is collecting and confirm they received the meal");
      continue;
    }
    EXPECT_EQ(req->Path, "/v1/api/plans/7/occurrences/occ-1/actions/handover/");
    json body = json::parse(req->Body);
    // Trimmed at both ends and otherwise sent as typed, inner spaces and capitals included.
    EXPECT_EQ(body["recipient_name"], std::string(base::TrimASCIISpace(c.name)));
    // True without a tick as well when the customer collects in person.
    EXPECT_EQ(body["recipient_confirmed"], true);
    EXPECT_EQ(body["expected_version"], 2);
  }
  // Each build has its own key.
  panel_->recipient.SetText("Ada Obi");
  // Because each build draws a fresh key, a retry has to resend the journalled request. Building
  // it again would look like a second handover to the server.
  auto a = panel_->buildScheduledRequest("handover");
  auto b = panel_->buildScheduledRequest("handover");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(json::parse(a->Body)["idempotency_key"], json::parse(b->Body)["idempotency_key"]);
}

// The first action's answer replaces the meal on screen, and the next action is then taken from
// that answer without a new check: the release returns a meal that allows handover, and the
// handover is sent straight away.
TEST_F(ScheduledFlowTest, DoneActionReplacesTheMealAndDropsWhatNeedsACheckAgain) {
  CheckPass();
  json ready = Occ("occ-1", {"handover"});
  ready["execution_status"] = "ready";
  ready["incoming_entry_id"] = "e-1";
  plans_->SetActionReply(Reply::JSON(200, ready.dump()));
  panel_->runScheduled("release");
  Run();
  ASSERT_TRUE(panel_->occurrence.has_value());
  EXPECT_EQ(nextOccurrenceAction(&*panel_->occurrence), "handover");
  Expect(components::ToneSuccess, "Ready for pickup",
         "Follow the kitchen's progress in Incoming Orders.");
  // After an action the pass's walk-in permission, subscription and other meals may be out of
  // date, so they are dropped until Check again. The token and the customer's own meal stay
  // usable.
  EXPECT_FALSE(panel_->resolution->Allows("walk_in"));
  EXPECT_FALSE(panel_->resolution->Subscription.has_value());
  EXPECT_TRUE(panel_->resolution->EligibleOccurrences.empty());
  EXPECT_TRUE(Journal().empty());

  // json::array() is an empty list, meaning that no action is allowed any more; empty braces would
  // make a null instead.
  json handed = Occ("occ-1", json::array());
  handed["received_at"] = "2024-05-07T11:40:00Z";
  handed["recipient_name"] = "Bola";
  plans_->SetActionReply(Reply::JSON(200, handed.dump()));
  panel_->recipient.SetText("Bola");
  panel_->received.Value = true;
  panel_->runScheduled("handover");
  Run();
  Expect(components::ToneSuccess, "Handed over to Bola.", "Tap Next customer when you're ready.");
  // The tick belonged to this handover and must not carry over to the next one.
  EXPECT_FALSE(panel_->received.Value);

  // An answer without an id is not final: kept for Retry.
  plans_->SetActionReply(Reply::JSON(200, R"({"version": 4})"));
  json again = Pass();
  again["occurrence"] = Occ("occ-1", {"release"});
  plans_->SetResolution("7", Reply::JSON(200, again.dump()));
  // The meal just handed over allows nothing, so a new check has to bring back one that can be
  // released.
  panel_->refreshScheduled();
  Run();
  panel_->runScheduled("release");
  Run();
  EXPECT_EQ(panel_->pending.size(), 1u);
  EXPECT_EQ(panel_->message, "No answer from the server yet.");
  EXPECT_EQ(Journal().size(), 1u);
}

// The server has answered for good, yet the row would return after a restart. The panel therefore
// keeps the action pending and leaves the meal as it was, and a retry with the same key gets both
// the answer and the clearing done.
TEST_F(ScheduledFlowTest, AFinalAnswerWhoseRecordCannotBeClearedStaysForRetry) {
  json queued = Occ("occ-1");
  queued["execution_status"] = "queued";
  struct Case {
    std::string name;
    Reply reply;
    components::StatusTone tone;
    std::string message, detail;
    // After Retry with the record cleared.
    std::string finalMessage;
  } cases[] = {
      {"refused", Reply::JSON(409, R"({"code": "version_conflict"})"), components::ToneDanger,
       "The server refused this action, but this till couldn't clear it.", "disk I/O error",
       "Someone else just changed this meal. Tap Check again to see the latest."},
      {"done", Reply::JSON(200, queued.dump()), components::ToneWarning,
       "Done, but this till couldn't clear its retry record.", "Tap Retry once more; it is safe.",
       "Sent to the kitchen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    CheckPass();
    const std::size_t before = plans_->Actions().size();
    // Placed before the action: the save still succeeds and the request is sent, and it is the
    // clearing afterwards that fails.
    StickJournal();
    plans_->SetActionReply(c.reply);
    panel_->runScheduled("release");
    Run();
    EXPECT_EQ(panel_->message, c.message);
    EXPECT_NE(panel_->detail.find(c.detail), std::string::npos) << panel_->detail;
    EXPECT_EQ(panel_->tone, c.tone);
    ASSERT_EQ(panel_->pending.size(), 1u) << "kept on screen for Retry";
    ASSERT_EQ(Journal().size(), 1u);
    EXPECT_EQ(panel_->occurrence->ExecutionStatus, "unreleased") << "the meal shown is unchanged";

    Unstick();
    panel_->retryScheduled(panel_->pending[0].Resource());
    Run();
    EXPECT_EQ(panel_->message, c.finalMessage);
    EXPECT_TRUE(panel_->pending.empty());
    EXPECT_TRUE(Journal().empty());
    const auto sent = plans_->Actions();
    // The first sending and the one retry.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before + 1], sent[before]) << "the retry is the same request";
  }
}

// The answer concerns occ-1, which is no longer the meal on screen. It must not replace what is
// shown, and the banner has to name the action it confirms, so "Sent to the kitchen" moves to the
// detail.
TEST_F(ScheduledFlowTest, ARetryOfAnotherCustomersActionIsConfirmedByItsLabel) {
  json other = Pass();
  other["customer"] = {{"id", 2}, {"name", "Bola Ade"}};
  other["subscription"]["id"] = "sub-9";
  other["occurrence"] = Occ("occ-9");
  other["eligible_occurrences"] = json::array({Occ("occ-9")});
  json queued = {{"id", "occ-1"}, {"version", 3}, {"execution_status", "queued"}};
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string label;
    std::string shown;  // the occurrence on screen afterwards, "" for none
  } cases[] = {
      {"after Next customer", [this] { panel_->resetScheduledPreview(); },
       "Send to kitchen \u00b7 Ada Obi", ""},
      {"while another customer is shown",
       [&] {
         plans_->SetResolution("7", Reply::JSON(200, other.dump()));
         Check("654321");
         ASSERT_TRUE(panel_->occurrence.has_value()) << panel_->message;
       },
       "Send to kitchen \u00b7 Ada Obi", "occ-9"},
      {"a record without a label, after a restart",
       [this] {
         // Saved for the same occurrence as the unanswered release, it takes that row's place, and
         // one action is pending after the restart. Having no label, it is shown under a general
         // title.
         auto [unlabelled, st] = io::NewScheduledRequest(
             "uid-1", "7", "occurrences/occ-1/actions/release",
             json{{"resolution_token", "tok-1"}, {"idempotency_key", "k-1"}});
         ASSERT_THAT(st, IsOk());
         ASSERT_THAT(journal_->SaveScheduledRequest(base::Background(), unlabelled), IsOk());
         Restart();
       },
       "Earlier action", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    CheckPass();
    plans_->SetActionReply(Reply::JSON(503, R"({"detail": "upstream busy"})"));
    panel_->runScheduled("release");
    Run();
    ASSERT_EQ(panel_->pending.size(), 1u);
    c.setUp();
    ASSERT_EQ(panel_->pending.size(), 1u);
    plans_->SetActionReply(Reply::JSON(200, queued.dump()));
    panel_->retryScheduled(panel_->pending[0].Resource());
    Run();
    Expect(components::ToneSuccess, "Confirmed: " + c.label, "Sent to the kitchen");
    EXPECT_TRUE(panel_->pending.empty());
    EXPECT_TRUE(Journal().empty());
    // In the second case Bola's meal occ-9 is still on screen, untouched by the answer for Ada's.
    EXPECT_EQ(panel_->occurrence ? panel_->occurrence->ID : "", c.shown);
  }
}

// The detail is the server's own reason if it gave one and stays empty if it refused without one.
// An answer that cannot be read as a list gets the till's general advice instead.
TEST_F(ScheduledFlowTest, AFailedSearchSaysWhyAndLoadsNothing) {
  const std::string path = "/v1/api/plans/7/subscriptions/";
  struct Case {
    std::string name;
    Reply reply;
    std::string detail;
  } cases[] = {
      {"refused with a reason", Reply::JSON(403, R"({"detail": "Managers only."})"),
       "Managers only."},
      {"refused without one", Reply::JSON(500, "{}"), ""},
      {"an answer that is not a list", Reply::JSON(200, R"({"results": 3})"),
       "Only a manager can look customers up. Check the connection and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    // Set on the cloud itself rather than through the plans fake, so that the path can also return
    // a refusal or a malformed list.
    cloud_->Respond("GET", path, c.reply);
    panel_->lookup.SetText("ada");
    panel_->searchSubscribers();
    Run();
    Expect(components::ToneDanger, "Couldn't search meal plans.", c.detail);
    EXPECT_FALSE(panel_->subscribers.has_value()) << "the next search asks again";
    EXPECT_TRUE(panel_->matches.empty());
  }
}

TEST_F(ScheduledFlowTest, WithoutTheStoreServerChecksAndSearchesFailAndActionsWait) {
  // An action left unanswered by an earlier run of the till.
  CheckPass();
  plans_->SetActionReply(Reply::JSON(503, R"({"detail": "upstream busy"})"));
  panel_->runScheduled("release");
  Run();
  ASSERT_EQ(Journal().size(), 1u);
  const auto sent = plans_->Actions().size();

  // Read by Deps() in the Open() that follows; the panel now has no service but the same journal.
  noService_ = true;
  Open();
  ASSERT_EQ(panel_->pending.size(), 1u);
  Check("123456");
  Expect(components::ToneDanger, "Couldn't check this pass.",
         "Check the connection and scan again.");
  EXPECT_FALSE(panel_->resolution.has_value());

  panel_->lookup.SetText("ada");
  panel_->searchSubscribers();
  Run();
  Expect(components::ToneDanger, "Couldn't search meal plans.",
         "Only a manager can look customers up. Check the connection and try again.");

  // With nobody to send to, the retry ends like an unanswered one. The row must stay, since the
  // first sending may have been carried out.
  panel_->retryScheduled(panel_->pending[0].Resource());
  Run();
  Expect(components::ToneWarning, "No answer from the server yet.",
         "Tap Retry on the yellow banner. It's safe: the server never repeats an action. You can "
         "serve other customers meanwhile.");
  EXPECT_EQ(panel_->pending.size(), 1u);
  EXPECT_EQ(Journal().size(), 1u);
  EXPECT_EQ(plans_->Actions().size(), sent);
  EXPECT_TRUE(events_->Named("qr_scanned").empty());
}

// Two openings overlap here. Applying the first read would list an action that has been cleared
// since, and staff could retry something already finished.
TEST_F(ScheduledFlowTest, AnOlderJournalReadNeverReplacesANewerOne) {
  auto [req, st] = io::NewScheduledRequest("uid-1", "7", "occurrences/occ-1/actions/release",
                                           json{{"idempotency_key", "k-1"}});
  ASSERT_THAT(st, IsOk());
  ASSERT_THAT(journal_->SaveScheduledRequest(base::Background(), req), IsOk());

  // The first opening's read finds the action and answers; before its
  // answer is applied the action is cleared and the screen opened again.
  const std::uint64_t posted = frame_.Posts();
  panel_->openScheduled();
  // Waits without draining: the answer sits in the frame's queue and is not applied yet, which is
  // the moment the test needs.
  ASSERT_TRUE(viza::testing::Eventually([&] { return frame_.Posts() > posted; }, 60s))
      << "the first read never answered";
  ASSERT_THAT(journal_->ClearScheduledRequest(base::Background(), req), IsOk());
  panel_->openScheduled();

  // The older read's answer lands: it is not applied, and the newer read
  // starts only now, so the list waits for it.
  frame_.Drain();
  EXPECT_TRUE(panel_->loading);
  EXPECT_TRUE(panel_->pending.empty()) << "the older read's action was listed";
  Run();
  EXPECT_FALSE(panel_->loading);
  EXPECT_TRUE(panel_->pending.empty());
  EXPECT_EQ(panel_->message, "");

  // Opened twice again with the action back: the newer read lists it.
  ASSERT_THAT(journal_->SaveScheduledRequest(base::Background(), req), IsOk());
  // Reopening right away makes the second read wait for the first. Now the row does exist, which
  // shows that the newer answer is applied and not just the older one discarded.
  panel_->openScheduled();
  panel_->openScheduled();
  EXPECT_TRUE(panel_->loading);
  Run();
  EXPECT_FALSE(panel_->loading);
  ASSERT_EQ(panel_->pending.size(), 1u);
  EXPECT_EQ(panel_->pending[0].Path, req.Path);
}

}  // namespace
}  // namespace viza::ui::incoming_screen::scheduled_test
