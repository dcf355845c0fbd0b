// Refunds owed at the till against the fake cloud: the pushed completed void,
// the confirmation and its report, refusals and retries, and dismissing.
#include <gmock/gmock.h>

#include "internal/modules/checkout/voids/cloud_fixture_test.h"
#include "internal/testing/eventually.h"

namespace viza::checkout::voids::returns_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::IsEmpty;
using ::testing::Pointee;
using ::testing::SizeIs;
using ::viza::testing::Eventually;

// The payment id is a JSON number here but the text "123" in the records, and the report must turn
// it back into a number.
constexpr std::string_view kCashRequired =
    R"([{"payment_id":123,"method":"cash","amount":"20.00","currency":"NGN","status":"required"}])";
// Holds only for the first void the fake numbers, v1; tests that make several build the path from
// the id they read back.
constexpr std::string_view kConfirmPath = "/v1/api/orders/s1/voids/v1/confirm-returned/";

class VoidReturnsTest : public VoidCloudTest {
 protected:
  void SetUp() override {
    VoidCloudTest::SetUp();
    facade_ = analytics_.ForOperator("12", "s1", "org-1");
    // The manager asks for the facade at each confirmation, so a test can change the operator's
    // store after the setup. The lock covers that exchange, as the manager's own threads may be
    // asking.
    deps_.Analytics = [this] {
      std::lock_guard lock(mu_);
      return facade_;
    };
    // Each void the fake creates from here on owes 20.00 in cash, so a test has a leg to confirm
    // without further setup.
    voids_->SetNewRefunds(std::string(kCashRequired));
  }
  // A completed online void of o1 owing its cash leg 123.
  std::string CompletedVoid(VoidManager& m) {
    auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
    EXPECT_THAT(got.Status, IsOk());
    EXPECT_EQ(got.Record.Status, "completed");
    return got.Record.ClientRequestID;
  }
  // Lists the payments still to be handed back. The record must exist, as the result of the lookup
  // is dereferenced unchecked.
  std::vector<std::string> Owed(VoidManager& m, const std::string& crid) {
    std::vector<std::string> out;
    for (const auto& o : m.Record(crid)->OwedRefunds()) out.push_back(o.PaymentID);
    return out;
  }
  // Counts the saved confirmations, which must agree with the ones in memory: one after a kept
  // confirmation, none after a refused one.
  int64_t ReturnRows(const std::string& crid) {
    return Int("SELECT COUNT(*) FROM order_void_returns WHERE client_request_id = '" + crid + "'");
  }
  analytics::Facade facade_;
};

TEST_F(VoidReturnsTest, PushedCompletedVoidPrintsOnceOwesCashAndIsDismissedAfterTheReturn) {
  // The void must start unfinished, so that its completion arrives by push and not in the answer
  // to the request.
  voids_->SetNewStatus("pending_approval");
  VoidManager& m = Start();  // the loop and the bus handlers run
  auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
  ASSERT_THAT(got.Status, IsOk());
  const std::string crid = got.Record.ClientRequestID;
  EXPECT_EQ(got.Record.Phase, "synced");

  // The manager approves on the web; the cloud pushes the completed void.
  voids_->SetStatus("v1", "completed");
  PublishVoid(*voids_->Void("v1"));
  // The same push a second time: the slip must still come out once.
  PublishVoid(*voids_->Void("v1"));
  Drain();
  ASSERT_TRUE(Eventually([&] { return m.Record(crid)->SlipPrinted; }));
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));
  // Counted only after the spooler is idle, or a second slip still on its way would be missed.
  EXPECT_THAT(Slips(), SizeIs(1));
  EXPECT_THAT(Owed(m, crid), ::testing::ElementsAre("123"));
  EXPECT_TRUE(m.HasOpen());
  // The unpaid cash leg keeps the record open, so this call must change nothing.
  m.Dismiss(crid);
  EXPECT_EQ(m.Record(crid)->Phase, "synced") << "an open notice stays";

  ASSERT_THAT(m.ConfirmReturned(ctx_, crid, "123"), IsOk());
  auto posts = Posts(kConfirmPath);
  // A pass of the loop may report the same confirmation at the same moment.
  ASSERT_GE(posts.size(), 1u);
  EXPECT_EQ(posts[0].Body, R"({"payment_id":123,"reference":"till-return:v1:123"})");
  auto r = m.Record(crid);
  // Synced shows that the report was accepted, while the empty owed list would look the same had
  // it only been queued.
  EXPECT_TRUE(r->Returns.at("123").Synced);
  EXPECT_THAT(r->OwedRefunds(), IsEmpty());
  EXPECT_EQ(Text("SELECT reference || '/' || synced FROM order_void_returns"),
            "till-return:v1:123/1");
  EXPECT_EQ(sink_->Count("order_refunded"), 1u);

  m.Dismiss(crid);
  EXPECT_EQ(m.Record(crid)->Phase, "dismissed");
  EXPECT_EQ(Col("phase", crid), "dismissed");
  // Dismissing takes the void out of the list, yet Record still finds it, and it goes on blocking
  // another void of the sale.
  EXPECT_THAT(m.Records(), Pointee(IsEmpty()));
  EXPECT_FALSE(m.CanVoid("o1", "", "")) << "a dismissed void still counts as the sale's";
}

