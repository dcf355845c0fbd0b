// The send queue against the fake cloud: backoff of offline voids, the
// not-found streak, refusals, the requester rule, sales captured offline and
// the poll.
#include <gmock/gmock.h>

#include "internal/modules/checkout/voids/cloud_fixture_test.h"
#include "internal/modules/connect/api_client.h"

namespace viza::checkout::voids {
namespace {

using base::testing::IsOk;
using std::chrono::seconds;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Tests drive the queue by hand: they move now_ forward, call SyncOnce for one pass and count the
// posts the fake cloud received.
class VoidQueueTest : public VoidCloudTest {
 protected:
  // An offline void of sale o1, recorded while the cloud was unreachable.
  std::string OfflineVoid(VoidManager& m) {
    // The policy is asked while the cloud still answers, and only then is offline_ set. The
    // request that follows is recorded as queued_offline, and the cloud is back before the caller
    // runs its first pass.
    EXPECT_TRUE(m.EvaluatePolicy(ctx_, Sale()).Self);
    offline_ = true;
    auto got = m.RequestOrderVoid(ctx_, "duplicate_sale", "", Sale());
    EXPECT_THAT(got.Status, IsOk());
    EXPECT_EQ(got.Record.Phase, "queued_offline");
    offline_ = false;
    return got.Record.ClientRequestID;
  }
  // Counts posts to the one void path, while AllPosts below counts posts to any path, for voids
  // whose order id is not known yet.
  size_t Sent() { return Posts(kVoidPath).size(); }
  size_t AllPosts() {
    size_t n = 0;
    for (const auto& r : cloud_->Requests()) n += r.Method == "POST" ? 1 : 0;
    return n;
  }
};

TEST_F(VoidQueueTest, RetryDelayDoublesUpToTenMinutes) {
  // Five failures give the last full doubling, 480. The sixth would give 960 and shows the limit,
  // 40 shows that the delay stays there, and zero or less means no wait.
  const std::vector<std::pair<int, int>> table = {{-1, 0},  {0, 0},   {1, 30},  {2, 60},
                                                  {3, 120}, {4, 240}, {5, 480}, {6, 600},
                                                  {7, 600}, {40, 600}};
  for (auto [n, want] : table) {
    SCOPED_TRACE(n);
    EXPECT_EQ(offlineRetryDelay(n), seconds(want));
  }
}

TEST_F(VoidQueueTest, OfflineVoidBacksOffAfterEachFailure) {
  VoidManager& m = Open();
  const std::string crid = OfflineVoid(m);
  // Seven failures: one for the first pass, which has no delay to wait for, and one for each of
  // the six rounds.
  voids_->Queue(FakeVoids::Route::kOrderVoid, std::vector<Reply>(7, Reply::JSON(503, "{}")));

  // Each failure: not sent a second before its delay, sent once it is due.
  std::vector<int> waited;
  m.SyncOnce(ctx_);
  ASSERT_EQ(Sent(), 1u);
  for (int round = 0; round < 6; ++round) {
    const size_t before = Sent();
    int elapsed = 0;
    // The steps put passes at 29, 30, 59, 60, 118, 120, 238, 240, 478, 480, 598 and 600 seconds
    // after the last attempt. Each delay in the table thus has a pass just before it, which must
    // not send, and one exactly on it, which must. In the round that waits 60, the passes at 29,
    // 30 and 59 stay silent.
    for (int step : {29, 1, 29, 1, 58, 2, 118, 2, 238, 2, 118, 2}) {
      now_.Advance(seconds(step));
      elapsed += step;
      m.SyncOnce(ctx_);
      if (Sent() > before) break;
    }
    // Fails when no pass in the round sent, which would otherwise record a wait of 600 that never
    // ended in a post.
    ASSERT_EQ(Sent(), before + 1) << "round " << round;
    waited.push_back(elapsed);
  }
  // The delay after n failures, as found by the passes above.
  EXPECT_THAT(waited, ElementsAreArray({30, 60, 120, 240, 480, 600}));
  EXPECT_EQ(m.Record(crid)->Attempts, 7);
  EXPECT_EQ(m.Record(crid)->Phase, "queued_offline");
  EXPECT_GE(LogCount("offline void not sent; backing off"), 7u);
}

TEST_F(VoidQueueTest, NotFoundStreakStrandsOnlyWhenUnbroken) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::string phase;
  };
  // The limit is three in a row. In the last case the count runs 1, 0, 1, 2, so three not-found
  // answers in total are not enough.
  const std::vector<Case> cases = {
      {"three not-found in a row", {404, 404, 404}, "stranded"},
      {"410 counts as not found", {404, 410, 404}, "stranded"},
      {"a 500 restarts the count", {404, 500, 404, 404}, "queued_offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent() is compared with the replies of one case, so every case needs a fresh manager and a
    // fresh count of requests.
    TearDownManagerState();
    VoidManager& m = Open();
    const std::string crid = OfflineVoid(m);
    std::vector<Reply> replies;
    for (int s : c.statuses) replies.push_back(Reply::JSON(s, R"({"detail":"Not found."})"));
    voids_->Queue(FakeVoids::Route::kOrderVoid, replies);
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      m.SyncOnce(ctx_);
      // The longest delay there is, so the next pass is due whatever the streak has reached.
      now_.Advance(seconds(600));
    }
    ASSERT_EQ(Sent(), c.statuses.size());
    auto r = m.Record(crid);
    EXPECT_EQ(r->Phase, c.phase);
    // Holds for stranded voids as well: strand counts the attempt that ended the sending, because
    // sendOne returns before markAttempt there.
    EXPECT_EQ(r->Attempts, static_cast<int64_t>(c.statuses.size()));
    if (c.phase == "stranded") {
      EXPECT_EQ(r->Error, "Brisko cannot find this sale in the store it was rung up in.");
      EXPECT_EQ(Col("phase", crid), "stranded");
      voids_->Queue(FakeVoids::Route::kOrderVoid, {});
      m.SyncOnce(ctx_);
      EXPECT_EQ(Sent(), c.statuses.size()) << "a stranded void is never sent again";
    }
  }
}

