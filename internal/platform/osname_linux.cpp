/*
 * Fixed system name, and a processor name chosen by the compiler's target macros when building,
 * not probed when running.
 */
#include "internal/platform/osname.h"

namespace viza::platform {

std::string OSName() { return "linux"; }

std::string ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace viza::platform
