/*
 * Pins down the pure rules of the duty model and the decoding of what the cloud sends. The rule
 * tests build a DutyAssignment or DutySnapshot by hand and pass in the time and the stale flag, so
 * no result depends on the real clock. The wire tests send JSON text through Decode and check the
 * resulting fields, and the task test then hands the decoded page to FilterDutyTasks. No test here
 * needs a server or state left by another.
 */
#include "internal/modules/connect/duties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::connect::duties_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// Parses the text, then fills a default T through the DecodeJSON overload for that type. A failure
// in either step comes back as the error of the Result, so a test can match the message of a bad
// field as well as that of bad JSON.
template <class T>
base::Result<T> Decode(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(text));
  T v;
  BASE_TRY(DecodeJSON(j, v));
  return v;
}

// A text that does not parse marks the test as failed but lets it run on with the zero time,
// because dereferencing a failed result would hide the real cause.
base::Time At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_THAT(t, IsOk());
  return t.ok() ? *t : kZeroTime;
}

// A duty from 09:00 to 17:00 UTC on one day; the times in the cases below are chosen around these
// two ends. With covered false, TeamMemberID stays unset, which is how an uncovered duty looks.
DutyAssignment Duty(std::string status, bool covered = true) {
  DutyAssignment d;
  d.ID = "d1";
  d.Status = std::move(status);
  d.StartsAt = At("2026-03-02T09:00:00Z");
  d.EndsAt = At("2026-03-02T17:00:00Z");
  if (covered) d.TeamMemberID = "tm1";
  return d;
}

