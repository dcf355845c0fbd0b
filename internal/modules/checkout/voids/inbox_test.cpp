// The approval inbox: its readers, the loop's refresh rule, the list kept
// per staff member, and the decisions against the fake cloud.
#include "internal/modules/checkout/voids/inbox.h"

#include <gmock/gmock.h>

#include "internal/modules/checkout/voids/cloud_fixture_test.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/ws_client.h"
#include "internal/testing/eventually.h"

namespace viza::checkout::voids::inbox_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::viza::testing::Eventually;

// Builds one void as the cloud's JSON, for store s1. The arguments are spliced in unescaped, so an
// id with a quote or backslash would break the JSON. The default device "dev-2" is another till;
// this one is "dev-1", and a test passes that when the manager should take the void over. There is
// no subject key, so a parsed void falls back to its order number: id "w1" reads as "Order N-w1".
std::string waitingVoid(const std::string& id, const std::string& status, bool canApprove = true,
                        bool canWithdraw = false, const std::string& device = "dev-2") {
  return R"({"id":")" + id + R"(","store_id":"s1","order_id":"o-)" + id +
         R"(","order_number":"N-)" + id + R"(","status":")" + status +
         R"(","requested_by":{"id":"3","name":"Bo"},"requested_device":")" + device +
         R"(","total":12.5,"items":[{"name":"Suya","quantity":"2.000"}],"can_approve":)" +
         (canApprove ? "true" : "false") + R"(,"can_withdraw":)" +
         (canWithdraw ? "true" : "false") + "}";
}

TEST(StoreVoidTest, ReadsTheExtrasAndDefaultsTheSubject) {
  auto full = ParseStoreVoid(
      R"({"id":7,"status":"pending_approval","order_number":"A1","subject":"  Sale A1 ","total":9.90,)"
      R"("items":[{"name":" Tea ","quantity":1}],"device_name":" Front ","withdrawn":true,)"
      R"("can_approve":true,"can_withdraw":true})");
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->ID, "7");
  EXPECT_EQ(full->Subject, "Sale A1");
  // The total keeps the digits as sent. Going through a floating-point number would lose the
  // trailing zero and give "9.9".
  EXPECT_EQ(full->Total, "9.90");
  ASSERT_THAT(full->Items, SizeIs(1));
  // Item names keep their spaces here, while the subject and the device name are trimmed. The
  // trimming of names happens later, in ItemsLine.
  EXPECT_EQ(full->Items[0].Name, " Tea ");
  EXPECT_EQ(full->Items[0].Quantity, "1");
  EXPECT_EQ(full->DeviceName, "Front");
  EXPECT_TRUE(full->Withdrawn && full->CanApprove && full->CanWithdraw);
  EXPECT_EQ(full->RequestedByName(), "");

  struct Case {
    const char* name;
    std::string json;
    std::string subject;
  };
  // The default subject depends on which keys are present: an order number gives "Order N9", a
  // client_ref without an order gives "Tab", and the rest give plain "Order". An order id alone is
  // not shown to staff. A value of the wrong type counts as absent, so subject 3 still ends as
  // "Tab" and can_approve "yes" stays false.
  const std::vector<Case> cases = {
      {"order number", R"({"id":1,"status":"x","order_number":"N9"})", "Order N9"},
      {"order id only", R"({"id":1,"status":"x","order_id":"o1"})", "Order"},
      {"nothing", R"({"id":1,"status":"x"})", "Order"},
      {"tab", R"({"id":1,"status":"x","client_ref":"ref-1"})", "Tab"},
      {"extras of the wrong type are empty",
       R"({"id":1,"status":"x","client_ref":"r","subject":3,"can_approve":"yes"})", "Tab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sv = ParseStoreVoid(c.json);
    ASSERT_THAT(sv, IsOk());
    EXPECT_EQ(sv->Subject, c.subject);
    EXPECT_FALSE(sv->CanApprove);
  }
  // A missing id is the one gap here that fails the parse; the list's extras fall back to defaults
  // instead.
  EXPECT_THAT(ParseStoreVoid(R"({"status":"x"})"), ErrorIs(kVoidHasNoID));
  EXPECT_EQ(parseStoreVoidEnvelope(R"({"void":{"id":"v2","status":"approved"}})")->ID, "v2");
  // A null "void" member does not count as an envelope, so the outer object itself is read as the
  // void.
  EXPECT_EQ(parseStoreVoidEnvelope(R"({"void":null,"id":"v3","status":"approved"})")->ID, "v3");
}

