// Child processes, started from an argument vector and never through a shell.
//
// Run starts a program, feeds it optional input, collects its standard output
// and error (read side by side, so a child filling both pipes never stalls),
// and waits for it. When the context ends or the time-out passes, the child's
// process group gets SIGTERM, then SIGKILL after a grace period, and is
// reaped. StartDetached starts a program in its own session that outlives this
// one and is never waited for.
//
// Thread-safety: both functions may be called from any number of threads at
// once; each call owns its child.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace viza::base {

// The program named in argv[0] does not exist or cannot be executed.
inline constexpr Sentinel kExecutableNotFound{"executable file not found"};
// The program ran but ended with a non-zero status or by a signal.
inline constexpr Sentinel kProcessFailed{"process failed"};

struct ProcessSpec {
  // argv[0] is the program: looked up in this process's PATH unless it
  // contains a "/". Every element reaches the child exactly as given.
  std::vector<std::string> argv;
  // Working folder of the child; empty: this process's.
  std::string dir;
  // "NAME=value" entries added to the inherited environment, replacing a
  // variable of the same name.
  std::vector<std::string> env;
  // Written to the child's standard input, which is then closed; when absent
  // the child reads /dev/null.
  std::optional<std::string> stdinText;
  // Standard error goes to stdOut, interleaved in the order written.
  bool mergeStderr = false;
  // Ends the run like a context deadline; zero: no limit beyond the context.
  std::chrono::milliseconds timeout{0};
  // Between SIGTERM and SIGKILL when the run is ended early.
  std::chrono::milliseconds killGrace{2000};
};

struct ProcessResult {
  std::string stdOut;
  std::string stdErr;
  // The exit status, or -1 when a signal ended the process.
  int exitCode = -1;
  // The signal that ended the process, or 0.
  int termSignal = 0;
  // kCanceled or kDeadlineExceeded when the run was ended early (the
  // time-out counts as a deadline); ok otherwise.
  Status interrupted;

  // Ok for exit status 0. Otherwise the interruption, or kProcessFailed with
  // the text "exit status 3" or "signal: killed".
  Status Err() const;
};

// Runs the program to its end. Fails only when it could not be started:
// empty argv, kExecutableNotFound, a missing working folder, an ended context.
// Output written before an early end is kept in the result.
Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec);

// Starts the program in a new session with standard input and output on
// /dev/null, and returns once it has been executed. It is not this process's
// child, so it never becomes a zombie here.
Status StartDetached(const std::vector<std::string>& argv);

}  // namespace viza::base
