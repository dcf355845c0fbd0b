// The cloud job handler, the failover manager and the station board on one
// bus with the real receipt queue: what a till sees when a ticket another
// till did not confirm fails over to it.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/modules/print/cloud/cloud_handler.h"
#include "internal/modules/print/cloud/failover.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/modules/print/spooler_fixture_test.h"
#include "internal/testing/eventually.h"

namespace viza::print::station_routing_test {
namespace {

using base::testing::IsOk;
using ::testing::IsEmpty;
using ::viza::testing::Eventually;

// One report as the cloud would get it. The defaulted comparison lets a test match a whole list at
// once.
struct Sent {
  // For failover results, status holds the action.
  std::string jobID, status, text;
  friend bool operator==(const Sent&, const Sent&) = default;
};

// Both reporters of the realtime channel, recording what the cloud hears.
class Cloud : public JobStatusReporter, public FailoverReporter {
 public:
  // The trailing int is not recorded. Nothing waits for statuses, so unlike SendFailoverResult
  // this does not wake cv_.
  base::Status SendJobStatus(const base::Context&, std::string_view jobID, std::string_view status,
                             std::string_view errText, int) override {
    std::lock_guard lock(mu_);
    statuses_.push_back({std::string(jobID), std::string(status), std::string(errText)});
    return {};
  }
  base::Status SendFailoverResult(const base::Context&, std::string_view jobID,
                                  std::string_view action, std::string_view errText) override {
    std::lock_guard lock(mu_);
    failovers_.push_back({std::string(jobID), std::string(action), std::string(errText)});
    cv_.notify_all();
    return {};
  }
  // n is a total since construction, not a number of new reports. False means that kWait ran out
  // first.
  bool WaitFailoverResults(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return failovers_.size() >= n; });
  }
  std::vector<Sent> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<Sent> Failovers() {
    std::lock_guard lock(mu_);
    return failovers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> statuses_;
  std::vector<Sent> failovers_;
};

// Builds one till around the fixture's database, bus and print driver. The receipt spooler runs in
// each test, while the board, the failover manager and the cloud handler are created by the tests
// that need them. Cloud takes the place of the realtime channel and keeps what would be reported.
class StationRoutingTest : public SpoolerFixture {
 protected:
  void SetUp() override {
    SpoolerFixture::SetUp();
    AddPrinter("Front", "receipt", true);
    jobs_ = std::make_unique<ReceiptJobRepo>(*db_);
    spooler_ = std::make_unique<ReceiptSpooler>(*jobs_, *printers_, *db_, &driver_, renderer_.get(),
                                                bus_.get(), base::Logger(), ManualConfig(),
                                                DefaultReceiptConfig(), &clock_);
    ASSERT_THAT(spooler_->Start(ctx_), IsOk());
    submitter_ = std::make_unique<ReceiptSpoolerSubmitter>(*spooler_);
    boardChanged_ = bus_->Subscribe(kTopicStationBoardChanged,
                                    [this](const base::Context&, const std::string&) {
                                      // Taking mu_ before the notify closes the gap between
                                      // WaitRow's check of the rows and its sleep, in which a
                                      // wake-up would be lost. Nothing is stored, as WaitRow reads
                                      // the board itself.
                                      std::lock_guard lock(mu_);
                                      cv_.notify_all();
                                      return base::Status();
                                    });
  }
  void TearDown() override {
    boardChanged_();
    // A test may not have created these three, hence the null checks. They stop before the bus and
    // the spooler they work with.
    if (board_) board_->Stop();
    if (failover_) failover_->Stop();
    if (handler_) handler_->Stop();
    bus_->Stop();
    spooler_->Stop();
    SpoolerFixture::TearDown();
  }