TEST(StoreVoidTest, ItemsLine) {
  auto items = [](std::vector<std::pair<std::string, std::string>> in) {
    StoreVoid sv;
    for (auto& [n, q] : in) sv.Items.push_back({n, q});
    return sv;
  };
  struct Case {
    const char* name;
    StoreVoid sv;
    int max;
    std::string want;
  };
  // A quantity of one, or an empty one, is left out, and trailing zeros go: "2.500" shows as 2.5.
  // With six items and a max of 4, the tail is 6 - 4 = "+2 more". A blank name still uses up a
  // place: with a max of 2, the blank and Tea fill both, so X becomes "+1 more" although one name
  // is printed. A max of 0 sets no limit.
  const std::vector<Case> cases = {
      {"six items, at most four",
       items({{"A", "1"}, {"B", "2"}, {"C", ""}, {"D", "3"}, {"E", "1"}, {"F", "1"}}), 4,
       "A, 2 × B, C, 3 × D, +2 more"},
      {"decimal quantities", items({{"Rice", "2.500"}, {"Beans", "3.0"}, {"Oil", "1.000"}}), 0,
       "2.5 × Rice, 3 × Beans, Oil"},
      {"blank names are passed over but counted", items({{"  ", "2"}, {" Tea ", "2"}, {"X", "1"}}),
       2, "2 × Tea, +1 more"},
      {"none", items({}), 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sv.ItemsLine(c.max), c.want);
  }
}

TEST(StoreVoidTest, ListReading) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> ids;
  };
  // "voids" wins over "results" when it holds something, and the two are never merged. An object
  // with neither key is a valid empty list, not an error. An element is skipped when it has no id
  // or is not an object, and the order of the others is kept.
  const std::vector<Case> cases = {
      {"array", R"( [{"id":"a","status":"x"},{"id":"b","status":"x"}] )", {"a", "b"}},
      {"voids",
       R"({"voids":[{"id":"a","status":"x"}],"results":[{"id":"z","status":"x"}]})",
       {"a"}},
      {"empty voids use results", R"({"voids":[],"results":[{"id":"z","status":"x"}]})", {"z"}},
      {"unreadable elements are skipped",
       R"([{"id":"a","status":"x"},{"status":"x"},7,{"id":"c","status":"x"}])",
       {"a", "c"}},
      {"nothing", R"({})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = parseStoreVoidList(c.body);
    ASSERT_THAT(list, IsOk());
    std::vector<std::string> ids;
    for (const auto& v : *list) ids.push_back(v.ID);
    EXPECT_EQ(ids, c.ids);
  }
  // Skipping applies to single elements only. A body that is not JSON at all fails as a whole, so
  // a proxy's HTML page is not mistaken for an empty list.
  EXPECT_THAT(parseStoreVoidList("<html>oops</html>"),
              HasErrorMessage(::testing::StartsWith("parse cancellations: parse json: ")));
}

TEST(StoreVoidTest, DecisionErrors) {
  // Makes the error a failed POST would give, so that each case varies only the status and the
  // body.
  auto api = [](int status, std::string body) {
    return connect::MakeAPIError({status, std::move(body), "http://x/v", "POST"});
  };
  // These two sit on either side of the length limit: a message of 159 bytes is shown to staff,
  // and one of 160 is replaced by a fixed text.
  const std::string longMsg(160, 'a');
  const std::string justShort(159, 'b');
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  };
  // For 409, 404 and the 5xx cases the text is fixed and the cloud's message is ignored. For 401,
  // 403 and 422 the message is shown, trimmed, if it is short enough; otherwise 401 and 403 fall
  // back to "you can't decide this cancel" and 422 to "that did not work". A "<" in a 401's
  // message also brings the fallback, which keeps markup off the screen. The 409 is wrapped to
  // show that the status is found through the wrapping.
  const std::vector<Case> cases = {
      {"no answer", base::Error("connection refused"), "could not reach Brisko. Try again"},
      {"wrapped 409", base::Wrap(api(409, R"({"message":"x"})"), "post"),
       "this cancel was already decided"},
      {"403 with a short message", api(403, R"({"message":" Managers only. "})"), "Managers only."},
      {"403 with 159 bytes", api(403, R"({"message":")" + justShort + R"("})"), justShort},
      {"403 with 160 bytes", api(403, R"({"message":")" + longMsg + R"("})"),
       "you can't decide this cancel"},
      {"401 holding <", api(401, R"({"detail":"<b>no</b>"})"), "you can't decide this cancel"},
      {"401 without a message", api(401, "<html>denied</html>"),
       "Authentication failed. Please sign in again."},
      {"404", api(404, R"({"message":"gone"})"), "this cancel is no longer there"},
      {"500", api(500, R"({"message":"boom"})"),
       "the server could not do that just now. Try again"},
      {"503", api(503, "{}"), "the server could not do that just now. Try again"},
      {"422 with a message", api(422, R"({"error":"Note too long."})"), "Note too long."},
      {"422 with a long message", api(422, R"({"message":")" + longMsg + R"("})"),
       "that did not work. Try again"},
      {"422 without a message", api(422, "{}"), "Request failed (error 422). Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decisionError(c.err), c.want);
  }
}

