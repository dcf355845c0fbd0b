// The names of the running system as the program reports them (crash tags,
// analytics, pairing, diagnostics, the update platform): "linux", "amd64".
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>

namespace viza::platform {

// The operating system: "linux" here.
std::string OSName();
// The processor architecture in the short form: "amd64", "arm64", "386".
std::string ArchName();

}  // namespace viza::platform
