// The duty side of the fake cloud: a store's duty roster, marking a duty
// unavailable, handing a duty over with its tasks, and the paged task list a
// hand-over picks from.
//
//   auto cloud = FakeCloud::Start();
//   FakeDuties duties(*cloud);
//   duties.SetRoster("7", "Africa/Lagos", R"([{"id": "d1", ...}])");
//   duties.SetTasks("7", R"([{"id": "t1", "duty_assignment_id": "d1", ...}])");
//
// A roster answer is stamped "as_of" the moment it is sent. Unavailable
// revokes the duty with the reason; a hand-over keeps the notes and marks
// the chosen tasks "transferred"; either adds 1 to the duty's revision and
// answers the new roster. Routes are registered on the cloud when
// constructed; queued answers for a route are given before its normal
// handling, one each.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeDuties {
 public:
  enum class Route { kDuties, kUnavailable, kHandover, kTasks };

  explicit FakeDuties(FakeCloud& cloud);
  FakeDuties(const FakeDuties&) = delete;
  FakeDuties& operator=(const FakeDuties&) = delete;

  // The store's roster: its zone and the JSON arrays of its current and past
  // duties.
  void SetRoster(std::string storeID, std::string timezone, std::string dutiesJSON,
                 std::string recentJSON = "[]");
  // "next_change_at" of the store's roster (RFC 3339); none: left out.
  void SetNextChangeAt(std::string storeID, std::optional<std::string> at);
  // The store's tasks (a JSON array of task objects with "duty_assignment_id").
  void SetTasks(std::string storeID, std::string tasksJSON);

  // Answers given instead of the normal handling, one per request.
  void Queue(Route route, std::vector<Reply> replies);

  // The duty and the task as the cloud now has them.
  std::optional<std::string> Duty(std::string_view storeID, std::string_view id) const;
  std::optional<std::string> Task(std::string_view storeID, std::string_view id) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
