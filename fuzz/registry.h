// The targets linked into the replay test, by name.
#pragma once

#include <map>
#include <string>

#include "fuzz/fuzz_target.h"

namespace viza::fuzz {

std::map<std::string, TargetFunc>& Targets();

}  // namespace viza::fuzz
