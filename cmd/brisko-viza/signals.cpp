/*
 * Turns SIGINT and SIGTERM into one ordinary callback by way of a pipe. The handler only writes
 * the signal number as a byte; a thread blocked in poll reads it and calls onSignal, which is
 * therefore free of the limits on signal handlers. Stop ends that thread with a zero byte, a value
 * no signal has.
 */
#include "cmd/brisko-viza/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal/base/task.h"

namespace viza::entry {

namespace {

std::atomic<int> gWriteFd{-1};

void OnSignal(int sig) {
  int fd = gWriteFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // write can change errno, and the handler may have interrupted code that is about to read it.
    int saved = errno;
    (void)::write(fd, &b, 1);
    errno = saved;
  }
}

}  // namespace

void SignalWatch::Start(std::function<void()> onSignal) {
  // Non-blocking, so a full pipe cannot hang the handler and the read loop below ends once the
  // pipe is drained.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  gWriteFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  int readFd = pipe_[0];
  watcher_ = std::thread([readFd, onSignal = std::move(onSignal)] {
    base::SetThreadName("signals");
    bool fired = false;
    while (true) {
      pollfd p{readFd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char b = 0;
      while (::read(readFd, &b, 1) == 1) {
        if (b == 0) return;  // Stop
        if (!fired) {
          fired = true;
          onSignal();
        }
      }
    }
  });
}

void SignalWatch::Stop() {
  if (!watcher_.joinable()) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  gWriteFd.store(-1);
  unsigned char stop = 0;
  (void)::write(pipe_[1], &stop, 1);
  watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  pipe_[0] = pipe_[1] = -1;
}

}  // namespace viza::entry
