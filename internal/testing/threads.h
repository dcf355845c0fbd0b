// The threads of this process as the kernel lists them (/proc/self/task),
// for tests and benchmarks that check what a component keeps running.
//
// Thread-safety: any thread; the answer is a snapshot.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace viza::testing {

// All threads of this process, and those whose name (as SetThreadName gives
// it, at most 15 bytes) begins with prefix.
struct ThreadCount {
  int all = 0;
  int named = 0;
};

inline ThreadCount CountThreads(std::string_view prefix) {
  ThreadCount out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ++out.all;
    std::ifstream comm(t.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got.starts_with(prefix)) ++out.named;
  }
  return out;
}

}  // namespace viza::testing
