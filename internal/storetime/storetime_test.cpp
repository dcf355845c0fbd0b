/*
 * Checks the fallback to the machine's zone, the switch to a named zone and the conversion of
 * fixed instants. The zone is process-wide state, so the fixture clears it before and after each
 * test; otherwise one test's zone would leak into the next.
 */
#include "internal/storetime/storetime.h"

#include <gtest/gtest.h>

#include "internal/base/matchers.h"

namespace viza::storetime::storetime_test {
namespace {

using base::testing::HasErrorMessage;
using base::testing::IsOk;
using namespace std::chrono;

class StoreTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

TEST_F(StoreTimeTest, FallsBackToMachineZoneThenFollowsStoreZone) {
  EXPECT_EQ(Location(), date::current_zone());

  ASSERT_THAT(SetLocation("Africa/Lagos"), IsOk());
  EXPECT_EQ(Location()->name(), "Africa/Lagos");
  // 2026-01-15 12:00 UTC is 13:00 in Lagos (WAT, no daylight saving).
  date::sys_seconds instant = date::sys_days{date::year{2026} / 1 / 15} + 12h;
  ZonedTime t = In(instant);
  EXPECT_EQ(date::format("%H:%M %Z", t), "13:00 WAT");
  EXPECT_EQ(t.get_sys_time(), instant);
  EXPECT_EQ(Now().get_time_zone(), Location());

  // The rest is the time zone library's own words.
  EXPECT_THAT(SetLocation("Mars/Olympus_Mons"),
              HasErrorMessage(::testing::StartsWith("load timezone \"Mars/Olympus_Mons\": ")));
  // Neither the unknown name above nor the empty one below may replace the zone already set.
  EXPECT_EQ(Location()->name(), "Africa/Lagos");

  EXPECT_THAT(SetLocation(""), IsOk());
  EXPECT_EQ(Location()->name(), "Africa/Lagos");
}

TEST_F(StoreTimeTest, DaylightSavingFollowsTheStoreZone) {
  ASSERT_THAT(SetLocation("Europe/London"), IsOk());
  date::sys_seconds winter = date::sys_days{date::year{2026} / 1 / 15} + 12h;
  date::sys_seconds summer = date::sys_days{date::year{2026} / 7 / 15} + 12h;
  // The same UTC noon reads 12:00 in January and 13:00 in July, so the offset must come from the
  // instant, not from the zone alone.
  EXPECT_EQ(date::format("%H:%M %Z", In(winter)), "12:00 GMT");
  EXPECT_EQ(date::format("%H:%M %Z", In(summer)), "13:00 BST");
}

}  // namespace
}  // namespace viza::storetime::storetime_test
