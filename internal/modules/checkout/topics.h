// Bus topics the checkout engine publishes.
//
// Thread-safety: constants only.
#pragma once

#include "internal/events/bus.h"

namespace viza::checkout {

// A sale was captured offline, or the replay changed queued sales. No payload.
inline constexpr events::Topic<void> kTopicOfflineOrdersChanged{"offline_orders.changed"};

}  // namespace viza::checkout