TEST_F(VoidQueueTest, RefusedOfflineVoidIsHeldTenMinutes) {
  VoidManager& m = Open();
  const std::string crid = OfflineVoid(m);
  // Only one reply is queued, so the second post, ten minutes later, gets the fake's normal answer
  // and the void is accepted.
  voids_->Queue(FakeVoids::Route::kOrderVoid, {FakeVoids::Refusal(409, "refund_exists")});
  m.SyncOnce(ctx_);
  auto r = m.Record(crid);
  EXPECT_EQ(r->Phase, "queued_offline");
  EXPECT_EQ(r->Error, "This sale already has a refund. Ask a manager to handle it in Vuzur.");
  EXPECT_EQ(r->Attempts, 1);
  // With a streak of zero the backoff would let the void go at once, so it is the refusal hold
  // alone that keeps the pass at 599 seconds from sending.
  EXPECT_EQ(m.streak(crid), 0) << "a refusal is no failure to back off from";
  now_.Advance(seconds(599));
  m.SyncOnce(ctx_);
  EXPECT_EQ(Sent(), 1u);
  now_.Advance(seconds(1));
  m.SyncOnce(ctx_);
  EXPECT_EQ(Sent(), 2u);
  EXPECT_EQ(m.Record(crid)->Phase, "synced");
}

TEST_F(VoidQueueTest, DeviceProofFailureChangesNothing) {
  std::atomic<bool> proven{true};
  // Reads the flag at each call, so the test can take the device id away after the void is
  // recorded and give it back later.
  deps_.DeviceID = [&] { return proven ? std::string("dev-1") : std::string(); };
  VoidManager& m = Open();
  const std::string crid = OfflineVoid(m);
  proven = false;
  const VoidRecord before = *m.Record(crid);
  // The clock stands still through these passes. Had one of them counted as a failure, it would
  // show in Attempts or in a streak.
  for (int i = 0; i < 3; ++i) m.SyncOnce(ctx_);
  EXPECT_EQ(Sent(), 0u);
  const VoidRecord after = *m.Record(crid);
  EXPECT_EQ(after.Attempts, before.Attempts);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(m.streaksForTesting(), 0u);
  proven = true;
  // Sent with no time passed, which proves that the three blocked passes left no delay behind.
  m.SyncOnce(ctx_);
  EXPECT_EQ(Sent(), 1u);
}

