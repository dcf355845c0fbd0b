/*
 * Runs the receipt reporter and the offline order sender against a fake cloud and a real database.
 * A test puts rows in receipt_jobs or offline_orders, sets what the cloud answers, then starts a
 * pass with syncOnce, or with Start and a bus event. It judges the pass by the row's columns, the
 * requests the cloud recorded and the log records. Receipt passes send nothing until Connect() has
 * brought the channel up, while order passes look at reach_ and, where given, a sign-in callback.
 * Effects of a running sender or of the bus are polled with Eventually, not read at once.
 */
#include "internal/modules/offline_orders/sync.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/modules/auth/topics.h"
#include "internal/modules/checkout/orders_fixture_test.h"
#include "internal/modules/connect/topics.h"
#include "internal/modules/connect/ws_client.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/receipt_sync.h"

namespace viza::offline_orders::sync_test {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::fakecloud::FakeReceiptSync;
using testing::fakecloud::RecordedRequest;
using testing::fakecloud::Reply;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// "2026-12-16T08:00:00Z": whole seconds, UTC.
bool WholeSecondsUTC(const std::string& s) {
  // A 'd' takes any digit and other characters must match themselves. "2026-12-16T08:00:00.5Z"
  // fails on length, 22 against 20. Ranges are not checked, so month 99 would pass.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters because std::isdigit is undefined for negative values, which a plain char
    // may hold.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// A paired, signed-in till against the fake cloud, with its realtime channel,
// receipt jobs and offline orders in the real database file.
class ReplayTest : public checkout::OrdersFixture {
 protected:
  // Pairing comes before the channel is built. The channel is built here but not run, so it stays
  // unconnected until a test calls Connect(). The change counter subscribes before a sender
  // exists, so no change event of the test is missed.
  void SetUp() override {
    checkout::OrdersFixture::SetUp();
    Pair();
    receipts_ = std::make_unique<FakeReceiptSync>(*cloud_, "dev-1");
    jobs_ = std::make_unique<print::ReceiptJobRepo>(*db_);
    channel_ =
        connect::NewWSClient(cloud_->BaseURL(), auth_.get(), nullptr, logs_.Logger(), "1.2.3");
    changedUnsub_ = bus_->Subscribe(checkout::kTopicOfflineOrdersChanged, [this](const auto&) {
      changed_.fetch_add(1);
      return base::OkStatus();
    });
  }
  // The order matters. The senders go first, since they use the jobs, channel and service. The
  // channel's context is then cancelled before the join, or the join would wait on a Run that has
  // no reason to end. The channel itself is destroyed after its thread. run_.cancel is empty in
  // tests that did not call Connect().
  void TearDown() override {
    receiptSync_.reset();
    orderSync_.reset();
    changedUnsub_();
    if (run_.cancel) run_.cancel();
    if (runner_.joinable()) runner_.join();
    channel_.reset();
    receipts_.reset();
    checkout::OrdersFixture::TearDown();
  }

  // Runs the channel on its own thread and returns once it reports connected, so that a pass
  // started next finds it up. A failed ASSERT here leaves this helper, not the calling test.
  void Connect() {
    run_ = base::WithCancel(base::Background());
    runner_ = base::Spawn("channel", [this] { channel_->Run(run_.ctx); });
    ASSERT_TRUE(Eventually([this] { return channel_->State() == connect::kStateConnected; }));
  }

  // A printed local receipt job.
  std::string PrintedJob(std::string key, std::string printer = "", std::string station = "",
                         int syncAttempts = 0) {
    // Save fills in j.ID, which the UPDATE below and the callers need. Kind is left unset, and
    // such a job is reported as customer_receipt.
    print::ReceiptJob j;
    j.IdempotencyKey = std::move(key);
    j.PrinterID = std::move(printer);
    j.StationID = std::move(station);
    j.Payload = R"({"store_name":"Corner","order_id":"o-1"})";
    j.Source = "local";
    EXPECT_THAT(jobs_->Save(ctx_, j), IsOk());
    // Sets by SQL what printing and earlier failed passes would have left behind, so a test can
    // begin at, say, nine spent attempts without running nine passes.
    EXPECT_THAT(db_->Exec(ctx_, fmt::format("UPDATE receipt_jobs SET status = 'printed', "
                                            "sync_attempts = {} WHERE id = '{}'",
                                            syncAttempts, j.ID)),
                IsOk());
    return j.ID;
  }

  // Built at first use and then kept, so what the sender remembers between passes, such as having
  // already told staff of a refusal, lasts for the whole test.
  OfflineSync& Receipts() {
    if (!receiptSync_) {
      receiptSync_ =
          std::make_unique<OfflineSync>(*jobs_, *channel_, *client_, bus_, logs_.Logger());
    }
    return *receiptSync_;
  }

  // The service is made first because the sender takes a raw pointer to it. The 5 ms backoff keeps
  // the repeated tries within a pass short. SignedIn is left unset, and the tests using this
  // sender post without a sign-in.
  OfflineOrderSync& Orders() {
    if (!orderSync_) {
      service_ = std::make_unique<checkout::OrderService>(Service());
      orderSync_ =
          std::make_unique<OfflineOrderSync>(repo_.get(), service_.get(), reach_, bus_,
                                             logs_.Logger(), SyncOptions{.RetryBackoff = 5ms});
    }
    return *orderSync_;
  }

  // Puts the key in both the row and the payload, so that a test can match a posted body to its
  // order. Store 7 fixes the route the post goes to. The doubled braces are fmt escapes for single
  // ones.
  std::string Queued(std::string key) {
    checkout::offline::OfflineOrder o;
    o.IdempotencyKey = key;
    o.LocalRef = "LOC-" + key;
    o.StoreID = "7";
    o.Payload = fmt::format(R"({{"idempotency_key":"{}","items":[]}})", key);
    EXPECT_THAT(repo_->Enqueue(ctx_, o), IsOk());
    return o.ID;
  }

  // Casting to TEXT lets numbers and strings be compared alike, so an attempt count of 3 reads
  // "3". SQL NULL comes back as "<null>", while a missing row fails the expectation. Table and
  // column are formatted in because names cannot be bound.
  std::string Col(const std::string& table, const std::string& col, const std::string& id) {
    std::optional<std::string> s;
    EXPECT_THAT(
        db_->QueryRow(ctx_, fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE id = ?", col, table),
                      id)
            .Scan(s),
        IsOk());
    return s.value_or("<null>");
  }

  // The place-order route answering `reply` while set, else a placed order.
  void PlaceAnswers(std::function<std::optional<Reply>()> reply) {
    // The callable is asked anew for each request, so an answer can change during a test. The
    // table tests call this again per case to replace the answer. Anything the callable holds by
    // reference must outlive the requests it serves.
    cloud_->Handle("POST", "/v1/api/orders/{store}/place-order/", [reply](const RecordedRequest&) {
      if (auto r = reply()) return *r;
      return Reply::JSON(200, R"({"id":"55","order_number":"ORD-55"})");
    });
  }

  base::Context ctx_ = base::Background();
  std::unique_ptr<FakeReceiptSync> receipts_;
  std::unique_ptr<print::ReceiptJobRepo> jobs_;
  std::unique_ptr<connect::WSClient> channel_;
  // Filled by Connect(); TearDown uses its cancel function to end the channel's Run.
  base::CancelContext run_;
  std::jthread runner_;
  // Owned here for orderSync_, which holds a raw pointer to it, and declared above it so that it
  // is destroyed later.
  std::unique_ptr<checkout::OrderService> service_;
  std::unique_ptr<OfflineSync> receiptSync_;
  std::unique_ptr<OfflineOrderSync> orderSync_;
  // Counts the offline-orders-changed events heard. Atomic because the bus handler may run on
  // another thread than the test that reads it.
  std::atomic<int> changed_{0};
  events::Unsubscribe changedUnsub_;
};

// Runs the same two jobs through three passes: with the channel down, with it up, and again once
// they are synced.
TEST_F(ReplayTest, ReceiptReportsGoOutOnlyWhileTheChannelIsConnected) {
  std::string full = PrintedJob("k-1", "p-1", "s-1");
  std::string bare = PrintedJob("k-2");

  // This pass must leave both rows as they were, for the pass after Connect() is expected to send
  // the two of them.
  Receipts().syncOnce(ctx_);
  EXPECT_TRUE(receipts_->Reports().empty()) << "channel not connected";

  Connect();
  Receipts().syncOnce(ctx_);
  auto reports = receipts_->Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    SCOPED_TRACE(r.IdempotencyKey);
    auto j = nlohmann::ordered_json::parse(r.Body);
    // ordered_json keeps the order of the document, so the joined string checks which keys are
    // there and also their order. A job without printer and station must leave those keys out, not
    // send them empty.
    std::string keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + " ";
    if (r.IdempotencyKey == "k-1") {
      EXPECT_EQ(keys, "idempotency_key kind payload printer_id station_id printed_at ");
      EXPECT_EQ(j["printer_id"], "p-1");
      EXPECT_EQ(j["station_id"], "s-1");
    } else {
      EXPECT_EQ(keys, "idempotency_key kind payload printed_at ");
    }
    EXPECT_EQ(j["kind"], "customer_receipt");
    EXPECT_EQ(j["payload"]["store_name"], "Corner");
    EXPECT_TRUE(WholeSecondsUTC(j["printed_at"].get<std::string>())) << j["printed_at"];
  }
  EXPECT_EQ(Col("receipt_jobs", "status", full), "synced");
  EXPECT_EQ(Col("receipt_jobs", "status", bare), "synced");
  // Two passes have run by now, so a single record also shows that the pass with the channel down
  // logged no success.
  ASSERT_EQ(logs_.Named("synced offline receipt jobs").size(), 1u);
  EXPECT_EQ(logs_.Named("synced offline receipt jobs")[0]["synced"], 2);

  // Synced rows are not picked up again, so the request count stays at two.
  Receipts().syncOnce(ctx_);
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/viza/jobs/sync-receipt/").size(), 2u);
}

// Starts jobs at 0, 8 and 9 spent attempts and fails one report for each. The counts become 1, 9
// and 10, and the tenth failure takes the job off the unsynced list.
TEST_F(ReplayTest, FailedReceiptReportsCountUpToTheTenthThenStop) {
  Connect();
  struct Case {
    // Attempts already spent when the pass starts. The log must show this plus one, under
    // "attempt" for a retry and "attempts" once abandoned.
    int before;
    const char* wantMsg;
    const char* wantKey;
    bool listedAfter;
  };
  const Case cases[] = {
      {0, "failed to sync receipt job", "attempt", true},
      {8, "failed to sync receipt job", "attempt", true},
      {9, "receipt job sync abandoned after max attempts", "attempts", false},
  };
  receipts_->FailAll(503);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // Stamps the earlier cases' rows as synced, so that the pass and the list below see this
    // case's job alone. Without it the 9-attempt case would still list the jobs before it.
    ASSERT_THAT(db_->Exec(ctx_, "UPDATE receipt_jobs SET synced_at = datetime('now')"), IsOk());
    std::string id = PrintedJob(fmt::format("f-{}", n++), "", "", c.before);
    Receipts().syncOnce(ctx_);
    EXPECT_EQ(Col("receipt_jobs", "sync_attempts", id), std::to_string(c.before + 1));
    auto logged = logs_.Named(c.wantMsg);
    ASSERT_FALSE(logged.empty());
    // Cases share a message, so the last record is the one this pass wrote.
    EXPECT_EQ(logged.back()["job_id"], id);
    EXPECT_EQ(logged.back()[c.wantKey], c.before + 1);
    auto listed = jobs_->ListUnsynced(ctx_, 100);
    ASSERT_THAT(listed, IsOk());
    EXPECT_EQ(listed->size(), c.listedAfter ? 1u : 0u);
  }
  EXPECT_EQ(logs_.Named("receipt job sync abandoned after max attempts").size(), 1u);
  EXPECT_EQ(logs_.Named("receipt job sync abandoned after max attempts")[0]["level"], "ERROR");
}

