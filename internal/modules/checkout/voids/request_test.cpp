// Void requests against the fake cloud: the checks, the routing, the record
// saved before the post, the first answer, and two requests at once.
#include <gmock/gmock.h>

#include <barrier>
#include <thread>

#include "internal/base/ids.h"
#include "internal/modules/checkout/voids/cloud_fixture_test.h"
#include "internal/modules/connect/api_client.h"
#include "internal/testing/eventually.h"

namespace viza::checkout::voids::request_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::IsEmpty;
using ::testing::Pointee;
using ::testing::SizeIs;

// Rows counts in the table itself, so a test sees what was saved and not what the manager holds in
// memory.
class VoidRequestTest : public VoidCloudTest {
 protected:
  int64_t Rows() { return Int("SELECT COUNT(*) FROM order_voids"); }
};

// The cases break several rules at once, so the error that comes back shows which check ran first.
// An unknown reason on a closed marketplace sale with no store must still answer kChooseReason.
TEST_F(VoidRequestTest, ChecksRefuseInTheirOrderAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string code, note;
    std::function<void(VoidTarget&)> edit;
    bool noStore;
    const base::Sentinel* want;
  };
  auto closed = [](VoidTarget& t) { t.Status = "cancelled"; };
  auto closedMarket = [](VoidTarget& t) {
    t.Status = "refunded";
    t.Marketplace = true;
  };
  auto market = [](VoidTarget& t) { t.Marketplace = true; };
  auto none = [](VoidTarget&) {};
  const std::vector<Case> cases = {
      {"unknown reason beats everything", "bogus", "", closedMarket, true, &kChooseReason},
      {"other needs a note", "other", "  ", closed, true, &kNoteForOther},
      {"closed beats marketplace", "duplicate_sale", "", closedMarket, true, &kAlreadyCancelled},
      {"marketplace beats the store", "duplicate_sale", "", market, true, &kMarketplaceUseReject},
      {"no store", "duplicate_sale", "", none, true, &kNoStoreSelected},
  };
  bool noStore = false;
  // The function reads the flag at the time of the call, so one manager can lose and regain its
  // store between cases.
  deps_.StoreID = [&] { return noStore ? std::string() : std::string("s1"); };
  VoidManager& m = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    noStore = c.noStore;
    VoidTarget t = Sale();
    c.edit(t);
    auto got = m.RequestOrderVoid(ctx_, c.code, c.note, t);
    EXPECT_THAT(got.Status, ErrorIs(*c.want));
    // A refused check returns no record, so the caller has nothing to show or follow up.
    EXPECT_TRUE(got.Record.ClientRequestID.empty());
  }
  // Checked once after all the cases: no row, no record in memory, no request to the cloud and no
  // change signal.
  EXPECT_EQ(Rows(), 0);
  EXPECT_THAT(m.Records(), Pointee(IsEmpty()));
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
  EXPECT_EQ(Changed(), 0u);

  // Tabs: the reason, then the store, then the kitchen reference.
  DraftTab tab;
  tab.ID = "tab-1";
  tab.Label = "Table 4";
  // The tab has no kitchen reference throughout, so the first two calls also break the last rule,
  // and the reason and the store must win over it.
  noStore = true;
  EXPECT_THAT(m.RequestTabVoid(ctx_, "other", "", tab).Status, ErrorIs(kNoteForOther));
  EXPECT_THAT(m.RequestTabVoid(ctx_, "wrong_items", "", tab).Status, ErrorIs(kNoStoreSelected));
  noStore = false;
  EXPECT_THAT(m.RequestTabVoid(ctx_, "wrong_items", "", tab).Status,
              HasErrorText("this tab has no kitchen reference"));
  EXPECT_EQ(Rows(), 0);
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
}

