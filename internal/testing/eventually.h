// Polling for a condition the code under test gives no event for. Test code
// only; where there is an event (a bus message, a fake's notification), wait
// for that instead.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace viza::testing {

// Long enough for a loaded machine under the sanitizers; a pass that works
// takes milliseconds, so only a failing test waits it out.
inline constexpr std::chrono::milliseconds kEventuallyBound{60'000};

// Calls cond every `every` until it holds or `bound` has passed; the answer
// of one last call after the bound. cond runs on the calling thread.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = kEventuallyBound,
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace viza::testing
