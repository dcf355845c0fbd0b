/*
 * Reads a time text into UTC seconds plus nanoseconds and renders it as a day and a twelve-hour
 * clock. parseTime trims the text and tries the accepted forms in turn, each with a new Scanner,
 * and a form counts only when it uses up the whole text. The DateTime flag it sets then decides in
 * ToCivil whether the fields are moved into the store's zone or taken as they stand.
 * AgeTextChangesIn stands apart as plain arithmetic on durations.
 */
#include "internal/ui/components/time_format.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>

#include "internal/base/utf8.h"
#include "internal/storetime/storetime.h"

namespace viza::ui::components {
namespace {

using std::chrono::seconds;

// A cursor over the trimmed text; every reader either consumes what it
// matched and returns true, or leaves the position alone.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool Done() const { return i == s.size(); }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // Exactly n digits.
  bool Digits(int n, int& out) {
    // The length is checked once up front, so the loop can index freely. Neither the position nor
    // out changes until all n digits have matched.
    if (i + std::size_t(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + std::size_t(k)];
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    i += std::size_t(n);
    out = v;
    return true;
  }
};

struct Clock {
  int Hour = 0, Minute = 0, Second = 0;
  std::int32_t Nanos = 0;
};

bool ReadDate(Scanner& sc, date::year_month_day& out) {
  // Digits and Lit each advance on their own, so a mismatch halfway would leave the cursor inside
  // the date without this saved position.
  const std::size_t at = sc.i;
  int y = 0, m = 0, d = 0;
  if (!(sc.Digits(4, y) && sc.Lit('-') && sc.Digits(2, m) && sc.Lit('-') && sc.Digits(2, d))) {
    sc.i = at;
    return false;
  }
  date::year_month_day ymd{date::year{y}, date::month{unsigned(m)}, date::day{unsigned(d)}};
  // The digits alone would admit 2025-02-30 or month 13; ok() checks the day against the month and
  // leap year.
  if (!ymd.ok()) {
    sc.i = at;
    return false;
  }
  out = ymd;
  return true;
}

// Hour of one or two digits, minutes, and with withSeconds the seconds and
// an optional fraction.
bool ReadClock(Scanner& sc, bool withSeconds, Clock& out) {
  const std::size_t at = sc.i;
  auto fail = [&] {
    sc.i = at;
    return false;
  };
  Clock c;
  int h = 0;
  // The first digit is required and the second optional: "9:05" gives 9 and "14:07" gives 1 * 10 +
  // 4. In "123:00" the hour stops at 12 and the colon check then meets the 3.
  if (!sc.Digits(1, h)) return fail();
  int h2 = 0;
  if (sc.Digits(1, h2)) h = h * 10 + h2;
  if (h > 23) return fail();
  c.Hour = h;
  if (!sc.Lit(':') || !sc.Digits(2, c.Minute) || c.Minute > 59) return fail();
  if (withSeconds) {
    if (!sc.Lit(':') || !sc.Digits(2, c.Second) || c.Second > 59) return fail();
    if (sc.Lit('.') || sc.Lit(',')) {
      int n = 0;
      std::int32_t nanos = 0;
      while (!sc.Done() && Scanner::IsDigit(sc.s[sc.i])) {
        // Digits past the ninth are consumed but not added, which keeps nanos below one billion
        // and within 32 bits.
        if (n < 9) nanos = nanos * 10 + (sc.s[sc.i] - '0');
        ++n;
        ++sc.i;
      }
      if (n == 0) return fail();
      // Scales a short fraction up to nanoseconds: ".5" has n = 1, so 5 is multiplied by ten eight
      // times to 500000000. With nine or more digits the loop does not run.
      for (int k = n; k < 9; ++k) nanos *= 10;
      c.Nanos = nanos;
    }
  }
  out = c;
  return true;
}

// "Z" or a sign, two-digit hours, a colon, two-digit minutes: the zone's
// offset east of UTC.
bool ReadZone(Scanner& sc, seconds& offset) {
  if (sc.Lit('Z')) {
    offset = seconds(0);
    return true;
  }
  const std::size_t at = sc.i;
  int sign = 0;
  if (sc.Lit('+')) {
    sign = 1;
  } else if (sc.Lit('-')) {
    sign = -1;
  } else {
    return false;
  }
  int h = 0, m = 0;
  if (!(sc.Digits(2, h) && sc.Lit(':') && sc.Digits(2, m)) || h > 23 || m > 59) {
    sc.i = at;
    return false;
  }
  offset = seconds(sign * (h * 3600 + m * 60));
  return true;
}

ParsedTime Make(date::year_month_day ymd, const Clock& c, seconds offset) {
  // An offset east of UTC is subtracted to reach UTC: 14:07:09+01:00 becomes 13:07:09.
  auto s = date::sys_days(ymd) + std::chrono::hours(c.Hour) + std::chrono::minutes(c.Minute) +
           seconds(c.Second) - offset;
  return ParsedTime{std::chrono::sys_seconds(s.time_since_epoch()), c.Nanos};
}

// Stands in for the date of a bare clock time, which therefore displays as "01 Jan 0000".
constexpr date::year_month_day kNoDate{date::year{0}, date::January, date::day{1}};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The wall-clock fields of a time, in store time when asked.
struct Civil {
  date::year_month_day Date;
  int Hour = 0, Minute = 0;
};

Civil ToCivil(const ParseResult& p) {
  // The zone's own conversion over seconds: the store clock's nanosecond
  // time points cannot hold the years before 1678 that a text may carry.
  date::local_seconds local{p.Time.Seconds.time_since_epoch()};
  if (p.DateTime) local = storetime::Location()->to_local(p.Time.Seconds);
  // floor rounds toward the past, so the remainder is never negative. One second before 1970 falls
  // on 31 December at 23:59:59, where truncation would give 1 January and a negative clock.
  const auto day = date::floor<date::days>(local);
  const date::hh_mm_ss<seconds> hms{local - day};
  return Civil{date::year_month_day{day}, int(hms.hours().count()), int(hms.minutes().count())};
}

std::string DateText(const date::year_month_day& d) {
  // The year is padded to at least four digits, not cut to four: year 1 prints as 0001, and year
  // 10000, which a zone shift can reach, prints in full.
  return fmt::format("{:02d} {} {:04d}", unsigned(d.day()), kMonths[unsigned(d.month()) - 1],
                     int(d.year()));
}

std::string ClockText(int hour, int minute) {
  // Hours 0 and 12 both show as 12, told apart by AM and PM; 14 shows as 2.
  const int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02d} {}", h12, minute, hour < 12 ? "AM" : "PM");
}

}  // namespace

