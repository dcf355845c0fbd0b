#include "internal/modules/print/spooler_common.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "internal/base/strings.h"

namespace viza::print {

SpoolerConfig SpoolerConfigWithDefaults(SpoolerConfig cfg) {
  const SpoolerConfig d;
  if (cfg.Workers < 1) cfg.Workers = d.Workers;
  if (cfg.MaxRetries < 1) cfg.MaxRetries = d.MaxRetries;
  if (cfg.RetryBase.count() < 1) cfg.RetryBase = d.RetryBase;
  if (cfg.RetryCap.count() < 1) cfg.RetryCap = d.RetryCap;
  if (cfg.RetryTickInterval.count() < 1) cfg.RetryTickInterval = d.RetryTickInterval;
  return cfg;
}

std::chrono::nanoseconds RetryBackoff(const SpoolerConfig& cfg, int attempts) {
  const int k = std::min(std::max(attempts - 1, 0), 5);
  const double d = static_cast<double>(cfg.RetryBase.count()) * std::pow(2.0, k);
  const double cap = static_cast<double>(cfg.RetryCap.count());
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(cap, d)));
}

bool IsPermanentPrintError(std::string_view errText) {
  const std::string lower = base::ToLowerASCII(errText);
  static constexpr std::array<std::string_view, 6> kWords = {"unsupported media", "invalid label",
                                                             "unknown printer",   "not found",
                                                             "permission denied", "access denied"};
  return std::ranges::any_of(
      kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

}  // namespace viza::print
