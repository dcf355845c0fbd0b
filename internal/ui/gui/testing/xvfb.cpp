/*
 * Runs an X server as a child process and learns its display number through a pipe. Start spawns
 * the server, waits for a full line on the pipe and returns an object that owns the process; when
 * no number comes, the child is ended before the error is returned. AppOnOwnXvfb puts the display
 * and platform into the environment before App::New, because Qt reads them when its application is
 * made.
 */
#include "internal/ui/gui/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace viza::ui::gui::testing {

namespace {

// Bounds the whole wait for the display number, not each poll.
constexpr auto kStartBound = std::chrono::seconds(20);

// Asks politely first: up to 200 looks, 10 ms apart, give the process about two seconds before
// SIGKILL. Waiting for it leaves no zombie behind.
void Reap(int pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // An error other than an interruption, such as ECHILD, means there is no child left to wait
    // for.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start(Point screen) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return base::Error(std::string("pipe: ") + std::strerror(errno));
  // The server writes its display number to fd 3 of its own.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string geometry = std::to_string(screen.X) + "x" + std::to_string(screen.Y) + "x24";
  std::vector<std::string> args = {"Xvfb",   "-displayfd", "3",   "-screen", "0",
                                   geometry, "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawnp returns its error number, so errno is not used here.
    return base::Error(std::string("start Xvfb: ") + std::strerror(rc));
  }
  std::string number;
  auto end = std::chrono::steady_clock::now() + kStartBound;
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the clock check, which ends the loop.
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // The parent has closed its own write end, so a server that dies early gives end of file here
    // instead of using up the full wait.
    if (n <= 0) break;
    number.append(buf, std::size_t(n));
  }
  ::close(fds[0]);
  std::size_t nl = number.find('\n');
  // A newline in first place means an empty number. Otherwise "99\n" becomes the display ":99".
  if (nl == std::string::npos || nl == 0) {
    Reap(pid);
    return base::Error("Xvfb named no display");
  }
  return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number.substr(0, nl)));
}

Xvfb::~Xvfb() { Reap(pid_); }

App& AppOnOwnXvfb() {
  // Declared before the App so that it is destroyed after it: the App goes while its server still
  // runs.
  static std::unique_ptr<Xvfb> server;
  static std::unique_ptr<App> app = [] {
    auto s = Xvfb::Start();
    if (!s.ok()) std::abort();
    server = std::move(*s);
    setenv("DISPLAY", server->Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_ACCESSIBILITY", "0", 1);
    auto a = App::New();
    if (!a.ok()) std::abort();
    return std::move(*a);
  }();
  return *app;
}

}  // namespace viza::ui::gui::testing
