// The diagnostics record sent with every heartbeat: OS version, local IP,
// uptime, attached peripherals and the backlogs of unsynced and unprinted
// work. Collecting never takes longer than its budget; what is not ready by
// then is left out.
//
// Ownership: the collector keeps the store (shared) and the functions it is
// given; each collection runs on a task of its own that holds them too, so a
// late task never touches a destroyed collector.
// Thread-safety: Collect and SetPeripheralsFunc may be called from any thread,
// Collect concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/store/store.h"

namespace viza::connect {

inline constexpr std::chrono::seconds kDiagnosticsBudget{2};
inline constexpr size_t kDiagnosticsTextMax = 120;
inline constexpr size_t kDiagnosticsIPMax = 64;
inline constexpr size_t kMaxPeripherals = 20;

struct Peripheral {
  std::string Kind;
  std::string Name;
  bool Connected = false;
};

using PeripheralsFunc = std::function<std::vector<Peripheral>()>;

struct Diagnostics {
  std::string OSVersion;  // left out when empty
  std::string LocalIP;    // left out when empty
  int64_t UptimeSeconds = 0;
  // Null only in the record given when the budget ran out.
  std::optional<std::vector<Peripheral>> Peripherals;
  std::optional<int64_t> PendingSyncCount;
  std::optional<int64_t> PendingPrintCount;
};

// The JSON object of a record.
std::string MarshalDiagnostics(const Diagnostics& d);

struct DiagnosticsCollectorOptions {
  std::shared_ptr<store::Store> DB;    // optional: no counts without it
  std::optional<base::Logger> Logger;  // the default logger when absent
  PeripheralsFunc Peripherals;
  std::function<std::string()> OSVersion;                    // default: the cached system reading
  std::function<std::string(const base::Context&)> LocalIP;  // default: DetectLocalIP
  const base::Clock* Now = nullptr;     // the system clock when null; outlives the tasks
  std::chrono::nanoseconds Timeout{0};  // 0 or less: kDiagnosticsBudget
};

class DiagnosticsCollector {
 public:
  explicit DiagnosticsCollector(DiagnosticsCollectorOptions opts);
  ~DiagnosticsCollector();
  DiagnosticsCollector(const DiagnosticsCollector&) = delete;
  DiagnosticsCollector& operator=(const DiagnosticsCollector&) = delete;

  // The record, within the budget (and ctx).
  Diagnostics Collect(const base::Context& ctx);
  void SetPeripheralsFunc(PeripheralsFunc fn);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The longest prefix of at most n bytes that is valid UTF-8 (s unchanged when
// it fits).
std::string TruncateUTF8(std::string_view s, size_t n);

// The Windows product text built from the registry's values, e.g.
// "Windows 11 Pro 23H2 (build 22631)".
std::string WindowsVersionName(std::string_view productName, std::string_view displayVersion,
                               std::string_view buildNumber);
// PRETTY_NAME of an os-release text, else NAME and VERSION_ID; empty when
// neither is there.
std::string OSReleaseName(std::string_view osRelease);
// This machine's OS version text, read once per process.
std::string CachedOSVersion();
// Whether CachedOSVersion has been read in this process.
bool OSVersionRead();
// The IPv4 address of the interface that routes outward; empty on failure.
std::string DetectLocalIP(const base::Context& ctx);

}  // namespace viza::connect