// Runs a real inbox against the fake cloud. The inbox's dependencies read fixture members that a
// test changes midway, and because the background task reads them from its own thread, those flags
// are atomic and the store and the signed-in member are read under mu_.
class VoidInboxTest : public VoidCloudTest {
 protected:
  void SetUp() override {
    VoidCloudTest::SetUp();
    // The pointer is looked up on each call, so clearing apiOn_ takes the client away from an
    // inbox that already exists.
    ideps_.API = [this] { return apiOn_.load() ? api_.get() : nullptr; };
    ideps_.StoreID = [this] {
      std::lock_guard lock(mu_);
      return store_;
    };
    ideps_.Approver = [this] {
      // Counting the calls gives tests a sign that the background task has made a pass even when
      // that pass sends nothing to the cloud.
      ++approverCalls_;
      return approver_.load();
    };
    ideps_.UserKey = [this] {
      std::lock_guard lock(mu_);
      return actor_.signedIn() ? actor_.key() : std::string();
    };
    ideps_.Offline = [this] { return offline_.load(); };
    // Reads mgr_ at call time, so a manager opened after SetUp is still found.
    ideps_.Voids = [this] { return mgr_; };
  }
  void TearDown() override {
    // Stop waits for the background task, which calls the lambdas above. It has to finish before
    // the base fixture takes down what they use.
    if (inbox_) inbox_->Stop();
    inbox_.reset();
    VoidCloudTest::TearDown();
  }
  // Makes the inbox without starting it. The default interval of an hour keeps ticks out of a
  // test, so a started inbox refreshes on kicks alone unless a test asks for a short interval.
  VoidInbox& Inbox(std::chrono::milliseconds interval = std::chrono::hours(1)) {
    inbox_ = NewVoidInbox(ideps_, bus_.get(), log_.Logger(), {&now_, interval});
    return *inbox_;
  }
  // Counts the requests for the waiting list of store s1; other paths and queries are left out, so
  // decisions do not disturb the number.
  size_t ListGets() {
    size_t n = 0;
    for (const auto& r : Gets("/v1/api/orders/s1/voids/")) n += r.RawQuery == "status=waiting";
    return n;
  }
  static std::vector<std::string> IDs(const std::vector<StoreVoid>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.ID);
    return out;
  }

  VoidInboxDeps ideps_;
  std::shared_ptr<VoidInbox> inbox_;
  // Guarded by the fixture's mu_, which a test must hold to change it while the inbox may be
  // running.
  std::string store_ = "s1";
  std::atomic<bool> approver_{false};
  std::atomic<int> approverCalls_{0};
};

