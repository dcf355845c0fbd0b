// The process-wide log file, brisko-viza.log in the data directory, and the
// writer that sends every log record to it and then to standard error.
// There is no rotation: a file over 10 MiB is emptied when the process starts.
//
// Thread-safety: all functions may be called from any thread. The writer does
// not order concurrent writes; the log handler writes each record whole.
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
