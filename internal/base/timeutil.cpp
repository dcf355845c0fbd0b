/*
 * Converts instants to and from RFC 3339 and SQLite text, finds zone offsets through date/tz and
 * supplies the clocks. Formatting shifts an instant by its offset and splits it into calendar
 * fields. Parsing moves one shared index from left to right, builds an instant from the fields and
 * then takes any written offset away. A TimeZone with a null pointer means UTC, so UTC works
 * without the tz database. Failures to find a zone arrive as exceptions and are turned into a UTC
 * fallback or an error Result.
 */
#include "internal/base/timeutil.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <limits>

namespace viza::base {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Name() returns a reference, so the text for UTC must live in an object that outlasts the call.
const std::string kUTCName = "UTC";

struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};

// floor matters before 1970: one nanosecond before the epoch falls on 1969-12-31 with a rest of
// 23:59:59.999999999, where truncation would give 1970-01-01 and a negative rest.
Civil ToCivil(std::chrono::sys_time<nanoseconds> t) {
  auto d = floor<days>(t);
  std::chrono::year_month_day ymd{d};
  nanoseconds rest = t - d;
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(floor<hours>(rest).count());
  rest -= floor<hours>(rest);
  c.minute = static_cast<int>(floor<minutes>(rest).count());
  rest -= floor<minutes>(rest);
  c.second = static_cast<int>(floor<seconds>(rest).count());
  rest -= floor<seconds>(rest);
  c.nanos = rest.count();
  return c;
}

void AppendFraction(std::string& out, int64_t nanos, TimeFraction fraction) {
  switch (fraction) {
    case TimeFraction::kNone:
      return;
    case TimeFraction::kMillis:
      // Integer division truncates, so 999999999 gives ".999" and never carries into the seconds
      // already written.
      fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1000000);
      return;
    case TimeFraction::kTrimmed: {
      // Returning before the point is written avoids a bare "." when the stripping below would
      // remove all nine zeros.
      if (nanos == 0) return;
      // The padding keeps leading zeros: 5000000 becomes "005000000" and then "005".
      std::string digits = fmt::format("{:09}", nanos);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out.push_back('.');
      out.append(digits);
      return;
    }
  }
}

std::string FormatWithOffset(Time t, seconds offset, TimeFraction fraction) {
  Civil c = ToCivil(t + offset);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  AppendFraction(out, c.nanos, fraction);
  if (offset == seconds::zero()) {
    out.push_back('Z');
  } else {
    int64_t mins = std::chrono::duration_cast<minutes>(offset).count();
    // The sign is taken off before the split, or both parts would be negative: -19800 seconds are
    // -330 minutes, written as "-05:30".
    char sign = mins < 0 ? '-' : '+';
    if (mins < 0) mins = -mins;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, mins / 60, mins % 60);
  }
  return out;
}