TEST(DutyStatusTest, DisplayStatusOverTheDay) {
  DutyAssignment noEnd = Duty(kDutyScheduled);
  noEnd.EndsAt = kZeroTime;
  DutyAssignment noStart = Duty(kDutyScheduled);
  noStart.StartsAt = kZeroTime;
  DutyAssignment backwards = Duty(kDutyActive);
  // Start and end are now both 17:00. The case runs at 08:00, when comparing only with the start
  // would say "Upcoming", so it shows that the order of the two times is checked too.
  backwards.StartsAt = backwards.EndsAt;
  struct Case {
    const char* name;
    DutyAssignment duty;
    const char* now;
    bool stale;
    const char* want;
  };
  // The rows fix which rule wins. A passed end beats both staleness and a gap, and a missing cover
  // beats staleness. The duty includes its start and excludes its end: 09:00:00 and 16:59:59 are
  // "Scheduled now", 17:00:00 is "Ended". A status that is unknown or in other letter case falls
  // to "Out of date".
  const Case cases[] = {
      {"before the start", Duty(kDutyScheduled), "2026-03-02T08:59:00Z", false, "Upcoming"},
      {"at the start", Duty(kDutyScheduled), "2026-03-02T09:00:00Z", false, "Scheduled now"},
      {"during", Duty(kDutyActive), "2026-03-02T12:00:00Z", false, "Scheduled now"},
      {"a second before the end", Duty(kDutyScheduled), "2026-03-02T16:59:59Z", false,
       "Scheduled now"},
      {"at the end", Duty(kDutyScheduled), "2026-03-02T17:00:00Z", false, "Ended"},
      {"stale during", Duty(kDutyScheduled), "2026-03-02T10:00:00Z", true, "Out of date"},
      {"stale before", Duty(kDutyScheduled), "2026-03-02T08:00:00Z", true, "Out of date"},
      {"stale at the end", Duty(kDutyScheduled), "2026-03-02T17:00:00Z", true, "Ended"},
      {"uncovered", Duty(kDutyActive, false), "2026-03-02T10:00:00Z", false, "Uncovered duty"},
      {"uncovered and stale", Duty(kDutyActive, false), "2026-03-02T10:00:00Z", true,
       "Uncovered duty"},
      {"gap", Duty(kDutyGap), "2026-03-02T08:00:00Z", true, "Uncovered duty"},
      {"gap after its end", Duty(kDutyGap), "2026-03-02T18:00:00Z", false, "Ended"},
      {"no end time", noEnd, "2026-03-02T10:00:00Z", false, "Out of date"},
      {"no start time", noStart, "2026-03-02T10:00:00Z", false, "Out of date"},
      {"start not before end", backwards, "2026-03-02T08:00:00Z", false, "Out of date"},
      {"planned", Duty(kDutyPlanned), "2026-03-02T10:00:00Z", false, "Planned — draft roster"},
      {"revoked", Duty(kDutyRevoked), "2026-03-02T10:00:00Z", false, "Replaced / unavailable"},
      {"ended early", Duty(kDutyEnded), "2026-03-02T10:00:00Z", false, "Ended"},
      {"unknown status", Duty("swapped"), "2026-03-02T10:00:00Z", false, "Out of date"},
      {"status in capitals", Duty("ACTIVE"), "2026-03-02T10:00:00Z", false, "Out of date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.duty.DisplayStatus(At(c.now), c.stale), c.want);
  }
}

TEST(DutyStatusTest, CountInitiationHintNeedsScheduledNowAndTheCapability) {
  DutyAssignment d = Duty(kDutyActive);
  d.Capabilities = {"till.open", kCapabilityStockCountInitiate};
  EXPECT_TRUE(d.CountInitiationHint(At("2026-03-02T10:00:00Z"), false));
  EXPECT_FALSE(d.CountInitiationHint(At("2026-03-02T10:00:00Z"), true));
  // An hour before the start the duty is only "Upcoming", so the capability alone is not enough.
  EXPECT_FALSE(d.CountInitiationHint(At("2026-03-02T08:00:00Z"), false));
  // The first entry merely begins with the capability and the second differs in one capital, so
  // the match must be on the whole string and its exact case.
  d.Capabilities = {"stock_count.initiate.extra", "Stock_count.initiate"};
  EXPECT_FALSE(d.CountInitiationHint(At("2026-03-02T10:00:00Z"), false));
}

TEST(DutyStatusTest, OwnNeedsANonEmptyMatchingUser) {
  DutyAssignment d = Duty(kDutyActive);
  EXPECT_FALSE(d.Own(""));
  EXPECT_FALSE(d.Own("u1"));
  // A stored empty user and an empty argument are equal as strings, yet must not count as the same
  // person.
  d.UserID = "";
  EXPECT_FALSE(d.Own(""));
  d.UserID = "u1";
  EXPECT_TRUE(d.Own("u1"));
  EXPECT_FALSE(d.Own("u2"));
  EXPECT_FALSE(d.Own("U1"));
}

TEST(DutySnapshotTest, StaleByAgeSkewAndNextChange) {
  const base::Time now = At("2026-03-02T10:00:00Z");
  struct Case {
    const char* name;
    base::Time asOf;
    std::optional<base::Time> nextChange;
    bool stale;
  };
  // Both limits belong to the fresh side: 120 s old and 30 s ahead still pass. The row at 120.001
  // s fails if the age is cut to whole seconds before it is compared. A next change equal to now
  // already counts as reached.
  const Case cases[] = {
      {"just taken", now, std::nullopt, false},
      {"120 s old", now - 120s, std::nullopt, false},
      {"121 s old", now - 121s, std::nullopt, true},
      {"120.001 s old", now - 120001ms, std::nullopt, true},
      {"30 s ahead", now + 30s, std::nullopt, false},
      {"31 s ahead", now + 31s, std::nullopt, true},
      {"no time", kZeroTime, std::nullopt, true},
      {"next change still ahead", now - 10s, now + 1s, false},
      {"next change just reached", now - 10s, now, true},
      {"next change passed", now - 10s, now - 1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DutySnapshot s;
    s.AsOf = c.asOf;
    s.NextChangeAt = c.nextChange;
    EXPECT_EQ(s.Stale(now), c.stale);
  }
}

TEST(DutyWireTest, SnapshotDecodesNullsAndMissingTimes) {
  auto snap = Decode<DutySnapshot>(R"({
    "as_of": "2026-03-02T10:00:00.123+01:00", "timezone": "Europe/London",
    "next_change_at": null,
    "duties": [{"id": "d1", "kind": "till", "department_id": null, "team_member_id": "tm1",
                "user_id": "u1", "name": "Till 1", "starts_at": "2026-03-02T09:00:00Z",
                "ends_at": "2026-03-02T17:00:00Z", "source": "roster", "reason": "",
                "status": "active", "capabilities": ["stock_count.initiate"], "revision": 7}],
    "recent_duties": [{"id": "d0", "status": "ended", "team_member_id": null,
                       "starts_at": "0001-01-01T00:00:00Z"}]})");
  ASSERT_THAT(snap, IsOk());
  // The offset is applied and the milliseconds are kept: 10:00:00.123 at +01:00 is 09:00:00.123
  // UTC.
  EXPECT_EQ(snap->AsOf, At("2026-03-02T09:00:00.123Z"));
  EXPECT_EQ(snap->Timezone, "Europe/London");
  EXPECT_FALSE(snap->NextChangeAt.has_value());
  ASSERT_THAT(snap->Duties, SizeIs(1));
  const DutyAssignment& d = snap->Duties[0];
  EXPECT_FALSE(d.DepartmentID.has_value());
  EXPECT_EQ(d.TeamMemberID, "tm1");
  EXPECT_EQ(d.UserID, "u1");
  EXPECT_EQ(d.Revision, 7);
  EXPECT_THAT(d.Capabilities, ElementsAre("stock_count.initiate"));
  ASSERT_THAT(snap->RecentDuties, SizeIs(1));
  EXPECT_FALSE(snap->RecentDuties[0].TeamMemberID.has_value());
  // The year-one start that was sent and the end that was left out both arrive as kZeroTime, so
  // later rules need only one test for a missing time.
  EXPECT_EQ(snap->RecentDuties[0].StartsAt, kZeroTime);
  EXPECT_EQ(snap->RecentDuties[0].EndsAt, kZeroTime);

  // Keys left out are no error. The snapshot is stale although its next change is an hour ahead,
  // since without a time its age is unknown.
  auto ahead = Decode<DutySnapshot>(R"({"next_change_at": "2026-03-02T11:00:00Z"})");
  ASSERT_THAT(ahead, IsOk());
  EXPECT_EQ(ahead->NextChangeAt, At("2026-03-02T11:00:00Z"));
  EXPECT_TRUE(ahead->Stale(At("2026-03-02T10:00:00Z")));  // no "as_of"

  EXPECT_THAT(Decode<DutySnapshot>(R"({"as_of": "yesterday"})"),
              HasErrorText("parsing time \"yesterday\": bad date"));
}

TEST(DutyWireTest, TaskFilterKeepsInProgressTasksOfTheDuty) {
  auto page = Decode<DutyTaskPage>(R"({
    "count": 9, "next": "https://cloud/v1/api/tasks/42/?page=2",
    "results": [
      {"id": "t1", "title": "Count fridge", "status": "in_progress", "duty_assignment_id": "d1"},
      {"id": "t2", "title": "Other duty", "status": "in_progress", "duty_assignment_id": "d2"},
      {"id": "t3", "title": "Done", "status": "done", "duty_assignment_id": "d1"},
      {"id": "t4", "title": "No duty", "status": "in_progress", "duty_assignment_id": null},
      {"id": "t5", "title": "Capitals", "status": "IN_PROGRESS", "duty_assignment_id": "d1"},
      {"id": "t6", "title": "Mop", "status": "in_progress", "duty_assignment_id": "d1"}]})");
  ASSERT_THAT(page, IsOk());
  // Of the six tasks, t2 belongs to another duty, t3 is done, t4 has no duty and t5 has its status
  // in capitals; t1 and t6 remain in the order sent.
  DutyTaskPage kept = FilterDutyTasks(*page, "d1");
  ASSERT_THAT(kept.Results, SizeIs(2));
  EXPECT_EQ(kept.Results[0].ID, "t1");
  EXPECT_EQ(kept.Results[1].ID, "t6");
  EXPECT_EQ(kept.Count, 9);
  EXPECT_EQ(kept.Next, "https://cloud/v1/api/tasks/42/?page=2");
  // An empty duty ID selects nothing, not even t4, whose duty is null.
  EXPECT_THAT(FilterDutyTasks(*page, "").Results, SizeIs(0));
}

}  // namespace
}  // namespace viza::connect::duties_test
