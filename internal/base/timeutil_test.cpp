/*
 * Table-driven checks of time parsing and formatting, time zone conversion and the clocks. A row
 * holds the input and the expected result, and most expected times are kBase plus or minus a
 * duration, so the base instant is written once. The zone tests chain the parts: a UTC text is
 * parsed, looked up in a loaded zone, formatted with that zone's offset, then taken to wall clock
 * time and back. One test changes the TZ environment variable, which belongs to the whole process,
 * and puts it back before it ends.
 */
#include "internal/base/timeutil.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/base/matchers.h"

namespace viza::base::timeutil_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using testing::ErrorIs;
using testing::HasErrorText;
using testing::IsOk;

// 2024-03-05 06:07:08 UTC plus the given fraction.
Time At(std::chrono::year_month_day ymd, std::chrono::nanoseconds tod) {
  // The day converts to midnight UTC, and the time of day is then added in nanoseconds, so no
  // fraction is lost.
  return Time{sys_days{ymd}} + tod;
}

constexpr auto kDay = std::chrono::year{2024} / 3 / 5;
// The offset rows below are worked out from this instant: 07:07:08+01:00 and 00:37:08-05:30 are
// both 06:07:08 UTC.
const Time kBase = At(kDay, 6h + 7min + 8s);

TEST(RFC3339, ParsesOffsetsFractionsAndCase) {
  struct Case {
    const char* text;
    Time want;
  };
  // Three rows are easy to misread. 06:07:08.123456789+02:00 is 04:07:08 UTC plus the fraction,
  // hence kBase - 2h. A fraction counts forward even before 1970, so 23:59:59.5 is one second
  // before the epoch plus half a second, or -500ms. The year 1700 is early but still fits a 64-bit
  // count of nanoseconds, which reaches back to about 1677.
  const Case cases[] = {
      {"2024-03-05T06:07:08Z", kBase},
      {"2024-03-05t06:07:08z", kBase},
      {"2024-03-05T07:07:08+01:00", kBase},
      {"2024-03-05T00:37:08-05:30", kBase},
      {"2024-03-05T06:07:08+00:00", kBase},
      {"2024-03-05T06:07:08-00:00", kBase},
      {"2024-03-05T06:07:08.5Z", kBase + 500ms},
      {"2024-03-05T06:07:08.120Z", kBase + 120ms},
      {"2024-03-05T06:07:08.000000001Z", kBase + 1ns},
      {"2024-03-05T06:07:08.123456789+02:00", kBase - 2h + 123456789ns},
      {"2024-03-05T06:07:08.1234567891234Z", kBase + 123456789ns},  // past nine digits dropped
      {"2024-02-29T00:00:00Z", Time{sys_days{std::chrono::year{2024} / 2 / 29}}},
      {"1969-12-31T23:59:59.5Z", Time{} - 500ms},
      {"1700-01-01T00:00:00Z", Time{sys_days{std::chrono::year{1700} / 1 / 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRFC3339(c.text);
    // A fatal check, because *r below needs a value; a failure here ends the test and leaves the
    // later rows unrun.
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.want);
  }
}

TEST(RFC3339, RejectsBadText) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The reason tells a wrong shape from a wrong value. A one-digit month is "bad date", while
  // month 13 has the right width and is "out of range"; likewise +1:00 is a bad offset and +24:00
  // is one out of range. After a complete offset, more text is "extra text", so ZZ fails
  // differently from UTC, whose first letter is no offset at all.
  const Case bad[] = {
      {"", "bad date"},
      {"2024-03-05", "bad date and time separator"},
      {"2024-03-05T06:07:08", "missing zone offset"},
      {"2024-03-05 06:07:08Z", "bad date and time separator"},
      {"2024-3-05T06:07:08Z", "bad date"},
      {"2024-03-05T6:07:08Z", "bad time of day"},
      {"2024-13-05T06:07:08Z", "day or month out of range"},
      {"2023-02-29T06:07:08Z", "day or month out of range"},
      {"2024-03-05T24:00:00Z", "time of day out of range"},
      {"2024-03-05T06:60:08Z", "time of day out of range"},
      {"2024-03-05T06:07:60Z", "time of day out of range"},  // no leap seconds
      {"2024-03-05T06:07:08.Z", "bad fraction of a second"},
      {"2024-03-05T06:07:08+0100", "bad zone offset"},
      {"2024-03-05T06:07:08+1:00", "bad zone offset"},
      {"2024-03-05T06:07:08+24:00", "zone offset out of range"},
      {"2024-03-05T06:07:08ZZ", "extra text after time"},
      {"2024-03-05T06:07:08Z ", "extra text after time"},
      {" 2024-03-05T06:07:08Z", "bad date"},
      {"2024-03-05T06:07:08UTC", "bad zone offset"},
      {"0001-01-01T00:00:00Z", "time out of range"},  // beyond what a Time holds
      {"9999-12-31T23:59:59Z", "time out of range"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    // The message quotes the whole input, so the row with a trailing space must show that space
    // inside the quotes.
    EXPECT_THAT(ParseRFC3339(c.text),
                HasErrorText(fmt::format("parsing time \"{}\": {}", c.text, c.reason)));
  }
  // One message is spelled out in full, independent of the format pattern that the loop uses for
  // its rows.
  EXPECT_THAT(ParseRFC3339("2024-13-05T06:07:08Z"),
              HasErrorText("parsing time \"2024-13-05T06:07:08Z\": day or month out of range"));
}

TEST(RFC3339, Formats) {
  struct Case {
    Time t;
    std::chrono::seconds offset;
    TimeFraction fraction;
    const char* want;
  };
  // Digits are cut, not rounded: 7ms + 999us gives .007. kMillis keeps three digits even when they
  // are zero, while kTrimmed drops trailing zeros, so 120ms is .120 in one and .12 in the other.
  // The offset can move the date: kBase + 20h is 02:07:08 UTC on 6 March, and 5h 45min more makes
  // 07:52:08.
  const Case cases[] = {
      {kBase, 0s, TimeFraction::kNone, "2024-03-05T06:07:08Z"},
      {kBase + 999999999ns, 0s, TimeFraction::kNone, "2024-03-05T06:07:08Z"},  // truncated
      {kBase, 0s, TimeFraction::kMillis, "2024-03-05T06:07:08.000Z"},
      {kBase + 7ms + 999us, 0s, TimeFraction::kMillis, "2024-03-05T06:07:08.007Z"},
      {kBase + 120ms, 0s, TimeFraction::kMillis, "2024-03-05T06:07:08.120Z"},
      {kBase, 0s, TimeFraction::kTrimmed, "2024-03-05T06:07:08Z"},
      {kBase + 120ms, 0s, TimeFraction::kTrimmed, "2024-03-05T06:07:08.12Z"},
      {kBase + 1ns, 0s, TimeFraction::kTrimmed, "2024-03-05T06:07:08.000000001Z"},
      {kBase, 3600s, TimeFraction::kNone, "2024-03-05T07:07:08+01:00"},
      {kBase, -19800s, TimeFraction::kMillis, "2024-03-05T00:37:08.000-05:30"},
      {kBase + 20h, 5h + 45min, TimeFraction::kNone, "2024-03-06T07:52:08+05:45"},
      {Time{} - 500ms, 0s, TimeFraction::kMillis, "1969-12-31T23:59:59.500Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(c.t, c.offset, c.fraction), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_THAT(back, IsOk());
    // Only kTrimmed keeps the full nanoseconds, so only its rows must parse back to the same
    // instant. The other rows may have lost digits and need only parse.
    if (c.fraction == TimeFraction::kTrimmed) {
      EXPECT_EQ(*back, c.t);
    }
  }
  // The overload without an offset writes UTC with a Z.
  EXPECT_EQ(FormatRFC3339(kBase + 5ms, TimeFraction::kMillis), "2024-03-05T06:07:08.005Z");
}

TEST(SQLiteTime, FormatAndParse) {
  // The text has whole seconds only, and 999ms is cut rather than rounded up to :09.
  EXPECT_EQ(FormatSQLiteTime(kBase + 999ms), "2024-03-05 06:07:08");
  EXPECT_EQ(FormatSQLiteTime(Time{}), "1970-01-01 00:00:00");
  struct Case {
    const char* text;
    Time want;
  };
  // Either separator is accepted, a fraction is optional, and text without a zone is read as UTC.
  const Case good[] = {
      {"2024-03-05 06:07:08", kBase},
      {"2024-03-05T06:07:08", kBase},
      {"2024-03-05 06:07:08.250", kBase + 250ms},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    auto r = ParseSQLiteTime(c.text);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.want);
  }
  struct Bad {
    const char* text;
    const char* reason;
  };
  // This format has no zone, so a trailing Z is extra text. With two spaces, the first is the
  // separator and the second stands where the hour should begin.
  const Bad bad[] = {
      {"", "bad date"},
      {"2024-03-05", "bad date and time separator"},
      {"2024-03-05 06:07", "bad time of day"},
      {"2024-03-05 06:07:08Z", "extra text after time"},
      {"2024-02-30 00:00:00", "day or month out of range"},
      {"2024-03-05  06:07:08", "bad time of day"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ParseSQLiteTime(c.text),
                HasErrorText(fmt::format("parsing time \"{}\": {}", c.text, c.reason)));
  }
  // Text order is time order.
  EXPECT_LT(FormatSQLiteTime(kBase), FormatSQLiteTime(kBase + 1s));
  // Both times fall on 6 March, at 05:07:08 and 06:07:08, and the zero-padded hour makes the
  // earlier one sort first.
  EXPECT_LT(FormatSQLiteTime(kBase + 23h), FormatSQLiteTime(kBase + 24h));
}

TEST(TimeZoneTest, AbbreviationAndOffsetAcrossTransitions) {
  struct Case {
    const char* zone;
    const char* utc;
    const char* abbrev;
    std::chrono::seconds offset;
    bool dst;
    // The same instant as utc, written with the zone's offset. A zero offset is written as Z, so
    // London in winter reads exactly like the UTC text.
    const char* local;
  };
  // London moved to BST at 2024-03-31 01:00 UTC and back at 2024-10-27 01:00 UTC.
  const Case cases[] = {
      {"Europe/London", "2024-03-31T00:59:59Z", "GMT", 0s, false, "2024-03-31T00:59:59Z"},
      {"Europe/London", "2024-03-31T01:00:00Z", "BST", 3600s, true, "2024-03-31T02:00:00+01:00"},
      {"Europe/London", "2024-10-27T00:59:59Z", "BST", 3600s, true, "2024-10-27T01:59:59+01:00"},
      {"Europe/London", "2024-10-27T01:00:00Z", "GMT", 0s, false, "2024-10-27T01:00:00Z"},
      {"Africa/Lagos", "2024-01-15T12:00:00Z", "WAT", 3600s, false, "2024-01-15T13:00:00+01:00"},
      {"Africa/Lagos", "2024-07-15T12:00:00Z", "WAT", 3600s, false, "2024-07-15T13:00:00+01:00"},
      {"America/New_York", "2024-07-04T16:00:00Z", "EDT", -14400s, true,
       "2024-07-04T12:00:00-04:00"},
      {"Asia/Kolkata", "2024-07-04T00:00:00Z", "IST", 19800s, false, "2024-07-04T05:30:00+05:30"},
      {"UTC", "2024-07-04T00:00:00Z", "UTC", 0s, false, "2024-07-04T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.utc);
    auto zone = TimeZone::Load(c.zone);
    ASSERT_THAT(zone, IsOk());
    EXPECT_EQ(zone->Name(), c.zone);
    auto t = ParseRFC3339(c.utc);
    ASSERT_THAT(t, IsOk());
    ZoneInfo info = zone->At(*t);
    EXPECT_EQ(info.abbreviation, c.abbrev);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.dst, c.dst);
    EXPECT_EQ(FormatRFC3339In(*t, *zone), c.local);
    // Wall clock and back.
    LocalTime local = zone->ToLocal(*t);
    // A LocalTime counts from the epoch as the wall clock shows it, so it differs from the UTC
    // count by the offset: midnight UTC in Kolkata is 19800s further on, 05:30.
    EXPECT_EQ(local.time_since_epoch(), t->time_since_epoch() + c.offset);
    // 01:00 on 27 October London happens twice; FromLocal gives the first.
    if (std::string(c.utc) != "2024-10-27T01:00:00Z") {
      // This also holds for 01:59:59 BST on 27 October, which happens twice as well but is already
      // the earlier of the two.
      EXPECT_EQ(zone->FromLocal(local), *t);
    } else {
      // 01:00Z shows 01:00 GMT, and the same wall clock time was shown at 00:00Z as 01:00 BST, one
      // hour before.
      EXPECT_EQ(zone->FromLocal(local), *t - 1h);
    }
  }
}

TEST(TimeZoneTest, WallClockInGapsAndOverlaps) {
  auto london = TimeZone::Load("Europe/London");
  ASSERT_THAT(london, IsOk());
  // Relabels the count since the epoch as wall clock time, with no zone applied; utc below builds
  // a real instant from the same arguments.
  auto local = [](int m, int d, std::chrono::nanoseconds tod) {
    return LocalTime{sys_days{std::chrono::year{2024} / m / d}.time_since_epoch() + tod};
  };
  auto utc = [](int m, int d, std::chrono::nanoseconds tod) {
    return Time{sys_days{std::chrono::year{2024} / m / d}} + tod;
  };
  // 01:30 on 31 March does not exist: read with GMT, it is 02:30 BST.
  EXPECT_EQ(london->FromLocal(local(3, 31, 1h + 30min)), utc(3, 31, 1h + 30min));
  // 01:30 on 27 October happens twice: the earlier (BST) one.
  EXPECT_EQ(london->FromLocal(local(10, 27, 1h + 30min)), utc(10, 27, 30min));
  // Sub-second parts survive.
  EXPECT_EQ(london->FromLocal(local(7, 1, 12h + 250ms)), utc(7, 1, 11h + 250ms));
}

TEST(TimeZoneTest, LoadSpecialAndUnknownNames) {
  auto utc = TimeZone::Load("");
  ASSERT_THAT(utc, IsOk());
  EXPECT_EQ(utc->Name(), "UTC");
  // A default-constructed TimeZone is usable without Load and stands for UTC.
  EXPECT_EQ(TimeZone().At(kBase).abbreviation, "UTC");
  auto bad = TimeZone::Load("Mars/Olympus");
  // The error is checked by kind as well as by text, so callers can test for kUnknownTimeZone
  // without matching the message.
  EXPECT_THAT(bad, ErrorIs(kUnknownTimeZone));
  EXPECT_THAT(bad, HasErrorText("unknown time zone Mars/Olympus"));
  // Which zone this gives depends on the machine, so only success is checked.
  EXPECT_THAT(TimeZone::Load("Local"), IsOk());
}

TEST(TimeZoneTest, LocalFollowsTZ) {
  const char* old = std::getenv("TZ");
  // A copy is needed because setenv may invalidate the text that getenv pointed to.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Africa/Lagos", 1);
  EXPECT_EQ(TimeZone::Local().Name(), "Africa/Lagos");
  // The leading colon that TZ may carry is not part of the name. The new result also shows that
  // Local reads TZ again on a later call.
  setenv("TZ", ":Europe/London", 1);
  EXPECT_EQ(TimeZone::Local().Name(), "Europe/London");
  // A null pointer means TZ was not set, which differs from an empty value, so that case must
  // unset it. The checks above are non-fatal, so a failed one still reaches this restore.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(kBase);
  const Clock& c = clock;
  EXPECT_EQ(c.Now(), kBase);
  // The second read shows that reading does not move the clock.
  EXPECT_EQ(c.Now(), kBase);
  clock.Advance(1500ms);
  EXPECT_EQ(c.Now(), kBase + 1500ms);
  clock.Set(Time{});
  EXPECT_EQ(c.Now(), Time{});

  // The tick of system_clock differs between platforms, so it is cast to nanoseconds to match
  // Time.
  Time before =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Time now = DefaultClock().Now();
  EXPECT_GE(now, before);
  // The wide bound only shows that the default clock follows real time, and leaves room for a slow
  // machine.
  EXPECT_LT(now - before, 60s);
}

}  // namespace
}  // namespace viza::base::timeutil_test
