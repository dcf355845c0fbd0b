// The cloud link's own bus topics (the print job topics are print's, in
// print/cloud/topics.h).
//
// Thread-safety: constants only.
#pragma once

#include <string>
#include <string_view>

#include "internal/events/bus.h"

namespace viza::connect {

// The pairing ended: unpaired here or revoked by the cloud. No payload.
inline constexpr events::Topic<void> kTopicDeviceRevoked{"connect.device.revoked"};
// The cloud refused the device refresh token: device calls (incoming
// orders, printer status, print activity, the heartbeat) fail until the till
// is paired again. No payload; published at each refusal.
inline constexpr events::Topic<void> kTopicDeviceTokenRefused{"connect.device.token_refused"};
// What staff are told of it.
inline constexpr std::string_view kDeviceTokenRefusedText =
    "Brisko no longer accepts this till's device sign-in. Incoming orders, printer status and "
    "print reports stop until the till is paired again: press Unpair Device in Settings and pair "
    "it with "
    "a fresh code from Brisko Vuzur.";
// "reachable" or "unreachable", on the first observation and on every change.
inline constexpr events::Topic<std::string> kTopicReachabilityChanged{
    "connect.reachability.changed"};

}  // namespace viza::connect
