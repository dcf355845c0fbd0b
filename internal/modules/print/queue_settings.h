// What the code that builds the print stack reads from the configuration:
// the settings of both print queues and the receipt queue's paper profile.
//
// Keys (read from the root view):
//   print.spooler_workers     workers of each queue; 0 or less gives 2
//   print.max_retries         retry limit of each queue; 0 or less gives 20
//   print.printable_width_mm  above 0, replaces the default printable width
// The retry durations keep the queues' own defaults (print.retry_base_seconds
// is not passed on).
//
// Thread-safety: a pure function over a provider that may be read from any
// thread.
#pragma once

#include "internal/config/config.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/model/receipt_config.h"

namespace viza::print {

struct QueueSettings {
  SpoolerConfig Spooler;
  // The default paper profile of the receipt queue: 80 mm paper, 72 mm
  // printable (or the configured width), 300 dpi, 3 mm margin, 15 mm logo.
  ReceiptConfig Receipt;
};

QueueSettings QueueSettingsFromConfig(const config::Provider& cfg);

}  // namespace viza::print
