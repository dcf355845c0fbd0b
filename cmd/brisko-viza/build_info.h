// Values fixed when the program is built: version, source revision, time.
//
// Thread-safety: constants, safe from any thread.
#pragma once

#include <string>

namespace viza::entry {

// "v" followed by the semantic version.
std::string Version();
// The first 7 characters of the source revision, or "unknown".
std::string Commit();
// UTC, RFC 3339.
std::string BuildTime();
// The version, then " (commit)" when the commit is known: shown in the window.
std::string VersionDisplay();

}  // namespace viza::entry
