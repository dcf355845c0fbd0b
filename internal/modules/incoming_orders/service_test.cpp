/*
 * Runs Service against a fake cloud that records each request, then checks the list, the fan-out
 * parsing and the local needs-action paging. Tests on the ServiceTest fixture set up the fake's
 * entries, refusals or replies, call the service, and read back both the result and the requests
 * the cloud saw. The needs-action tests need no cloud: they hand listNeedsAction an in-memory
 * lister and a fixed time, so ages and paging can be worked out by hand. Recorded requests and
 * logs pile up within a test, so table loops clear the requests or count from a baseline before
 * each case.
 */
#include "internal/modules/incoming_orders/service.h"

#include <map>
#include <set>

#include "internal/modules/connect/api_error.h"
#include "internal/modules/incoming_orders/cloud_fixture_test.h"

namespace viza::incoming_orders::service_test {
namespace {

using base::testing::HasErrorMessage;
using base::testing::HasErrorText;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Drops the value and keeps the outcome, so calls returning a Result fit in the same table as
// calls returning a plain Status.
template <class T>
base::Status S(const base::Result<T>& r) {
  return r.ok() ? base::Status() : base::Status(r.error());
}

// The comma-joined groups must match the status filter the service sends exactly, order included,
// because the recorded query is compared as text.
const std::string kPendingGroup = "pending_acceptance,pending_modification,needs_attention";
const std::string kAcceptedGroup = "accepted,modified";

class ServiceTest : public CloudFixture {
 protected:
  // The base fixture goes first because the service is built on its client_.
  void SetUp() override {
    CloudFixture::SetUp();
    service_ = std::make_unique<Service>(*client_, logs_.Logger());
  }
  void TearDown() override {
    // The service holds a reference to the client, so it has to go before the base fixture takes
    // its parts down.
    service_.reset();
    CloudFixture::TearDown();
  }
  std::unique_ptr<Service> service_;
};

// Sends the same acknowledge call under each mix of refusals and checks the number of attempts,
// the credential on each, the fallback log and the error. Only 401 and 403 lead to the staff
// credential; a 500 ends the call after one request. When both are refused, 403 then 401, the
// APIError found in the chain is the device's 403, not the later staff answer.
TEST_F(ServiceTest, DeviceCredentialFirstThenStaffOnceOnRefusal) {
  struct Case {
    const char* name;
    int device;     // status refusing the device credential, 0 none
    int staff;      // status refusing the staff credential, 0 none
    bool signedIn;  // a staff member is signed in
    bool ok;
    int attempts;   // requests the cloud saw
    int apiStatus;  // the APIError in the chain on failure
  };
  const Case cases[] = {
      {"device ok", 0, 0, true, true, 1, 0},
      {"403 then staff ok", 403, 0, true, true, 2, 0},
      {"401 then staff ok", 401, 0, true, true, 2, 0},
      {"both refused", 403, 401, true, false, 2, 403},
      {"refused, nobody signed in", 401, 0, false, false, 1, 401},
      {"500 is no refusal", 500, 0, true, false, 1, 500},
  };
  // One entry serves all cases, since acknowledging it again must still succeed in the rows that
  // expect ok.
  orders_->AddEntry("7", EntryJSON("e1", "2026-03-01T10:00:00Z"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orders_->RefuseDeviceCredential(c.device);
    orders_->RefuseStaffCredential(c.staff);
    if (c.signedIn) {
      SignInStaff();
    } else {
      client_->ClearUserToken();
    }
    cloud_->ClearRequests();
    // The log is not cleared between cases, so the fallback lines are counted as a difference from
    // this baseline.
    const size_t fallbacksBefore =
        logs_.Named("VizaBearer auth failed, falling back to user session").size();

    base::Status st = service_->AcknowledgeOrder(base::Background(), "7", "e1");

    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().Message());
    auto seen = cloud_->RequestsTo("POST", "/v1/api/stores/incoming-orders/7/e1/acknowledge/");
    EXPECT_EQ(static_cast<int>(seen.size()), c.attempts);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].Header.Get("Authorization"), "VizaBearer acc-1");
    if (seen.size() > 1) {
      EXPECT_EQ(seen[1].Header.Get("Authorization"), "id-1");
    }
    auto fallbacks = logs_.Named("VizaBearer auth failed, falling back to user session");
    // The fallback line is expected for a refused device even when nobody is signed in and no
    // second request follows.
    const bool refused = c.device == 401 || c.device == 403;
    ASSERT_EQ(fallbacks.size() - fallbacksBefore, refused ? 1u : 0u);
    if (refused) {
      EXPECT_EQ(fallbacks.back()["level"], "DEBUG");
      EXPECT_EQ(fallbacks.back()["status"], c.device);
      EXPECT_EQ(fallbacks.back()["path"], "/v1/api/stores/incoming-orders/7/e1/acknowledge/");
    }
    if (!c.ok) {
      ASSERT_FALSE(st.ok());
      const connect::APIError* api = connect::AsAPIError(st.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, c.apiStatus);
      // The combined message is due when two attempts were made, and also when the second was
      // impossible for want of a staff member. The 500 row, one attempt with staff signed in, is
      // left out because that error is not an authentication failure.
      if (c.attempts == 2 || !c.signedIn) {
        EXPECT_THAT(
            st, HasErrorMessage(StartsWith("acknowledge order: both auth methods failed: viza=")));
      }
    }
  }
}

