// A pseudo-terminal pair standing in for an NCI 7800 scale: the driver opens
// the slave by name as it would a serial port, and this answers on the
// master side. Test code only.
//
// Thread-safety: the script and the counters may be used from any thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace viza::scale {

inline constexpr auto kBound = std::chrono::seconds(10);

inline std::string Frame(std::string_view body) { return "\x02" + std::string(body) + "\r\x03"; }

// The scale's end of the line: answers each "W" CR with the next scripted
// answer (none: silence) and counts the zero requests.
class PtyScale {
 public:
  PtyScale() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    name_ = name;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PtyScale() {
    uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) ADD_FAILURE() << "stop responder";
    if (thread_.joinable()) thread_.join();
    ::close(stop_);
    ::close(master_);
    ::close(slave_);
  }

  const std::string& Name() const { return name_; }

  void Answer(std::string bytes) {
    std::lock_guard lock(mu_);
    script_.emplace_back(std::move(bytes));
  }
  void Silent() {
    std::lock_guard lock(mu_);
    script_.emplace_back(std::nullopt);
  }
  // Bytes the scale sends unasked (a late answer).
  void Send(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  bool WaitRequests(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return requests_ >= n; });
  }
  bool WaitZeros(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return zeros_ >= n; });
  }

 private:
  void Serve() {
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (c == 0x05) {
          std::lock_guard lock(mu_);
          ++zeros_;
          cv_.notify_all();
          continue;
        }
        pending.push_back(c);
        if (!pending.ends_with("W\r")) continue;
        pending.clear();
        std::optional<std::string> answer;
        {
          std::lock_guard lock(mu_);
          if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
          }
        }
        if (answer && ::write(master_, answer->data(), answer->size()) < 0) {
          ADD_FAILURE() << "answer write failed";
        }
        std::lock_guard lock(mu_);
        ++requests_;
        cv_.notify_all();
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;  // held so the line never hangs up between drivers
  int stop_ = -1;
  std::string name_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<std::string>> script_;
  int requests_ = 0;
  int zeros_ = 0;
};

}  // namespace viza::scale
