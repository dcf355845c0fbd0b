/*
 * Tests both prints from the button on the screen down to the rows in receipt_jobs and the
 * requests the fake cloud receives. A test usually sets up a printer and a queue, makes the panel,
 * draws a frame, opens an order and presses a button, then compares the feedback text with Jobs()
 * and FanOuts(). Work done off the frame shows only after frame_ is drained, which is why the
 * helpers drain and draw between steps. Most tests leave the queue unstarted; the two CUPS tests
 * run it with a real renderer and driver.
 */
#include "internal/ui/panels/incoming_orders/order_print.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/task.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/permissions.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/modules/print/drivers/cups_driver.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/modules/print/render/money.h"
#include "internal/modules/print/render/receipt_sections.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/testing/cupsd/cupsd.h"
#include "internal/testing/eventually.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/incoming_orders/detail_text.h"
#include "internal/ui/panels/incoming_orders/incoming_orders.h"
#include "internal/ui/panels/incoming_orders/screen_fixture_test.h"
#include "internal/ui/print_status_line.h"

namespace viza::ui::incoming_screen::order_print_test {
namespace {

namespace io = ::viza::incoming_orders;
namespace fc = ::viza::testing::fakecloud;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::IsOk;

// Time stands still, so the expected print keys can be written out in full: they end in
// 1767225600123.
class FixedClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::Time(std::chrono::milliseconds(1767225600123)); }
};

// One row of receipt_jobs, with the payload already parsed so that tests can check single fields.
struct storedJob {
  std::string key;
  nlohmann::json payload;
  std::string source;
  std::string status;
};