// A request that gets no answer is not a refusal. The client here does hold a staff token, so a
// second attempt would be possible; the missing fallback line shows that none was started, and the
// error carries no APIError because no HTTP status ever arrived.
TEST_F(ServiceTest, NoNetworkMakesNoStaffAttempt) {
  SignInStaff();
  connect::APIClient dead("http://127.0.0.1:1", http_, auth_.get(), logs_.Logger(), "1.2.3");
  dead.SetUserTokenWithExpiry("id-1", base::Now() + 1h);
  dead.SetSessionToken("sess-1");
  Service svc(dead, logs_.Logger());
  base::Status st = svc.RejectOrder(base::Background(), "7", "e1", "closed");
  EXPECT_THAT(st, HasErrorMessage(StartsWith("reject order: ")));
  EXPECT_EQ(connect::AsAPIError(st.error()), nullptr);
  EXPECT_TRUE(logs_.Named("VizaBearer auth failed, falling back to user session").empty());
}

// Pins the exact wire form of each operation. Bodies are compared as text, so key order, the {} of
// an accept without payload and the empty body of an acknowledge all count.
TEST_F(ServiceTest, EachOperationSendsItsMethodPathAndBody) {
  // The ids hold a space and a slash on purpose: "st 1/x" must become st%201%2Fx, as a bare slash
  // would add a path segment and address something else.
  const std::string store = "st 1/x";
  const std::string entry = "e/1 2";
  const std::string base = "/v1/api/stores/incoming-orders/st%201%2Fx/e%2F1%202/";
  orders_->SetFanOutReply(Reply::JSON(200, R"({"jobs":[],"routed":0})"));
  struct Case {
    const char* name;
    std::function<base::Status()> call;
    std::string method, path, body;
  };
  const Case cases[] = {
      {"detail",
       [&] { return S(service_->GetIncomingOrderDetail(base::Background(), store, entry)); }, "GET",
       base, ""},
      {"timeline", [&] { return S(service_->GetTimeline(base::Background(), store, entry)); },
       "GET", base + "timeline/", ""},
      {"accept without payload",
       [&] { return service_->AcceptOrder(base::Background(), store, entry); }, "POST",
       base + "accept/", "{}"},
      {"accept with payment method",
       [&] { return service_->AcceptOrder(base::Background(), store, entry, AcceptPayload{12}); },
       "POST", base + "accept/", R"({"payment_method_id":12})"},
      {"transition",
       [&] { return service_->TransitionFulfillment(base::Background(), store, entry, "ready"); },
       "POST", base + "fulfillment/transition/", R"({"action":"ready"})"},
      {"restock", [&] { return service_->RestockAndAccept(base::Background(), store, entry); },
       "POST", base + "restock-and-accept/", "{}"},
      {"reject",
       [&] { return service_->RejectOrder(base::Background(), store, entry, "out of \"stock\""); },
       "POST", base + "reject/", R"({"reason":"out of \"stock\""})"},
      {"acknowledge", [&] { return service_->AcknowledgeOrder(base::Background(), store, entry); },
       "POST", base + "acknowledge/", ""},
      {"fan-out with device",
       [&] {
         return S(service_->FanOutStationTickets(base::Background(), store, "so-9", "dev-cloud-3"));
       },
       "POST", "/v1/api/print-jobs/st%201%2Fx/station-tickets/",
       R"({"order_id":"so-9","origin_device_id":"dev-cloud-3"})"},
      {"fan-out without device",
       [&] { return S(service_->FanOutStationTickets(base::Background(), store, "so-9", "")); },
       "POST", "/v1/api/print-jobs/st%201%2Fx/station-tickets/", R"({"order_id":"so-9"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->ClearRequests();
    base::Status st = c.call();
    auto reqs = cloud_->Requests();
    // Exactly one request per call, so an operation that quietly sent a second one would fail
    // here.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, c.method);
    EXPECT_EQ(reqs[0].Path, c.path);
    EXPECT_EQ(reqs[0].Body, c.body);
  }
}

