// Display forms of the time texts that arrive from the cloud and the store
// database: "05 Mar 2025, 2:07 PM" in the store's time zone. A text that is
// not a recognised time is shown as it came.
//
// Recognised, on the text trimmed of Unicode white space: RFC 3339 with or
// without a fraction; a date, "T" or one blank, and a time without a zone
// (read as UTC); a date alone; a time with or without seconds and a
// fraction. Hours take one or two digits; a fraction takes a point or a
// comma and any number of digits (the first nine count).
//
// Thread-safety: pure functions over the store clock's zone, which may be
// changed meanwhile; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace viza::ui::components {

// A parsed time in UTC. Seconds rather than the system clock's nanoseconds,
// so that year 0 (a time without a date) and 9999 are in range.
struct ParsedTime {
  std::chrono::sys_seconds Seconds{};
  std::int32_t Nanos = 0;
  friend constexpr bool operator==(const ParsedTime&, const ParsedTime&) = default;
};

struct ParseResult {
  ParsedTime Time;
  // The matched form names an instant, moved into store time for display.
  bool DateTime = false;
  bool Ok = false;
};

ParseResult parseTime(std::string_view text);

struct TimeMatch {
  ParsedTime Time;
  bool Ok = false;
};
TimeMatch ParseTime(std::string_view text);

// "05 Mar 2025, 2:07 PM", or text unchanged when it is no time.
std::string FormatTimestamp(std::string_view text);
// "05 Mar 2025", or text unchanged when it is no time.
std::string FormatDate(std::string_view text);
// A date text and a time text joined for display: "05 Mar 2025, 9:30 AM",
// "05 Mar 2025, ASAP", either alone, or "".
std::string JoinDateTime(std::string_view date, std::string_view time);

// How long until an age shown in whole units ("just now", "5m ago", "3h ago",
// "2d ago") shows another text: minutes under an hour, hours under
// `daysFrom`, days after that, so a screen redraws it only when it changes.
// An age not yet begun (a clock set back) changes when it begins.
std::chrono::nanoseconds AgeTextChangesIn(
    std::chrono::nanoseconds age,
    std::chrono::nanoseconds daysFrom = std::chrono::nanoseconds::max());

}  // namespace viza::ui::components