  // Plays a restart: the manager is replaced while database, spooler and bus stay. A reference
  // from an earlier call dangles afterwards, because the assignment to failover_ destroys the
  // manager it refers to.
  FailoverManager& NewManager() {
    // Stopped before the new one starts, so that two managers do not act on the same event.
    if (failover_) failover_->Stop();
    FailoverManagerOptions o;
    o.spooler = submitter_.get();
    o.reporter = &cloud_;
    o.bus = bus_.get();
    o.db = db_.get();
    // Failovers from the cloud print without being asked for; the second test's request carries
    // its own "prompt" mode.
    o.modeFn = [] { return std::string("auto"); };
    o.storeName = [] { return std::string("Corner Bistro"); };
    o.clock = &clock_;
    failover_ = std::make_unique<FailoverManager>(std::move(o));
    failover_->Start();
    return *failover_;
  }

  // Waits until the sale's row for the station reads state and detail.
  bool WaitRow(const std::string& sale, const std::string& state, const std::string& detail) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      // The rows are read afresh at each check, so a change made before the wait began counts too.
      for (const StationRow& r : board_->Rows(sale)) {
        if (r.State == state && r.Detail == detail) return true;
      }
      return false;
    });
  }

  // The payload leaves is_station_ticket unset. The first test finds it true on the stored
  // duplicate, so it is filled in on the way from job to queue.
  static CloudJob TicketJob(const std::string& id, const std::string& key) {
    ReceiptPayload p;
    p.order_number = "A12";
    p.order_date = "2026-12-15 10:00";
    p.line_items = {ReceiptLineItem{"", "Burger", "2", "", ""}};
    CloudJob job;
    job.ID = id;
    job.Kind = std::string(kCloudKindStationTicket);
    job.Payload = *MarshalReceiptPayload(p);
    job.StationID = "grill";
    job.StationName = "Grill";
    job.IdempotencyKey = key;
    job.FailoverReason = "no_ack";
    return job;
  }

  std::unique_ptr<ReceiptJobRepo> jobs_;
  std::unique_ptr<ReceiptSpooler> spooler_;
  std::unique_ptr<ReceiptSpoolerSubmitter> submitter_;
  std::unique_ptr<FailoverManager> failover_;
  std::unique_ptr<StationBoard> board_;
  std::unique_ptr<CloudReceiptHandler> handler_;
  Cloud cloud_;
  std::mutex mu_;
  std::condition_variable cv_;
  events::Unsubscribe boardChanged_;
};

// Follows one failover from the cloud's event through the manager and the receipt queue to both
// places that show the outcome: the report to the cloud and the sale's row.
TEST_F(StationRoutingTest, AutomaticFailoverPrintsTheDuplicateAndTheBoardShowsIt) {
  board_ = std::make_unique<StationBoard>(bus_.get(), clock_);
  board_->Start();
  handler_ = std::make_unique<CloudReceiptHandler>(*spooler_, printers_.get(), nullptr, &cloud_,
                                                   *bus_, base::Logger(), nullptr, &clock_);
  handler_->Start();
  NewManager();
  // The sale's ticket went to the till that hosts the grill.
  board_->Track("sale-1", {StationRow{.StationID = "grill",
                                      .StationName = "Grill",
                                      .Remote = true,
                                      .HostName = "Bar till",
                                      .State = "sent",
                                      .LocalKey = "sale-1:grill",
                                      .CloudJobID = "J9"}});

  ASSERT_THAT(bus_->Publish(ctx_, print::kTopicJobFailover,
                            CloudFailover{TicketJob("J9", "sale-1:grill"), "", "no_ack"}),
              IsOk());
  ASSERT_TRUE(cloud_.WaitFailoverResults(1));
  // The report and the row arrive by separate routes, so each has its own wait; seeing one does
  // not prove the other.
  ASSERT_TRUE(WaitRow("sale-1", "rerouted", "Duplicate submitted here"));

  // One duplicate, printed here under the ticket's failover key.
  auto job = spooler_->JobByKey(ctx_, "sale-1:grill-failover");
  // The queue key is the ticket's own key with "-failover" added, which keeps it distinct from the
  // key of the original ticket.
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(job->Status, "printed");
  auto stored = UnmarshalReceiptPayload(job->Payload);
  ASSERT_THAT(stored, IsOk());
  // Composed from the job's station name and its no_ack reason.
  EXPECT_EQ(stored->duplicate_banner, "DUPLICATE — Grill did not confirm");
  EXPECT_TRUE(stored->is_station_ticket);
  EXPECT_EQ(driver_.Calls().size(), 1u);
  EXPECT_EQ(cloud_.Failovers(), (std::vector<Sent>{{"J9", "printed", ""}}));
  // The duplicate's events belong to no cloud job of the handler.
  EXPECT_THAT(cloud_.Statuses(), IsEmpty());

  // The same failover again, after a restart: nothing new prints.
  NewManager();
  // Subscribed after the manager, so it hears the event once the manager
  // has handled it.
  auto heard = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds its own share of the flag, so the flag lives at least as long as the handler
  // that sets it.
  auto unsub = bus_->Subscribe(print::kTopicJobFailover,
                               [heard](const base::Context&, const CloudFailover&) {
                                 heard->store(true);
                                 return base::Status();
                               });
  ASSERT_THAT(bus_->Publish(ctx_, print::kTopicJobFailover,
                            CloudFailover{TicketJob("J9", "sale-1:grill"), "", "no_ack"}),
              IsOk());
  ASSERT_TRUE(Eventually([&] { return heard->load(); }));
  unsub();
  // Lets the queue drain before counting, as a second duplicate still waiting there would not yet
  // show in driver_.Calls().
  spooler_->WaitIdle(kWait);
  EXPECT_THAT(failover_->Items(), IsEmpty());
  EXPECT_EQ(driver_.Calls().size(), 1u);
}