// The handler reads the table while the post is being served, which is the one moment that shows
// whether the save came first. A look afterwards would find the row in either order.
TEST_F(VoidRequestTest, OnlineRequestIsSavedBeforeThePostAndSendsItsBodyInOrder) {
  voids_->SetNewStatus("pending_approval");
  VoidManager& m = Open();
  // The row exists, in phase "sending", when the cloud sees the post.
  std::string phaseAtPost;
  // The answer carries the client_request_id "x", not the key that was sent. The record is still
  // bound, because the first answer is applied by the key of the request that was posted.
  cloud_->Handle("POST", std::string(kVoidPath), [&](const RecordedRequest&) {
    phaseAtPost = Text("SELECT phase FROM order_voids");
    return Reply::JSON(200, R"({"void":{"id":"v1","order_id":"o1","status":"pending_approval",)"
                            R"("client_request_id":"x"}})");
  });
  auto got = m.RequestOrderVoid(ctx_, "customer_changed_mind", "  came back  ", Sale());
  ASSERT_THAT(got.Status, IsOk());
  EXPECT_EQ(phaseAtPost, "sending");
  const VoidRecord& r = got.Record;
  EXPECT_EQ(r.Phase, "synced");
  EXPECT_EQ(r.Status, "pending_approval");
  EXPECT_EQ(r.VoidID, "v1");
  // The blanks around the note are gone from the record as well as from the body below.
  EXPECT_EQ(r.ReasonNote, "came back");
  EXPECT_EQ(r.RequestedEmail, "ann@x");
  // Read from the table, so the bound void id and the new phase are known to be saved too.
  EXPECT_EQ(Col("phase || '/' || void_id", r.ClientRequestID), "synced/v1");

  auto posts = Posts(kVoidPath);
  ASSERT_THAT(posts, SizeIs(1));
  // Compared as one string, which pins the order of the fields as well as their values. An online
  // post sends offline as false and occurred_at as null.
  EXPECT_EQ(posts[0].Body, R"({"reason_code":"customer_changed_mind","reason_note":"came back",)"
                           R"("client_request_id":")" +
                               r.ClientRequestID +
                               R"(","device_id":"dev-1","offline":false,"occurred_at":null})");
  // The device token goes with reports of offline voids, not with a void posted while online.
  EXPECT_FALSE(posts[0].Header.Has("X-Viza-Device-Token"));
  EXPECT_TRUE(base::IsUUID(r.ClientRequestID));
  // The void awaiting approval now stands in the way of another one for this sale.
  EXPECT_FALSE(m.CanVoid("o1", "", ""));
}

// The cloud receives the first post but its answer is lost, so the till can't know whether the
// void exists. Sending the same key again must lead to one void, not two.
TEST_F(VoidRequestTest, AnUnansweredPostSurvivesARestartAndIsRepostedUnderItsKey) {
  VoidManager& m = Open();
  // One lost answer is queued, so the resend after the restart gets the fake's ordinary answer.
  voids_->Queue(FakeVoids::Route::kOrderVoid, {Reply::Dropped()});
  auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
  ASSERT_THAT(got.Status, IsOk());
  // The caller sees no error: the void is recorded and waiting, with the lost post counted as one
  // attempt.
  EXPECT_EQ(got.Record.Phase, "sending");
  EXPECT_EQ(got.Record.Attempts, 1);
  const std::string crid = got.Record.ClientRequestID;

  // The till goes down; the next start finds the void still to send.
  mgr_->Stop();
  mgr_.reset();
  VoidManager& again = Open();
  ASSERT_EQ(again.Record(crid)->Phase, "sending");
  again.SyncOnce(ctx_);
  auto posts = Posts(kVoidPath);
  ASSERT_THAT(posts, SizeIs(2));
  // The second body must hold the first key, since that is what lets the cloud see both posts as
  // one request.
  EXPECT_NE(posts[1].Body.find("\"client_request_id\":\"" + crid + "\""), std::string::npos);
  EXPECT_EQ(again.Record(crid)->Phase, "synced");
  EXPECT_EQ(again.Record(crid)->Status, "completed");
  EXPECT_THAT(voids_->IDs(), SizeIs(1)) << "both posts made one void";
}

