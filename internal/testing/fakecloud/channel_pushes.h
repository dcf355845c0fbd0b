// Realtime channel pushes of the fake cloud about relayed station tickets
// and app payments: "job.update", "job.failover" and "pay_session.updated",
// sent to a device's newest open channel as the cloud sends them.
//
//   fakecloud::FakeChannelPushes push(*cloud);
//   ASSERT_TRUE(cloud->WaitForDevice("dev-1", 10s));
//   push.JobUpdate("dev-1", {.ID = "job-1", .IdempotencyKey = key, .Status = "printed"});
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

// The job a push carries.
struct PushedJob {
  std::string ID = "job-1";
  std::string IdempotencyKey;
  std::string Kind = "station_ticket";
  std::string Status = "queued";
  std::string StationID;
  std::string FailoverState = "none";
  std::string FailoverReason;
};

class FakeChannelPushes {
 public:
  explicit FakeChannelPushes(FakeCloud& cloud) : cloud_(cloud) {}
  FakeChannelPushes(const FakeChannelPushes&) = delete;
  FakeChannelPushes& operator=(const FakeChannelPushes&) = delete;

  // The host till's progress with a relayed job.
  base::Status JobUpdate(std::string_view deviceID, const PushedJob& job);
  // The cloud hands a job over to this device; mode "auto", "prompt" or "".
  base::Status JobFailover(std::string_view deviceID, const PushedJob& job, std::string_view mode,
                           std::string_view reason);
  // An app-payment session changed to this revision.
  base::Status PaySessionUpdated(std::string_view deviceID, std::string_view sessionID,
                                 int64_t revision);

 private:
  FakeCloud& cloud_;
};

}  // namespace viza::testing::fakecloud