// A paired till with the receipt queue over its database, a receipt
// printer, and the screen over both.
class PrintTest : public testing::ScreenFixture {
 protected:
  // The repositories need db_, which the base SetUp provides. The queue, the sign-in and the panel
  // are left to each test, because their presence is part of what is tested.
  void SetUp() override {
    ScreenFixture::SetUp();
    printers_ = std::make_unique<print::PrinterRepo>(*db_);
    receiptJobs_ = std::make_unique<print::ReceiptJobRepo>(*db_);
  }
  void TearDown() override {
    // The panel uses the queue through a raw pointer, so it is stopped and released first. The
    // queue goes next, while the repositories and the database it refers to still exist.
    if (panel_) panel_->Stop();
    panel_.reset();
    if (spooler_) spooler_->Stop();
    spooler_.reset();
    if (auth_) {
      // EXPECT and not ASSERT: a failed stop must not skip the rest of the teardown.
      EXPECT_THAT(auth_->Stop(base::Background()), IsOk());
    }
    auth_.reset();
    ScreenFixture::TearDown();
  }
  // The default address is only a name. With no driver given to MakeSpooler, nothing tries to
  // reach it.
  void AddReceiptPrinter(const std::string& address = "till-queue") {
    print::Printer p;
    p.Name = "Till";
    p.Driver = "os_driver";
    p.Address = address;
    p.Type = "receipt";
    p.Status = "unknown";
    ASSERT_THAT(printers_->Save(base::Background(), p), IsOk());
  }
  // The queue, unstarted unless a driver is given: jobs stay stored as sent.
  void MakeSpooler(print::drivers::PrinterDriver* driver = nullptr,
                   const print::Renderer* renderer = nullptr) {
    print::SpoolerConfig cfg;
    cfg.Workers = 1;
    // Far longer than a test runs, so the periodic retry does not step in and change a job while
    // it is being checked.
    cfg.RetryTickInterval = 24h;
    spooler_ = std::make_unique<print::ReceiptSpooler>(*receiptJobs_, *printers_, *db_, driver,
                                                       renderer, bus_.get(), logs_.Logger(), cfg);
    if (driver != nullptr) {
      ASSERT_THAT(spooler_->Start(base::Background()), IsOk());
    }
  }
  // Signed in to store "7" with the given rights.
  void SignIn(bool finance) {
    auth_ = auth::NewModule(auth::NewAuthState(), nullptr, connect_);
    ASSERT_THAT(auth_->Init(base::Background(), Deps("auth")), IsOk());
    ASSERT_THAT(auth_->Start(base::Background()), IsOk());
    ASSERT_NE(auth_->Permissions(), nullptr);
    auth::PermissionTable t;
    t["orders"] = {"view"};
    if (finance) t["finance"] = {"view"};
    auth_->Permissions()->Replace(t, "7");
    auth_->State()->SetSession("session-1", auth::UserInfo{},
                               auth::StoreInfo{.ID = "7", .Name = "Night Owl", .Currency = "NGN"});
  }
  // With withSpooler false the panel gets a null queue even though spooler_ exists, which is how
  // the "Printer not available" answer is reached.
  void MakePanel(bool withSpooler = true) {
    PanelOptions o;
    o.Clock = &clock_;
    o.AuthModule = auth_;
    o.Spooler = withSpooler ? spooler_.get() : nullptr;
    o.Printers = printers_.get();
    panel_ = NewPanel(module_, bus_, &frame_, logs_.Logger(), o);
    ASSERT_NE(panel_, nullptr);
  }
  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Lets the prints and the screen's other work answer on the frame.
  void SettleActions() {
    // Draining happens inside the wait because the outcomes are posted to the frame and nothing
    // else here runs them. The last Drain picks up what was posted between the final drain of the
    // loop and the busy check.
    ASSERT_TRUE(Eventually([&] {
      frame_.Drain();
      return !panel_->ActionsBusy();
    }));
    frame_.Drain();
  }
  void Settle() {
    SettleActions();
    Frame();
  }
  // Hits the middle of the first text that matches, as laid out by the last frame: bounds from 100
  // to 160 give 130. A frame must therefore have been drawn with the label in it, and another one
  // is needed for the panel to act on the click.
  void Click(const std::string& label) {
    const auto texts = components::TextsOf(fr_, label);
    ASSERT_FALSE(texts.empty()) << label;
    const gui::RectF b = texts[0].Bounds;
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
  }
  // The order as the cloud holds it, opened as the banner opens it.
  void Open(const nlohmann::json& order, bool add = true) {
    if (add) orders_->AddEntry("7", order.dump());
    const std::string id = order["id"];
    ASSERT_THAT(
        bus_->Publish(base::Background(), io::kTopicOpenEntryRequested, io::OpenEntryPayload{id}),
        IsOk());
    ASSERT_TRUE(Eventually([&] {
      frame_.Drain();
      const detailState s = panel_->DetailState();
      // The id is compared as well, because an order opened earlier may still be showing when the
      // wait begins.
      return s.open && s.entryID == id && s.detail && !s.loading;
    }));
    Settle();
  }
  // Clicks a button of the open order and waits for its outcome.
  std::pair<std::string, bool> Press(const std::string& label) {
    Click(label);
    // This frame lets the panel see the click and start the action; without it SettleActions could
    // find nothing busy and return too early.
    Frame();
    SettleActions();
    Frame();
    const detailState s = panel_->DetailState();
    return {s.actionMsg, s.actionErr};
  }
  std::vector<storedJob> Jobs() {
    std::vector<storedJob> out;
    // Sorted by creation time, so that back() can be taken as the job stored last.
    auto rows = db_->Query(base::Background(),
                           "SELECT idempotency_key, payload, source, status FROM receipt_jobs "
                           "ORDER BY created_at, id");
    EXPECT_THAT(rows, IsOk());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      storedJob j;
      std::string payload;
      EXPECT_THAT(rows->Scan(j.key, payload, j.source, j.status), IsOk());
      j.payload = nlohmann::json::parse(payload);
      out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<std::string> FanOuts() const {
    std::vector<std::string> out;
    // The fake cloud logs its actions as text, here "station-tickets", the store and the request
    // body; the other actions are left out.
    for (const std::string& a : orders_->Actions()) {
      if (a.starts_with("station-tickets ")) out.push_back(a);
    }
    return out;
  }
  // An accepted order without channel_detail, so it has no cloud order id unless a test adds one.
  // The total, 2500, differs from the line total, 2000, so a mix-up of the two would show in the
  // payload.
  static nlohmann::json Order(const std::string& id, const std::string& channel = "chat") {
    return {{"id", id},
            {"reference", "R-" + id},
            {"channel", channel},
            {"status", "accepted"},
            {"customer_name", "Ada Obi"},
            {"total", "2500"},
            {"created_at", "2026-03-01T10:00:00Z"},
            {"items", {{{"name", "Jollof"}, {"qty", 2}, {"line_total", "2000"}}}}};
  }
  // A station job in the form the cloud lists it in its fan-out answer.
  static nlohmann::json Job(const std::string& id, const std::string& station,
                            const std::string& status) {
    return {{"id", id}, {"station_name", station}, {"status", status}, {"kind", "station_ticket"}};
  }

  FixedClock clock_;
  std::unique_ptr<print::PrinterRepo> printers_;
  std::unique_ptr<print::ReceiptJobRepo> receiptJobs_;
  std::unique_ptr<print::ReceiptSpooler> spooler_;
  std::shared_ptr<auth::Module> auth_;
  // The panel is given pointers to frame_ and clock_. Both are declared before it, so they outlive
  // it.
  gui::QueuedFrame frame_;
  std::shared_ptr<Panel> panel_;
  gui::testing::FrameRunner fr_{{1300, 900}};
  gui::Theme th_ = components::KitTheme(false);
};

// Every answer of the station fan-out, and what staff read and this till
// prints for it.
TEST_F(PrintTest, SendToKitchenFollowsTheFanOutAnswer) {
  struct Case {
    std::string name;
    nlohmann::json channelDetail;  // null: none
    std::optional<fc::Reply> reply;
    // Marks the order's only line as removed, which leaves nothing to print on a local ticket.
    bool allRemoved = false;
    std::string feedback;
    bool isError;
    bool asksCloud;
    bool printsHere;
  };
  // Covers how station names and states are worded: " Grill " loses its spaces, an empty name
  // becomes "Station", "queued" reads as "sent" and "dispatched" as "received, printing".
  const std::string jobs2 = nlohmann::json{
      {"jobs", {Job("j-grill", " Grill ", "queued"), Job("j-bar", "", "dispatched")}},
      {"routed", 2}}.dump();
  const Case cases[] = {
      {"no cloud order id", nullptr, std::nullopt, false,
       "Kitchen ticket queued on this till's printer", false, false, true},
      {"two routed jobs",
       {{"order_id", 9001}},
       fc::Reply::JSON(200, jobs2),
       false,
       "Station tickets \u2014 Grill: sent \u00b7 Station: received, printing",
       false,
       true,
       false},
      {"no job list",
       {{"order_id", "so-1"}},
       fc::Reply::JSON(200, R"({"routed": 3})"),
       false,
       "Station tickets requested \u2014 check the kitchen printers",
       false,
       true,
       false},
      {"an answer that is no object",
       {{"order_id", "so-1"}},
       fc::Reply::JSON(200, "[1, 2]"),
       false,
       "Station tickets requested \u2014 check the kitchen printers",
       false,
       true,
       false},
      {"an empty job list",
       {{"order_id", "so-1"}},
       fc::Reply::JSON(200, R"({"jobs": [], "routed": 0})"),
       false,
       "No station is set up for these items \u2014 kitchen ticket queued on this till's printer",
       true,
       true,
       true},
      {"the cloud fails",
       {{"order_id", "so-1"}},
       fc::Reply::JSON(500, R"({"detail": "down"})"),
       false,
       "Couldn't reach the station printers \u2014 kitchen ticket queued on this till's printer",
       true,
       true,
       true},
      {"every line removed", nullptr, std::nullopt, true, "Kitchen send failed: order has no items",
       true, false, false},
      {"the cloud fails and every line is removed",
       {{"order_id", "so-1"}},
       fc::Reply::JSON(500, R"({"detail": "down"})"),
       true,
       "Couldn't reach the station printers \u2014 Kitchen send failed: order has no items",
       true,
       true,
       false},
  };
  AddReceiptPrinter();
  MakeSpooler();
  MakePanel();
  Frame();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two cases without a reply also have no cloud order id, so the cloud is not asked and a
    // reply set by an earlier case cannot affect them.
    if (c.reply) orders_->SetFanOutReply(*c.reply);
    const std::string id = "k" + std::to_string(n++);
    nlohmann::json o = Order(id, "brisko_menu");
    if (!c.channelDetail.is_null()) o["channel_detail"] = c.channelDetail;
    if (c.allRemoved) o["items"][0]["is_removed"] = true;
    Open(o);
    // All cases share one cloud, queue and panel, so requests and jobs pile up. The counts are
    // taken just before the press, and the checks look at the difference.
    const size_t fanOuts = FanOuts().size();
    const size_t jobs = Jobs().size();
    EXPECT_EQ(Press("Send to Kitchen"), std::make_pair(c.feedback, c.isError));
    const std::vector<std::string> asked = FanOuts();
    ASSERT_EQ(asked.size(), fanOuts + (c.asksCloud ? 1 : 0));
    if (c.asksCloud) {
      // A numeric id such as 9001 is expected in the request as text, in the form mapStr gives it.
      // nlohmann::json keeps object keys sorted, so the dumped body has a fixed key order to
      // compare against.
      const std::string orderID = mapStr(*base::ParseJSONValue(c.channelDetail.dump()), "order_id");
      const nlohmann::json body = {{"order_id", orderID}, {"origin_device_id", "dev-1"}};
      EXPECT_EQ(asked.back(), "station-tickets 7 " + body.dump());
    }
    const std::vector<storedJob> after = Jobs();
    ASSERT_EQ(after.size(), jobs + (c.printsHere ? 1 : 0));
    if (c.printsHere) {
      const storedJob& j = after.back();
      // The first case, with id "k0", gives "incoming-kitchen-k0-1767225600123".
      EXPECT_EQ(j.key, "incoming-kitchen-" + id + "-1767225600123");
      EXPECT_EQ(j.source, "local");
      EXPECT_EQ(j.payload["is_station_ticket"], true);
      EXPECT_EQ(j.payload["station_name"], "KITCHEN \u2014 Brisko Menu");
      EXPECT_EQ(j.payload["order_number"], "R-" + id);
      EXPECT_EQ(j.payload["line_items"][0]["name"], "Jollof");
      EXPECT_EQ(j.payload["line_items"][0]["quantity"], "2");
    }
  }
}

