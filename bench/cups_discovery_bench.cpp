// Discovery of 50 queues through the CUPS driver, against a private
// scheduler with 50 PDF queues (cups-pdf) that the benchmark starts itself
// in a temporary folder. It needs root (cupsd drops to lp) and the cups and
// printer-driver-cups-pdf packages; without them it reports why and skips.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/modules/print/drivers/cups_driver.h"

// The benchmark function owns one Scheduler for its whole run. Start builds a throwaway folder,
// writes the configuration, spawns cupsd, waits for its socket and then adds the queues with
// lpadmin. Only after that is the driver pointed at the same socket and Discover timed. Start
// reports a failure as text, which becomes the skip message, and the destructor stops the process
// and removes the folder even when the start got only part of the way.
extern char** environ;

namespace {

using namespace viza;
namespace fs = std::filesystem;

constexpr int kQueues = 50;
constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kPPD = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd";

bool CanConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The array is fixed in size, and >= rather than > keeps one byte for the closing zero that
  // addr{} already put there. On Linux it has 108 bytes, so a path of 107 characters is the
  // longest accepted.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::copy(path.begin(), path.end(), addr.sun_path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A scheduler with kQueues PDF queues, stopped and removed at the end.
class Scheduler {
 public:
  // The initial values, -1 and an empty dir_, mark the steps Start never reached. The process is
  // waited for before the folder goes, so cupsd is no longer writing into it, and the error_code
  // overload keeps a failed removal from throwing out of a destructor.
  ~Scheduler() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Empty on success, else why the scheduler cannot run here.
  std::string Start() {
    if (::geteuid() != 0) return "cupsd must be started as root";
    for (const char* p : {kCupsd, kPPD}) {
      if (!fs::exists(p)) return fmt::format("{} is missing", p);
    }
    std::string tmpl = (fs::temp_directory_path() / "viza-cupsd-bench-XXXXXX").string();
    // mkdtemp fills in the X characters in place, hence the writable buffer. dir_ is set only
    // after it succeeds, so the destructor never removes a folder that was not created here.
    if (::mkdtemp(tmpl.data()) == nullptr) return "mkdtemp failed";
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    const fs::path d(dir_);
    for (const char* sub : {"spool", "cache", "state", "tmp"}) fs::create_directories(d / sub);
    ::chmod((d / "tmp").c_str(), 01777);
    socket_ = (d / "cups.sock").string();
    std::ofstream(d / "cupsd.conf") << fmt::format(
        "Listen {}\nLogLevel warn\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
        "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n",
        socket_);
    std::ofstream(d / "cups-files.conf") << fmt::format(
        "ServerRoot {0}\nRequestRoot {0}/spool\nCacheDir {0}/cache\nStateDir {0}/state\n"
        "TempDir {0}/tmp\nAccessLog {0}/access_log\nErrorLog {0}/error_log\n"
        "PageLog {0}/page_log\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
        "User lp\nGroup lp\n",
        dir_);
    std::string conf = (d / "cupsd.conf").string();
    std::string files = (d / "cups-files.conf").string();
    // With -f cupsd stays in the foreground, so pid_ is the scheduler itself and not a parent that
    // exits at once.
    std::vector<std::string> args{kCupsd, "-f", "-c", conf, "-s", files};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The order matters: descriptor 1 must already be /dev/null when 2 is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = ::posix_spawn(&pid_, kCupsd, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number instead of setting errno. pid_ has no defined value
    // after a failure, so it is reset to keep the destructor from signalling some other process.
    if (rc != 0) {
      pid_ = -1;
      return fmt::format("start cupsd: {}", std::strerror(rc));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // lpadmin needs a scheduler that answers, and a socket file alone does not prove that, so a
    // real connection is tried every 20 ms.
    while (!CanConnect(socket_)) {
      if (std::chrono::steady_clock::now() > deadline) return "cupsd did not open its socket";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < kQueues; ++i) {
      base::ProcessSpec spec;
      spec.argv = {"lpadmin", "-p", fmt::format("BenchPDF{:02}", i), "-E", "-v", "cups-pdf:/",
                   "-P",      kPPD};
      // This sends lpadmin to the private socket instead of the machine's own scheduler.
      spec.env = {"CUPS_SERVER=" + socket_};
      spec.mergeStderr = true;
      spec.timeout = std::chrono::seconds(30);
      auto r = base::Run(base::Background(), spec);
      if (!r.ok()) return r.error().Message();
      if (!r->Err().ok()) return "lpadmin: " + r->Err().error().Message() + ": " + r->stdOut;
    }
    return "";
  }

  const std::string& Socket() const { return socket_; }

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

void BM_CupsDiscover50(benchmark::State& state) {
  Scheduler sched;
  if (std::string why = sched.Start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  print::drivers::CupsDriver driver(base::Logger(), sched.Socket());
  size_t found = 0;
  for (auto _ : state) {
    auto printers = driver.Discover(base::Background());
    if (!printers.ok()) {
      state.SkipWithError(printers.error().Message().c_str());
      return;
    }
    found = printers->size();
  }
  state.counters["printers"] = static_cast<double>(found);
}
// Discovery waits on another process, which the CPU time of this one would not show, so wall time
// is used.
BENCHMARK(BM_CupsDiscover50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