// A post the cloud holds until the caller gives up (its deadline, or Stop)
// counts as an attempt, and that count is on the record a restart reads,
// whether it was the first post or the queue's resend.
TEST_F(VoidRequestTest, APostCutShortKeepsItsAttemptAcrossARestart) {
  // One round cuts the first post and the other cuts the resend, as these count their attempts on
  // different paths.
  for (const bool resend : {false, true}) {
    SCOPED_TRACE(resend ? "the queue's resend" : "the first post");
    VoidManager& m = Open();
    Reply held = Reply::JSON(200, "{}");
    // Far longer than the test should run, so it is the cancel that ends the call and not the
    // answer.
    held.Delay = std::chrono::minutes(10);
    base::CancelContext cut = base::WithCancel(ctx_);
    // Ends the call once the cloud holds the post it waits on.
    auto cutAt = [&](size_t posts) {
      // Waits until the cloud has seen the given number of posts, so the cancel can't come before
      // the post is out. The jthread joins at the end of its block, while the context it refers to
      // still exists.
      return std::jthread([this, &cut, posts] {
        EXPECT_TRUE(::viza::testing::Eventually([&] { return Posts(kVoidPath).size() >= posts; }))
            << "the post never reached the cloud";
        cut.cancel();
      });
    };
    std::string crid;
    if (resend) {
      // The first answer is lost and the second is held. The request runs on the plain context and
      // the pass on the one that gets cancelled, so the cut hits the resend alone.
      voids_->Queue(FakeVoids::Route::kOrderVoid, {Reply::Dropped(), held});
      auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
      ASSERT_THAT(got.Status, IsOk());
      crid = got.Record.ClientRequestID;
      std::jthread canceller = cutAt(2);
      m.SyncOnce(cut.ctx);
    } else {
      voids_->Queue(FakeVoids::Route::kOrderVoid, {held});
      std::jthread canceller = cutAt(1);
      auto got = m.RequestOrderVoid(cut.ctx, "wrong_items", "", Sale());
      ASSERT_THAT(got.Status, IsOk());
      crid = got.Record.ClientRequestID;
    }
    // The resend round counts two: the lost first post and the resend that was cut.
    const int want = resend ? 2 : 1;
    ASSERT_EQ(m.Record(crid)->Attempts, want);
    // The caller's context is already cancelled when the count is saved, so a save that gave up
    // with that context would show in the log here.
    EXPECT_EQ(log_.Text().find("persist void"), std::string::npos) << "a save failed";

    mgr_->Stop();
    mgr_.reset();
    VoidManager& again = Open();
    ASSERT_TRUE(again.Record(crid).has_value());
    EXPECT_EQ(again.Record(crid)->Attempts, want) << "the count lived only in memory";
    EXPECT_EQ(again.Record(crid)->Phase, "sending");
    // The next round voids the same sale, so this round's record must be gone or it would block
    // it.
    TearDownManagerState();
  }
}

