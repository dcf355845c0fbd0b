/*
 * Runs DutyRosterClient over a real APIClient against an in-process fake cloud and checks both
 * sides: what the calls return and what requests were sent. Each test first registers replies by
 * path pattern, then makes its calls, then reads the recorded requests. Besides the request format
 * it covers the error prefixes and the rule that work for one staff session is not carried over to
 * another.
 */
#include "internal/modules/connect/duty_roster_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::connect::duty_roster_client_test {
namespace {

using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::SizeIs;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::RecordedRequest;
using testing::fakecloud::Reply;
using namespace std::chrono_literals;

// The duty covers the snapshot's own time and the next change comes only at its end, so judged at
// "as_of" the snapshot is fresh and the duty is running.
constexpr char kSnapshot[] = R"({"as_of": "2026-03-02T10:00:00Z", "timezone": "Europe/London",
  "duties": [{"id": "d1", "status": "active", "team_member_id": "tm1", "user_id": "u1",
              "starts_at": "2026-03-02T09:00:00Z", "ends_at": "2026-03-02T17:00:00Z"}],
  "recent_duties": [], "next_change_at": "2026-03-02T17:00:00Z"})";

// Signs staff session "sess-A" in on both sides: the fake is told of the token and session, and
// the client is given the same pair. The members are destroyed in reverse order, so duties_ goes
// before the api_ it refers to, and the cloud goes last.
class DutyRosterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = FakeCloud::Start();
    cloud_->CheckStaffSessions(true);
    cloud_->AddStaffIDToken("id-A");
    cloud_->AddStaffSession("sess-A");
    api_ = std::make_unique<APIClient>(cloud_->BaseURL(), std::make_shared<base::HttpClient>(),
                                       nullptr, base::Logger(), "1.2.3");
    api_->SetUserTokenWithExpiry("id-A", base::Time{});
    api_->SetSessionToken("sess-A");
    duties_ = std::make_unique<DutyRosterClient>(*api_);
  }

  // The screen's scope for staff member u1 of store 42.
  base::Context Scoped(std::string session = "sess-A") {
    // Naming a session other than the client's makes a context whose work the client must refuse.
    return UserSessionContext(base::Background(), std::move(session), "u1", "42");
  }

  std::unique_ptr<FakeCloud> cloud_;
  std::unique_ptr<APIClient> api_;
  std::unique_ptr<DutyRosterClient> duties_;
};

TEST_F(DutyRosterClientTest, EachCallSendsItsRequestOnTheStaffCredential) {
  const std::string storeID = "42 a/b";  // escaped as one path segment
  cloud_->Respond("*", "/v1/api/rosters/{store}/duties/", Reply::JSON(200, kSnapshot));
  cloud_->Respond("*", "/v1/api/rosters/{store}/duties/{duty}/unavailable/",
                  Reply::JSON(200, kSnapshot));
  cloud_->Respond("*", "/v1/api/rosters/{store}/duties/{duty}/handover/",
                  Reply::JSON(200, kSnapshot));

  auto got = duties_->GetDuties(Scoped(), storeID);
  ASSERT_THAT(got, IsOk());
  ASSERT_THAT(got->Duties, SizeIs(1));
  // Judged at the snapshot's own time, so the result does not depend on the day the test runs.
  EXPECT_EQ(got->Duties[0].DisplayStatus(got->AsOf, got->Stale(got->AsOf)), "Scheduled now");
  ASSERT_THAT(duties_->DutyUnavailable(Scoped(), storeID, "d 1", "feeling ill"), IsOk());
  // With no tasks the body must still carry "task_ids" as an empty list; the next call sends two.
  ASSERT_THAT(duties_->HandoverDuty(Scoped(), storeID, "d1", "keys in drawer", {}), IsOk());
  ASSERT_THAT(duties_->HandoverDuty(Scoped(), storeID, "d1", "", {"t1", "t2"}), IsOk());

  struct Want {
    const char* method;
    const char* path;
    const char* body;
  };
  // In the order of the calls above. In a path the space becomes %20 and the slash %2F, so "42
  // a/b" stays one segment.
  const Want wants[] = {
      {"GET", "/v1/api/rosters/42%20a%2Fb/duties/", ""},
      {"POST", "/v1/api/rosters/42%20a%2Fb/duties/d%201/unavailable/",
       R"({"reason":"feeling ill"})"},
      {"POST", "/v1/api/rosters/42%20a%2Fb/duties/d1/handover/",
       R"({"notes":"keys in drawer","task_ids":[]})"},
      {"POST", "/v1/api/rosters/42%20a%2Fb/duties/d1/handover/",
       R"({"notes":"","task_ids":["t1","t2"]})"},
  };
  std::vector<RecordedRequest> sent = cloud_->Requests();
  // Has to stop the test on a mismatch, since the loop indexes wants by the number of requests
  // sent.
  ASSERT_THAT(sent, SizeIs(std::size(wants)));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(wants[i].path);
    EXPECT_EQ(sent[i].Method, wants[i].method);
    EXPECT_EQ(sent[i].Path, wants[i].path);
    EXPECT_EQ(sent[i].Body, wants[i].body);
    EXPECT_EQ(sent[i].Header.Get("Authorization"), "id-A");
    EXPECT_EQ(sent[i].Header.Get("X-Session-Token"), "sess-A");
  }
}