TEST_F(VoidQueueTest, QueuedRequestWaitsForItsRequester) {
  VoidManager& m = Open();
  offline_ = true;
  VoidTarget t = Sale();
  t.CreatedByID = "99";  // another cashier's sale: approval needed
  auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", t);
  ASSERT_THAT(got.Status, IsOk());
  ASSERT_EQ(got.Record.Phase, "queued_request");
  offline_ = false;

  // Another cashier at the same till: the request must neither be posted nor lose its place, and
  // the listing shows it as held.
  SignInAs({"13", "bea@x", "Bea", "cashier"});
  m.SyncOnce(ctx_);
  EXPECT_EQ(Sent(), 0u);
  EXPECT_TRUE(m.Records()->at(0)->Held);

  // The requester is back, and the email written as ANN@x must not keep the request from being
  // sent.
  SignInAs({"12", "ANN@x", "Ann Obi", "cashier"});
  m.SyncOnce(ctx_);
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(m.Record(got.Record.ClientRequestID)->Phase, "synced");

  // Nobody signed in: the pass stops before the queue and the poll.
  SignInAs({});
  // Counts requests of every kind, so a poll would be noticed as well as a post.
  const size_t seen = cloud_->Requests().size();
  m.SyncOnce(ctx_);
  EXPECT_EQ(cloud_->Requests().size(), seen);
}

TEST_F(VoidQueueTest, QueuedRequestAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    std::string phase, status, error;
    int64_t attempts;
  };
  // The two final answers end the request as failed: the first has a code with its own sentence,
  // the second only a message, which is trimmed. Their attempts stay at 0 because failQueued does
  // not count one. The other two leave the phase, status and error alone and add one attempt
  // through markAttempt.
  const std::vector<Case> cases = {
      {"final refusal", FakeVoids::Refusal(409, "pos_pay_bound"), "synced", "failed",
       "This sale was paid in the app.", 0},
      {"plain 400", Reply::JSON(400, R"({"message":"  Order is locked.  "})"), "synced", "failed",
       "Order is locked.", 0},
      {"404 only counts", Reply::JSON(404, "{}"), "queued_request", "", "", 1},
      {"500 only counts", Reply::JSON(500, "{}"), "queued_request", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDownManagerState();
    VoidManager& m = Open();
    offline_ = true;
    VoidTarget t = Sale();
    // A sale rung up by someone else needs approval, which makes this a queued request and not an
    // offline void.
    t.CreatedByID = "99";
    auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", t);
    offline_ = false;
    voids_->Queue(FakeVoids::Route::kOrderVoid, {c.reply});
    m.SyncOnce(ctx_);
    auto r = m.Record(got.Record.ClientRequestID);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Phase, c.phase);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Error, c.error);
    EXPECT_EQ(r->Attempts, c.attempts);
    EXPECT_EQ(Col("phase", r->ClientRequestID), c.phase);
  }
}

TEST_F(VoidQueueTest, SaleCapturedOfflineWaitsUntilItIsSynced) {
  std::mutex saleMu;
  offline::OfflineOrder sale;
  sale.ID = "1";
  sale.IdempotencyKey = "key-1";
  sale.Status = "queued";
  // Stands in for the till's store of offline sales. Each lookup returns the sale as it is at that
  // moment, so the test can sync it between two passes, and an unknown key gives an empty result,
  // not an error.
  deps_.OfflineOrders =
      [&](const base::Context&,
          std::string_view key) -> base::Result<std::optional<offline::OfflineOrder>> {
    std::lock_guard lock(saleMu);
    if (key != sale.IdempotencyKey) return std::optional<offline::OfflineOrder>();
    return std::optional<offline::OfflineOrder>(sale);
  };
  VoidManager& m = Open();
  // No order id and no number: the offline key is all that ties this void to its sale.
  VoidTarget t = Sale("", "");
  t.OfflineKey = "key-1";
  t.CreatedByID = "99";
  auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", t);
  ASSERT_EQ(got.Record.Phase, "queued_request");
  m.SyncOnce(ctx_);
  // Counts posts to any path, since a void sent without an order id would not show up under the
  // path that Sent() watches.
  EXPECT_EQ(AllPosts(), 0u);
  {
    std::lock_guard lock(saleMu);
    // A synced status alone is not enough for resolveOfflineSale; it needs the order id as well.
    sale.Status = "synced";
    sale.SyncedOrderID = "o9";
    sale.SyncedOrderNumber = "ORD-9";
  }
  // One pass does both steps: it writes o9 into the record, reads the record again and posts to
  // the path of o9.
  m.SyncOnce(ctx_);
  EXPECT_THAT(Posts("/v1/api/orders/s1/o9/actions/void/"), SizeIs(1));
  auto r = m.Record(got.Record.ClientRequestID);
  EXPECT_EQ(r->OrderID, "o9");
  EXPECT_EQ(r->Target.OrderID, "o9");
  EXPECT_EQ(r->OrderNumber, "ORD-9");
  EXPECT_EQ(Col("order_id", r->ClientRequestID), "o9");
}