// Runs one confirmation for each kind of answer and checks that memory, table, requests and events
// agree. The two waiting cases differ in their posts: a server error has used one, being offline
// none.
TEST_F(VoidReturnsTest, ConfirmationCases) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // confirm-returned answers
    bool offline;
    std::string pay;
    const char* wantText;  // error text, or null for none
    // Reports sent by the confirmation itself, before any later pass.
    int posts;
    bool owedAfter, synced;
    size_t events;
  };
  // An empty reply list leaves the fake to accept. In the "not owed" case payment 999 is
  // confirmed, so leg 123 must stay owed and nothing may be sent.
  const std::vector<Case> cases = {
      {"accepted", {}, false, "123", nullptr, 1, false, true, 1},
      {"not owed", {}, false, "999", nullptr, 0, true, false, 0},
      {"final refusal",
       {Reply::JSON(400, R"({"message":"Refund already recorded."})")},
       false,
       "123",
       "Refund already recorded.",
       1,
       true,
       false,
       0},
      {"server error waits", {Reply::JSON(500, "{}")}, false, "123", nullptr, 1, false, false, 1},
      {"offline waits", {}, true, "123", nullptr, 0, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDownManagerState();
    VoidManager& m = Open();
    const std::string crid = CompletedVoid(m);
    // Read back for each case, because the path and the reference both contain the void's id.
    const std::string voidID = m.Record(crid)->VoidID;
    const std::string path = "/v1/api/orders/s1/voids/" + voidID + "/confirm-returned/";
    const std::string body =
        R"({"payment_id":123,"reference":"till-return:)" + voidID + R"(:123"})";
    // The sink keeps its events from case to case, so each case counts from this mark.
    const size_t events = sink_->Count("order_refunded");
    voids_->Queue(FakeVoids::Route::kConfirm, c.replies);
    offline_ = c.offline;
    auto st = m.ConfirmReturned(ctx_, crid, c.pay);
    // Back online before the checks, so that the later pass can send what was left waiting.
    offline_ = false;
    if (c.wantText != nullptr) {
      EXPECT_THAT(st, HasErrorText(c.wantText));
    } else {
      EXPECT_THAT(st, IsOk());
    }
    EXPECT_EQ(Posts(path).size(), static_cast<size_t>(c.posts));
    EXPECT_EQ(!Owed(m, crid).empty(), c.owedAfter);
    EXPECT_EQ(ReturnRows(crid), c.owedAfter ? 0 : 1);
    auto r = m.Record(crid);
    if (!c.owedAfter) {
      EXPECT_EQ(r->Returns.at("123").Synced, c.synced);
      EXPECT_EQ(r->Returns.at("123").Reference, "till-return:" + voidID + ":123");
    }
    EXPECT_EQ(sink_->Count("order_refunded") - events, c.events);

    // A confirmation left waiting goes out in the next pass, with the same
    // reference; confirming again changes nothing.
    if (!c.owedAfter && !c.synced) {
      m.SyncOnce(ctx_);
      auto posts = Posts(path);
      // One more post than before: two after the server error, whose single queued 500 is used up,
      // and one after being offline.
      ASSERT_THAT(posts, SizeIs(c.posts + 1));
      EXPECT_EQ(posts.back().Body, body);
      EXPECT_TRUE(m.Record(crid)->Returns.at("123").Synced);
    }
    const size_t before = Posts(path).size();
    if (!c.owedAfter) {
      EXPECT_THAT(m.ConfirmReturned(ctx_, crid, c.pay), IsOk());
      // A repeat must neither post nor track, whether the first report was accepted at once or in
      // the later pass.
      EXPECT_EQ(Posts(path).size(), before);
      EXPECT_EQ(sink_->Count("order_refunded") - events, c.events);
    }
  }
}