// A 401 refuses every report alike: staff are told once (the log and the
// window's notice), no receipt spends an attempt, and a pass stops at the
// first refusal; once reports go through, a new refusal is told again.
TEST_F(ReplayTest, ARefusedCredentialIsToldOnceAndSpendsNoAttempt) {
  Connect();
  // The handler fills the list and the test polls its size, possibly from different threads, so
  // both take the lock.
  std::mutex mu;
  std::vector<std::string> told;
  auto unsub = bus_->Subscribe(kTopicReceiptSyncRefused, [&](const auto&, const std::string& t) {
    std::lock_guard lock(mu);
    told.push_back(t);
    return base::OkStatus();
  });
  auto toldCount = [&] {
    std::lock_guard lock(mu);
    return told.size();
  };
  const std::string route = "/v1/api/viza/jobs/sync-receipt/";
  receipts_->FailAll(401);
  const std::string a = PrintedJob("r-1");
  const std::string b = PrintedJob("r-2");
  for (int pass = 0; pass < 3; ++pass) Receipts().syncOnce(ctx_);
  // With two jobs waiting, three passes would make six requests if a pass went on after a refusal.
  EXPECT_EQ(cloud_->RequestsTo("POST", route).size(), 3u) << "one request a pass";
  EXPECT_EQ(Col("receipt_jobs", "sync_attempts", a), "0");
  EXPECT_EQ(Col("receipt_jobs", "sync_attempts", b), "0");
  auto logged =
      logs_.Named("receipt sync refused: the cloud does not accept this till's credential");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "ERROR");
  EXPECT_TRUE(logs_.Named("failed to sync receipt job").empty());
  ASSERT_TRUE(Eventually([&] { return toldCount() == 1; })) << toldCount();
  EXPECT_EQ(told[0], kReceiptSyncRefusedText);

  // Zero turns the failures off. The two waiting receipts go through, which makes the next 401
  // count as new: r-3 brings the notices to two.
  receipts_->FailAll(0);
  Receipts().syncOnce(ctx_);
  EXPECT_EQ(receipts_->Reports().size(), 2u);
  receipts_->FailAll(401);
  PrintedJob("r-3");
  Receipts().syncOnce(ctx_);
  ASSERT_TRUE(Eventually([&] { return toldCount() == 2; })) << toldCount();
  // The handler refers to this test's locals, so it must be gone before they are.
  unsub();
}

