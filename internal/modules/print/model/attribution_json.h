// Reading the "_print" object inside the model's payloads; shared by the
// codecs of this folder, not for use outside it.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/modules/print/model/attribution.h"

namespace viza::print::internal {

using JSONFields = base::wire::Fields<nlohmann::json>;

// The "_print" object, strictly or leniently as `in` reads.
void ReadAttribution(JSONFields& in, Attribution& out);

}  // namespace viza::print::internal
