/*
 * Checks the time texts through tables of input and expected output, then the age intervals and
 * the row index. The time tests share a fixture that sets the store's zone, because the same text
 * displays differently from one zone to another. Their zones are chosen so that a wrongly applied
 * or omitted shift changes the expected hour or day. The age and row tests need no zone and use
 * plain TEST.
 */
#include "internal/ui/components/time_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/storetime/storetime.h"
#include "internal/ui/components/row_index.h"

namespace viza::ui::components::time_format_test {
namespace {

using base::testing::IsOk;

// Puts the store in a zone for one test and forgets it after.
class StoreZone : public ::testing::Test {
 protected:
  void TearDown() override { storetime::ResetForTesting(); }
  // A fatal assertion in a helper returns only from the helper, so the calling test goes on after
  // a failed SetLocation.
  void Zone(const char* name) { ASSERT_THAT(storetime::SetLocation(name), IsOk()); }
};

using TimeFormatTest = StoreZone;

// The expected hours combine the text's own offset with the store's: 23:30 at -02:00 is 01:30 UTC
// the next day, shown as 2:30 AM. Rows near midnight check that the day moves along with the hour,
// and the last second of 9999 that the year does too.
TEST_F(TimeFormatTest, FormatsEveryFormInStoreTime) {
  Zone("Etc/GMT-1");  // one hour ahead of UTC
  struct Case {
    std::string in;
    std::string timestamp;
    std::string date;
  } cases[] = {
      {"2025-03-05T14:07:09Z", "05 Mar 2025, 3:07 PM", "05 Mar 2025"},
      {"2025-03-05T14:07:09.123456Z", "05 Mar 2025, 3:07 PM", "05 Mar 2025"},
      {"2025-03-05T14:07:09,5Z", "05 Mar 2025, 3:07 PM", "05 Mar 2025"},
      {"2025-03-05T14:07:09+01:00", "05 Mar 2025, 2:07 PM", "05 Mar 2025"},
      {"2025-03-05T23:30:00-02:00", "06 Mar 2025, 2:30 AM", "06 Mar 2025"},
      {"2025-03-05T14:07:09.123456", "05 Mar 2025, 3:07 PM", "05 Mar 2025"},
      {"2025-03-05T14:07:09", "05 Mar 2025, 3:07 PM", "05 Mar 2025"},
      {"2025-03-05 14:07:09", "05 Mar 2025, 3:07 PM", "05 Mar 2025"},
      {"2025-03-05 14:07:09.25", "05 Mar 2025, 3:07 PM", "05 Mar 2025"},
      {"2025-03-05T23:07:09Z", "06 Mar 2025, 12:07 AM", "06 Mar 2025"},
      {"2025-03-05T11:59:00Z", "05 Mar 2025, 12:59 PM", "05 Mar 2025"},
      {"2025-03-05T9:05:00Z", "05 Mar 2025, 10:05 AM", "05 Mar 2025"},
      // Dates and clock times are not moved.
      {"2025-03-05", "05 Mar 2025, 12:00 AM", "05 Mar 2025"},
      {"14:07:09.5", "01 Jan 0000, 2:07 PM", "01 Jan 0000"},
      {"14:07:09", "01 Jan 0000, 2:07 PM", "01 Jan 0000"},
      {"14:07", "01 Jan 0000, 2:07 PM", "01 Jan 0000"},
      {"0:00", "01 Jan 0000, 12:00 AM", "01 Jan 0000"},
      // More than nine fraction digits: the rest are ignored.
      {"2025-03-05T14:07:09.1234567891234Z", "05 Mar 2025, 3:07 PM", "05 Mar 2025"},
      // Far outside the system clock's nanosecond range.
      {"0001-01-01T00:00:00Z", "01 Jan 0001, 1:00 AM", "01 Jan 0001"},
      {"9999-12-31T23:59:59Z", "01 Jan 10000, 12:59 AM", "01 Jan 10000"},
      {"2024-02-29", "29 Feb 2024, 12:00 AM", "29 Feb 2024"},
      // Surrounding blanks, Unicode ones too, are trimmed before matching.
      {"  2025-03-05T14:07:09Z\t", "05 Mar 2025, 3:07 PM", "05 Mar 2025"},
      {"\u00a02025-03-05\u2003", "05 Mar 2025, 12:00 AM", "05 Mar 2025"},
  };
  for (const Case& c : cases) {
    // Adds the input to failure messages; without it a failing row could not be told from the
    // others in the loop.
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(ParseTime(c.in).Ok);
    EXPECT_EQ(FormatTimestamp(c.in), c.timestamp);
    EXPECT_EQ(FormatDate(c.in), c.date);
  }
}

// Most of the texts are near misses of an accepted form: an hour of 24, a second of 60, a
// one-digit minute, a zone without its colon, or a zone after a blank separator. They pin down how
// strict the parser is, so loosening a reader should make a row fail here.
TEST_F(TimeFormatTest, TextsThatAreNoTimeComeBackUnchanged) {
  Zone("Etc/GMT-1");
  const char* texts[] = {
      "5 March",
      "  2025-3-5 ",
      "24:00",
      "2025-02-30",
      "2023-02-29",
      "2025-13-01",
      "2025-03-05T14:07:60Z",
      "14:60",
      "123:00",
      "14:7",
      "2025-03-05T14:07Z",
      "2025-03-05T14:07:09.Z",
      "2025-03-05T14:07:09+0100",
      "2025-03-05T14:07:09+1:00",
      "2025-03-05 14:07:09Z",
      "2025-03-05t14:07:09z",
      "14:07.5",
      "2025-03-05T",
      "after lunch",
      "",
      "   ",
      "20250305",
      "+2025-03-05",
      "2025-03-05T14:07:09Z trailing",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(std::string("\"") + t + "\"");
    EXPECT_FALSE(ParseTime(t).Ok);
    // The comparison includes blanks: "   " must come back as three spaces and not as the empty
    // text left by trimming.
    EXPECT_EQ(FormatTimestamp(t), t);
    EXPECT_EQ(FormatDate(t), t);
  }
}

// Looks at the parsed value itself, which the display forms hide: they drop seconds and the
// fraction, and apply the zone.
TEST_F(TimeFormatTest, ParseTellsDateTimesFromDatesAndClockTimes) {
  struct Case {
    const char* in;
    bool dateTime;
    std::int64_t unix;
    std::int32_t nanos;
  } cases[] = {
      {"2025-03-05T14:07:09Z", true, 1741183629, 0},
      {"2025-03-05T14:07:09.5+01:00", true, 1741180029, 500000000},
      {"2025-03-05 14:07:09,000000001", true, 1741183629, 1},
      {"2025-03-05", false, 1741132800, 0},
      {"14:07", false, -62167219200 + 14 * 3600 + 7 * 60, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ParseResult p = parseTime(c.in);
    ASSERT_TRUE(p.Ok);
    EXPECT_EQ(p.DateTime, c.dateTime);
    // Midnight on 2025-03-05 is 1741132800, and 14:07:09 adds 50829 to give 1741183629. The +01:00
    // row is 3600 lower. The clock-only row counts from the start of year 0, hence the large
    // negative base.
    EXPECT_EQ(p.Time.Seconds.time_since_epoch().count(), c.unix);
    // Leading zeros in a fraction count as places: ",000000001" is one nanosecond, while ".5" is
    // 500000000.
    EXPECT_EQ(p.Time.Nanos, c.nanos);
  }
}

// Midnight is the sensitive case. Were a bare date treated as an instant, Etc/GMT+12, which is
// twelve hours behind UTC, would show 4 March, and Kiritimati, fourteen ahead, would show 2:00 PM.
TEST_F(TimeFormatTest, DatesKeepTheirDayInEveryZone) {
  for (const char* zone : {"Pacific/Kiritimati", "Etc/GMT+12", "America/New_York"}) {
    SCOPED_TRACE(zone);
    Zone(zone);
    EXPECT_EQ(FormatDate("2025-03-05"), "05 Mar 2025");
    EXPECT_EQ(FormatTimestamp("2025-03-05"), "05 Mar 2025, 12:00 AM");
    EXPECT_EQ(JoinDateTime("2025-03-05", "9:30"), "05 Mar 2025, 9:30 AM");
  }
}

TEST_F(TimeFormatTest, JoinDateTime) {
  // Five hours ahead of UTC, so a time part of 09:30Z moved into store time would read 2:30 PM
  // instead of the expected 9:30 AM.
  Zone("Etc/GMT-5");
  struct Case {
    const char* date;
    const char* time;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"  ", "\t", ""},
      {"2025-03-05", "", "05 Mar 2025"},
      {"", "  14:07 ", "2:07 PM"},
      {"", " after lunch ", "after lunch"},
      {"2025-03-05", "9:30", "05 Mar 2025, 9:30 AM"},
      {"2025-03-05", "ASAP", "05 Mar 2025, ASAP"},
      {" 2025-03-05 ", " ASAP ", "05 Mar 2025, ASAP"},
      {"next week", "9:30", "next week, 9:30 AM"},
      // A date-time as the time part shows its clock as written.
      {"2025-03-05", "2025-03-05T09:30:00Z", "05 Mar 2025, 9:30 AM"},
      {"2025-03-05", "24:00", "05 Mar 2025, 24:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + "|" + c.time);
    // Unlike the single-text formatters, the join trims what it cannot parse: " after lunch " is
    // expected without its blanks. The two parts are also judged separately, so "next week" still
    // gets a formatted clock.
    EXPECT_EQ(JoinDateTime(c.date, c.time), c.want);
  }
}

// The age texts change at whole minutes, then hours, then days; a screen
// asks to be redrawn at the next of these and at no other time.
TEST(AgeTextTest, ChangesAtTheNextWholeUnit) {
  using namespace std::chrono;
  // As daysFrom this keeps the text in hours, so 50h 30min waits 30min for the next hour and not
  // for the next day.
  const nanoseconds never = nanoseconds::max();
  struct Case {
    const char* name;
    nanoseconds age;
    nanoseconds daysFrom;
    nanoseconds want;
  } cases[] = {
      {"fresh", 0s, never, 1min},
      {"just now", 59s, never, 1s},
      {"a minute", 60s, never, 1min},
      {"within a minute", 90s + 500ms, never, 29s + 500ms},
      {"just under an hour", 59min + 59s, never, 1s},
      {"an hour", 1h, never, 1h},
      {"hours", 5h + 20min, never, 40min},
      {"hours stay hours", 50h + 30min, never, 30min},
      {"a day on", 23h + 59min, 24h, 1min},
      {"days", 24h, 24h, 24h},
      {"within days", 49h, 24h, 23h},
      {"days from two", 47h, 48h, 1h},
      {"clock set back", -3s, never, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows sit on both sides of each threshold: 59min 59s waits 1s, while exactly 1h waits a full
    // hour. With days from 24h, an age of 49h is one hour into its third day and waits 23h.
    EXPECT_EQ(AgeTextChangesIn(c.age, c.daysFrom), c.want);
  }
}

struct Row {
  int ID = 0;
  std::string Name;
  // EXPECT_EQ on the pairs returned by At needs rows to be comparable.
  friend bool operator==(const Row&, const Row&) = default;
};

TEST(RowIndexTest, AtAnswersOnlyForRecordedRows) {
  RowIndex<Row> idx;
  EXPECT_EQ(idx.Len(), 0);
  EXPECT_FALSE(idx.At(0).second);

  std::vector<Row> rows = {{1, "a"}, {2, "b"}, {3, "c"}};
  idx.Record(rows);
  // Changes the source after recording; At(0) must still give "a", so the index may not refer back
  // to the caller's vector.
  rows[0].Name = "changed after recording";
  EXPECT_EQ(idx.Len(), 3);
  EXPECT_EQ(idx.At(0), std::make_pair(Row{1, "a"}, true));
  EXPECT_EQ(idx.At(2), std::make_pair(Row{3, "c"}, true));
  // One below the range, one just past the end and one far beyond. Each must give a default row
  // and false.
  for (int i : {-1, 3, 1 << 30}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(idx.At(i), std::make_pair(Row{}, false));
  }

  // A second Record replaces the first: the length falls from 3 to 1, and position 1, valid
  // before, no longer answers.
  idx.Record(std::vector<Row>{{9, "z"}});
  EXPECT_EQ(idx.Len(), 1);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(idx.At(0).first, (Row{9, "z"}));
  EXPECT_FALSE(idx.At(1).second);

  // Recording an empty list must clear the index and not leave the previous rows in place.
  idx.Record(std::vector<Row>{});
  EXPECT_EQ(idx.Len(), 0);
  EXPECT_FALSE(idx.At(0).second);
}

}  // namespace
}  // namespace viza::ui::components::time_format_test
