/*
 * Returns the build's macro values as strings and joins version and commit for display.
 */
#include "cmd/brisko-viza/build_info.h"

#include "build_commit.h"

namespace viza::entry {

std::string Version() { return VIZA_VERSION; }
std::string Commit() { return VIZA_COMMIT; }
std::string BuildTime() { return VIZA_BUILD_TIME; }

std::string VersionDisplay() {
  std::string commit = Commit();
  // "unknown" is itself 7 characters long, so the size check alone would let it through.
  if (commit != "unknown" && commit.size() > 6) return Version() + " (" + commit.substr(0, 7) + ")";
  return Version();
}

}  // namespace viza::entry
