/*
 * Builds the JSON messages of a realtime channel and hands each to the cloud's SendToDevice for
 * one device, whose status goes straight back to the caller. Both job messages share jobJSON, so a
 * job looks the same in an update and in a failover. Nothing is kept here between calls.
 */
#include "internal/testing/fakecloud/channel_pushes.h"

#include <nlohmann/json.hpp>

namespace viza::testing::fakecloud {
namespace {

nlohmann::json jobJSON(const PushedJob& job) {
  return {{"id", job.ID},
          {"kind", job.Kind},
          {"status", job.Status},
          {"idempotency_key", job.IdempotencyKey},
          {"station_id", job.StationID},
          {"failover_state", job.FailoverState},
          {"failover_reason", job.FailoverReason}};
}

}  // namespace

base::Status FakeChannelPushes::JobUpdate(std::string_view deviceID, const PushedJob& job) {
  nlohmann::json m = {{"type", "job.update"}, {"job", jobJSON(job)}};
  return cloud_.SendToDevice(deviceID, m.dump());
}

base::Status FakeChannelPushes::JobFailover(std::string_view deviceID, const PushedJob& job,
                                            std::string_view mode, std::string_view reason) {
  nlohmann::json m = {{"type", "job.failover"}, {"job", jobJSON(job)}};
  // An empty mode or reason is left out of the message altogether, so the receiver sees a missing
  // key, not empty text.
  if (!mode.empty()) m["mode"] = mode;
  if (!reason.empty()) m["reason"] = reason;
  return cloud_.SendToDevice(deviceID, m.dump());
}

base::Status FakeChannelPushes::PaySessionUpdated(std::string_view deviceID,
                                                  std::string_view sessionID, int64_t revision) {
  nlohmann::json m = {
      {"type", "pay_session.updated"}, {"session_id", sessionID}, {"revision", revision}};
  return cloud_.SendToDevice(deviceID, m.dump());
}

}  // namespace viza::testing::fakecloud