TEST_F(VoidQueueTest, PollAppliesTheOpenListThenFetchesTheRest) {
  // Voids that still wait for approval are ones the poll has to ask about.
  voids_->SetNewStatus("pending_approval");
  VoidManager& m = Open();
  auto a = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale("o1", "ORD-1"));
  auto b = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale("o2", "ORD-2"));
  auto c = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale("o3", "ORD-3"));
  ASSERT_EQ(a.Record.VoidID, "v1");
  ASSERT_EQ(c.Record.VoidID, "v3");
  voids_->SetStatus("v1", "approved");
  voids_->SetStatus("v2", "rejected");  // off the open list: fetched by itself
  voids_->SetStatus("v3", "rejected");
  voids_->Queue(FakeVoids::Route::kOne, {Reply::JSON(500, "{}")});  // the first single fetch fails
  // Drops the requests made while setting up, so the counts below belong to this one pass.
  cloud_->ClearRequests();
  m.SyncOnce(ctx_);
  EXPECT_EQ(m.Record(a.Record.ClientRequestID)->Status, "approved");
  auto singles =
      Gets("/v1/api/orders/s1/voids/v2/").size() + Gets("/v1/api/orders/s1/voids/v3/").size();
  // Two fetches although the first one failed: one bad answer must not keep the other void from
  // being asked about.
  EXPECT_EQ(singles, 2u);
  EXPECT_THAT(Gets("/v1/api/orders/s1/voids/v1/"), IsEmpty()) << "listed voids are not fetched";
  const auto lists = Gets("/v1/api/orders/s1/voids/");
  ASSERT_THAT(lists, SizeIs(1));
  EXPECT_EQ(lists[0].RawQuery, "device_id=dev-1&open=1");
  // One of v2 and v3 failed to load and stays pending; the other is rejected.
  const int rejected = (m.Record(b.Record.ClientRequestID)->Status == "rejected") +
                       (m.Record(c.Record.ClientRequestID)->Status == "rejected");
  EXPECT_EQ(rejected, 1);
}

TEST_F(VoidQueueTest, ForcedPollWhoseListFailsIsOwedAgain) {
  VoidManager& m = Open();
  // No void is recorded in this test, so the flag alone decides whether poll sends anything.
  ASSERT_TRUE(m.forcePollForTesting()) << "a restore forces the first poll";
  voids_->Queue(FakeVoids::Route::kList, {Reply::JSON(502, "<html>bad gateway</html>")});
  m.SyncOnce(ctx_);
  EXPECT_THAT(Gets("/v1/api/orders/s1/voids/"), SizeIs(1));
  EXPECT_TRUE(m.forcePollForTesting());
  // The flag put back by the failed list makes this pass ask again. The list is read this time, so
  // the flag stays down and the third pass returns before any request.
  m.SyncOnce(ctx_);
  EXPECT_THAT(Gets("/v1/api/orders/s1/voids/"), SizeIs(2));
  EXPECT_FALSE(m.forcePollForTesting());
  m.SyncOnce(ctx_);
  EXPECT_THAT(Gets("/v1/api/orders/s1/voids/"), SizeIs(2)) << "nothing asks for a poll";
}

