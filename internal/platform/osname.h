// The running system's own names for itself and its processor, as written in
// crash tags, analytics envelopes, diagnostics and the update manifest's
// platform entry ("linux"/"amd64" here).
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>

namespace viza::platform {

// "linux" on this platform.
std::string OSName();
// "amd64", "arm64", "386" or "arm"; the compiler's name for anything else.
std::string ArchName();

}  // namespace viza::platform