// page is sent in every row, while page_size is left out for 0 and for -1. A space in a query
// value becomes "+", unlike the %20 used in paths, and the comma between statuses becomes %2C.
TEST_F(ServiceTest, ListQueryHasSortedKeysAndOnlyWhatIsSet) {
  struct Case {
    std::string status, channel;
    int page, size;
    std::string query;
  };
  const Case cases[] = {
      {"", "", 1, 0, "page=1"},
      {"accepted", "chat", 1, 0, "channel=chat&page=1&status=accepted"},
      {"pending_acceptance,needs_attention", "", 3, 25,
       "page=3&page_size=25&status=pending_acceptance%2Cneeds_attention"},
      {"", "brisko menu", 2, -1, "channel=brisko+menu&page=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    cloud_->ClearRequests();
    ASSERT_THAT(
        service_->ListIncomingOrders(base::Background(), "7", c.status, c.channel, c.page, c.size),
        IsOk());
    auto reqs = cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].RawQuery, c.query);
  }
}

// The special filter never reaches the cloud as a status. It turns into one request per group,
// pending first, each asking for 200 entries although the caller wanted pages of 25, because the
// paging is done locally afterwards. The completed order must not be counted.
TEST_F(ServiceTest, NeedsActionIsServedFromTheGroupedLists) {
  orders_->AddEntry("7", EntryJSON("p1", "2026-03-01T10:00:00Z"));
  orders_->AddEntry("7", EntryJSON("done", "2026-03-01T11:00:00Z", false, "completed"));
  auto r = service_->ListIncomingOrders(base::Background(), "7", "needs_action", "", 1, 25);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Count, 1);
  std::vector<std::string> statuses;
  for (const auto& req : cloud_->RequestsTo("GET", "/v1/api/stores/incoming-orders/7/")) {
    statuses.push_back(req.QueryValue("status") + "#" + req.QueryValue("page_size"));
  }
  EXPECT_THAT(statuses, ElementsAre(kPendingGroup + "#200", kAcceptedGroup + "#200"));
}

// The first half checks order as well as decoding: b, created at 11:00, comes before a, created at
// 10:00.
TEST_F(ServiceTest, ListAnswerDecodesOrFailsWhole) {
  orders_->AddEntry("7", EntryJSON("a", "2026-03-01T10:00:00Z"));
  orders_->AddEntry("7", EntryJSON("b", "2026-03-01T11:00:00Z"));
  auto ok = service_->ListIncomingOrders(base::Background(), "7", "", "", 1, 0);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->Count, 2);
  ASSERT_EQ(ok->Results.size(), 2u);
  EXPECT_EQ(ok->Results[0].ID, "b");
  EXPECT_EQ(ok->Results[0].CustomerName, "Ada Obi");

  // Entry a is well formed, but the text in b's item_count must fail the whole answer instead of
  // returning a shortened list.
  cloud_->Respond(
      "GET", "/v1/api/stores/incoming-orders/7/",
      Reply::JSON(200, R"({"count":2,"results":[{"id":"a"},{"id":"b","item_count":"two"}]})"));
  auto bad = service_->ListIncomingOrders(base::Background(), "7", "", "", 1, 0);
  EXPECT_THAT(bad, HasErrorMessage(StartsWith("list incoming orders: ")));
}