TEST_F(PrintTest, MealPlanOrdersAreNotSentToTheKitchen) {
  AddReceiptPrinter();
  MakeSpooler();
  MakePanel();
  Frame();
  nlohmann::json o = Order("m1");
  o["scheduled_commerce"] = {{"occurrence_id", "oc-1"}, {"execution_status", "queued"}};
  Open(o);
  // The screen does not offer the button for a scheduled order, so the refusal has to be tested
  // below by calling the printer directly.
  EXPECT_TRUE(components::TextsOf(fr_, "Send to Kitchen").empty());
  EXPECT_FALSE(components::TextsOf(fr_, "Verify collection").empty());
  // The action itself refuses, whoever calls it.
  io::Service svc(connect_->APIClient(), logs_.Logger());
  detailStore ds;
  ds.beginLoad("m1");
  auto d = std::make_shared<io::IncomingOrderDetail>();
  d->ID = "m1";
  d->ScheduledCommerce = io::ScheduledLink{.OccurrenceID = "oc-1"};
  ds.finishLoad("m1", d);
  // The queue is passed in so that the refusal can only come from the scheduled order and not from
  // a missing queue.
  orderPrinter p({.Module = *module_, .Service = svc, .Store = ds, .Spooler = spooler_.get()});
  const orderPrinter::outcome got = p.sendToKitchen(base::Background(), d);
  EXPECT_EQ(got.text, kScheduledKitchenText);
  EXPECT_TRUE(got.isError);
  EXPECT_TRUE(FanOuts().empty());
  EXPECT_TRUE(Jobs().empty());
}

