// The cloud link's own bus topics (the print job topics are print's, in
// print/cloud/topics.h).
//
// Thread-safety: constants only.
#pragma once

#include <string>

#include "internal/events/bus.h"

namespace viza::connect {

// The pairing ended: unpaired here or revoked by the cloud. No payload.
inline constexpr events::Topic<void> kTopicDeviceRevoked{"connect.device.revoked"};
// "reachable" or "unreachable", on the first observation and on every change.
inline constexpr events::Topic<std::string> kTopicReachabilityChanged{
    "connect.reachability.changed"};

}  // namespace viza::connect