// Feeds the parser answers of many shapes and checks what survives. routed is read even when jobs
// is absent or not a list, so {"routed":2} gives Routed 2 with nothing reported. The reverse does
// not hold: a routed that is not a number discards even a readable job list. A single junk job
// costs only itself, so three jobs with one unreadable give two jobs, Routed 3 and one warning.
TEST_F(ServiceTest, FanOutAnswerOfAnyShape) {
  const std::string job =
      R"({"id":"j1","status":"queued","kind":"station_ticket","station":"Grill"})";
  struct Case {
    const char* name;
    std::string body;
    bool reported;
    size_t jobs;
    int64_t routed;
    size_t warnings;
  };
  const Case cases[] = {
      {"array", "[1,2]", false, 0, 0, 0},
      {"empty body", "", false, 0, 0, 0},
      {"text", "ok", false, 0, 0, 0},
      {"empty object", "{}", false, 0, 0, 0},
      {"only routed", R"({"routed":2})", false, 0, 2, 0},
      {"jobs not a list", R"({"jobs":{"a":1},"routed":1})", false, 0, 1, 0},
      {"routed not a number", R"({"jobs":[)" + job + R"(],"routed":"x"})", false, 0, 0, 0},
      {"empty jobs", R"({"jobs":[],"routed":0})", true, 0, 0, 0},
      {"one unreadable of three", R"({"jobs":[)" + job + R"(,"junk",)" + job + R"(],"routed":3})",
       true, 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case lets the warnings be counted from zero.
    testing::LogCapture logs;
    StationFanOutResponse r = ParseStationFanOut(c.body, logs.Logger());
    EXPECT_EQ(r.JobsReported, c.reported);
    EXPECT_EQ(r.Jobs.size(), c.jobs);
    EXPECT_EQ(r.Routed, c.routed);
    EXPECT_EQ(logs.Named("station fan-out response job unreadable").size(), c.warnings);
  }
  // The same parsing once more through the service, to show that the request path returns the
  // parsed jobs.
  orders_->SetFanOutReply(Reply::JSON(200, R"({"jobs":[)" + job + R"(],"routed":1})"));
  auto sent = service_->FanOutStationTickets(base::Background(), "7", "so-1", "");
  ASSERT_THAT(sent, IsOk());
  ASSERT_EQ(sent->Jobs.size(), 1u);
  EXPECT_EQ(sent->Jobs[0].ID, "j1");
}

// Serves pages of the two status groups from lists the test fills.
class PagedLister : public entryLister {
 public:
  base::Result<ListResponse> ListIncomingOrders(const base::Context&, std::string_view,
                                                std::string_view status, std::string_view, int page,
                                                int pageSize) override {
    // Noted before the failure check, so calls also lists a request that is made to fail.
    calls.push_back(std::string(status) + "#" + std::to_string(page));
    // Looking up an unknown status creates an empty group, which is then served as an empty page.
    auto& all = groups[std::string(status)];
    ListResponse r;
    r.Count = static_cast<int64_t>(all.size());
    // Pages count from 1: with a page size of 200, page 2 covers indexes 200 to 399, cut at the
    // end of the list. Count stays the size of the whole group whatever page is asked for.
    for (size_t i = static_cast<size_t>((page - 1) * pageSize);
         i < all.size() && i < static_cast<size_t>(page * pageSize); ++i) {
      r.Results.push_back(all[i]);
    }
    if (status == fail) return base::Error("cloud down");
    return r;
  }
  std::map<std::string, std::vector<IncomingOrderEntry>> groups;
  std::vector<std::string> calls;
  std::string fail;
};

// A fixed present, so the ages below do not depend on when the tests run.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");
const std::string kPending = "pending_acceptance,pending_modification,needs_attention";
const std::string kAccepted = "accepted,modified";

// Created i minutes before kNow, so a lower number is a newer order and p1, p2, p3 is already
// newest first.
IncomingOrderEntry Pending(int i) {
  IncomingOrderEntry e;
  e.ID = "p" + std::to_string(i);
  e.CreatedAt = base::FormatRFC3339(kNow - std::chrono::minutes(i));
  e.Capabilities.IsUnresolved = true;
  return e;
}

// Accepted orders reach the result through CanAcknowledge, not through IsUnresolved as the pending
// ones do.
IncomingOrderEntry Accepted(std::string id, std::chrono::minutes age, bool ackable = true) {
  IncomingOrderEntry e;
  e.ID = std::move(id);
  e.CreatedAt = base::FormatRFC3339(kNow - age);
  e.Capabilities.CanAcknowledge = ackable;
  return e;
}

// With 30 orders, page 2 of 25 starts at p26 and holds 5, and page 3 is empty while Count stays
// 30. A size of 0 falls back to 20 entries and a page of 0 is treated as the first.
TEST(NeedsActionListTest, PagesLocallyOverTheTakenEntries) {
  PagedLister lister;
  for (int i = 1; i <= 30; ++i) lister.groups[kPending].push_back(Pending(i));
  struct Case {
    int page, size;
    size_t first, n;  // first expected index (1-based p<i>) and count
  };
  const Case cases[] = {
      {1, 25, 1, 25}, {2, 25, 26, 5}, {3, 25, 0, 0}, {1, 0, 1, 20}, {0, 10, 1, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " size " << c.size);
    auto r = listNeedsAction(base::Background(), lister, "7", "", c.page, c.size, kNow);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Count, 30);
    ASSERT_EQ(r->Results.size(), c.n);
    // front and back must not be called on the empty page.
    if (c.n > 0) {
      EXPECT_EQ(r->Results.front().ID, "p" + std::to_string(c.first));
      EXPECT_EQ(r->Results.back().ID, "p" + std::to_string(c.first + c.n - 1));
    }
  }
}

