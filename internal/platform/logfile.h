// The process-wide log file, brisko-viza.log in the data directory, and the
// writer that sends every log record to it and then to standard error.
// A file over 10 MiB, at start or while running, is moved to
// brisko-viza.log.1 (replacing the one before) and a new file begun.
//
// Thread-safety: all functions may be called from any thread. The writer
// writes each record whole; the log handler orders the records.
#pragma once

#include <memory>
#include <string>

#include "internal/base/writer.h"

namespace viza::platform {

inline constexpr long long kMaxLogFileBytes = 10LL * 1024 * 1024;

// Opens the log file; on any failure no log file exists and nothing is said.
void InitLogFile(const std::string& dataDir);
// The shared writer (file, then standard error), or null when the file was
// never opened.
std::shared_ptr<base::Writer> GetLogWriter();
// Closes the file. Records written through the shared writer afterwards are
// dropped.
void CloseLogFile();
// Closes and forgets the writer, as at process start. For tests.
void ResetLogFileForTesting();

}  // namespace viza::platform
