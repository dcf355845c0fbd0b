#include "internal/modules/print/queue_settings.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace viza::print {
namespace {

// The configured count, or `fallback` when it is 0 or less; kept within int.
int PositiveOr(std::int64_t v, int fallback) {
  if (v <= 0) return fallback;
  return static_cast<int>(std::min<std::int64_t>(v, INT_MAX));
}

}  // namespace

QueueSettings QueueSettingsFromConfig(const config::Provider& cfg) {
  QueueSettings s;
  const SpoolerConfig defaults;
  s.Spooler.Workers = PositiveOr(cfg.GetInt("print.spooler_workers"), defaults.Workers);
  s.Spooler.MaxRetries = PositiveOr(cfg.GetInt("print.max_retries"), defaults.MaxRetries);
  s.Receipt = DefaultReceiptConfig();
  if (const double w = cfg.GetFloat("print.printable_width_mm"); w > 0) {
    s.Receipt.PrintableWidthMM = w;
  }
  return s;
}

}  // namespace viza::print