TEST_F(DutyRosterClientTest, TaskPageAsksForInProgressTasksAndKeepsOnlyThatDuty) {
  // The reply holds more than was asked for: t2 is of another duty and t3 is not in progress. Only
  // the client's own filter can leave t1 alone.
  cloud_->Respond("GET", "/v1/api/tasks/{store}/", Reply::JSON(200, R"({
    "count": 4, "next": "p3",
    "results": [{"id": "t1", "status": "in_progress", "duty_assignment_id": "d 1&x"},
                {"id": "t2", "status": "in_progress", "duty_assignment_id": "d2"},
                {"id": "t3", "status": "open", "duty_assignment_id": "d 1&x"}]})"));
  auto page = duties_->GetDutyTasksPage(Scoped(), "42", "d 1&x", 2);
  ASSERT_THAT(page, IsOk());
  ASSERT_THAT(page->Results, SizeIs(1));
  EXPECT_EQ(page->Results[0].ID, "t1");
  // Still the number sent by the cloud, though one result is left after filtering.
  EXPECT_EQ(page->Count, 4);
  EXPECT_EQ(page->Next, "p3");
  auto sent = cloud_->WaitForRequest("GET", "/v1/api/tasks/42/", 5s);
  ASSERT_TRUE(sent.has_value());
  // A query writes the space as a plus sign, unlike the %20 of a path, and the & as %26, so that
  // it does not start a new parameter.
  EXPECT_EQ(sent->RawQuery, "duty_assignment_id=d+1%26x&page=2&page_size=100&status=in_progress");
  EXPECT_EQ(sent->Header.Get("Authorization"), "id-A");
}

// Each call fails in a different way: a 500 explained by "detail", a 409 explained by "message", a
// 200 that is not JSON, and a 200 whose "results" is an object instead of a list. The last two
// show that a success status alone is not enough.
TEST_F(DutyRosterClientTest, FailuresCarryTheCallsPrefix) {
  cloud_->Respond("GET", "/v1/api/rosters/{store}/duties/",
                  Reply::JSON(500, R"({"detail": "roster service down"})"));
  cloud_->Respond("POST", "/v1/api/rosters/{store}/duties/{duty}/unavailable/",
                  Reply::JSON(409, R"({"message": "duty already ended"})"));
  cloud_->Respond("POST", "/v1/api/rosters/{store}/duties/{duty}/handover/",
                  Reply::Text(200, "<html>gateway</html>"));
  cloud_->Respond("GET", "/v1/api/tasks/{store}/", Reply::JSON(200, R"({"results": {}})"));

  EXPECT_THAT(duties_->GetDuties(Scoped(), "42"), HasErrorText("get duties: roster service down"));
  EXPECT_THAT(duties_->DutyUnavailable(Scoped(), "42", "d1", "x"),
              HasErrorText("mark duty unavailable: duty already ended"));
  auto handover = duties_->HandoverDuty(Scoped(), "42", "d1", "", {});
  // Only the start is compared, because the rest is the decoder's own wording.
  EXPECT_THAT(handover, base::testing::HasErrorMessage(
                            ::testing::StartsWith("hand over duty: unmarshal response: ")));
  EXPECT_THAT(duties_->GetDutyTasksPage(Scoped(), "42", "d1", 1),
              base::testing::HasErrorMessage(
                  ::testing::StartsWith("get handover tasks: unmarshal response: ")));
}

TEST_F(DutyRosterClientTest, WorkOfAnotherSessionIsNeitherSentNorRetried) {
  cloud_->Respond("*", "/v1/api/rosters/{store}/duties/", Reply::JSON(200, kSnapshot));
  // Scoped to a session that is not the one the client holds.
  EXPECT_THAT(duties_->GetDuties(Scoped("sess-old"), "42"), ErrorIs(kStaffSessionChanged));
  EXPECT_THAT(duties_->GetDuties(Scoped("sess-old"), "42"),
              HasErrorText("get duties: staff session changed; refresh duties"));
  // The screen's guard says the answer is no longer wanted.
  std::atomic<bool> wanted{false};
  // The guard reads wanted by reference each time it is asked, so setting the flag further down
  // changes the outcome for this same context.
  base::Context guarded = UserRequestGuardContext(Scoped(), [&] { return wanted.load(); });
  EXPECT_THAT(duties_->DutyUnavailable(guarded, "42", "d1", "x"),
              HasErrorText("mark duty unavailable: staff session changed; refresh duties"));
  // Three calls were refused and nothing arrived, so both checks come before sending.
  EXPECT_THAT(cloud_->Requests(), SizeIs(0));
  wanted = true;
  EXPECT_THAT(duties_->GetDuties(guarded, "42"), IsOk());
  EXPECT_THAT(cloud_->Requests(), SizeIs(1));

  // The staff member signs out and another signs in while a hand-over is
  // answered with a session failure: nothing is re-minted or sent again.
  cloud_->ClearRequests();
  // Counts how often the client tries to renew the session; it must stay at zero here.
  std::atomic<int> remints{0};
  api_->SetRecreateSessionFn([&](const base::Context&) {
    ++remints;
    return base::OkStatus();
  });
  // The session changes while the request is under way. It leaves with "sess-A", and by the time
  // the 401 is read the client holds "sess-B", so a retry would make the hand-over in the name of
  // the other staff member.
  cloud_->Handle("POST", "/v1/api/rosters/{store}/duties/{duty}/handover/",
                 [&](const RecordedRequest&) {
                   api_->SetSessionToken("sess-B");
                   return Reply::JSON(401, R"({"code": "SESSION_INVALID"})");
                 });
  EXPECT_THAT(duties_->HandoverDuty(Scoped(), "42", "d1", "", {}),
              HasErrorText("hand over duty: staff session changed; refresh duties"));
  // The one request is the refused original.
  EXPECT_THAT(cloud_->Requests(), SizeIs(1));
  EXPECT_EQ(remints.load(), 0);
}

}  // namespace
}  // namespace viza::connect::duty_roster_client_test
