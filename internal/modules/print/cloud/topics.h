// The bus topics of cloud print jobs: the cloud link publishes what the cloud
// sent, printing subscribes.
//
// Thread-safety: constants only.
#pragma once

#include <string>

#include "internal/events/bus.h"
#include "internal/modules/print/cloud/cloud_job.h"

namespace viza::print {

// A job the cloud sent, after it was acknowledged.
inline constexpr events::Topic<CloudJob> kTopicJobReceived{"connect.job.received"};
// The id of a job the cloud withdrew.
inline constexpr events::Topic<std::string> kTopicJobCancel{"connect.job.cancel"};
inline constexpr events::Topic<CloudJob> kTopicJobUpdate{"connect.job.update"};
inline constexpr events::Topic<CloudFailover> kTopicJobFailover{"connect.job.failover"};

}  // namespace viza::print