// Station updates arrive on the bus; they move the line of the order they
// belong to, and only while it is open.
TEST_F(PrintTest, KitchenUpdatesMoveTheLineOfTheirOrderOnly) {
  AddReceiptPrinter();
  MakeSpooler();
  MakePanel();
  Frame();
  // Both jobs start as "queued", so each later change in the line can be traced to one published
  // update.
  orders_->SetFanOutReply(fc::Reply::JSON(
      200,
      nlohmann::json{{"jobs", {Job("j-grill", "Grill", "queued"), Job("j-bar", "Bar", "queued")}}}
          .dump()));
  nlohmann::json o = Order("g1");
  o["channel_detail"] = {{"order_id", "so-9"}};
  Open(o);
  ASSERT_EQ(
      Press("Send to Kitchen"),
      std::make_pair(std::string("Station tickets \u2014 Grill: sent \u00b7 Bar: sent"), false));

  // The bus has one worker: once the marker is handled, so is the update.
  events_->Watch(*bus_, io::kTopicCountChanged);
  size_t markers = 0;
  // Sends the update and then the marker, and waits for the marker's running count: the first call
  // waits for one, the second for two. Without that wait the line could be read before the update
  // was handled.
  auto publish = [&](print::CloudJob job) {
    ASSERT_THAT(bus_->Publish(base::Background(), print::kTopicJobUpdate, job), IsOk());
    ASSERT_THAT(
        bus_->Publish(base::Background(), io::kTopicCountChanged, io::CountChangedPayload{}),
        IsOk());
    ASSERT_TRUE(events_->WaitFor(io::kTopicCountChanged, ++markers));
  };
  auto line = [&] {
    const detailState s = panel_->DetailState();
    return std::make_pair(s.actionMsg, s.actionErr);
  };
  publish({.ID = "j-grill", .Status = "printed"});
  EXPECT_EQ(
      line(),
      std::make_pair(std::string("Station tickets \u2014 Grill: printed \u00b7 Bar: sent"), false));
  // One station in trouble is enough to turn the whole line into an error, even though Grill has
  // printed.
  publish({.ID = "j-bar", .Status = "retrying"});
  EXPECT_EQ(
      line(),
      std::make_pair(
          std::string("Station tickets \u2014 Grill: printed \u00b7 Bar: printer problem"), true));
  // A job the send does not hold changes nothing.
  publish({.ID = "j-other", .Status = "failed"});
  EXPECT_EQ(line().first, "Station tickets \u2014 Grill: printed \u00b7 Bar: printer problem");

  // With another order open, the update is kept but not shown there.
  Open(Order("g2"));
  // Grill goes from printed to failed while "g2" is open. The send records it, but the detail
  // store does not show it on another order's line.
  publish({.ID = "j-grill", .Status = "failed"});
  EXPECT_EQ(line().first, "");
  EXPECT_EQ(panel_->DetailState().entryID, "g2");
  // Back on the first order, the next change shows the whole send.
  Open(o, false);
  // Only Bar is updated here, yet the line also says that Grill failed. That shows the earlier
  // update was kept while the other order was open.
  publish({.ID = "j-bar", .Status = "printed"});
  EXPECT_EQ(line(),
            std::make_pair(std::string("Station tickets \u2014 Grill: failed \u00b7 Bar: printed"),
                           true));
}

