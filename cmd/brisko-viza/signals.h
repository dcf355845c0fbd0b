// Ends a context on the interrupt or terminate signal of the process, once.
//
// Thread-safety: Start and Stop are called by the owner from one thread; the
// watch runs on its own thread.
#pragma once

#include <functional>
#include <thread>

namespace viza::entry {

class SignalWatch {
 public:
  SignalWatch() = default;
  ~SignalWatch() { Stop(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // onSignal runs on the watch's thread at the first SIGINT or SIGTERM.
  void Start(std::function<void()> onSignal);
  // Restores the default handling and ends the watch.
  void Stop();

 private:
  std::thread watcher_;
  int pipe_[2] = {-1, -1};
};

}  // namespace viza::entry
