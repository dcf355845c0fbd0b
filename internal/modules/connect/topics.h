// The cloud link's bus topics and their payloads. The job payloads are
// print's types: printing subscribes to these topics and the cloud link
// publishes them, so this header stands apart from the connect library (the
// target viza_connect_topics) and printing uses it without depending on the
// cloud link.
//
// Thread-safety: constants only.
#pragma once

#include <string>

#include "internal/events/bus.h"
#include "internal/modules/print/cloud/cloud_job.h"

namespace viza::connect {

// A job the cloud sent, after it was acknowledged.
inline constexpr events::Topic<print::CloudJob> kTopicJobReceived{"connect.job.received"};
// The id of a job the cloud withdrew.
inline constexpr events::Topic<std::string> kTopicJobCancel{"connect.job.cancel"};
inline constexpr events::Topic<print::CloudJob> kTopicJobUpdate{"connect.job.update"};
inline constexpr events::Topic<print::CloudFailover> kTopicJobFailover{"connect.job.failover"};
// "reachable" or "unreachable", on the first observation and on every change.
inline constexpr events::Topic<std::string> kTopicReachabilityChanged{
    "connect.reachability.changed"};

}  // namespace viza::connect
