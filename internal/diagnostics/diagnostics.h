// The diagnostics archive staff hand to support: one ZIP file in the
// temporary folder with the configuration (secrets blanked), a few lines
// about the system and the process, the database integrity check, the
// configured printers and the newest label print jobs. The archive is
// created exclusively and readable by its owner only.
//
// Thread-safety: plain functions. The queries run one after another on the
// store's shared connection; callers run the export off the frame loop.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timeutil.h"
#include "internal/store/store.h"

namespace viza::diagnostics {

// Writes <temp dir>/brisko-viza-diag-YYYYMMDD-HHMMSS.zip (local time) and
// gives its full path. db may be null.
base::Result<std::string> ExportDiagnostics(const std::string& configPath, store::Store* db,
                                            const std::string& appVersion, base::Time startTime);

// The same into a given path, at a given time. Fails when the path exists.
base::Result<std::string> WriteDiagnosticsArchive(const std::string& archivePath,
                                                  const std::string& configPath, store::Store* db,
                                                  const std::string& appVersion,
                                                  base::Time startTime, base::Time now);

// Every line naming a secret (token, secret, password, API key, write key,
// DSN) replaced by "# [REDACTED]"; device_id lines kept. CRLF becomes LF.
std::string RedactConfig(std::string_view text);

// Whole hours, minutes and seconds, leading zero units left out: "1h0m0s",
// "2m5s", "0s".
std::string FormatUptime(std::chrono::nanoseconds d);

}  // namespace viza::diagnostics