TEST_F(VoidInboxTest, RefreshKeepsTheWaitingListOfItsOwner) {
  voids_->Put(waitingVoid("w1", "pending_approval"));
  voids_->Put(waitingVoid("w2", "approved"));
  voids_->Put(waitingVoid("w3", "pending_approval", false));
  VoidInbox& in = Inbox();
  EXPECT_FALSE(in.Loaded());
  ASSERT_THAT(in.Refresh(ctx_), IsOk());
  EXPECT_TRUE(in.Loaded());
  EXPECT_THAT(IDs(in.Waiting()), ElementsAre("w3", "w1")) << "newest first, only waiting ones";
  // w1 carries can_approve and w3 does not, so the count is 1. It follows the flags in the list:
  // approver_ is false in this test and does not lower it.
  EXPECT_EQ(in.ForYou(), 1);
  EXPECT_EQ(in.Waiting()[1].Subject, "Order N-w1");
  EXPECT_EQ(in.Waiting()[1].ItemsLine(4), "2 × Suya");
  EXPECT_EQ(in.LastError(), "");

  // A failed load keeps the list and says so; the next good one clears it.
  voids_->Queue(FakeVoids::Route::kList, {Reply::JSON(503, "{}"), Reply::JSON(200, "<html>")});
  // The two queued replies are used in order: the 503 here and the unreadable 200 in the next
  // Refresh. The third Refresh gets the fake's normal list again.
  EXPECT_FALSE(in.Refresh(ctx_).ok());
  EXPECT_THAT(IDs(in.Waiting()), ElementsAre("w3", "w1"));
  EXPECT_EQ(in.LastError(), "Could not load the cancellations. Check the connection.");
  EXPECT_THAT(in.Refresh(ctx_),
              HasErrorMessage(::testing::StartsWith("parse cancellations: parse json: ")));
  EXPECT_EQ(in.LastError(), "Could not load the cancellations. Check the connection.")
      << "an unreadable answer changes nothing";
  ASSERT_THAT(in.Refresh(ctx_), IsOk());
  EXPECT_EQ(in.LastError(), "");

  // Offline: nothing asked, nothing changed.
  offline_ = true;
  const size_t gets = ListGets();
  // An offline Refresh reports success, so the status alone does not show whether the cloud was
  // asked; the request count does.
  ASSERT_THAT(in.Refresh(ctx_), IsOk());
  EXPECT_EQ(ListGets(), gets);
  EXPECT_THAT(in.Waiting(), SizeIs(2));
  offline_ = false;

  // Another staff member sees nothing of it; signing out clears it.
  SignInAs({"13", "bea@x", "Bea", "cashier"});
  // No Refresh runs between the change of member and this read. Waiting itself compares the list's
  // owner with the current member.
  EXPECT_THAT(in.Waiting(), IsEmpty());
  EXPECT_FALSE(in.Loaded());
  SignInAs({});
  // With nobody signed in, Refresh succeeds without a request and drops the list. Without that
  // drop, the first member's key would match again after the next sign-in and the old list would
  // reappear.
  ASSERT_THAT(in.Refresh(ctx_), IsOk());
  SignInAs({"12", "ann@x", "Ann Obi", "cashier"});
  EXPECT_THAT(in.Waiting(), IsEmpty());
  EXPECT_EQ(ListGets(), gets);
}

TEST_F(VoidInboxTest, AnswerForAStaffMemberWhoLeftDuringTheCallIsDropped) {
  voids_->Put(waitingVoid("w1", "pending_approval"));
  VoidInbox& in = Inbox();
  // The member changes while the request is under way: Refresh asked for member 12, and by the
  // time the answer arrives member 13 is signed in. Refresh therefore has to check the owner again
  // after the call.
  cloud_->Handle("GET", "/v1/api/orders/s1/voids/", [&](const RecordedRequest&) {
    SignInAs({"13", "bea@x", "Bea", "cashier"});
    return Reply::JSON(200, "[" + waitingVoid("w1", "pending_approval") + "]");
  });
  ASSERT_THAT(in.Refresh(ctx_), IsOk());
  // The answer is kept for neither member, and dropping it is not an error.
  EXPECT_EQ(in.ownerForTesting(), "");
  EXPECT_FALSE(in.Loaded());
  EXPECT_THAT(in.Waiting(), IsEmpty());
}

TEST_F(VoidInboxTest, LoopRefreshesOnTicksForAnApproverWithoutAScreen) {
  voids_->Put(waitingVoid("w1", "pending_approval"));
  approver_ = true;
  VoidInbox& in = Inbox(std::chrono::milliseconds(10));
  in.Start(ctx_);
  // The kick in Start accounts for one request, so reaching three takes ticks as well. Passes run
  // one after another in a single task, so by the third request the first answer is already
  // stored.
  ASSERT_TRUE(Eventually([&] { return ListGets() >= 3; }));
  EXPECT_TRUE(in.Loaded());
  EXPECT_EQ(in.watchersForTesting(), 0);
}

