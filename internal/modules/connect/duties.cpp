/*
 * Decodes duty snapshots and duty task pages from JSON and works out what to show for a duty. Both
 * DecodeJSON overloads go through DecodeRecord, with a nested reader for each list item. The rules
 * afterwards work on the decoded values and read no clock: the caller passes the time, and
 * DisplayStatus also takes staleness as a flag, which DutySnapshot::Stale can supply.
 * CountInitiationHint builds on DisplayStatus, so a change to the order of its checks changes the
 * hint too.
 */
#include "internal/modules/connect/duties.h"

#include <algorithm>

#include "internal/base/json_read.h"

namespace viza::connect {

namespace {

using Reader = base::wire::Fields<nlohmann::json>;

// An RFC 3339 member; the zero time of the cloud's encoder
// ("0001-01-01T00:00:00Z", before the range of base::Time) gives the zero
// time. Text that is not a time fails.
base::Status readTime(const nlohmann::json& v, std::string_view field, base::Time& out) {
  std::string text;
  BASE_TRY(base::wire::ValueString(v, field, text));
  // Only the start is compared, so a fraction or an offset after the seconds still gives the zero
  // time.
  if (text.starts_with("0001-01-01T00:00:00")) {
    out = kZeroTime;
    return {};
  }
  BASE_ASSIGN_OR_RETURN(out, base::ParseRFC3339(text));
  return {};
}

void readTimeTo(Reader& in, std::string_view key, base::Time& out) {
  in.Custom(key, [&](const nlohmann::json& v, std::string_view field) {
    return readTime(v, field, out);
  });
}

void readTimeTo(Reader& in, std::string_view key, std::optional<base::Time>& out) {
  in.Custom(key, [&](const nlohmann::json& v, std::string_view field) -> base::Status {
    // Decoded into a local first, so a failed read leaves out as it was. The encoder's zero time
    // gives a set optional holding kZeroTime, not an empty one.
    base::Time t = kZeroTime;
    BASE_TRY(readTime(v, field, t));
    out = t;
    return {};
  });
}

void readDuty(Reader& in, DutyAssignment& v) {
  in.Str("id", v.ID);
  in.Str("kind", v.Kind);
  in.Str("department_id", v.DepartmentID);
  in.Str("department_name", v.DepartmentName);
  in.Str("team_member_id", v.TeamMemberID);
  in.Str("user_id", v.UserID);
  in.Str("name", v.Name);
  readTimeTo(in, "starts_at", v.StartsAt);
  readTimeTo(in, "ends_at", v.EndsAt);
  in.Str("source", v.Source);
  in.Str("reason", v.Reason);
  in.Str("status", v.Status);
  in.Strings("capabilities", v.Capabilities);
  in.Int("revision", v.Revision);
}

void readDuties(Reader& in, std::string_view key, std::vector<DutyAssignment>& out) {
  in.List(key, out, [&](const nlohmann::json& item, DutyAssignment& d) {
    // The fields must be read through sub, which stands on the item; in still stands on the
    // enclosing object.
    return in.Nested(key, item, [&](Reader& sub) { readDuty(sub, d); });
  });
}

bool Known(std::string_view status) {
  for (std::string_view s :
       {kDutyPlanned, kDutyScheduled, kDutyActive, kDutyGap, kDutyEnded, kDutyRevoked}) {
    if (status == s) return true;
  }
  return false;
}

}  // namespace

// The order of the checks is the rule. Planned, revoked and ended are returned without looking at
// times or staleness. The start is inclusive and the end exclusive: a covered active duty from
// 09:00 to 17:00 in a fresh snapshot is upcoming at 08:59, scheduled now at 09:00 and ended at
// 17:00.
std::string DutyAssignment::DisplayStatus(base::Time now, bool stale) const {
  if (!Known(Status)) return kDutyStatusOutOfDate;
  if (Status == kDutyPlanned) return kDutyStatusPlanned;
  if (Status == kDutyRevoked) return kDutyStatusReplaced;
  if (Status == kDutyEnded) return kDutyStatusEnded;
  // active, scheduled, gap
  if (EndsAt != kZeroTime && now >= EndsAt) return kDutyStatusEnded;
  // The end was tested first, so a duty whose end has passed shows as ended even when its start is
  // missing.
  if (StartsAt == kZeroTime || EndsAt == kZeroTime || !(StartsAt < EndsAt)) {
    return kDutyStatusOutOfDate;
  }
  if (Status == kDutyGap || !TeamMemberID.has_value()) return kDutyStatusUncovered;
  // Comes after the uncovered check, so staleness hides only upcoming and scheduled now.
  if (stale) return kDutyStatusOutOfDate;
  if (now < StartsAt) return kDutyStatusUpcoming;
  return kDutyStatusScheduledNow;
}

bool DutyAssignment::CountInitiationHint(base::Time now, bool stale) const {
  return DisplayStatus(now, stale) == kDutyStatusScheduledNow &&
         std::find(Capabilities.begin(), Capabilities.end(), kCapabilityStockCountInitiate) !=
             Capabilities.end();
}

// An empty userID owns nothing, even where the duty's UserID is present but empty.
bool DutyAssignment::Own(std::string_view userID) const {
  return !userID.empty() && UserID.has_value() && *UserID == userID;
}

bool DutySnapshot::Stale(base::Time now) const {
  if (AsOf == kZeroTime) return true;
  // An age of exactly the limit is still fresh, whereas reaching NextChangeAt makes the snapshot
  // stale at once.
  if (now - AsOf > kDutySnapshotMaxAge) return true;
  // An AsOf slightly ahead of this clock is tolerated; further ahead, the age computed above is
  // negative and would never expire it in time.
  if (AsOf - now > kDutyClockSkewLimit) return true;
  return NextChangeAt.has_value() && now >= *NextChangeAt;
}

base::Status DecodeJSON(const nlohmann::json& j, DutySnapshot& v) {
  return base::wire::DecodeRecord(j, "DutySnapshot", v, [](Reader& in, DutySnapshot& s) {
    readTimeTo(in, "as_of", s.AsOf);
    in.Str("timezone", s.Timezone);
    readDuties(in, "duties", s.Duties);
    readDuties(in, "recent_duties", s.RecentDuties);
    readTimeTo(in, "next_change_at", s.NextChangeAt);
  });
}

base::Status DecodeJSON(const nlohmann::json& j, DutyTaskPage& v) {
  return base::wire::DecodeRecord(j, "DutyTaskPage", v, [](Reader& in, DutyTaskPage& p) {
    in.List("results", p.Results, [&](const nlohmann::json& item, DutyTask& t) {
      return in.Nested("results", item, [&](Reader& sub) {
        sub.Str("id", t.ID);
        sub.Str("title", t.Title);
        sub.Str("status", t.Status);
        sub.Str("duty_assignment_id", t.DutyAssignmentID);
      });
    });
    in.Str("next", p.Next);
    in.Int("count", p.Count);
  });
}

// Works on its own copy of the page. Next and Count stay as received, so they describe the page
// before filtering, and an empty Results may still come with a Next.
DutyTaskPage FilterDutyTasks(DutyTaskPage page, std::string_view dutyAssignmentID) {
  std::erase_if(page.Results, [&](const DutyTask& t) {
    return t.Status != kDutyTaskInProgress || !t.DutyAssignmentID.has_value() ||
           *t.DutyAssignmentID != dutyAssignmentID;
  });
  return page;
}

}  // namespace viza::connect