// Covers the three ways to a local void: offline, no client, and a sale without an order id. The
// creator decides the rest: "12" may be voided by the cashier alone, "99" needs approval.
TEST_F(VoidRequestTest, RoutingDecidesLocalVoidsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    bool offline, api;
    std::string orderID, createdBy;
    std::string phase;
    bool offlineVoid, slip;
  };
  const std::vector<Case> cases = {
      {"offline, may void alone", true, true, "o1", "12", "queued_offline", true, true},
      {"offline, needs approval", true, true, "o1", "99", "queued_request", false, false},
      {"no client", false, false, "o1", "12", "queued_offline", true, true},
      {"sale not yet in the cloud", false, true, "", "12", "queued_offline", true, true},
      {"sale not yet in the cloud, needs approval", false, true, "", "99", "queued_request", false,
       false},
  };
  VoidManager& m = Open();
  // The shift is known while online, so that the strict policy can pass offline.
  EXPECT_TRUE(m.EvaluatePolicy(ctx_, Sale()).Self);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offline_ = c.offline;
    apiOn_ = c.api;
    ++n;
    // Every case gets its own order, number, key and payment, or the void of the case before would
    // block it. The second case uses "o1-2", "ORD-2", "key-2" and payment 102.
    VoidTarget t = Sale(c.orderID.empty() ? "" : c.orderID + "-" + std::to_string(n),
                        "ORD-" + std::to_string(n));
    t.OfflineKey = "key-" + std::to_string(n);
    t.CreatedByID = c.createdBy;
    t.Payments[0].ID = std::to_string(100 + n);
    auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", t);
    ASSERT_THAT(got.Status, IsOk());
    EXPECT_EQ(got.Record.Phase, c.phase);
    EXPECT_EQ(got.Record.Offline, c.offlineVoid);
    // A slip key is set just for the voids made at the till; a queued request has nothing to print
    // yet.
    EXPECT_EQ(got.Record.SlipKey.empty(), !c.slip);
    EXPECT_EQ(Col("phase", got.Record.ClientRequestID), c.phase);
  }
  // This holds for the cases with a connection too: a sale without an order id isn't posted even
  // though the cloud could be reached.
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
  // Slips print in the background, so the count waits for the printer queue. Three of the five
  // cases are voids the cashier may make alone.
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));
  EXPECT_THAT(Slips(), SizeIs(3));
  EXPECT_EQ(LogCount("void recorded while offline"), cases.size());
}

// Separates answers that end the request from those that leave it to be sent again. The status
// code alone doesn't decide: a 409 is final with the code void_in_progress or refund_exists, but
// not with "conflict" or as an HTML page.
TEST_F(VoidRequestTest, FirstAnswerTable) {
  const std::string other = R"({"id":"v50","order_id":"o1","status":"pending_approval",)"
                            R"("requested_by":{"id":"3","name":"Bo"}})";
  struct Case {
    const char* name;
    Reply reply;
    std::string phase;  // "" when no own record stays
    const base::Sentinel* want;
    std::string wantText;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"500 is retried", Reply::JSON(500, "{}"), "sending", nullptr, "", false},
      {"empty success is unanswered", Reply::JSON(200, ""), "sending", nullptr, "", false},
      {"409 with another code is not final", FakeVoids::Refusal(409, "conflict"), "sending",
       nullptr, "", false},
      {"401 is retried", Reply::JSON(401, "{}"), "sending", nullptr, "", false},
      {"in progress with its void", FakeVoids::Refusal(409, "void_in_progress", other), "",
       &kVoidInProgress, "", true},
      {"in progress without a void", FakeVoids::Refusal(409, "void_in_progress"), "",
       &kVoidInProgress, "", false},
      {"refund exists", FakeVoids::Refusal(409, "refund_exists"), "", &kRefundExists, "", false},
      {"plain 400", Reply::JSON(400, R"({"message":"Order is locked."})"), "", nullptr,
       "Order is locked.", false},
      {"in progress whose void is not a void", FakeVoids::Refusal(409, "void_in_progress", "5"), "",
       &kVoidInProgress, "", false},
      {"in progress with a huge body",
       Reply::JSON(
           409, R"({"code":"void_in_progress","detail":")" + std::string(1 << 20, 'x') + R"("})"),
       "", &kVoidInProgress, "", false},
      {"409 as HTML is not final", Reply::Text(409, "<html>void_in_progress</html>"), "sending",
       nullptr, "", false},
      {"400 as HTML", Reply::Text(400, "<html>" + std::string(100000, 'y') + "</html>"), "",
       nullptr, "Invalid request. Please check your input and try again.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases void the same sale, so each starts with an empty table.
    TearDownManagerState();
    VoidManager& m = Open();
    voids_->Queue(FakeVoids::Route::kOrderVoid, {c.reply});
    auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
    if (c.want != nullptr) {
      EXPECT_THAT(got.Status, ErrorIs(*c.want));
    } else if (!c.wantText.empty()) {
      EXPECT_THAT(got.Status, HasErrorText(c.wantText));
    } else {
      EXPECT_THAT(got.Status, IsOk());
    }
    auto records = *m.Records();
    // An empty phase means the request's own record must be gone. The adopted record of the other
    // void may remain, so rows with that key prefix are left out of the count.
    if (c.phase.empty()) {
      EXPECT_EQ(
          Int("SELECT COUNT(*) FROM order_voids WHERE client_request_id NOT LIKE 'adopted-%'"), 0);
    } else {
      ASSERT_THAT(records, SizeIs(1));
      EXPECT_EQ(records[0]->Phase, c.phase);
      // An answer that isn't final still counts as one attempt.
      EXPECT_EQ(records[0]->Attempts, 1);
    }
    if (c.adopted) {
      // The key of an adopted record is made from the void's id: "v50" is held as "adopted-v50".
      auto a = m.Record("adopted-v50");
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->Phase, "synced");
      EXPECT_EQ(a->Status, "pending_approval");
      EXPECT_EQ(a->RequestedBy, "Bo");
      // The name comes from the other void, and this cashier's email must not stay beside it.
      EXPECT_TRUE(a->RequestedEmail.empty());
      EXPECT_EQ(got.Record.ClientRequestID, "adopted-v50");
      EXPECT_EQ(Rows(), 1);
    } else if (c.phase.empty()) {
      // A refusal without a readable void leaves nothing behind, neither the own record nor an
      // adopted one.
      EXPECT_EQ(Rows(), 0);
    }
  }
  EXPECT_GE(LogCount("void request unanswered; retrying as a request"), 4u);
  // A success with an empty body is kept for a resend, and the log has to say why.
  EXPECT_NE(log_.Text().find("empty void"), std::string::npos);
}