TEST_F(VoidInboxTest, NonApproverWithoutAScreenMakesNoRequests) {
  voids_->Put(waitingVoid("w1", "pending_approval"));
  VoidInbox& in = Inbox(std::chrono::milliseconds(10));
  in.Start(ctx_);
  // Each pass asks whether the member may approve.
  auto passes = [&](int more) {
    // Counts from the moment of the call, so each use waits for new passes and not for ones
    // already made.
    const int from = approverCalls_.load();
    return Eventually([&] { return approverCalls_.load() >= from + more; });
  };
  ASSERT_TRUE(passes(3));
  // The three passes above give this zero its meaning; without them it would also hold for a task
  // that had not run yet.
  EXPECT_EQ(ListGets(), 0u);

  // A screen opens: a refresh follows at once.
  in.Watch(true);
  ASSERT_TRUE(Eventually([&] { return in.Loaded(); }));
  // The owner is the store id, "|" and the member's key, so a change of either one makes the list
  // stale.
  EXPECT_EQ(in.ownerForTesting(), "s1|12|ann@x");
  in.Watch(false);
  // One call too many must not take the count below zero. At -1, the next screen to open would
  // only bring it back to 0 and the inbox would count as unwatched.
  in.Watch(false);
  EXPECT_EQ(in.watchersForTesting(), 0);
  ASSERT_TRUE(passes(2));  // a refresh of the watched time has ended
  const size_t gets = ListGets();

  // Another store: the next pass empties the list, still without a request.
  {
    // The lock is released before the kick, because the pass it wakes needs mu_ to read the store.
    std::lock_guard lock(mu_);
    store_ = "s2";
  }
  in.Kick();
  ASSERT_TRUE(Eventually([&] { return in.ownerForTesting().empty(); }));
  ASSERT_TRUE(passes(3));
  EXPECT_EQ(ListGets(), gets);
}

TEST_F(VoidInboxTest, DecisionsEditTheListAndReachTheManager) {
  approver_ = true;
  voids_->Put(waitingVoid("w1", "pending_approval"));
  voids_->Put(waitingVoid("w2", "pending_approval", true, true, "dev-1"));
  voids_->Put(waitingVoid("w3", "pending_approval"));
  // The manager is opened so that the inbox has somewhere to hand over a decided void that belongs
  // to this till.
  VoidManager& m = Open();
  VoidInbox& in = Inbox();
  ASSERT_THAT(in.Refresh(ctx_), IsOk());
  ASSERT_THAT(IDs(in.Waiting()), ElementsAre("w3", "w2", "w1"));

  // Approved, to be carried out by the cloud shortly.
  voids_->Queue(FakeVoids::Route::kDecision,
                {Reply::JSON(200, waitingVoid("w2", "approved", true, true, "dev-1"))});
  // The spaces around the note are there to be trimmed, as the posted body below shows.
  auto a = in.Approve(ctx_, "w2", "  fine by me  ");
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->Status, "approved");
  auto posts = Posts("/v1/api/orders/s1/voids/w2/approve/");
  ASSERT_THAT(posts, SizeIs(1));
  EXPECT_EQ(posts[0].Body, R"({"note":"fine by me"})");
  // "approved" is no longer waiting, so w2 leaves the list at once, without a reload and before
  // the cloud has carried the void out.
  EXPECT_THAT(IDs(in.Waiting()), ElementsAre("w3", "w1"));
  // The till holds no request of its own for w2, so the manager files it under "adopted-" and the
  // void's id. It qualifies because its requested_device is "dev-1".
  auto adopted = m.Record("adopted-w2");
  ASSERT_TRUE(adopted.has_value()) << "this till's void is taken over";
  EXPECT_EQ(adopted->Status, "approved");

  // An answer still waiting replaces the void in place.
  voids_->Queue(
      FakeVoids::Route::kDecision,
      {Reply::JSON(200,
                   R"({"void":)" + waitingVoid("w1", "pending_approval", true, false) + R"(})")});
  auto r = in.Reject(ctx_, "w1", "");
  ASSERT_THAT(r, IsOk());
  // w1 keeps its second place because the answer still says pending_approval. The answer came
  // under a "void" member, so this also covers the envelope.
  EXPECT_THAT(IDs(in.Waiting()), ElementsAre("w3", "w1"));
  // An empty note is still sent as a key, not left out.
  EXPECT_EQ(Posts("/v1/api/orders/s1/voids/w1/reject/")[0].Body, R"({"note":""})");

  // A void the list does not hold: the list stays; another till's void is
  // not taken over.
  voids_->Put(waitingVoid("w9", "pending_approval"));
  auto other = in.Approve(ctx_, "w9", "ok");
  ASSERT_THAT(other, IsOk());
  EXPECT_THAT(IDs(in.Waiting()), ElementsAre("w3", "w1"));
  EXPECT_FALSE(m.Record("adopted-w9").has_value());

  // Refused by the cloud: the staff text, the list unchanged.
  voids_->Queue(FakeVoids::Route::kDecision,
                {Reply::JSON(403, R"({"message":"Only the shift lead may approve."})")});
  // The queued message is short and has no markup, so decisionError passes it on word for word.
  EXPECT_THAT(in.Approve(ctx_, "w3", ""), HasErrorText("Only the shift lead may approve."));
  EXPECT_THAT(IDs(in.Waiting()), ElementsAre("w3", "w1"));
}