TEST_F(StationRoutingTest, PromptedFailoverSurvivesARestartAndPrintsWhenAsked) {
  board_ = std::make_unique<StationBoard>(bus_.get(), clock_);
  board_->Start();
  FailoverManager& first = NewManager();
  // With no JobID the item's id is built from the key: "sale-2:grill" becomes
  // "local:sale-2:grill".
  FailoverRequest req{.JobID = "",
                      .IdempotencyKey = "sale-2:grill",
                      .StationID = "grill",
                      .StationName = "Grill",
                      .OrderNumber = "A13",
                      .HostName = "Bar till",
                      .Reason = "host_offline",
                      .Mode = "prompt"};
  req.Payload.store_name = "Corner Bistro";
  req.Payload.order_id = "A13";
  req.Payload.order_number = "A13";
  req.Payload.order_date = "2026-12-15 10:05";
  req.Payload.is_station_ticket = true;
  req.Payload.line_items = {ReceiptLineItem{"", "Fries", "1", "", ""}};
  ASSERT_TRUE(first.Raise(ctx_, req));
  // In prompt mode Raise only records the item; printing waits for PrintHere.
  EXPECT_TRUE(driver_.Calls().empty());

  // A new manager on the same database file finds the prompt again.
  FailoverManager& second = NewManager();
  auto items = second.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ID, "local:sale-2:grill");
  EXPECT_EQ(items[0].State, "pending");
  // The reason host_offline and the host name "Bar till" together give this text.
  EXPECT_EQ(items[0].ReasonText(), "Bar till is offline");
  EXPECT_EQ(second.PendingCount(), 1);

  board_->Track(
      "sale-2",
      {StationRow{
          .StationID = "grill", .Remote = true, .State = "sent", .LocalKey = "sale-2:grill"}});
  // The sale is tracked only after the manager has restored the item, so the test hands the item
  // over itself. The row has no job id and is matched by its key.
  board_->ApplyFailover(items[0]);
  EXPECT_TRUE(board_->Rows("sale-2")[0].Bad());

  // From here the board learns the outcome over the bus, and the row loses the waiting text that
  // made it bad.
  ASSERT_THAT(second.PrintHere(ctx_, items[0].ID), IsOk());
  ASSERT_TRUE(WaitRow("sale-2", "rerouted", "Duplicate submitted here"));
  EXPECT_EQ(driver_.Calls().size(), 1u);
  EXPECT_FALSE(board_->Rows("sale-2")[0].Bad());
  EXPECT_EQ(second.PendingCount(), 0);
  // A ticket of this till's own sale is reported to nobody.
  EXPECT_THAT(cloud_.Failovers(), IsEmpty());
}

}  // namespace
}  // namespace viza::print::station_routing_test