// Failed reports do not move the time the receipt printed.
TEST_F(ReplayTest, AReportAfterFailedOnesCarriesThePrintTime) {
  Connect();
  std::string id = PrintedJob("late");
  // Gives the job a known print time that differs from the time of the passes, so a report that
  // took the time of a failed try instead would show.
  ASSERT_THAT(
      db_->Exec(ctx_, "UPDATE receipt_jobs SET updated_at = '2026-03-01 09:05:07' WHERE id = ?",
                id),
      IsOk());
  receipts_->FailAll(503);
  Receipts().syncOnce(ctx_);
  Receipts().syncOnce(ctx_);
  ASSERT_EQ(Col("receipt_jobs", "sync_attempts", id), "2");
  receipts_->FailAll(0);
  Receipts().syncOnce(ctx_);
  auto reports = receipts_->Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The stored text has no zone and is reported as UTC: "2026-03-01 09:05:07" becomes
  // "2026-03-01T09:05:07Z".
  EXPECT_EQ(nlohmann::json::parse(reports[0].Body)["printed_at"], "2026-03-01T09:05:07Z");
}

TEST_F(ReplayTest, ConnectionEventStartsAPassAndStopWaitsForIt) {
  PrintedJob("ev-1");
  // Slow answers, so that Stop lands in the middle of the event's pass.
  receipts_->FailNext({Reply{.Status = 503, .Body = "{}", .Delay = 2000ms}});
  Receipts().Start(ctx_);
  // Subscribed after the sync, so it hears each event after the sync has
  // handled it: the first must be handled while the channel is still down.
  auto heard = std::make_shared<std::atomic<int>>(0);
  // The handler shares ownership of the counter, so the counter lives as long as the handler does.
  auto unsub = bus_->Subscribe(connect::kTopicConnectionChanged,
                               [heard](const base::Context&, const std::string&) {
                                 heard->fetch_add(1);
                                 return base::OkStatus();
                               });
  // The event says "connected" while the channel is still down. The sender must go by the
  // channel's own state, not by the event's text.
  ASSERT_THAT(bus_->Publish(ctx_, connect::kTopicConnectionChanged, std::string("connected")),
              IsOk());
  // Waits until the first event has been dealt with. If Connect() ran sooner, that event could
  // find the channel up and start a pass of its own.
  ASSERT_TRUE(Eventually([&] { return heard->load() == 1; }));
  EXPECT_EQ(logs_.Named("connection restored, syncing offline receipt jobs").size(), 0u)
      << "not connected: no pass";

  Connect();
  ASSERT_THAT(bus_->Publish(ctx_, connect::kTopicConnectionChanged, std::string("connected")),
              IsOk());
  // The request has arrived but its answer is held for two seconds, so the pass is in the middle
  // of a post when Stop is called.
  ASSERT_TRUE(cloud_->WaitForRequest("POST", "/v1/api/viza/jobs/sync-receipt/", kWait));
  Receipts().Stop();
  // The pass has ended: Stop cut its post short, and that costs no attempt.
  size_t logged = logs_.Named("failed to sync receipt job").size();
  EXPECT_EQ(logged, 0u);
  // A post cut short by Stop differs from a 503: the job is still listed and has spent nothing.
  EXPECT_EQ(jobs_->ListUnsynced(ctx_, 100)->front().SyncAttempts, 0);
  EXPECT_EQ(logs_.Named("offline sync stopped").size(), 1u);
  EXPECT_EQ(logs_.Named("connection restored, syncing offline receipt jobs").size(), 1u);
  unsub();
}