TEST_F(VoidInboxTest, DecisionsAreCheckedBeforeTheyAreSent) {
  voids_->Put(waitingVoid("w1", "pending_approval", false, false));
  voids_->Put(waitingVoid("w2", "pending_approval", true, true));
  approver_ = true;
  VoidInbox& in = Inbox();
  ASSERT_THAT(in.Refresh(ctx_), IsOk());
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::function<base::Result<StoreVoid>()> decide;
    const base::Sentinel* want;
  };
  // Approving takes both the member's right and the void's own flag: w2 has can_approve, yet it is
  // refused once approver_ is false, and w1 is refused although approver_ is true. An empty void
  // id gives the same error as a missing client.
  const std::vector<Case> cases = {
      {"approve without the right", [&] { approver_ = false; },
       [&] { return in.Approve(ctx_, "w2", ""); }, &kCannotDecide},
      {"reject a void the member may not decide", [] {}, [&] { return in.Reject(ctx_, "w1", ""); },
       &kCannotDecide},
      {"withdraw another's void", [] {}, [&] { return in.Withdraw(ctx_, "w1"); }, &kCannotDecide},
      {"offline", [&] { offline_ = true; }, [&] { return in.Approve(ctx_, "w2", ""); },
       &kDecideOffline},
      {"no client", [&] { apiOn_ = false; }, [&] { return in.Approve(ctx_, "w2", ""); },
       &kSignInToDecide},
      {"no void id", [] {}, [&] { return in.Withdraw(ctx_, ""); }, &kSignInToDecide},
  };
  // Drops the record of the Refresh above, so that the empty check after the loop shows that no
  // refused decision reached the cloud.
  cloud_->ClearRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a state in which decisions are allowed and then breaks one thing, so
    // the cases do not depend on their order.
    approver_ = true;
    offline_ = false;
    apiOn_ = true;
    c.setUp();
    EXPECT_THAT(c.decide(), ErrorIs(*c.want));
  }
  EXPECT_THAT(cloud_->Requests(), IsEmpty());
  approver_ = true;
  auto w = in.Withdraw(ctx_, "w2");
  ASSERT_THAT(w, IsOk());
  // A withdrawal carries no note, so its body is an empty object, unlike those of approve and
  // reject.
  EXPECT_EQ(Posts("/v1/api/orders/s1/voids/w2/withdraw/")[0].Body, "{}");
  EXPECT_TRUE(w->Withdrawn);
  EXPECT_THAT(IDs(in.Waiting()), ElementsAre("w1"));
}

TEST_F(VoidInboxTest, StoreAndVoidIDsAreEscaped) {
  {
    std::lock_guard lock(mu_);
    // A space and a slash in the store id, and a slash, a space and a question mark in the void id
    // below. Unescaped, a slash would add a path segment and the question mark would start the
    // query.
    store_ = "s 1/x";
  }
  approver_ = true;
  VoidInbox& in = Inbox();
  ASSERT_THAT(in.Refresh(ctx_), IsOk());
  // The list does not hold this void, so there are no flags to refuse it by, and the request goes
  // out for the cloud to decide.
  auto got = in.Approve(ctx_, "v/1 ?", "");
  EXPECT_THAT(got, HasErrorText("this cancel is no longer there"));
  auto all = cloud_->Requests();
  // One list load and one decision: the failed decision is neither retried nor followed by a
  // reload.
  ASSERT_THAT(all, SizeIs(2));
  EXPECT_EQ(all[0].Path, "/v1/api/orders/s%201%2Fx/voids/");
  EXPECT_EQ(all[0].RawQuery, "status=waiting");
  EXPECT_EQ(all[1].Path, "/v1/api/orders/s%201%2Fx/voids/v%2F1%20%3F/approve/");
}