// The void named in the refusal is already held, though for another order. It must be updated in
// place, not adopted a second time.
TEST_F(VoidRequestTest, InProgressAnswerForAKnownVoidUpdatesThatRecord) {
  VoidManager& m = Open();
  // Brings the void in as if the cloud had reported it, which creates its record before the
  // request is made.
  m.ApplyWire(true, *ParseVoidWire(R"({"id":"v50","order_id":"o2","status":"pending_approval"})"));
  ASSERT_TRUE(m.Record("adopted-v50").has_value());
  voids_->Queue(FakeVoids::Route::kOrderVoid,
                {FakeVoids::Refusal(409, "void_in_progress",
                                    R"({"id":"v50","order_id":"o2","status":"approved"})")});
  auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
  EXPECT_THAT(got.Status, ErrorIs(kVoidInProgress));
  EXPECT_EQ(got.Record.ClientRequestID, "adopted-v50");
  EXPECT_EQ(got.Record.Status, "approved");
  // The request's own record was dropped and no second one was made for "v50", so one row is left.
  EXPECT_EQ(Rows(), 1);
}

// Both threads ask for the same sale. Online, the loser can arrive while the winner's post is
// under way; offline, both would be stored locally. The same locked check must stop the second in
// either round.
TEST_F(VoidRequestTest, TwoRequestsForOneSaleAtOnceRecordOneVoid) {
  for (bool offline : {false, true}) {
    SCOPED_TRACE(offline ? "offline" : "online");
    TearDownManagerState();
    offline_ = offline;
    VoidManager& m = Open();
    if (!offline) {
      cloud_->Handle("POST", std::string(kVoidPath), [](const RecordedRequest&) {
        Reply r = Reply::JSON(200, R"({"id":"v1","order_id":"o1","status":"pending_approval"})");
        // The delay keeps the winner's post open long enough for the other request to run into it.
        r.Delay = std::chrono::milliseconds(50);
        return r;
      });
    }
    // Holds both threads until the two are ready, which makes it likely that their checks overlap.
    std::barrier start(2);
    VoidRequestResult a, b;
    std::thread ta([&] {
      start.arrive_and_wait();
      a = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
    });
    ta.join();
    tb.join();
    // Either thread may win, so the results are sorted by status before they are compared.
    const bool aWon = a.Status.ok();
    const VoidRequestResult& won = aWon ? a : b;
    const VoidRequestResult& lost = aWon ? b : a;
    ASSERT_THAT(won.Status, IsOk());
    EXPECT_THAT(lost.Status, ErrorIs(kVoidInProgress));
    EXPECT_EQ(lost.Record.ClientRequestID, won.Record.ClientRequestID)
        << "the refused request shows the void that blocks it";
    EXPECT_EQ(Rows(), 1);
    // One post when online and none when offline, so the bound covers both rounds.
    EXPECT_LE(Posts(kVoidPath).size(), 1u);
    // Requests from this round would otherwise count towards the next.
    cloud_->ClearRequests();
  }
}

