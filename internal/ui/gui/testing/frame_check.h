// Fails the running test when a frame runs a store statement, with the
// statement and the frame's stack (once per statement and test: a screen
// that reads every frame would repeat it). Included by the test
// environments, which install it before the first test.
#pragma once

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/frame_mark.h"
#include "internal/base/task.h"

namespace viza::ui::gui::testing {

// The stack's lines with their names demangled, at most `lines` of them
// below the hook itself.
inline std::string FrameCheckStack(int lines) {
  std::istringstream in(base::StackTrace());
  std::string line, out;
  int skipped = 0;
  while (lines > 0 && std::getline(in, line)) {
    // The trace's own frames and the hook's.
    if (skipped < 3) {
      ++skipped;
      continue;
    }
    const size_t open = line.find('(');
    const size_t plus = open == std::string::npos ? open : line.find('+', open);
    if (plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && name != nullptr) line = std::string(name);
      std::free(name);
    }
    out += "  " + line + "\n";
    --lines;
  }
  return out;
}

inline std::string FirstLines(const std::string& text, int lines) {
  size_t end = 0;
  for (int i = 0; i < lines; ++i) {
    const size_t nl = text.find('\n', end);
    if (nl == std::string::npos) return text;
    end = nl + 1;
  }
  return text.substr(0, end);
}

inline void FailFrameStoreStatement(std::string_view what) {
  const std::string stack = FrameCheckStack(48);
  static std::mutex mu;
  static std::set<std::pair<const void*, std::string>> reported;
  const void* test = ::testing::UnitTest::GetInstance()->current_test_info();
  {
    std::lock_guard lock(mu);
    if (!reported.emplace(test, std::string(what)).second) return;
  }
  ADD_FAILURE() << "the frame ran a store statement (read it on a task, or keep a copy "
                   "the owner refreshes): "
                << what << "\n"
                << FirstLines(stack, 24);
}

inline void InstallFrameStoreCheck() { base::SetFrameBlockHook(&FailFrameStoreStatement); }

}  // namespace viza::ui::gui::testing