TEST_F(VoidReturnsTest, OfflineVoidConfirmsLocallyAndGoneRecordIsRefused) {
  VoidManager& m = Open();
  // The policy is asked for while the till is still online; the void itself is then made offline.
  EXPECT_TRUE(m.EvaluatePolicy(ctx_, Sale()).Self);
  offline_ = true;
  auto got = m.RequestOrderVoid(ctx_, "duplicate_sale", "", Sale());
  ASSERT_THAT(got.Status, IsOk());
  const std::string crid = got.Record.ClientRequestID;
  EXPECT_THAT(Owed(m, crid), ::testing::ElementsAre("123"));
  ASSERT_THAT(m.ConfirmReturned(ctx_, crid, "123"), IsOk());
  auto r = m.Record(crid);
  EXPECT_TRUE(r->Returns.at("123").LocalOnly);
  // A reference serves only the cloud, and this confirmation is never reported.
  EXPECT_TRUE(r->Returns.at("123").Reference.empty());
  EXPECT_THAT(r->OwedRefunds(), IsEmpty());
  // A local confirmation is settled at once; counted as unsent, it would wait for a report that no
  // pass sends.
  EXPECT_FALSE(r->returnsUnsent());
  EXPECT_THAT(cloud_->Requests(), IsEmpty());

  EXPECT_THAT(m.ConfirmReturned(ctx_, "no-such-void", "123"), ErrorIs(kVoidGone));
}

TEST_F(VoidReturnsTest, UnsavedConfirmationIsReportedAndTheLegStaysOwed) {
  VoidManager& m = Open();
  const std::string crid = CompletedVoid(m);
  // The trigger fails just the insert of a confirmation, so the void itself is still saved as
  // usual.
  ASSERT_THAT(db_->Exec(ctx_,
                        "CREATE TRIGGER refuse_returns BEFORE INSERT ON order_void_returns "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
              IsOk());
  auto st = m.ConfirmReturned(ctx_, crid, "123");
  // The text carries both layers, the manager's outside and the repository's inside, down to the
  // database's own message.
  EXPECT_THAT(st, HasErrorText("save till refund confirmation: save void return: disk full"));
  EXPECT_THAT(Owed(m, crid), ::testing::ElementsAre("123"));
  // The save comes before the report, so a failed save must leave the cloud untold.
  EXPECT_THAT(Posts(kConfirmPath), IsEmpty());
  EXPECT_EQ(sink_->Count("order_refunded"), 0u);
  EXPECT_EQ(LogCount("save till refund confirmation"), 1u);

  // After a restart the leg is owed, as the screen said.
  ASSERT_THAT(db_->Exec(ctx_, "DROP TRIGGER refuse_returns"), IsOk());
  mgr_->Stop();
  mgr_.reset();
  // A new manager reads the same database, which shows that nothing of the failed confirmation was
  // stored.
  VoidManager& again = Open();
  EXPECT_THAT(Owed(again, crid), ::testing::ElementsAre("123"));
  ASSERT_THAT(again.ConfirmReturned(ctx_, crid, "123"), IsOk());
  EXPECT_THAT(Posts(kConfirmPath), SizeIs(1));
}

TEST_F(VoidReturnsTest, RefundEventOnlyForTheVoidsOwnStore) {
  {
    std::lock_guard lock(mu_);
    // The operator now belongs to s2 while the void is of s1. The report must still go out; only
    // the event is held back.
    facade_ = analytics_.ForOperator("12", "s2", "org-1");
  }
  VoidManager& m = Open();
  const std::string crid = CompletedVoid(m);
  ASSERT_THAT(m.ConfirmReturned(ctx_, crid, "123"), IsOk());
  EXPECT_THAT(Posts(kConfirmPath), SizeIs(1));
  EXPECT_EQ(sink_->Count("order_refunded"), 0u);
}

}  // namespace
}  // namespace viza::checkout::voids::returns_test
