/*
 * Reports the system name as a constant and asks the kernel for the architecture and host name on
 * each call, keeping no state.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/sysinfo.h"

namespace viza::platform {

std::string OSName() { return "linux"; }

std::string ArchName() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  const std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "i386" || m == "i686") return "386";
  // Reached after the arm64 test, which this prefix would also match; "armv7l" becomes "arm".
  if (m.rfind("arm", 0) == 0) return "arm";
  return m;
}

base::Result<std::string> HostName() {
  char buf[256] = {};
  // The last byte is held back, so the zeroed buffer ends in a null even when the name is cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::Error(std::string("read host name: ") + std::strerror(errno));
  }
  return std::string(buf);
}

}  // namespace viza::platform
