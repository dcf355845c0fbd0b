#include "internal/modules/connect/duties.h"

#include <algorithm>
#include <stdexcept>

#include "internal/modules/connect/lenient_json.h"

namespace viza::connect {

namespace {

// An RFC 3339 member; missing, null and the zero time of the cloud's
// encoder ("0001-01-01T00:00:00Z", before the range of base::Time) give the
// zero time. Text that is not a time throws.
std::optional<base::Time> ReadTime(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* v = lenient::Member(j, key);
  if (v == nullptr) return std::nullopt;
  const auto text = v->get<std::string>();
  if (text.starts_with("0001-01-01T00:00:00")) return kZeroTime;
  base::Result<base::Time> t = base::ParseRFC3339(text);
  if (!t.ok()) throw std::invalid_argument(t.error().Message());
  return *t;
}

void ReadTimeTo(const nlohmann::json& j, std::string_view key, base::Time& out) {
  if (std::optional<base::Time> t = ReadTime(j, key)) out = *t;
}

bool Known(std::string_view status) {
  for (std::string_view s :
       {kDutyPlanned, kDutyScheduled, kDutyActive, kDutyGap, kDutyEnded, kDutyRevoked}) {
    if (status == s) return true;
  }
  return false;
}

}  // namespace

std::string DutyAssignment::DisplayStatus(base::Time now, bool stale) const {
  if (!Known(Status)) return kDutyStatusOutOfDate;
  if (Status == kDutyPlanned) return kDutyStatusPlanned;
  if (Status == kDutyRevoked) return kDutyStatusReplaced;
  if (Status == kDutyEnded) return kDutyStatusEnded;
  // active, scheduled, gap
  if (EndsAt != kZeroTime && now >= EndsAt) return kDutyStatusEnded;
  if (StartsAt == kZeroTime || EndsAt == kZeroTime || !(StartsAt < EndsAt)) {
    return kDutyStatusOutOfDate;
  }
  if (Status == kDutyGap || !TeamMemberID.has_value()) return kDutyStatusUncovered;
  if (stale) return kDutyStatusOutOfDate;
  if (now < StartsAt) return kDutyStatusUpcoming;
  return kDutyStatusScheduledNow;
}

bool DutyAssignment::CountInitiationHint(base::Time now, bool stale) const {
  return DisplayStatus(now, stale) == kDutyStatusScheduledNow &&
         std::find(Capabilities.begin(), Capabilities.end(), kCapabilityStockCountInitiate) !=
             Capabilities.end();
}

bool DutyAssignment::Own(std::string_view userID) const {
  return !userID.empty() && UserID.has_value() && *UserID == userID;
}

bool DutySnapshot::Stale(base::Time now) const {
  if (AsOf == kZeroTime) return true;
  if (now - AsOf > kDutySnapshotMaxAge) return true;
  if (AsOf - now > kDutyClockSkewLimit) return true;
  return NextChangeAt.has_value() && now >= *NextChangeAt;
}

void from_json(const nlohmann::json& j, DutyAssignment& v) {
  lenient::ExpectObject(j, "DutyAssignment");
  lenient::Read(j, "id", v.ID);
  lenient::Read(j, "kind", v.Kind);
  lenient::Read(j, "department_id", v.DepartmentID);
  lenient::Read(j, "department_name", v.DepartmentName);
  lenient::Read(j, "team_member_id", v.TeamMemberID);
  lenient::Read(j, "user_id", v.UserID);
  lenient::Read(j, "name", v.Name);
  ReadTimeTo(j, "starts_at", v.StartsAt);
  ReadTimeTo(j, "ends_at", v.EndsAt);
  lenient::Read(j, "source", v.Source);
  lenient::Read(j, "reason", v.Reason);
  lenient::Read(j, "status", v.Status);
  lenient::ReadList(j, "capabilities", v.Capabilities);
  lenient::Read(j, "revision", v.Revision);
}

void from_json(const nlohmann::json& j, DutySnapshot& v) {
  lenient::ExpectObject(j, "DutySnapshot");
  ReadTimeTo(j, "as_of", v.AsOf);
  lenient::Read(j, "timezone", v.Timezone);
  lenient::ReadList(j, "duties", v.Duties);
  lenient::ReadList(j, "recent_duties", v.RecentDuties);
  v.NextChangeAt = ReadTime(j, "next_change_at");
}

void from_json(const nlohmann::json& j, DutyTask& v) {
  lenient::ExpectObject(j, "DutyTask");
  lenient::Read(j, "id", v.ID);
  lenient::Read(j, "title", v.Title);
  lenient::Read(j, "status", v.Status);
  lenient::Read(j, "duty_assignment_id", v.DutyAssignmentID);
}

void from_json(const nlohmann::json& j, DutyTaskPage& v) {
  lenient::ExpectObject(j, "DutyTaskPage");
  lenient::ReadList(j, "results", v.Results);
  lenient::Read(j, "next", v.Next);
  lenient::Read(j, "count", v.Count);
}

DutyTaskPage FilterDutyTasks(DutyTaskPage page, std::string_view dutyAssignmentID) {
  std::erase_if(page.Results, [&](const DutyTask& t) {
    return t.Status != kDutyTaskInProgress || !t.DutyAssignmentID.has_value() ||
           *t.DutyAssignmentID != dutyAssignmentID;
  });
  return page;
}

}  // namespace viza::connect
