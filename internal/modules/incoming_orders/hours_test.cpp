/*
 * Exercises clock parsing on its own and the hour gate against a fake cloud. A gate test plants an
 * operating-hours JSON for store "7", calls refresh, then asks allowsAt about fixed instants. The
 * gate answers from what its last refresh stored, so SetHours has no effect on the answers until
 * refresh runs. Requests seen by the fake cloud and captured log records show which credential was
 * used and whether a failure was reported.
 */
#include "internal/modules/incoming_orders/hours.h"

#include "internal/modules/incoming_orders/cloud_fixture_test.h"
#include "internal/testing/fakecloud/mealplans.h"

namespace viza::incoming_orders::hours_test {
namespace {

using testing::fakecloud::FakeMealPlans;

TEST(ParseClockTest, TwentyFourHourFormsOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> seconds;
  };
  // The hour may have one or two digits, while minutes and seconds need exactly two, with seconds
  // optional. The whole text must match, so a trailing space fails. 23:59:59 is 23*3600 + 59*60 +
  // 59 = 86399.
  const Case cases[] = {
      {"09:00", 9 * 3600},
      {"9:00", 9 * 3600},
      {"09:00:00", 9 * 3600},
      {"23:59:59", 86399},
      {"0:05", 300},
      {"9", std::nullopt},
      {"25:00", std::nullopt},
      {"", std::nullopt},
      {"09:60", std::nullopt},
      {"09:0", std::nullopt},
      {"09:00 ", std::nullopt},
      {"09:00:00:00", std::nullopt},
      {"123:00", std::nullopt},
      {"-1:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseClock(c.text);
    // Must be an ASSERT: a mismatch ends the test before the lines below dereference an empty
    // c.seconds.
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(*got, std::chrono::seconds(*c.seconds));
    }
  }
}

// Pastes days, special and flags in as raw JSON. A non-empty flags must end with a comma, because
// the next key follows directly. The flags used here repeat a key already written as false, so the
// passed value comes second. is_open_now stays true throughout, so a quiet result has to come from
// the ranges.
std::string Hours(const std::string& tz, const std::string& days, const std::string& special = "[]",
                  int grace = 0, const std::string& flags = "") {
  return R"({"is_active": true, "is_24_hours": false, "is_by_appointment": false, )" + flags +
         R"("day_schedules": )" + days + R"(, "special_hours": )" + special + R"(, "timezone": ")" +
         tz + R"(", "alert_grace_minutes": )" + std::to_string(grace) + R"(, "is_open_now": true})";
}

// Gives all seven days the same range. Days count from 0 for Monday, as the Friday cases with day
// 4 show.
std::string EveryDay(const std::string& open, const std::string& close) {
  std::string out = "[";
  for (int d = 0; d < 7; ++d) {
    if (d > 0) out += ",";
    out += R"({"day": )" + std::to_string(d) + R"(, "is_closed": false, "open_time": ")" + open +
           R"(", "close_time": ")" + close + R"("})";
  }
  return out + "]";
}

class HoursGateTest : public CloudFixture {
 protected:
  // The base fixture goes first because the fake is built on *cloud_ and the gate on client_.
  void SetUp() override {
    CloudFixture::SetUp();
    plans_ = std::make_unique<FakeMealPlans>(*cloud_);
    gate_ = std::make_unique<HoursGate>(
        client_.get(), [](const base::Context&) { return base::Result<std::string>("7"); },
        logs_.Logger());
  }
  // Tears down in reverse, so the gate and the fake are gone before the cloud they refer to.
  void TearDown() override {
    gate_.reset();
    plans_.reset();
    CloudFixture::TearDown();
  }
  // Dereferences the parse result unchecked, so pass only valid RFC 3339 literals.
  static base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

  std::unique_ptr<FakeMealPlans> plans_;
  std::unique_ptr<HoursGate> gate_;
};