// Two quick clicks while the first send waits on the cloud make one send.
TEST_F(PrintTest, ASecondClickWhileTheSendRunsIsDropped) {
  AddReceiptPrinter();
  MakeSpooler();
  MakePanel();
  Frame();
  auto entered = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  // The handler holds the request open: entered says that the cloud was asked, and release lets
  // the answer go. The 20 second limit keeps a failing test from hanging forever.
  cloud_->Handle("POST", "/v1/api/print-jobs/{store}/station-tickets/",
                 [entered, release](const fc::RecordedRequest&) {
                   entered->Raise();
                   release->WaitFor(20s);
                   // An empty job list sends the till to its local ticket, so a doubled send would
                   // also show up as a second stored job.
                   return fc::Reply::JSON(200, R"({"jobs": []})");
                 });
  nlohmann::json o = Order("d1");
  o["channel_detail"] = {{"order_id", "so-1"}};
  Open(o);
  Click("Send to Kitchen");
  Frame();
  ASSERT_TRUE(entered->WaitFor(20s));
  // The click was handled in the frame before; this one draws the button with its new label, which
  // the second click then aims at.
  Frame();
  EXPECT_TRUE(components::TextsOf(fr_, "Send to Kitchen").empty()) << "it says it is sending";
  Click("Sending\u2026");
  Frame();
  release->Raise();
  SettleActions();
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/print-jobs/7/station-tickets/").size(), 1u);
  EXPECT_EQ(Jobs().size(), 1u) << "one local ticket";
  // Once it is done, the button sends again.
  Frame();
  // The button must be free again after the first send, so this press brings the number of
  // requests from one to two.
  Press("Send to Kitchen");
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/print-jobs/7/station-tickets/").size(), 2u);
}

