#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "internal/base/textform.h"
#include "internal/modules/scale/serial_port.h"

namespace viza::scale {
namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Unix98 pseudo-terminal slaves use these majors; they have no sysfs node.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

// A terminal line backed by a device (not a virtual console, /dev/tty or the
// pty multiplexer, which sit under /sys/devices/virtual), or a pty slave.
bool IsSerialDevice(dev_t dev) {
  unsigned maj = major(dev);
  if (maj >= kPtySlaveMajorFirst && maj <= kPtySlaveMajorLast) return true;
  std::error_code ec;
  std::string node = fmt::format("/sys/dev/char/{}:{}", maj, minor(dev));
  auto device = std::filesystem::canonical(node, ec);
  if (ec) return false;
  auto subsystem = std::filesystem::canonical(device / "subsystem", ec);
  if (ec || subsystem.filename() != "tty") return false;
  return !device.string().starts_with("/sys/devices/virtual/");
}

bool SpeedFor(int baud, speed_t* out) {
  static constexpr std::pair<int, speed_t> kSpeeds[] = {
      {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
      {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
      {230400, B230400}, {460800, B460800}, {921600, B921600},
  };
  for (const auto& [b, s] : kSpeeds) {
    if (b == baud) {
      *out = s;
      return true;
    }
  }
  return false;
}

// Milliseconds to poll before ctx's deadline (rounded up, so the deadline
// has passed when poll times out), or -1 without a deadline.
int PollTimeout(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return -1;
  auto left = *deadline - base::Context::Clock::now();
  if (left <= left.zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

class PosixPort final : public Port {
 public:
  PosixPort(int fd, int closeEvent, std::string name)
      : fd_(fd), closeEvent_(closeEvent), name_(std::move(name)) {}
  ~PosixPort() override {
    if (auto st = Close(); !st.ok()) {
      // Nothing is waiting for the answer of a destructor; the descriptor is
      // released either way.
    }
  }

  base::Status Write(const base::Context& ctx, std::string_view data) override {
    auto op = Begin();
    if (!op.ok()) return op.error();
    OpGuard guard(this);
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        return base::Error(fmt::format("serial write {}: {}", name_, ErrnoText(errno)));
      }
      bool ready = BASE_TRY(WaitFor(ctx, POLLOUT));
      if (!ready) return kEndOfInput;
    }
    return {};
  }

  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf) override {
    auto op = Begin();
    if (!op.ok()) return op.error();
    OpGuard guard(this);
    if (buf.empty()) return base::Error("serial read: empty buffer");
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      // A hung-up line reads as end of file (a pty whose master closed, as
      // EIO); no data yet is EAGAIN.
      if (n == 0 || (n < 0 && errno == EIO)) return kEndOfInput;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        return base::Error(fmt::format("serial read {}: {}", name_, ErrnoText(errno)));
      }
      auto ready = WaitFor(ctx, POLLIN);
      if (!ready.ok()) return ready.error();
      if (!*ready) return kEndOfInput;
    }
  }

  base::Status DiscardInput() override {
    auto op = Begin();
    if (!op.ok()) return op.error();
    OpGuard guard(this);
    if (::tcflush(fd_, TCIFLUSH) != 0) {
      return base::Error(fmt::format("serial flush {}: {}", name_, ErrnoText(errno)));
    }
    return {};
  }

  base::Status Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    uint64_t one = 1;
    // Wakes every waiting call; the event stays readable from here on.
    if (::write(closeEvent_, &one, sizeof one) < 0) {
      // An eventfd write fails only when its counter would overflow, which
      // one write after creation cannot do.
    }
    idle_.wait(lock, [&] { return busy_ == 0; });
    int rc = ::close(fd_);
    int err = errno;
    ::close(closeEvent_);
    if (rc != 0 && err != EINTR) {
      return base::Error(fmt::format("serial close {}: {}", name_, ErrnoText(err)));
    }
    return {};
  }

 private:
  struct OpGuard {
    explicit OpGuard(PosixPort* p) : port(p) {}
    ~OpGuard() {
      std::lock_guard lock(port->mu_);
      if (--port->busy_ == 0) port->idle_.notify_all();
    }
    PosixPort* port;
  };

  base::Status Begin() {
    std::lock_guard lock(mu_);
    if (closed_) return kPortClosed;
    ++busy_;
    return {};
  }

  // Waits until the device is ready for events. Gives whether it is (false:
  // only a hang-up or error was reported); fails with ctx's error or
  // kPortClosed.
  base::Result<bool> WaitFor(const base::Context& ctx, short events) {
    int cancelEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelEvent < 0) return base::Error(fmt::format("serial wait: {}", ErrnoText(errno)));
    struct EventCloser {
      int fd;
      ~EventCloser() { ::close(fd); }
    } closer{cancelEvent};
    auto reg = ctx.OnDone([cancelEvent] {
      uint64_t one = 1;
      if (::write(cancelEvent, &one, sizeof one) < 0) {
        // See Close: cannot overflow.
      }
    });
    for (;;) {
      if (ctx.Done()) return ctx.Err().error();
      std::array<pollfd, 3> fds{
          {{fd_, events, 0}, {closeEvent_, POLLIN, 0}, {cancelEvent, POLLIN, 0}}};
      int rc = ::poll(fds.data(), fds.size(), PollTimeout(ctx));
      if (rc < 0) {
        if (errno == EINTR) continue;
        return base::Error(fmt::format("serial wait {}: {}", name_, ErrnoText(errno)));
      }
      if (fds[1].revents != 0) return kPortClosed;
      if (fds[0].revents & events) return true;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
      // A time-out or a cancellation: the loop's check reports it.
    }
  }

  const int fd_;
  const int closeEvent_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable idle_;
  int busy_ = 0;
  bool closed_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Port>> OpenSerialPort(std::string_view name, int baud) {
  std::string path(name);
  auto fail = [&](std::string_view why) {
    return base::Error(fmt::format("open serial port {}: {}", base::Quote(path), why));
  };
  auto refuse = [&](const base::Sentinel& s) {
    return base::WrapWithText(base::Error(s),
                              fmt::format("open serial port {}: {}", base::Quote(path), s.text));
  };
  if (path.empty()) return fail("no port name");
  speed_t speed;
  if (!SpeedFor(baud, &speed)) {
    return base::WrapWithText(
        base::Error(kUnsupportedBaud),
        fmt::format("open serial port {}: {} {}", base::Quote(path), kUnsupportedBaud.text, baud));
  }
  // Judged before opening: opening some devices is itself an action.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return fail(ErrnoText(errno));
  if (!S_ISCHR(before.st_mode) || !IsSerialDevice(before.st_rdev)) {
    return refuse(kNotSerialDevice);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(ErrnoText(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat after {};
  if (::fstat(fd, &after) != 0) return fail(ErrnoText(errno));
  // The name may have been pointed elsewhere between the two looks.
  if (!S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev) return refuse(kNotSerialDevice);
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return refuse(kNotSerialDevice);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN 1: with no data a read fails with EAGAIN (VMIN 0 would give 0,
  // which reads as a hang-up).
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return fail(fmt::format("set line: {}", ErrnoText(errno)));
  }
  int closeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closeEvent < 0) return fail(ErrnoText(errno));
  closer.fd = -1;
  return std::unique_ptr<Port>(std::make_unique<PosixPort>(fd, closeEvent, path));
}

}  // namespace viza::scale