TEST_F(HoursGateTest, LoudInsideTheRangesWidenedByTheGrace) {
  // 2026-03-06 is a Friday, day 4. Its close is earlier than its open, so the range runs into
  // Saturday, day 5, which also has a range of its own.
  const std::string friLate =
      R"([{"day": 4, "is_closed": false, "open_time": "22:00", "close_time": "02:00"},
          {"day": 5, "is_closed": false, "open_time": "09:00", "close_time": "17:00"}])";
  struct Probe {
    const char* at;
    bool loud;
  };
  struct Case {
    std::string name;
    std::string hours;
    std::vector<Probe> probes;
  };
  // Ranges include their start and exclude their end: with 10 minutes' grace, 08:50:00 is loud and
  // 17:10:00 is quiet. London moves to UTC+1 on 2026-03-29, so 09:00-17:00 there is 08:00Z-16:00Z.
  // Counting nine elapsed hours from midnight would give 09:00Z instead, which the 08:30Z and
  // 16:30Z probes catch.
  const Case cases[] = {
      {"09:00-17:00 with 10 minutes' grace",
       Hours("Africa/Lagos", EveryDay("09:00", "17:00"), "[]", 10),
       {{"2026-03-06T08:49:59+01:00", false},
        {"2026-03-06T08:50:00+01:00", true},
        {"2026-03-06T17:09:59+01:00", true},
        {"2026-03-06T17:10:00+01:00", false}}},
      {"a Friday range past midnight keeps Saturday's early hours loud",
       Hours("Africa/Lagos", friLate),
       {{"2026-03-07T01:30:00+01:00", true},
        {"2026-03-07T02:00:00+01:00", false},
        {"2026-03-06T21:59:00+01:00", false},
        {"2026-03-05T23:00:00+01:00", false},
        {"2026-03-07T10:00:00+01:00", true}}},
      {"a closed special date is quiet but for yesterday's range",
       Hours("Africa/Lagos", friLate,
             R"([{"date": "2026-03-07", "is_closed": true, "open_time": "", "close_time": ""}])"),
       {{"2026-03-07T01:30:00+01:00", true}, {"2026-03-07T10:00:00+01:00", false}}},
      {"a special date with unreadable times counts as closed",
       Hours(
           "Africa/Lagos", EveryDay("09:00", "17:00"),
           R"([{"date": "2026-03-06", "is_closed": false, "open_time": "9", "close_time": "17:00"}])"),
       {{"2026-03-06T10:00:00+01:00", false}, {"2026-03-07T10:00:00+01:00", true}}},
      {"special hours replace the weekday's",
       Hours(
           "Africa/Lagos", EveryDay("09:00", "17:00"),
           R"([{"date": "2026-03-06", "is_closed": false, "open_time": "12:00", "close_time": "13:00"}])"),
       {{"2026-03-06T10:00:00+01:00", false}, {"2026-03-06T12:30:00+01:00", true}}},
      {"no zone reads the ranges in UTC",
       Hours("", EveryDay("9:00", "17:00:00")),
       {{"2026-03-06T09:00:00Z", true}, {"2026-03-06T08:59:59Z", false}}},
      {"unreadable times drop the range",
       Hours("UTC", EveryDay("25:00", "17:00")),
       {{"2026-03-06T12:00:00Z", false}}},
      {"open equal to close covers the whole day",
       Hours("UTC", EveryDay("06:00", "06:00")),
       {{"2026-03-06T05:59:59Z", true}, {"2026-03-06T06:00:00Z", true}}},
      {"the clocks going forward keep the range's wall-clock times",
       Hours("Europe/London", EveryDay("09:00", "17:00")),
       {{"2026-03-29T07:59:59Z", false},
        {"2026-03-29T08:30:00Z", true},
        {"2026-03-29T15:59:59Z", true},
        {"2026-03-29T16:30:00Z", false}}},
      {"24 hours",
       Hours("UTC", "[]", "[]", 0, R"("is_24_hours": true, )"),
       {{"2026-03-06T03:00:00Z", true}}},
      {"by appointment",
       Hours("UTC", "[]", "[]", 0, R"("is_by_appointment": true, )"),
       {{"2026-03-06T03:00:00Z", true}}},
      {"not active",
       R"({"is_active": false, "day_schedules": []})",
       {{"2026-03-06T03:00:00Z", true}}},
      {"no hours at all", "null", {{"2026-03-06T03:00:00Z", true}}},
  };
  // One gate serves every case, so each refresh must fully replace the previous hours or an
  // earlier case would leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plans_->SetHours("7", c.hours);
    gate_->refresh(base::Background());
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(p.at);
      EXPECT_EQ(gate_->allowsAt(At(p.at)), p.loud);
    }
  }
}