// The cloud's pushes arrive over the device channel and reach the manager
// and the inbox as the cloud link routes them.
TEST_F(VoidInboxTest, PushesOverTheDeviceChannel) {
  // The void requested below will wait for a manager and, once completed, owe one cash refund.
  voids_->SetNewStatus("pending_approval");
  voids_->SetNewRefunds(
      R"([{"payment_id":123,"method":"cash","amount":"20.00","currency":"NGN","status":"required"}])");
  connect::WSClientOptions opts;
  opts.MinBackoff = std::chrono::milliseconds(10);
  auto ws =
      connect::NewWSClient(cloud_->BaseURL(), auth_.get(), bus_, log_.Logger(), "1.2.3", opts);
  // Does the cloud link's routing: a pushed void goes out on the bus with its body, and a change
  // notice goes out without one. Other messages publish nothing and leave the status OK.
  ws->SetMessageHandler([this](const connect::WSMessage& msg) {
    base::Status st;
    if (msg.Type == "void.updated" && !msg.Void.empty()) {
      st = bus_->Publish(ctx_, connect::kTopicVoidUpdated, msg.Void);
    } else if (msg.Type == "voids.changed") {
      st = bus_->Publish(ctx_, connect::kTopicVoidsChanged);
    }
    EXPECT_THAT(st, IsOk());
  });
  auto run = base::WithCancel(base::Background());
  std::thread runner([&] { ws->Run(run.ctx); });
  // A failed ASSERT returns from the test early, and destroying a thread that was not joined ends
  // the process. This guard is declared after the thread, so it runs first; it cancels before
  // joining, because Run would otherwise have no reason to return.
  struct stopper {
    base::CancelFunc cancel;
    std::thread& t;
    ~stopper() {
      cancel();
      t.join();
    }
  } stop{run.cancel, runner};
  // A push needs a connected device, so the test waits for the channel before going on.
  ASSERT_TRUE(cloud_->WaitForDevice("dev-1", std::chrono::milliseconds(print::kWait)));

  VoidManager& m = Start();
  approver_ = true;
  VoidInbox& in = Inbox();
  in.Start(ctx_);
  // Lets the load from Start's kick finish first, so that it is not mistaken later for the reload
  // caused by the push.
  ASSERT_TRUE(Eventually([&] { return in.Loaded(); }));

  auto got = m.RequestOrderVoid(ctx_, "wrong_items", "", Sale());
  ASSERT_THAT(got.Status, IsOk());
  // This till made the request itself, so its record is found by the client request id and not
  // under an "adopted-" key.
  const std::string crid = got.Record.ClientRequestID;
  ASSERT_EQ(got.Record.Status, "pending_approval");

  // Another till's manager approves; the cloud tells the store's tills.
  const size_t gets = ListGets();
  ASSERT_THAT(voids_->PushChanged("dev-1"), IsOk());
  // The next tick is an hour away, so it cannot be what raises the count.
  ASSERT_TRUE(Eventually([&] { return ListGets() > gets; })) << "the inbox reloads";
  voids_->SetStatus(got.Record.VoidID, "completed");
  ASSERT_THAT(voids_->PushUpdated("dev-1", got.Record.VoidID), IsOk());
  ASSERT_TRUE(Eventually([&] { return m.Record(crid)->SlipPrinted; }));
  // The spooler must be idle before slips are counted; otherwise a second one still in the queue
  // would be missed.
  ASSERT_TRUE(spooler_->WaitIdle(print::kWait));
  EXPECT_THAT(Slips(), SizeIs(1));
  ASSERT_THAT(m.Record(crid)->OwedRefunds(), SizeIs(1));
  // The cloud sent the payment id as the number 123, and the record holds it as text.
  EXPECT_EQ(m.Record(crid)->OwedRefunds()[0].PaymentID, "123");
}

}  // namespace
}  // namespace viza::checkout::voids::inbox_test