// Takes one order through its whole life: queued over eleven failing passes, failed on the
// twelfth, then requeued by TriggerSync and synced.
TEST_F(ReplayTest, OrderRetriesElevenTimesFailsOnTheTwelfthAndSyncNowRequeues) {
  std::atomic<bool> failing{true};
  PlaceAnswers([&failing]() -> std::optional<Reply> {
    if (failing.load()) return Reply::Dropped();
    return std::nullopt;
  });
  std::string id = Queued("o-1");
  for (int i = 1; i <= 11; ++i) {
    Orders().syncOnce(ctx_);
    ASSERT_EQ(Col("offline_orders", "status", id), "queued") << "pass " << i;
    ASSERT_EQ(Col("offline_orders", "attempts", id), std::to_string(i));
  }
  Orders().syncOnce(ctx_);
  EXPECT_EQ(Col("offline_orders", "status", id), "failed");
  EXPECT_TRUE(logs_.Named("offline order sync complete").empty()) << "retries only";
  EXPECT_EQ(changed_.load(), 0);
  // Compared with a count taken just before, because one pass may post several times. A failed
  // order must add no further post.
  size_t posts = cloud_->RequestsTo("POST", "/v1/api/orders/7/place-order/").size();
  Orders().syncOnce(ctx_);
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/orders/7/place-order/").size(), posts);

  // Cleared before Start, so that no pass of the running sender meets another dropped connection.
  failing = false;
  Orders().Start(ctx_);
  Orders().TriggerSync();
  ASSERT_TRUE(Eventually([&] { return Col("offline_orders", "status", id) == "synced"; }));
  Orders().Stop();
  auto requeued = logs_.Named("requeued failed offline orders for manual sync");
  ASSERT_EQ(requeued.size(), 1u);
  EXPECT_EQ(requeued[0]["count"], 1);
  EXPECT_EQ(Col("offline_orders", "synced_order_number", id), "ORD-55");
  // The first change is the requeue from failed to queued, the second the pass that syncs the
  // order.
  EXPECT_TRUE(Eventually([&] { return changed_.load() == 2; })) << "requeue, then the pass";
}