TEST_F(VoidQueueTest, OfflinePassOnlyPrintsOwedSlips) {
  std::atomic<bool> printerDown{true};
  // Copied before the field is replaced, so that the wrapper calls the fixture's printer and not
  // itself.
  VoidSlipPrinter real = deps_.Printer;
  deps_.Printer =
      [&printerDown, real](
          const base::Context& ctx,
          const print::ReceiptSubmitRequest& req) -> base::Result<std::vector<std::string>> {
    if (printerDown) return base::Error("printer down");
    return real(ctx, req);
  };
  VoidManager& m = Open();
  EXPECT_TRUE(m.EvaluatePolicy(ctx_, Sale()).Self);
  offline_ = true;
  auto got = m.RequestOrderVoid(ctx_, "duplicate_sale", "", Sale());
  ASSERT_THAT(got.Status, IsOk());
  // The void is recorded even though its slip failed; the slip stays owed on the record.
  EXPECT_FALSE(m.Record(got.Record.ClientRequestID)->SlipPrinted);
  printerDown = false;
  // Still offline: the pass prints the owed slip, but the void keeps its phase and nothing reaches
  // the cloud.
  m.SyncOnce(ctx_);
  EXPECT_TRUE(m.Record(got.Record.ClientRequestID)->SlipPrinted);
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
  EXPECT_EQ(m.Record(got.Record.ClientRequestID)->Phase, "queued_offline");
}

TEST_F(VoidQueueTest, APassRacingTheFirstPostDoesNotPostItAgain) {
  VoidManager& m = Open();
  std::atomic<int> posts{0};
  base::Signal inPost;
  base::Signal release;
  // Holds the first post open until the test releases it, which keeps the void claimed meanwhile.
  // A second post would not block, only raise the count that is checked at the end.
  cloud_->Handle("POST", std::string(kVoidPath), [&](const RecordedRequest&) {
    if (++posts == 1) {
      inPost.Raise();
      // The wait is bounded, so a release that never comes fails the test and does not hang it.
      EXPECT_TRUE(release.WaitFor(print::kWait));
    }
    return Reply::JSON(200, R"({"id":"v1","order_id":"o1","status":"pending_approval"})");
  });
  VoidRequestResult got;
  // The request blocks inside its post, so it needs a thread of its own. Its result is read only
  // after the join.
  std::thread req([&] { got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale()); });
  ASSERT_TRUE(inPost.WaitFor(print::kWait));
  m.SyncOnce(ctx_);  // the record is in flight: skipped
  release.Raise();
  req.join();
  m.SyncOnce(ctx_);  // synced now: only polled
  EXPECT_EQ(posts.load(), 1);
  ASSERT_THAT(got.Status, IsOk());
  EXPECT_EQ(got.Record.Phase, "synced");
}

}  // namespace
}  // namespace viza::checkout::voids

namespace viza::checkout::voids {
namespace {

// A pass that runs between the first answer and its being applied must not
// post the void again: the repeat would meet the cloud's "in progress" and
// mark the accepted void failed for good.
TEST_F(VoidQueueTest, APassBetweenTheFirstAnswerAndItsApplicationSkipsTheVoid) {
  // Both guard the hook below: calls picks the moment, and nested, set before the inner pass
  // starts, keeps that pass's own lookups from starting another.
  std::atomic<int> calls{0};
  std::atomic<bool> nested{false};
  VoidManager* mp = nullptr;
  // The second device-id lookup of the request is the one made while the
  // answer is being applied.
  deps_.DeviceID = [&]() -> std::string {
    if (!nested && ++calls == 2 && mp != nullptr) {
      nested = true;
      mp->SyncOnce(ctx_);
    }
    return "dev-1";
  };
  voids_->SetNewStatus("pending_approval");
  VoidManager& m = Open();
  // Until this is set the hook cannot start a pass, so lookups made during Open do no more than
  // count.
  mp = &m;
  // The second reply is the trap: it is used only if the void is posted twice, and its refusal
  // would then mark the void as failed.
  voids_->Queue(FakeVoids::Route::kOrderVoid,
                {Reply::JSON(200, R"({"id":"v1","order_id":"o1","status":"pending_approval"})"),
                 FakeVoids::Refusal(409, "void_in_progress",
                                    R"({"id":"v1","order_id":"o1","status":"pending_approval"})")});
  auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
  ASSERT_THAT(got.Status, IsOk());
  // Guards the test itself. If the number of device lookups changed, the hook might not fire, and
  // the checks below would pass without any race having taken place.
  ASSERT_TRUE(nested.load()) << "the pass ran inside the request";
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(got.Record.Status, "pending_approval");
  EXPECT_EQ(m.Record(got.Record.ClientRequestID)->Status, "pending_approval");
}

}  // namespace
}  // namespace viza::checkout::voids
