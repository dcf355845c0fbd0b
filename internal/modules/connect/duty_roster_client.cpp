/*
 * Turns each duty call into one request on the staff credential and decodes the answer into a
 * snapshot or a task page. IDs from the caller are escaped before they enter a path or query, and
 * a failure is returned with a prefix naming the call. Both changing calls answer with a
 * DutySnapshot just as the read does, so the caller gets the new state without a second fetch.
 */
#include "internal/modules/connect/duty_roster_client.h"

#include <fmt/format.h>

#include "internal/base/net/http_client.h"
#include "internal/base/textform.h"

namespace viza::connect {

namespace {

// Each ID is escaped on its own, so a slash inside it cannot add a path segment: "a/b" becomes
// "a%2Fb". The action goes in as it is and must be a plain path word.
std::string DutyPath(std::string_view storeID, std::string_view dutyID, std::string_view action) {
  return fmt::format("/v1/api/rosters/{}/duties/{}/{}/", base::PathEscape(storeID),
                     base::PathEscape(dutyID), action);
}

}  // namespace

base::Result<DutySnapshot> DutyRosterClient::GetDuties(const base::Context& ctx,
                                                       std::string_view storeID) {
  DutySnapshot out;
  BASE_TRY_WRAP(api_.DoUserAuth(
                    ctx, "GET",
                    fmt::format("/v1/api/rosters/{}/duties/", base::PathEscape(storeID)), {}, &out),
                "get duties");
  return out;
}

base::Result<DutySnapshot> DutyRosterClient::DutyUnavailable(const base::Context& ctx,
                                                             std::string_view storeID,
                                                             std::string_view dutyID,
                                                             std::string_view reason) {
  // The nested braces make an object with one member, {"reason": ...}, not an array.
  nlohmann::ordered_json body = {{"reason", reason}};
  DutySnapshot out;
  BASE_TRY_WRAP(api_.DoUserAuth(ctx, "POST", DutyPath(storeID, dutyID, "unavailable"), body, &out),
                "mark duty unavailable");
  return out;
}

base::Result<DutySnapshot> DutyRosterClient::HandoverDuty(const base::Context& ctx,
                                                          std::string_view storeID,
                                                          std::string_view dutyID,
                                                          std::string_view notes,
                                                          const std::vector<std::string>& taskIDs) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The ordered type writes keys as they were added, so "notes" comes before "task_ids" in the
  // body; the tests compare that text exactly.
  body["notes"] = notes;
  // Never null: no tasks is an empty list.
  body["task_ids"] = nlohmann::ordered_json::array();
  for (const std::string& id : taskIDs) body["task_ids"].push_back(id);
  DutySnapshot out;
  BASE_TRY_WRAP(api_.DoUserAuth(ctx, "POST", DutyPath(storeID, dutyID, "handover"), body, &out),
                "hand over duty");
  return out;
}

base::Result<DutyTaskPage> DutyRosterClient::GetDutyTasksPage(const base::Context& ctx,
                                                              std::string_view storeID,
                                                              std::string_view dutyAssignmentID,
                                                              int page) {
  // Encoding keeps an ID inside its own parameter: "d 1&x" is sent as "d+1%26x".
  const std::string path =
      fmt::format("/v1/api/tasks/{}/?{}", base::PathEscape(storeID),
                  base::EncodeQuery({{"duty_assignment_id", std::string(dutyAssignmentID)},
                                     {"page", std::to_string(page)},
                                     {"page_size", std::to_string(kDutyTaskPageSize)},
                                     {"status", kDutyTaskInProgress}}));
  DutyTaskPage out;
  BASE_TRY_WRAP(api_.DoUserAuth(ctx, "GET", path, {}, &out), "get handover tasks");
  // Filtered again here although the query asks for the same, so a task of another duty or status
  // in the answer is dropped. A page can thus hold few or no results while Next still points to a
  // further one.
  return FilterDutyTasks(std::move(out), dutyAssignmentID);
}

}  // namespace viza::connect