// Reads exactly n digits at s[*i].
bool Digits(std::string_view s, size_t* i, size_t n, int* out) {
  if (*i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    // On failure neither *i nor *out has changed, since both are written only after the last
    // digit.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

// Moves past c only when it matches, so a failed call leaves the index in place.
bool Expect(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Error(fmt::format("parsing time \"{}\": {}", text, reason));
}

// Date, separator (one of `seps`), time and an optional fraction. Leaves *i
// after what it read.
Result<Time> ParseDateTime(std::string_view text, size_t* i, std::string_view seps) {
  int year, month, day, hour, minute, second;
  // The || chain runs left to right and stops at the first failure, so the index always stands at
  // the next field and no variable is read before it is set.
  if (!Digits(text, i, 4, &year) || !Expect(text, i, '-') || !Digits(text, i, 2, &month) ||
      !Expect(text, i, '-') || !Digits(text, i, 2, &day)) {
    return ParseError(text, "bad date");
  }
  std::chrono::year_month_day ymd{std::chrono::year{year},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows the month lengths and leap years, so 2023-02-29 is refused, as are month 0 and day
  // 0.
  if (!ymd.ok()) return ParseError(text, "day or month out of range");
  if (*i >= text.size() || seps.find(text[*i]) == std::string_view::npos) {
    return ParseError(text, "bad date and time separator");
  }
  ++*i;
  if (!Digits(text, i, 2, &hour) || !Expect(text, i, ':') || !Digits(text, i, 2, &minute) ||
      !Expect(text, i, ':') || !Digits(text, i, 2, &second)) {
    return ParseError(text, "bad time of day");
  }
  // A leap second written as ":60" is refused here.
  if (hour > 23 || minute > 59 || second > 59) return ParseError(text, "time of day out of range");
  int64_t nanos = 0;
  if (*i < text.size() && text[*i] == '.') {
    ++*i;
    size_t start = *i;
    // The weight of the next digit: ".12" gives 1 * 100000000 + 2 * 10000000. After nine digits it
    // reaches 0, so later digits are read but add nothing.
    int64_t scale = 100000000;
    while (*i < text.size() && text[*i] >= '0' && text[*i] <= '9') {
      nanos += (text[*i] - '0') * scale;
      scale /= 10;
      ++*i;
    }
    if (*i == start) return ParseError(text, "bad fraction of a second");
  }
  // Whole seconds first: a Time holds only about 292 years either side of 1970.
  std::chrono::sys_seconds secs =
      std::chrono::sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  // The limit is 9223372035 seconds, one below what fits in nanoseconds, which leaves room for
  // adding a fraction of up to 999999999.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs.time_since_epoch().count() > kMaxSeconds ||
      secs.time_since_epoch().count() < -kMaxSeconds) {
    return ParseError(text, "time out of range");
  }
  return Time{secs} + nanoseconds{nanos};
}

// Turns the exception for an unknown name into nullptr. The pointer belongs to the tz database and
// must not be deleted.
const date::time_zone* LocateZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  size_t i = 0;
  BASE_ASSIGN_OR_RETURN(Time t, ParseDateTime(text, &i, "Tt"));
  if (i >= text.size()) return ParseError(text, "missing zone offset");
  char z = text[i];
  if (z == 'Z' || z == 'z') {
    ++i;
  } else if (z == '+' || z == '-') {
    ++i;
    int oh, om;
    if (!Digits(text, &i, 2, &oh) || !Expect(text, &i, ':') || !Digits(text, &i, 2, &om)) {
      return ParseError(text, "bad zone offset");
    }
    if (oh > 23 || om > 59) return ParseError(text, "zone offset out of range");
    seconds off = hours{oh} + minutes{om};
    // A "+" offset is ahead of UTC and so is subtracted: 12:00+01:00 is 11:00 UTC.
    t -= (z == '+') ? off : -off;
  } else {
    return ParseError(text, "bad zone offset");
  }
  if (i != text.size()) return ParseError(text, "extra text after time");
  return t;
}

std::string FormatRFC3339(Time t, TimeFraction fraction) {
  return FormatWithOffset(t, seconds::zero(), fraction);
}

std::string FormatRFC3339(Time t, seconds offset, TimeFraction fraction) {
  return FormatWithOffset(t, offset, fraction);
}

// Fixed widths with the largest unit first make the order of the texts the order of the times. The
// fraction is cut, not rounded.
std::string FormatSQLiteTime(Time t) {
  Civil c = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Result<Time> ParseSQLiteTime(std::string_view text) {
  size_t i = 0;
  BASE_ASSIGN_OR_RETURN(Time t, ParseDateTime(text, &i, " T"));
  // The form carries no zone and is read as UTC, so even a trailing "Z" counts as extra text.
  if (i != text.size()) return ParseError(text, "extra text after time");
  return t;
}

// ---------------------------------------------------------------------------
// Zones

TimeZone TimeZone::Local() {
  // An empty TZ counts as unset, and a name the database does not know falls through to the system
  // setting.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    // POSIX allows a colon before the value, which is not part of the zone name.
    if (name.front() == ':') name.remove_prefix(1);
    if (name == "UTC" || name == "Etc/UTC") return TimeZone();
    if (const auto* z = LocateZone(name)) return TimeZone(z);
  }
  try {
    return TimeZone(date::current_zone());
  } catch (const std::exception&) {
    return TimeZone();
  }
}

Result<TimeZone> TimeZone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return TimeZone();
  if (name == "Local") return Local();
  const auto* z = LocateZone(name);
  if (z == nullptr)
    return WrapWithText(kUnknownTimeZone, fmt::format("unknown time zone {}", name));
  return TimeZone(z);
}

const std::string& TimeZone::Name() const { return zone_ == nullptr ? kUTCName : zone_->name(); }

ZoneInfo TimeZone::At(Time t) const {
  if (zone_ == nullptr) return ZoneInfo{"UTC", seconds::zero(), false};
  // Zone rules are looked up by whole second; floor picks the second that contains t, also before
  // 1970. A non-zero save means daylight saving time is in force.
  auto info = zone_->get_info(floor<seconds>(t));
  return ZoneInfo{info.abbrev, info.offset, info.save != minutes::zero()};
}

LocalTime TimeZone::ToLocal(Time t) const {
  seconds off = At(t).offset;
  // Adding the offset and relabelling the count as local gives the wall clock: 12:00 UTC at +01:00
  // reads 13:00.
  return LocalTime{(t + off).time_since_epoch()};
}

Time TimeZone::FromLocal(LocalTime local) const {
  if (zone_ == nullptr) return Time{local.time_since_epoch()};
  // Only the lookup is cut to whole seconds; the result keeps the nanoseconds. For 01:30 skipped
  // by a change from +00:00 to +01:00, first.offset is zero, giving 01:30 UTC, which the new
  // offset shows as 02:30.
  auto info = zone_->get_info(date::local_seconds{floor<seconds>(local.time_since_epoch())});
  // unique: first; ambiguous: first is the earlier; nonexistent: first is
  // the offset before the gap.
  return Time{local.time_since_epoch()} - info.first.offset;
}

std::string FormatRFC3339In(Time t, const TimeZone& zone, TimeFraction fraction) {
  return FormatWithOffset(t, zone.At(t).offset, fraction);
}

// ---------------------------------------------------------------------------
// Clocks

Time SystemClock::Now() const {
  // The tick of system_clock differs between platforms, so it is cast to the nanoseconds of Time.
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

const Clock& DefaultClock() {
  // Built once on the first call, even when several threads arrive together, so the returned
  // reference stays usable between calls.
  static const SystemClock kClock;
  return kClock;
}

Time Now() { return DefaultClock().Now(); }

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(nanoseconds d) {
  // The read and the write share one lock, so concurrent advances all count. A negative d moves
  // the clock back.
  std::lock_guard lock(mu_);
  now_ += d;
}

}  // namespace viza::base
