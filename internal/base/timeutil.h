// Time: instants, their text forms, IANA time zones and an injectable clock.
//
// An instant is a Time: nanoseconds since the Unix epoch in UTC. Text forms
// are RFC 3339 (the wire) and SQLite's datetime('now') form "YYYY-MM-DD
// HH:MM:SS" (UTC, what the database stores and compares as text). Zones come
// from the system tz database (/usr/share/zoneinfo) through date/tz; no
// network is involved. Fractions of a second are truncated when formatting.
//
// Thread-safety: free functions, TimeZone (a cheap immutable handle) and
// SystemClock may be used from any thread. FakeClock is internally locked.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace date {
class time_zone;
}  // namespace date

namespace viza::base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
// A wall-clock reading in some zone, without the zone.
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

// Fraction-of-second digits in RFC 3339 output.
enum class TimeFraction {
  kNone,     // 2024-05-01T12:00:00Z
  kMillis,   // 2024-05-01T12:00:00.120Z, always three digits
  kTrimmed,  // 2024-05-01T12:00:00.12Z, up to nine, trailing zeros and point dropped
};

// RFC 3339 text: date, "T", time, optional fraction (digits past nine are
// dropped), "Z" or a "+hh:mm"/"-hh:mm" offset. Lower-case "t" and "z" are
// accepted. Fails with "parsing time \"<text>\": <reason>".
Result<Time> ParseRFC3339(std::string_view text);

// UTC with "Z".
std::string FormatRFC3339(Time t, TimeFraction fraction = TimeFraction::kNone);
// At a fixed UTC offset ("+01:00"; a zero offset is written "Z").
std::string FormatRFC3339(Time t, std::chrono::seconds offset,
                          TimeFraction fraction = TimeFraction::kNone);

// "YYYY-MM-DD HH:MM:SS" in UTC, as SQLite's datetime('now') writes it.
std::string FormatSQLiteTime(Time t);
// The form above; a "T" for the blank and a fraction after the seconds are
// accepted too. Fails with "parsing time \"<text>\": <reason>".
Result<Time> ParseSQLiteTime(std::string_view text);

// The rules of a zone at one instant.
struct ZoneInfo {
  std::string
      abbreviation;  // "BST", "WAT"; a numeric form like "+03" where the database has no name
  std::chrono::seconds offset;  // east of UTC
  bool dst = false;
};

inline constexpr Sentinel kUnknownTimeZone{"unknown time zone"};

// An IANA time zone, or UTC.
class TimeZone {
 public:
  // UTC.
  TimeZone() = default;

  static TimeZone UTC() { return TimeZone(); }
  // The zone of the machine: TZ when it names a known zone, else the system
  // setting; UTC when neither is known.
  static TimeZone Local();
  // By IANA name ("Europe/London"). "" and "UTC" give UTC; "Local" gives
  // Local(). An unknown name fails with kUnknownTimeZone, wrapped as
  // "unknown time zone <name>".
  static Result<TimeZone> Load(std::string_view name);

  // The IANA name; "UTC" for UTC.
  const std::string& Name() const;

  ZoneInfo At(Time t) const;
  // The wall-clock reading at t.
  LocalTime ToLocal(Time t) const;
  // The instant of a wall-clock reading. A reading that occurs twice (clocks
  // set back) gives the earlier instant; one that is skipped (clocks set
  // forward) is read with the offset before the change, so 01:30 in a gap
  // from 01:00 to 02:00 gives 02:30 of the new offset.
  Time FromLocal(LocalTime local) const;

 private:
  explicit TimeZone(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* zone_ = nullptr;  // owned by the tz database
};

// RFC 3339 text with the zone's offset at t.
std::string FormatRFC3339In(Time t, const TimeZone& zone,
                            TimeFraction fraction = TimeFraction::kNone);

// A source of the current time, so that tests can fix it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

// The process-wide system clock.
const Clock& DefaultClock();
// The system clock's time.
Time Now();

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace viza::base
