// The names of the running system as the program reports them (crash tags,
// analytics, pairing, diagnostics, the update platform): "linux", "amd64".
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace viza::platform {

// The operating system: "linux" here.
std::string OSName();
// The processor architecture in the short form: "amd64", "arm64", "386".
std::string ArchName();
// The computer's host name; fails when the system cannot give it.
base::Result<std::string> HostName();

}  // namespace viza::platform