// Gives one order per case a fixed answer and checks the row, the log and the change events. 400
// and 404 are final, while 401, 408, 409, 429 and the 5xx answers leave the order queued and
// publish no change.
TEST_F(ReplayTest, OrderOutcomesAreRecordedAndLogged) {
  struct Case {
    const char* name;
    Reply reply;
    std::string wantStatus;
    std::string wantLog;  // "" for none
    int wantChanged;
  };
  const Case cases[] = {
      {"placed", Reply::JSON(200, R"({"id":"9","order_number":"ORD-9"})"), "synced", "", 1},
      {"placed with a stock conflict",
       Reply::JSON(200, R"({"id":"9","order_number":"ORD-9","stock_conflict_pending":true})"),
       "synced", "offline order synced with a stock shortfall flagged for review", 1},
      {"refused", Reply::JSON(400, R"({"detail":"bad items"})"), "failed",
       "offline order rejected by backend — needs attention", 1},
      {"unauthorised is retried", Reply::JSON(401, R"({"code":"token_not_valid"})"), "queued", "",
       0},
      {"throttled is retried", Reply::JSON(429, "{}"), "queued", "", 0},
      {"gateway error is retried", Reply::JSON(502, "{}"), "queued", "", 0},
      {"server error is retried", Reply::JSON(500, R"({"detail":"boom"})"), "queued", "", 0},
      {"request time-out is retried", Reply::JSON(408, "{}"), "queued", "", 0},
      {"conflict is retried", Reply::JSON(409, "{}"), "queued", "", 0},
      {"not found is final", Reply::JSON(404, R"({"detail":"no such store"})"), "failed",
       "offline order rejected by backend — needs attention", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the earlier cases' orders out of the queue. Those left queued for a retry would
    // otherwise be sent again with this case's answer.
    ASSERT_THAT(db_->Exec(ctx_, "UPDATE offline_orders SET status = 'synced'"), IsOk());
    Reply reply = c.reply;
    PlaceAnswers([reply]() -> std::optional<Reply> { return reply; });
    std::string id = Queued(fmt::format("case-{}", n++));
    changed_ = 0;
    // Two cases expect the same rejection message, so the check is for one more record than
    // before, not for a total.
    size_t before = c.wantLog.empty() ? 0 : logs_.Named(c.wantLog).size();
    Orders().syncOnce(ctx_);
    EXPECT_EQ(Col("offline_orders", "status", id), c.wantStatus);
    if (!c.wantLog.empty()) {
      auto logged = logs_.Named(c.wantLog);
      ASSERT_EQ(logged.size(), before + 1);
      // n was already advanced when the key was made, so this case's number is n - 1.
      EXPECT_EQ(logged.back()["local_ref"], "LOC-case-" + std::to_string(n - 1));
    }
    EXPECT_TRUE(Eventually([&] { return changed_.load() == c.wantChanged; }));
  }
  auto done = logs_.Named("offline order sync complete");
  // The two placed orders, the 400 and the 404 each log a completed pass; the six retried cases
  // log none. Index 1 is therefore the stock conflict and index 2 the 400.
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done[1]["flagged"], 1);
  EXPECT_EQ(done[2]["failed"], 1);
  EXPECT_EQ(Col("offline_orders", "stock_flagged",
                repo_->GetByIdempotencyKey(ctx_, "case-1").value().value().ID),
            "1");
}