// A kitchen send that fails after staff went back to the list is not lost:
// it waits on the notice board, and the list shows nothing of it.
TEST_F(PrintTest, ASendFailingAfterBackReachesTheNoticeBoard) {
  // No receipt printer is added, so after the cloud's 503 the local ticket fails as well and the
  // notice has to carry both reasons.
  MakeSpooler();
  MakePanel();
  Frame();
  auto entered = std::make_shared<base::Signal>();
  auto release = std::make_shared<base::Signal>();
  cloud_->Handle("POST", "/v1/api/print-jobs/{store}/station-tickets/",
                 [entered, release](const fc::RecordedRequest&) {
                   entered->Raise();
                   release->WaitFor(20s);
                   return fc::Reply::JSON(503, R"({"detail": "down"})");
                 });
  nlohmann::json o = Order("k1");
  o["channel_detail"] = {{"order_id", "so-1"}};
  Open(o);
  Click("Send to Kitchen");
  Frame();
  // Staff may leave the order only once the request is out, or the test would not cover a send
  // that is still running.
  ASSERT_TRUE(entered->WaitFor(20s));
  Click("\u2190 Incoming Orders");
  Frame();
  Frame();
  // The answer is released only after the order is closed, so the outcome finds no open detail to
  // appear on.
  ASSERT_FALSE(panel_->DetailState().open);
  release->Raise();
  Settle();
  EXPECT_EQ(panel_->DetailState().actionMsg, "");
  const std::vector<gui::Notice> notices = frame_.Notices().Pending();
  ASSERT_EQ(notices.size(), 1u);
  // The notice names the order by its reference, "R-k1", since it is read away from the order
  // itself.
  EXPECT_EQ(notices[0].Source, "Order R-k1");
  EXPECT_EQ(notices[0].Text,
            "Couldn't reach the station printers \u2014 Kitchen send failed: no receipt printer is "
            "set up on this till");
  EXPECT_TRUE(notices[0].Problem);
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(PrintTest, WithoutAQueueOrAReceiptPrinterNothingIsQueued) {
  struct Case {
    std::string name;
    bool spooler, printer;
    std::string receipt, kitchen;
  };
  const Case cases[] = {
      {"no queue", false, true, "Printer not available", "Printer not available"},
      {"no receipt printer", true, false, "Print failed: no receipt printer is set up on this till",
       "Kitchen send failed: no receipt printer is set up on this till"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.printer) AddReceiptPrinter();
    MakeSpooler();
    MakePanel(c.spooler);
    Frame();
    Open(Order("n1"));
    EXPECT_EQ(Press("Print Receipt"), std::make_pair(c.receipt, true));
    EXPECT_EQ(Press("Send to Kitchen"), std::make_pair(c.kitchen, true));
    EXPECT_TRUE(Jobs().empty());
    // The next round replaces spooler_, which this panel points to, so the panel has to go first.
    panel_->Stop();
    panel_.reset();
    auto added = printers_->List(base::Background());
    ASSERT_THAT(added, IsOk());
    // Printers are stored in the database and would carry over; the second case depends on there
    // being none.
    for (const auto& p : *added) ASSERT_THAT(printers_->Delete(base::Background(), p.ID), IsOk());
  }
}

// A marketplace receipt through the real queue, renderer and CUPS driver
// into the private scheduler's PDF printer.
TEST_F(PrintTest, MarketplaceReceiptReachesTheCupsQueue) {
  std::string why;
  ::viza::testing::cupsd::Server* server = ::viza::testing::cupsd::Shared(&why);
  ASSERT_NE(server, nullptr) << ::viza::testing::cupsd::Missing(why);
  // Turns the queue on again in case an earlier job left it stopped, as the scheduler is shared
  // between tests.
  ASSERT_THAT(server->Command({"cupsenable", server->Queue()}), IsOk());
  print::drivers::CupsDriver cups(logs_.Logger(), server->Socket());
  auto renderer = print::NewRenderer();
  ASSERT_THAT(renderer, IsOk());
  AddReceiptPrinter(server->Queue());
  MakeSpooler(&cups, renderer->get());
  // The receipt takes its store name and currency from the signed-in store, both of which are
  // checked below.
  SignIn(false);
  MakePanel();
  Frame();
  nlohmann::json o = Order("mk1", "marketplace");
  o["channel_detail"] = {{"notes", "Ring twice"}};
  Open(o);
  EXPECT_FALSE(components::TextsOf(fr_, "PAID").empty()) << "a marketplace order is paid";

  namespace fs = std::filesystem;
  // PDFs from earlier tests may still be in the directory, so only files from this moment on
  // count. The one second of slack allows for file times that are coarser than the clock.
  const auto start = fs::file_time_type::clock::now() - 1s;
  auto pdfs = [&] {
    size_t count = 0;
    // With the error codes nothing throws: a directory that cannot be read counts as empty, and a
    // file whose time cannot be read gets the minimum time and is left out.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server->PDFDir(), ec)) {
      std::error_code tec;
      count += e.path().extension() == ".pdf" && e.last_write_time(tec) >= start ? 1 : 0;
    }
    return count;
  };
  EXPECT_EQ(Press("Print Receipt"), std::make_pair(std::string(kReceiptSent), false));
  // The job's status is final only once the queue is idle; read earlier, it could still be waiting
  // or printing.
  ASSERT_TRUE(spooler_->WaitIdle(60s));
  const std::vector<storedJob> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const storedJob& j = jobs[0];
  EXPECT_EQ(j.key, "incoming-mk1-1767225600123");
  EXPECT_EQ(j.source, "local");
  EXPECT_EQ(j.status, "printed") << server->LogTail();
  EXPECT_EQ(j.payload["footer_text"], "Incoming Order \u2014 Marketplace");
  EXPECT_EQ(j.payload["barcode_type"], "qr");
  EXPECT_EQ(j.payload["barcode_data"], "R-mk1");
  EXPECT_EQ(j.payload["order_id"], "R-mk1");
  EXPECT_EQ(j.payload["store_name"], "Night Owl");
  EXPECT_EQ(j.payload["currency_symbol"], "\u20a6");
  // The totals row as the renderer draws it: the store's code, as on a sale's receipt.
  auto stored = print::UnmarshalReceiptPayload(j.payload.dump());
  ASSERT_THAT(stored, IsOk());
  const auto rows = print::totalsRows(print::receiptDisplayPayload(*stored));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().left, "TOTAL (NGN)");
  EXPECT_EQ(rows.back().right, "2,500.00");
  EXPECT_EQ(j.payload["order_notes"], "Ring twice");
  EXPECT_EQ(j.payload["total"], "2500");
  EXPECT_EQ(j.payload["line_items"][0]["total"], "2000");
  auto [wctx, cancel] = base::WithTimeout(base::Background(), 60s);
  // A job marked "printed" was handed to CUPS, but the PDF may appear a little later. The loop
  // looks every 100 ms, for up to 60 seconds.
  while (pdfs() == 0 && wctx.WaitFor(100ms)) {
  }
  cancel();
  EXPECT_GE(pdfs(), 1u) << server->LogTail();
}