// Shows which earlier voids stand in the way of a new one. A failed void blocks if it was made
// offline but not if it was requested online, so the status alone isn't enough.
TEST_F(VoidRequestTest, BlockingRulesForSales) {
  struct Case {
    const char* name;
    std::string status;
    bool offline;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"pending", "pending_approval", false, true}, {"approved", "approved", false, true},
      {"completed", "completed", false, true},      {"rejected online", "rejected", false, false},
      {"failed online", "failed", false, false},    {"refused offline void", "failed", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string order = "o" + std::to_string(100 + n);
    VoidRecord r;
    r.ClientRequestID = "c" + std::to_string(n);
    r.Kind = "order";
    r.StoreID = "s1";
    r.OrderID = order;
    r.Phase = "synced";
    r.Status = c.status;
    r.Offline = c.offline;
    r.VoidID = "v" + std::to_string(100 + n);
    r.CreatedAt = now_.Now();
    // The records are saved before the manager opens, so the rules are tested on voids loaded from
    // the table. The first case is void "v101" for order "o101" under the key "c1".
    Save(r);
  }
  VoidManager& m2 = Open();
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // The order number is left blank, so it can't be what finds the earlier void.
    VoidTarget t = Sale("o" + std::to_string(100 + n), "");
    auto got = m2.RequestOrderVoid(ctx_, "wrong_items", "", t);
    if (c.blocks) {
      EXPECT_THAT(got.Status, ErrorIs(kVoidInProgress));
      // The refusal must return the very record that blocks, so the till can show it.
      EXPECT_EQ(got.Record.ClientRequestID, "c" + std::to_string(n));
    } else {
      EXPECT_THAT(got.Status, IsOk());
    }
  }
}

