/*
 * Plays a printer by appending one line per print, the document name and its copies, to a log that
 * outlives the process. Print and PrintTracked both end in append, which syncs the line before
 * reporting success. JobStatus reads the same file back through ReadPrintLog, so a new process can
 * answer for prints made by a killed one. Open must succeed before anything can print, while
 * status queries need only the path.
 */
#include "internal/modules/print/crashtest/durable_print_driver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace viza::print::crashtest {

namespace {

// Reads errno itself, so call it straight after the failing system call.
base::Error Errno(std::string_view what, const std::string& path) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

}  // namespace

// Opens nothing: the test builds a driver this way just to let the ledger's monitor query
// JobStatus.
DurablePrintDriver::DurablePrintDriver(std::string printer, std::string path)
    : printer_(std::move(printer)), path_(std::move(path)) {}

DurablePrintDriver::~DurablePrintDriver() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status DurablePrintDriver::Open() {
  std::lock_guard lock(mu_);
  // Append without truncation, so a restarted child adds to the prints already recorded.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return Errno("open print log", path_);
  return {};
}

base::Result<std::vector<drivers::PrinterInfo>> DurablePrintDriver::Discover(const base::Context&) {
  drivers::PrinterInfo p;
  p.Name = printer_;
  p.Driver = std::string(drivers::kOSDriverID);
  p.IsDefault = true;
  p.IsOnline = true;
  return std::vector<drivers::PrinterInfo>{p};
}

// The same driver id the test stores on its printer row.
std::string DurablePrintDriver::ID() const { return std::string(drivers::kOSDriverID); }

base::Status DurablePrintDriver::append(std::string_view printer, std::span<const uint8_t> png,
                                        const drivers::PrintOpts& opts) {
  if (printer != printer_) return base::Wrap(drivers::kPrinterNotFound, std::string(printer));
  if (png.empty()) return base::Error("empty image");
  // The first space separates name from copies. A missing name becomes "-" and a count below 1
  // becomes 1, so an unnamed print with 0 copies is logged as "- 1".
  const std::string line = fmt::format(
      "{} {}\n", opts.DocumentName.empty() ? "-" : opts.DocumentName, std::max(opts.Copies, 1));
  // Held over both write and sync, since several queue workers share the descriptor.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Error("print log not open");
  // One write of a short line under O_APPEND: a kill leaves it whole or absent.
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) return Errno("write print log", path_);
  // Success means the line is on disk. A kill after this but before the queue updates its row
  // leaves a print that only the log can prove.
  if (::fsync(fd_) != 0) return Errno("sync print log", path_);
  return {};
}

base::Status DurablePrintDriver::Print(const base::Context&, std::string_view printer,
                                       std::span<const uint8_t> png,
                                       const drivers::PrintOpts& opts) {
  return append(printer, png, opts);
}

base::Status DurablePrintDriver::PrintPDF(const base::Context&, std::string_view,
                                          std::span<const uint8_t>, const drivers::PrintOpts&) {
  return drivers::kPDFNotSupported;
}

base::Status DurablePrintDriver::PrintRaw(const base::Context&, std::string_view,
                                          std::span<const uint8_t>, const drivers::PrintOpts&) {
  return drivers::kRawNotSupported;
}

// An unknown printer is an offline status with a message, not a failed call.
base::Result<drivers::PrinterStatus> DurablePrintDriver::Status(const base::Context&,
                                                                std::string_view printer) {
  drivers::PrinterStatus st;
  st.Online = printer == printer_;
  if (!st.Online) st.Error = "unknown printer";
  return st;
}

// Always refuses: append finishes a print before returning, so no job is left pending to cancel.
base::Status DurablePrintDriver::CancelJob(const base::Context&, std::string_view,
                                           std::string_view) {
  return drivers::kJobNotUnique;
}

base::Result<std::string> DurablePrintDriver::JobStatus(const base::Context&,
                                                        std::string_view printer,
                                                        std::string_view jobRef) {
  BASE_TRY(drivers::CheckJobReference(jobRef));
  if (printer != printer_) return base::Wrap(drivers::kPrinterNotFound, std::string(printer));
  // Read afresh from disk on each call, so lines written by another process count.
  BASE_ASSIGN_OR_RETURN(auto printed, ReadPrintLog(path_));
  auto it = printed.find(std::string(jobRef));
  // A missing line is reported as unconfirmed rather than failed.
  return std::string(it != printed.end() ? drivers::kOSJobCompleted : drivers::kOSJobUnconfirmed);
}

drivers::TrackedPrint DurablePrintDriver::PrintTracked(const base::Context&,
                                                       std::string_view printer,
                                                       std::span<const uint8_t> png,
                                                       const drivers::PrintOpts& opts) {
  // A bad reference is refused before anything is logged, and the empty job reference shows there
  // is nothing to follow up.
  if (base::Status st = drivers::CheckJobReference(opts.DocumentName); !st.ok()) {
    return {"", st};
  }
  // The document name doubles as the job reference and is returned even when append fails, so the
  // caller can still ask JobStatus about it.
  return {opts.DocumentName, append(printer, png, opts)};
}

// Maps each document to the copies of every print, in log order, so a repeat stays visible: two
// lines "a 1" give a the list 1, 1. A file that cannot be opened counts as no prints.
base::Result<std::map<std::string, std::vector<int>>> ReadPrintLog(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::map<std::string, std::vector<int>> out;
  if (!f) return out;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string all = ss.str();
  size_t start = 0;
  // Only lines ended by a newline are taken; an unfinished tail is ignored.
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(all.data() + start, nl - start);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) {
      return base::Error(fmt::format("print log {}: malformed line \"{}\"", path, line));
    }
    out[std::string(line.substr(0, sp))].push_back(
        std::atoi(std::string(line.substr(sp + 1)).c_str()));
  }
  return out;
}

}  // namespace viza::print::crashtest
