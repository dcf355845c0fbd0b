// The process the crash-consistency harness kills: a print queue (receipt or
// label) over a real database file, the real activity ledger and the durable
// print driver. It reads job numbers from standard input, one a line, submits
// each under the key "crash-<n>" with JobCopies(n) copies, and appends "<n>" to the acknowledgement
// file (write and fsync) once Submit has returned. At the end of its input it
// waits until the queue has nothing left to work, shuts down cleanly and
// exits 0; any failure exits non-zero with the reason on standard error.
#pragma once

#include <string>
#include <string_view>

namespace viza::print::crashtest {

// The environment that turns the test binary into the child: the queue
// ("receipt" or "label"), the working folder and the printer's id.
inline constexpr const char* kChildQueueEnv = "VIZA_CRASH_CHILD";
inline constexpr const char* kChildDirEnv = "VIZA_CRASH_DIR";
inline constexpr const char* kChildPrinterEnv = "VIZA_CRASH_PRINTER";

// Files in the working folder.
inline constexpr std::string_view kDatabaseFile = "viza.db";
inline constexpr std::string_view kPrintLogFile = "prints.log";
inline constexpr std::string_view kAckFile = "acks.log";
// The address of the one printer, as the driver knows it.
inline constexpr std::string_view kPrinterAddress = "crash-queue";
// Workers of the queue under test.
inline constexpr int kWorkers = 2;

std::string JobKey(int n);
// The copies job n asks for: 1, 2 or 3. The receipt queue stores one job per
// copy (keys "crash-<n>", "crash-<n>:copy:2", ...), the label queue one job
// that prints them all.
int JobCopies(int n);

// Runs the child; the process's exit code.
int RunChild(std::string_view queue, const std::string& dir, const std::string& printerID);

}  // namespace viza::print::crashtest