// Follows tab voids through the body they send, the block on a second request, the removal of the
// finished tab, and the wait while offline.
TEST_F(VoidRequestTest, TabVoidBodyAndLifecycle) {
  deps_.StationsFor = [](const base::Context&, const std::vector<std::string>& ids) {
    std::map<std::string, std::string> out;
    // Two of the three products share a station, so the body shows whether repeated stations are
    // left out.
    for (const auto& id : ids) out[id] = id == "p3" ? "grill" : "bar";
    return out;
  };
  VoidManager& m = Open();
  // Parks a cart through the real tab list and returns the tab with the label given. An empty tab
  // comes back if the id isn't found.
  auto park = [&](const std::string& ref, const std::string& label,
                  std::vector<std::string> products) {
    CartSnapshot snap;
    int line = 0;
    for (const auto& p : products) {
      CartItem item;
      item.LineID = "l" + std::to_string(++line);
      item.ProductID = p;
      item.Name = "Item " + p;
      item.UnitPrice = base::Decimal(3);
      item.Quantity = base::Decimal(2);
      snap.Items.push_back(item);
    }
    snap.StationReference = ref;
    Cart cart;
    cart.Restore(snap);
    std::string id = tabs_.ParkCurrent(cart);
    for (auto& t : tabs_.Tabs()) {
      if (t.ID == id) {
        t.Label = label;
        return t;
      }
    }
    return DraftTab{};
  };

  voids_->SetNewStatus("pending_approval");
  // The label is all blanks, which must go out as "Open tab".
  DraftTab tab = park("ref-1", "   ", {"p1", "p2", "p3"});
  auto got = m.RequestTabVoid(ctx_, "wrong_items", "", tab);
  ASSERT_THAT(got.Status, IsOk());
  EXPECT_EQ(got.Record.Kind, "tab");
  EXPECT_EQ(got.Record.Status, "pending_approval");
  auto posts = Posts(kTabPath);
  ASSERT_THAT(posts, SizeIs(1));
  auto body = base::ParseJSON(posts[0].Body);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ((*body)["client_ref"], "ref-1");
  EXPECT_EQ((*body)["snapshot"]["label"], "Open tab");
  EXPECT_EQ((*body)["snapshot"]["station_ids"].dump(), R"(["bar","grill"])");
  EXPECT_EQ((*body)["snapshot"]["items"].size(), 3u);
  // Three lines of 2 at 3 make 18, sent as text with two decimals.
  EXPECT_EQ((*body)["snapshot"]["total"], "18.00");
  EXPECT_EQ((*body)["snapshot"]["currency"], "NGN");

  // A pending tab void blocks a second one.
  auto second = m.RequestTabVoid(ctx_, "wrong_items", "", tab);
  EXPECT_THAT(second.Status, ErrorIs(kVoidInProgress));
  EXPECT_EQ(second.Record.ClientRequestID, got.Record.ClientRequestID);

  // Completed: the parked tab goes.
  const std::string id = got.Record.VoidID;
  voids_->SetStatus(id, "completed");
  // The finished void is handed to the manager directly, so the removal of the tab is tested
  // without a sync pass.
  m.ApplyWire(false, *parseVoidEnvelope(*voids_->Void(id)));
  for (const auto& t : tabs_.Tabs()) EXPECT_NE(t.ID, tab.ID);

  // Offline, a tab void always waits as a request; a tab without items
  // sends empty lists.
  offline_ = true;
  // This tab is never parked; a request needs no more than its id, label and kitchen reference.
  DraftTab empty;
  empty.ID = "tab-empty";
  empty.Label = "Bar 2";
  empty.Snapshot.StationReference = "ref-2";
  auto queued = m.RequestTabVoid(ctx_, "wrong_items", "", empty);
  ASSERT_THAT(queued.Status, IsOk());
  EXPECT_EQ(queued.Record.Phase, "queued_request");
  // Offline marks a void made at the till alone, so it stays false for a tab void even when there
  // is no connection.
  EXPECT_FALSE(queued.Record.Offline);
  offline_ = false;
  m.SyncOnce(ctx_);
  posts = Posts(kTabPath);
  ASSERT_THAT(posts, SizeIs(2));
  body = base::ParseJSON(posts[1].Body);
  ASSERT_THAT(body, IsOk());
  // The label was saved with the record, so the later pass sends "Bar 2" and not the fallback.
  EXPECT_EQ((*body)["snapshot"]["label"], "Bar 2");
  EXPECT_EQ((*body)["snapshot"]["items"].dump(), "[]");
  EXPECT_EQ((*body)["snapshot"]["station_ids"].dump(), "[]");
}