// Fails the first post and lets the second through. Both must carry the same idempotency key, by
// which the cloud can tell a repeat from a second sale.
TEST_F(ReplayTest, AServerErrorThenSuccessSyncsInOnePassUnderTheSameKey) {
  struct Case {
    const char* name;
    Reply first;
  };
  const Case cases[] = {
      {"500", Reply::JSON(500, R"({"detail":"boom"})")},
      {"503", Reply::JSON(503, "{}")},
      {"429", Reply::JSON(429, "{}")},
      {"dropped connection", Reply::Dropped()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("flaky-{}", n++);
    std::atomic<int> posts{0};
    Reply first = c.first;
    PlaceAnswers([&posts, first]() -> std::optional<Reply> {
      // fetch_add returns the old value, so the first post sees 0 and gets the failure, and later
      // ones get a placed order.
      if (posts.fetch_add(1) == 0) return first;
      return std::nullopt;
    });
    cloud_->ClearRequests();
    std::string id = Queued(key);
    Orders().syncOnce(ctx_);
    EXPECT_EQ(Col("offline_orders", "status", id), "synced");
    EXPECT_EQ(Col("offline_orders", "synced_order_number", id), "ORD-55");
    auto sent = cloud_->RequestsTo("POST", "/v1/api/orders/7/place-order/");
    ASSERT_EQ(sent.size(), 2u);
    for (const RecordedRequest& r : sent) {
      EXPECT_EQ(nlohmann::json::parse(r.Body)["idempotency_key"], key);
    }
  }
  // A cloud that keeps failing gets a bounded number of tries per pass, and
  // the row stays queued for the next pass.
  PlaceAnswers([]() -> std::optional<Reply> { return Reply::JSON(500, "{}"); });
  cloud_->ClearRequests();
  std::string id = Queued("still-failing");
  Orders().syncOnce(ctx_);
  EXPECT_EQ(Col("offline_orders", "status", id), "queued");
  // The tries of one pass cost a single attempt together, although kTriesPerPass posts go out.
  EXPECT_EQ(Col("offline_orders", "attempts", id), "1");
  EXPECT_EQ(cloud_->RequestsTo("POST", "/v1/api/orders/7/place-order/").size(),
            size_t(kTriesPerPass));
}

TEST_F(ReplayTest, SalesWaitForAStaffSignInWithoutSpendingAttemptsThenGoAtOnce) {
  PlaceAnswers([]() -> std::optional<Reply> { return std::nullopt; });
  std::string id = Queued("after-restart");
  std::atomic<bool> signedIn{false};
  // Built by hand instead of through Orders(), to pass in the sign-in callback and an interval too
  // long to fire during the test.
  service_ = std::make_unique<checkout::OrderService>(Service());
  orderSync_ = std::make_unique<OfflineOrderSync>(
      repo_.get(), service_.get(), reach_, bus_, logs_.Logger(),
      SyncOptions{.Interval = std::chrono::hours(1), .RetryBackoff = 5ms, .SignedIn = [&signedIn] {
                    return signedIn.load();
                  }});
  // Fifteen passes are more than the twelve that would fail an order, so a pass that spent
  // attempts while signed out would show here.
  for (int i = 0; i < 15; ++i) orderSync_->syncOnce(ctx_);
  EXPECT_EQ(Col("offline_orders", "status", id), "queued");
  EXPECT_EQ(Col("offline_orders", "attempts", id), "0");
  EXPECT_TRUE(cloud_->RequestsTo("POST", "/v1/api/orders/7/place-order/").empty());

  // The sign-in itself starts the pass; the hour's timer is not waited for.
  orderSync_->Start(ctx_);
  // Set before the event is published, so the pass it starts finds staff signed in.
  signedIn = true;
  ASSERT_THAT(bus_->Publish(ctx_, auth::kTopicUserLoggedIn, auth::UserLoggedInPayload{}), IsOk());
  ASSERT_TRUE(Eventually([&] { return Col("offline_orders", "status", id) == "synced"; }));
  // The callback refers to the local signedIn, while orderSync_ lives on until TearDown, so the
  // sender is stopped before this scope ends.
  orderSync_->Stop();
}

// Checks that a pass made while offline spends no attempt, and that of the two events "reachable"
// alone starts a pass, hence the single log record at the end.
TEST_F(ReplayTest, ReachabilityEventsAndOfflineGate) {
  PlaceAnswers([]() -> std::optional<Reply> { return std::nullopt; });
  std::string id = Queued("r-1");
  reach_->Observe(false);
  Orders().syncOnce(ctx_);
  EXPECT_EQ(Col("offline_orders", "attempts", id), "0") << "definitely offline: no pass";

  Orders().Start(ctx_);
  ASSERT_THAT(bus_->Publish(ctx_, connect::kTopicReachabilityChanged, std::string("unreachable")),
              IsOk());
  // The state is updated before the event goes out, because the pass tests it again and would end
  // at once if it still read offline.
  reach_->Observe(true);
  ASSERT_THAT(bus_->Publish(ctx_, connect::kTopicReachabilityChanged, std::string("reachable")),
              IsOk());
  EXPECT_TRUE(Eventually([&] { return Col("offline_orders", "status", id) == "synced"; }));
  Orders().Stop();
  EXPECT_EQ(logs_.Named("backend reachable, syncing offline orders").size(), 1u);
  EXPECT_EQ(logs_.Named("offline order sync stopped").size(), 1u);
}

}  // namespace
}  // namespace viza::offline_orders::sync_test