// The Print Receipt line follows the receipt through the real queue and
// CUPS driver to its end, instead of saying it was sent.
TEST_F(PrintTest, TheReceiptLineFollowsItsJobToTheQueue) {
  std::string why;
  ::viza::testing::cupsd::Server* server = ::viza::testing::cupsd::Shared(&why);
  ASSERT_NE(server, nullptr) << ::viza::testing::cupsd::Missing(why);
  ASSERT_THAT(server->Command({"cupsenable", server->Queue()}), IsOk());
  print::drivers::CupsDriver cups(logs_.Logger(), server->Socket());
  auto renderer = print::NewRenderer();
  ASSERT_THAT(renderer, IsOk());
  MakeSpooler(&cups, renderer->get());
  SignIn(false);
  MakePanel();
  Frame();
  struct Case {
    std::string name, order, queue, want;
    components::StatusTone tone;
  };
  // The failure text goes on with a reason after the dash, so both cases are matched by how the
  // line begins.
  const Case cases[] = {
      {"printed by the PDF queue", "pq1", server->Queue(), "Customer receipt printed",
       components::ToneSuccess},
      {"a queue the scheduler does not have", "pq2", "no-such-queue",
       "Customer receipt did not print \u2014 ", components::ToneDanger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto old = printers_->List(base::Background());
    ASSERT_THAT(old, IsOk());
    // Leaves c.queue as the only receipt printer, so the second job cannot go to the working queue
    // of the first case.
    for (const auto& p : *old) ASSERT_THAT(printers_->Delete(base::Background(), p.ID), IsOk());
    AddReceiptPrinter(c.queue);
    Open(Order(c.order));
    Press("Print Receipt");
    std::optional<gui::testing::TextRecord> line;
    const bool seen = Eventually(
        [&] {
          frame_.Drain();
          Frame();
          // Cleared on each pass, so the line must be in the frame just drawn. Draining and
          // drawing inside the wait is what lets the status move on.
          line.reset();
          for (const auto& t : fr_.Texts()) {
            if (t.Text.starts_with(c.want)) line = t;
          }
          return line.has_value();
        },
        60s);
    // Collected only for the failure message, to show what was on screen in place of the expected
    // line.
    std::vector<std::string> shown;
    for (const auto& t : fr_.Texts()) shown.push_back(t.Text);
    ASSERT_TRUE(seen) << "expected a line starting \"" << c.want
                      << "\", shown: " << ::testing::PrintToString(shown) << server->LogTail();
    EXPECT_EQ(line->Color, printStatusColor(th_, c.tone)) << line->Text;
    // The final state must replace the "sent" text, not stand beside it.
    EXPECT_TRUE(components::TextsOf(fr_, std::string(kReceiptSent)).empty());
    if (c.tone == components::ToneDanger) {
      // The reason has to name the queue that was not found, so that staff can tell which printer
      // setting is wrong.
      EXPECT_NE(line->Text.find("no-such-queue"), std::string::npos) << line->Text;
    }
  }
}

}  // namespace
}  // namespace viza::ui::incoming_screen::order_print_test