TEST(NeedsActionListTest, TakesEachOrderOnceAndStopsAtOldAcceptedPages) {
  PagedLister lister;
  lister.groups[kPending] = {Pending(5)};
  // 450 accepted orders: the first page's last one is already 12 hours old.
  for (int i = 0; i < 450; ++i) {
    lister.groups[kAccepted].push_back(
        Accepted("a" + std::to_string(i), std::chrono::minutes(i < 199 ? 10 : 13 * 60)));
  }
  // Replaces a0 with p5, which leaves a1 to a198 as the recent accepted orders.
  lister.groups[kAccepted][0] = Pending(5);  // listed in both groups
  auto r = listNeedsAction(base::Background(), lister, "7", "", 1, 500, kNow);
  ASSERT_THAT(r, IsOk());
  // a199, the last entry of the first accepted page, is 13 hours old, so the pages behind it are
  // not requested even though 250 orders remain.
  EXPECT_THAT(lister.calls, ElementsAre(kPending + "#1", kAccepted + "#1"));
  // p5 counts once although both groups list it, plus the 198 recent accepted orders; a199 is too
  // old to be taken.
  EXPECT_EQ(r->Count, 1 + 198);
  std::set<std::string> ids;
  for (const auto& e : r->Results) ids.insert(e.ID);
  EXPECT_EQ(ids.size(), r->Results.size());
  // p5 is 5 minutes old and the accepted ones 10, so it leads the merged list.
  EXPECT_EQ(r->Results.front().ID, "p5");

  // The pending group still answers, but a failure in the accepted group must fail the whole list,
  // not return half of it.
  lister.fail = kAccepted;
  EXPECT_THAT(listNeedsAction(base::Background(), lister, "7", "", 1, 20, kNow),
              HasErrorText("list actionable incoming orders: cloud down"));
}

}  // namespace
}  // namespace viza::incoming_orders::service_test
