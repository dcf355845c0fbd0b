#include <string>

#include "internal/base/fileutil.h"
#include "internal/modules/connect/diagnostics.h"

namespace viza::connect {

// The system's own version text stands in for the Windows registry reading.
std::string ReadOSVersion() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = base::ReadFile(path);
    if (!text.ok()) continue;
    std::string name = OSReleaseName(*text);
    if (!name.empty()) return name;
  }
  return "";
}

}  // namespace viza::connect
