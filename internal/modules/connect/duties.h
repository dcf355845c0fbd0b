// Staff duties from the store's roster in the cloud: the wire model of a
// roster snapshot and of the tasks handed over with a duty, and the pure rules
// that give a duty's status text, tell when a snapshot must be fetched again
// and whether a duty invites a stock count. The four calls that read and
// change duties are in duty_roster_client.h; they run on the
// staff credential under the caller's staff-session scope and request guard.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timeutil.h"

namespace viza::connect {

inline constexpr char kDutyPlanned[] = "planned";
inline constexpr char kDutyScheduled[] = "scheduled";
inline constexpr char kDutyActive[] = "active";
inline constexpr char kDutyGap[] = "gap";
inline constexpr char kDutyEnded[] = "ended";
inline constexpr char kDutyRevoked[] = "revoked";

inline constexpr char kDutyStatusOutOfDate[] = "Out of date";
inline constexpr char kDutyStatusPlanned[] = "Planned — draft roster";
inline constexpr char kDutyStatusReplaced[] = "Replaced / unavailable";
inline constexpr char kDutyStatusEnded[] = "Ended";
inline constexpr char kDutyStatusUncovered[] = "Uncovered duty";
inline constexpr char kDutyStatusUpcoming[] = "Upcoming";
inline constexpr char kDutyStatusScheduledNow[] = "Scheduled now";

inline constexpr std::chrono::minutes kDutySnapshotMaxAge{2};
inline constexpr std::chrono::seconds kDutyClockSkewLimit{30};
inline constexpr int kDutyTaskPageSize = 100;
inline constexpr char kCapabilityStockCountInitiate[] = "stock_count.initiate";
inline constexpr char kDutyTaskInProgress[] = "in_progress";

// The zero time stands for a time the cloud did not send.
inline constexpr base::Time kZeroTime{};

struct DutyAssignment {
  std::string ID;                             // "id"
  std::string Kind;                           // "kind"
  std::optional<std::string> DepartmentID;    // "department_id"
  std::optional<std::string> DepartmentName;  // "department_name"
  std::optional<std::string> TeamMemberID;    // "team_member_id"; none: nobody covers it
  std::optional<std::string> UserID;          // "user_id": the staff user holding it
  std::optional<std::string> Name;            // "name"
  base::Time StartsAt = kZeroTime;            // "starts_at"
  base::Time EndsAt = kZeroTime;              // "ends_at"
  std::string Source;                         // "source"
  std::string Reason;                         // "reason"
  std::string Status;                         // "status"
  std::vector<std::string> Capabilities;      // "capabilities"
  std::int64_t Revision = 0;                  // "revision"

  // The text staff see; `stale` is the snapshot's Stale(now).
  std::string DisplayStatus(base::Time now, bool stale) const;
  // "Scheduled now" and the capability "stock_count.initiate".
  bool CountInitiationHint(base::Time now, bool stale) const;
  // The duty is held by this (non-empty) user.
  bool Own(std::string_view userID) const;
};

struct DutySnapshot {
  base::Time AsOf = kZeroTime;               // "as_of"
  std::string Timezone;                      // "timezone", IANA
  std::vector<DutyAssignment> Duties;        // "duties"
  std::vector<DutyAssignment> RecentDuties;  // "recent_duties"
  std::optional<base::Time> NextChangeAt;    // "next_change_at"

  // Must be fetched again: no time, older than 2 minutes, more than 30 s
  // ahead of this till's clock, or past its next change.
  bool Stale(base::Time now) const;
};

struct DutyTask {
  std::string ID;                               // "id"
  std::string Title;                            // "title"
  std::string Status;                           // "status"
  std::optional<std::string> DutyAssignmentID;  // "duty_assignment_id"
};

struct DutyTaskPage {
  std::vector<DutyTask> Results;    // "results"
  std::optional<std::string> Next;  // "next"
  std::int64_t Count = 0;           // "count", as the cloud counts
};

// Strict decoding of the cloud's answers (keys without regard to case).
base::Status DecodeJSON(const nlohmann::json& j, DutySnapshot& v);
base::Status DecodeJSON(const nlohmann::json& j, DutyTaskPage& v);

// Keeps the in-progress tasks of the duty, in answer order; "next" and
// "count" stay as sent.
DutyTaskPage FilterDutyTasks(DutyTaskPage page, std::string_view dutyAssignmentID);

}  // namespace viza::connect