// The void is made at the till while offline and reported later. The slip belongs to the moment of
// the void, so the later report must not print another.
TEST_F(VoidRequestTest, OfflineSelfVoidIsReportedWithTheDeviceProofOnceOnline) {
  VoidManager& m = Open();
  // Run while online first, so that the policy can still allow the void once the connection is
  // gone.
  EXPECT_TRUE(m.EvaluatePolicy(ctx_, Sale()).Self);
  offline_ = true;
  auto got = m.RequestOrderVoid(ctx_, "duplicate_sale", "", Sale());
  ASSERT_THAT(got.Status, IsOk());
  EXPECT_EQ(got.Record.Phase, "queued_offline");
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));
  EXPECT_THAT(Slips(), SizeIs(1)) << "the slip prints at once";

  m.SyncOnce(ctx_);
  EXPECT_THAT(cloud_->Requests(), IsEmpty()) << "nothing goes out while offline";

  offline_ = false;
  m.SyncOnce(ctx_);
  auto posts = Posts(kVoidPath);
  ASSERT_THAT(posts, SizeIs(1));
  // The report goes out with the device's token, unlike the void posted online in the test above.
  EXPECT_EQ(posts[0].Header.Get("X-Viza-Device-Token"), "acc-1");
  auto body = base::ParseOrderedJSON(posts[0].Body);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ((*body)["offline"], true);
  EXPECT_EQ((*body)["acting_cashier_email"], "ann@x");
  const std::string at = (*body)["occurred_at"];
  // Whole seconds, then the zone: "Z" or an offset.
  ASSERT_GE(at.size(), 20u) << at;
  EXPECT_EQ(at[10], 'T') << at;
  EXPECT_TRUE(at.substr(19) == "Z" || ((at[19] == '+' || at[19] == '-') && at.size() == 25u)) << at;
  // Compares instants and not text, so the test passes in whatever zone it runs.
  EXPECT_EQ(base::ParseRFC3339(at).value(), now_.Now());
  EXPECT_EQ(m.Record(got.Record.ClientRequestID)->Phase, "synced");
  // Waits again so that a second slip still in the queue would be counted.
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));
  EXPECT_THAT(Slips(), SizeIs(1)) << "the report prints no second slip";
}

// Calls the posting methods directly with a record that was not saved, which tests their own
// checks apart from those of the request.
TEST_F(VoidRequestTest, OfflinePostNeedsADeviceID) {
  deps_.DeviceID = [] { return std::string(); };
  VoidManager& m = Open();
  VoidRecord r;
  r.ClientRequestID = "c1";
  r.StoreID = "s1";
  r.OrderID = "o1";
  r.ReasonCode = "wrong_items";
  // The refusal comes before the post, so the cloud sees nothing.
  EXPECT_THAT(m.postOrderVoid(ctx_, r, true), ErrorIs(connect::kDeviceProofUnavailable));
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
  ASSERT_THAT(m.postOrderVoid(ctx_, r, false), IsOk());
  auto posts = Posts(kVoidPath);
  ASSERT_THAT(posts, SizeIs(1));
  // An online void may go without a device id; the field is still sent, as null.
  EXPECT_NE(posts[0].Body.find(R"("device_id":null)"), std::string::npos);

  // The methods look for a client themselves and return an error without one, so a sign-out
  // between the request's check and the post is handled.
  apiOn_ = false;
  EXPECT_THAT(m.postOrderVoid(ctx_, r, false), HasErrorText("not signed in"));
  EXPECT_THAT(m.postTabVoid(ctx_, r), HasErrorText("not signed in"));
}

// Ids here hold characters with a meaning in a URL. Left as they are, the slash would add a path
// segment and the question mark would start the query.
TEST_F(VoidRequestTest, IdsWithSlashesAndBlanksGoOutAsOneSegment) {
  deps_.StoreID = [] { return std::string("s 1/x"); };
  deps_.DeviceID = [] { return std::string("dev 1/&x"); };
  voids_->SetNewStatus("pending_approval");
  VoidManager& m = Open();
  auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale("o/2 ?", "ORD-2"));
  ASSERT_THAT(got.Status, IsOk());
  auto all = cloud_->Requests();
  ASSERT_THAT(all, SizeIs(1));
  EXPECT_EQ(all[0].Path, "/v1/api/orders/s%201%2Fx/o%2F2%20%3F/actions/void/");
  // With a void still awaiting approval, the pass asks the cloud for the store's voids, which
  // shows the escaping of the query as well.
  m.SyncOnce(ctx_);
  all = cloud_->Requests();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[1].Path, "/v1/api/orders/s%201%2Fx/voids/");
  // A blank is written "+" in the query but "%20" in the path, so the two parts need different
  // escaping.
  EXPECT_EQ(all[1].RawQuery, "device_id=dev+1%2F%26x&open=1");
}

}  // namespace
}  // namespace viza::checkout::voids::request_test
