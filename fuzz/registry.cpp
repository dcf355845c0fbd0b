/*
 * Keeps the table from target name to function, which registration fills and lookups read.
 */
#include "fuzz/registry.h"

#include <map>
#include <string>

#include "fuzz/fuzz_target.h"

namespace viza::fuzz {

std::map<std::string, TargetFunc>& Targets() {
  // Built on first call, so registering during static initialisation works.
  static auto* targets = new std::map<std::string, TargetFunc>();
  return *targets;
}

bool RegisterTarget(const char* name, TargetFunc fn) {
  Targets()[name] = fn;
  return true;
}

}  // namespace viza::fuzz
