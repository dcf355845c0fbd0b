// The four duty calls of the staff duties screen: list the roster's duties,
// mark a duty unavailable, hand a duty over with its tasks, and list the
// tasks that can be handed over. DutyAPI is the screen's view of them;
// DutyRosterClient meets it over the APIClient. Every call uses the staff
// credential and honours the staff-session scope and request guard of the
// context it is given, so an answer for a staff member who has since signed
// out fails with "staff session changed; refresh duties" and is not retried.
//
// Thread-safety: DutyRosterClient may be called from any thread (the
// APIClient is).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/duties.h"

namespace viza::connect {

class DutyAPI {
 public:
  virtual ~DutyAPI() = default;
  virtual base::Result<DutySnapshot> DutyUnavailable(const base::Context& ctx,
                                                     std::string_view storeID,
                                                     std::string_view dutyID,
                                                     std::string_view reason) = 0;
  virtual base::Result<DutySnapshot> GetDuties(const base::Context& ctx,
                                               std::string_view storeID) = 0;
  // Only the in-progress tasks of the duty; "next" and "count" as the cloud
  // sent them. Pages count from 1.
  virtual base::Result<DutyTaskPage> GetDutyTasksPage(const base::Context& ctx,
                                                      std::string_view storeID,
                                                      std::string_view dutyAssignmentID,
                                                      int page) = 0;
  virtual base::Result<DutySnapshot> HandoverDuty(const base::Context& ctx,
                                                  std::string_view storeID, std::string_view dutyID,
                                                  std::string_view notes,
                                                  const std::vector<std::string>& taskIDs) = 0;
};

class DutyRosterClient : public DutyAPI {
 public:
  // api must outlive this.
  explicit DutyRosterClient(APIClient& api) : api_(api) {}

  base::Result<DutySnapshot> DutyUnavailable(const base::Context& ctx, std::string_view storeID,
                                             std::string_view dutyID,
                                             std::string_view reason) override;
  base::Result<DutySnapshot> GetDuties(const base::Context& ctx, std::string_view storeID) override;
  base::Result<DutyTaskPage> GetDutyTasksPage(const base::Context& ctx, std::string_view storeID,
                                              std::string_view dutyAssignmentID, int page) override;
  base::Result<DutySnapshot> HandoverDuty(const base::Context& ctx, std::string_view storeID,
                                          std::string_view dutyID, std::string_view notes,
                                          const std::vector<std::string>& taskIDs) override;

 private:
  APIClient& api_;
};

}  // namespace viza::connect