ParseResult parseTime(std::string_view text) {
  const std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return {};
  date::year_month_day ymd = kNoDate;
  Clock c;
  seconds offset{0};
  // A date, "T" or a blank, a time with seconds, then a zone where the
  // separator is "T" (forms 1 to 4) and none after a blank (form 5).
  for (char sep : {'T', ' '}) {
    Scanner sc{t};
    if (!ReadDate(sc, ymd) || !sc.Lit(sep) || !ReadClock(sc, true, c)) continue;
    offset = seconds(0);
    // Text ending after the clock is taken as UTC. Otherwise the zone must use up the rest, so
    // anything trailing it rejects the form.
    if (sc.Done() || (sep == 'T' && ReadZone(sc, offset) && sc.Done())) {
      return {Make(ymd, c, offset), true, true};
    }
  }
  {
    Scanner sc{t};
    if (ReadDate(sc, ymd) && sc.Done()) return {Make(ymd, Clock{}, seconds(0)), false, true};
  }
  // "14:07" fails the first pass for lack of a second colon and matches the second. "14:07.5"
  // fails both, since a fraction is read only after seconds.
  for (bool withSeconds : {true, false}) {
    Scanner sc{t};
    if (ReadClock(sc, withSeconds, c) && sc.Done())
      return {Make(kNoDate, c, seconds(0)), false, true};
  }
  return {};
}

TimeMatch ParseTime(std::string_view text) {
  ParseResult p = parseTime(text);
  return {p.Time, p.Ok};
}

std::string FormatTimestamp(std::string_view text) {
  const ParseResult p = parseTime(text);
  // Returns the caller's text, not the trimmed view, so surrounding blanks survive.
  if (!p.Ok) return std::string(text);
  const Civil c = ToCivil(p);
  return DateText(c.Date) + ", " + ClockText(c.Hour, c.Minute);
}

std::string FormatDate(std::string_view text) {
  const ParseResult p = parseTime(text);
  if (!p.Ok) return std::string(text);
  return DateText(ToCivil(p).Date);
}

std::string JoinDateTime(std::string_view date, std::string_view time) {
  const std::string_view d = base::TrimUnicodeSpace(date);
  const std::string_view t = base::TrimUnicodeSpace(time);
  if (d.empty() && t.empty()) return {};
  if (t.empty()) return FormatDate(d);
  // Starts as the trimmed text, so a time such as "ASAP" is kept when parsing fails.
  std::string clock(t);
  if (ParseResult p = parseTime(t); p.Ok) {
    // The time as written, never moved into store time.
    ParseResult asWritten = p;
    asWritten.DateTime = false;
    const Civil c = ToCivil(asWritten);
    clock = ClockText(c.Hour, c.Minute);
  }
  if (d.empty()) return clock;
  return FormatDate(d) + ", " + clock;
}

std::chrono::nanoseconds AgeTextChangesIn(std::chrono::nanoseconds age,
                                          std::chrono::nanoseconds daysFrom) {
  using std::chrono::nanoseconds;
  if (age < nanoseconds::zero()) return -age;
  nanoseconds unit = std::chrono::minutes(1);
  // Tested before the hour, so daysFrom wins even if it is under an hour. With the default
  // maximum, ages of practical size stay in hours.
  if (age >= daysFrom) {
    unit = std::chrono::hours(24);
  } else if (age >= std::chrono::hours(1)) {
    unit = std::chrono::hours(1);
  }
  // An age exactly on a boundary has remainder zero and yields a full unit, never zero: 60s gives
  // 1min, while 90s gives 30s.
  return unit - age % unit;
}

}  // namespace viza::ui::components