// The probe at 03:00 lies outside 09:00-10:00, so a loud answer proves that the ranges are
// ignored. Two refreshes must give two warnings, not one.
TEST_F(HoursGateTest, UnknownZoneTurnsGatingOffWithAWarningEachRefresh) {
  plans_->SetHours("7", Hours("Mars/Olympus_Mons", EveryDay("09:00", "10:00")));
  gate_->refresh(base::Background());
  gate_->refresh(base::Background());
  EXPECT_TRUE(gate_->allowsAt(At("2026-03-06T03:00:00Z")));
  auto warns = logs_.Named("store timezone unusable; hour gating disabled");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["timezone"], "Mars/Olympus_Mons");
  EXPECT_FALSE(warns[0]["error"].get<std::string>().empty());
}

TEST_F(HoursGateTest, AFailedRefreshKeepsWhatWasKnown) {
  EXPECT_TRUE(gate_->allowsAt(At("2026-03-06T03:00:00Z")));  // unsynced
  gate_->refresh(base::Background());                        // 404: nothing known yet
  EXPECT_TRUE(gate_->allowsAt(At("2026-03-06T03:00:00Z")));
  ASSERT_EQ(logs_.Named("operating hours refresh failed").size(), 1u);

  plans_->SetHours("7", Hours("UTC", EveryDay("09:00", "17:00")));
  gate_->refresh(base::Background());
  EXPECT_FALSE(gate_->allowsAt(At("2026-03-06T03:00:00Z")));
  // The planted hours are now hidden behind a 500. 03:00 is outside them, so a quiet answer
  // afterwards means the earlier hours were kept; forgetting them would turn the gate loud, as in
  // the unsynced state.
  cloud_->Respond("GET", "/v1/api/operating-hours/7/", Reply::JSON(500, R"({"detail":"down"})"));
  gate_->refresh(base::Background());
  EXPECT_FALSE(gate_->allowsAt(At("2026-03-06T03:00:00Z")));
  EXPECT_EQ(logs_.Named("operating hours refresh failed").size(), 2u);
}

TEST_F(HoursGateTest, RefusedDeviceCredentialFallsBackToTheStaffSession) {
  SignInStaff();
  plans_->RefuseDeviceCredential(403);
  plans_->SetHours("7", Hours("UTC", EveryDay("09:00", "17:00")));
  gate_->refresh(base::Background());
  EXPECT_FALSE(gate_->allowsAt(At("2026-03-06T03:00:00Z")));
  // One refresh makes two requests in this order: the device credential first, then, after the
  // 403, the staff session with its extra session header.
  auto reqs = cloud_->RequestsTo("GET", "/v1/api/operating-hours/7/");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header.Get("Authorization"), "VizaBearer acc-1");
  EXPECT_EQ(reqs[1].Header.Get("Authorization"), "id-1");
  EXPECT_EQ(reqs[1].Header.Get("X-Session-Token"), "sess-1");
}

TEST_F(HoursGateTest, NoPairedStoreAsksNothing) {
  // The fixture's gate always resolves to store "7", so this test needs its own. Not being paired
  // counts as nothing to do: no request goes out and no failure is logged.
  HoursGate unpaired(
      client_.get(),
      [](const base::Context&) -> base::Result<std::string> {
        return base::Error(connect::kNotPaired);
      },
      logs_.Logger());
  unpaired.refresh(base::Background());
  EXPECT_TRUE(cloud_->RequestsTo("GET", "/v1/api/operating-hours/7/").empty());
  EXPECT_TRUE(logs_.Named("operating hours refresh failed").empty());
}

}  // namespace
}  // namespace viza::incoming_orders::hours_test
