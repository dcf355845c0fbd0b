// A private CUPS scheduler for tests: its own configuration, spool, logs and
// domain socket under a temporary folder, one PDF queue (cups-pdf) on it.
// The scheduler must be started as root, as it drops to the lp user itself.
// The queue writes its PDFs into a folder of its own (an instance file
// /etc/cups/cups-pdf-<name>.conf, removed on stop), so schedulers of test
// processes that run side by side never see, or take, each other's files.
//
// Shared() starts one scheduler per test process on first use and a gtest
// environment stops it when the tests end, so test binaries (and the single
// tests that ctest runs side by side) never share a daemon.
//
// Thread-safety: Shared() may be called from any thread; a Server is
// read-only once started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace viza::testing::cupsd {

class Server {
 public:
  // Starts the scheduler and creates the queue. Fails with the reason when
  // the scheduler cannot run here (not root, CUPS or cups-pdf missing, the
  // daemon does not come up).
  static base::Result<std::unique_ptr<Server>> Start(const std::string& queue);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The domain socket; what CUPS_SERVER names.
  const std::string& Socket() const { return socket_; }
  const std::string& Queue() const { return queue_; }
  const std::string& Dir() const { return dir_; }
  // Where the PDF queue writes its files; this scheduler's own.
  const std::string& PDFDir() const { return pdfDir_; }
  // Waits up to `within` for a finished PDF whose file name holds `part` (in
  // any letter case; the queue names files from the job title), removes it
  // and returns its bytes. Empty when none came.
  std::string TakePDF(const std::string& part,
                      std::chrono::milliseconds within = std::chrono::seconds(60)) const;
  // Runs a CUPS command-line tool against this scheduler.
  base::Status Command(std::vector<std::string> argv) const;
  // The end of the scheduler's error log, for failure messages.
  std::string LogTail() const;

 private:
  Server() = default;
  void stop();

  std::string dir_;
  std::string socket_;
  std::string queue_;
  std::string pdfDir_;
  std::string instanceConf_;  // the PDF backend's instance file
  pid_t pid_ = -1;
};

// The process's scheduler, started on first use with the queue "VizaPDF".
// Null with *why set when it cannot start.
Server* Shared(std::string* why);

// The failure text of a test that found no scheduler: why, and how to get
// one. The CUPS tests fail rather than skip, so that a run without a
// scheduler cannot pass them unseen.
std::string Missing(const std::string& why);

}  // namespace viza::testing::cupsd
