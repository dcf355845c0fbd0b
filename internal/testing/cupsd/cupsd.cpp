/*
 * Runs a real cupsd as a child process with generated configuration and one PDF queue, and
 * collects the PDFs it prints. Start builds the folder, writes the configuration, spawns the
 * daemon, waits for its socket and only then adds the queue; stop undoes this in reverse. Shared
 * wraps one Server in process-wide state under a mutex, and a gtest environment destroys it after
 * the last test.
 */
#include "internal/testing/cupsd/cupsd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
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
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/fileutil.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

extern char** environ;

namespace viza::testing::cupsd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kPPD = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd";
constexpr const char* kBackend = "/usr/lib/cups/backend/cups-pdf";
// The PDF backend reads cups-pdf-<name>.conf here for the device cups-pdf:/<name>.
constexpr const char* kBackendConfDir = "/etc/cups";
// Must match "cups-pdf-" plus the mkdtemp template in Start, or RemoveOrphanedInstances will not
// recognise the files.
constexpr const char* kInstancePrefix = "cups-pdf-viza-cupsd-";

// Tells whether something accepts connections on the socket, which the mere existence of the
// socket file would not prove.
bool CanConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the zeroed array must keep one byte for the
  // terminating NUL.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::copy(path.begin(), path.end(), addr.sun_path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

base::Status WriteText(const fs::path& p, const std::string& text) {
  std::ofstream f(p);
  f << text;
  // Closing flushes the buffer, so the check below also catches a write that fails only then, such
  // as on a full disk.
  f.close();
  if (!f) return base::Error("write " + p.string());
  return {};
}

// Instance files left by test processes that died before their stop: their
// folder is gone, and nothing else would ever remove them.
void RemoveOrphanedInstances() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kBackendConfDir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kInstancePrefix) || !name.ends_with(".conf")) continue;
    // Cuts the 9 characters of "cups-pdf-" and the 5 of ".conf": "cups-pdf-viza-cupsd-Ab12Cd.conf"
    // gives "viza-cupsd-Ab12Cd", the name of the Server's temporary folder.
    const std::string dirName =
        name.substr(std::strlen("cups-pdf-"), name.size() - std::strlen("cups-pdf-") - 5);
    std::error_code xec;
    // Removed only when the folder is known to be gone; if the check itself fails, the file stays,
    // as its scheduler may still be running.
    if (!fs::exists(fs::temp_directory_path() / dirName, xec) && !xec) fs::remove(e.path(), xec);
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const std::string& queue) {
  if (::geteuid() != 0) return base::Error("cupsd must be started as root");
  for (const char* p : {kCupsd, kPPD, kBackend}) {
    if (!fs::exists(p))
      return base::Error(
          fmt::format("{} is missing (install cups and printer-driver-cups-pdf)", p));
  }

  // Owned from here on, so every early return below runs stop(), which cleans up whatever the
  // fields already name. That is why each field is set before the step that creates or uses its
  // file.
  std::unique_ptr<Server> s(new Server());
  std::string tmpl = (fs::temp_directory_path() / "viza-cupsd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Error("mkdtemp failed");
  s->dir_ = tmpl;
  s->queue_ = queue;
  // The scheduler and its filters run as lp and must reach the folders below.
  ::chmod(s->dir_.c_str(), 0755);
  fs::path d(s->dir_);
  for (const char* sub : {"spool", "cache", "state", "tmp"}) fs::create_directories(d / sub);
  ::chmod((d / "tmp").c_str(), 01777);
  s->socket_ = (d / "cups.sock").string();

  // The queue's own output folder, named by an instance file of the backend.
  RemoveOrphanedInstances();
  // The unique folder name doubles as the backend instance name, in the configuration file's name
  // and in the queue's device address.
  const std::string instance = d.filename().string();
  s->pdfDir_ = (d / "pdf").string();
  fs::create_directories(s->pdfDir_);
  ::chmod(s->pdfDir_.c_str(), 0755);
  s->instanceConf_ = (fs::path(kBackendConfDir) / ("cups-pdf-" + instance + ".conf")).string();
  // Out must stay the same folder as pdfDir_, since TakePDF looks only there.
  BASE_TRY(WriteText(s->instanceConf_, fmt::format(R"(Out {d}/pdf
AnonDirName {d}/pdf
Spool {d}/pdf-spool
Log {d}
Grp lpadmin
DecodeHexStrings 1
)",
                                                   fmt::arg("d", s->dir_))));

  BASE_TRY(WriteText(d / "cupsd.conf", fmt::format(R"(Listen {sock}
LogLevel info
WebInterface No
Browsing No
DefaultAuthType None
MaxJobs 0
PreserveJobHistory Yes
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)",
                                                   fmt::arg("sock", s->socket_))));
  BASE_TRY(WriteText(d / "cups-files.conf", fmt::format(R"(ServerRoot {d}
RequestRoot {d}/spool
CacheDir {d}/cache
StateDir {d}/state
TempDir {d}/tmp
AccessLog {d}/access_log
ErrorLog {d}/error_log
PageLog {d}/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
User lp
Group lp
)",
                                                        fmt::arg("d", s->dir_))));

  std::string conf = (d / "cupsd.conf").string();
  std::string files = (d / "cups-files.conf").string();
  // -f keeps cupsd in the foreground, so the spawned pid stays the daemon's own and can be waited
  // for and signalled.
  std::vector<std::string> args{kCupsd, "-f", "-c", conf, "-s", files};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = (d / "cupsd.out").string();
  // Standard output is opened first and standard error then duplicated onto it, so both land in
  // cupsd.out, which LogTail reads.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kCupsd, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return base::Error(fmt::format("start cupsd: {}", std::strerror(rc)));
  s->pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!CanConnect(s->socket_)) {
    int status = 0;
    // Notices a daemon that died at once, for example over its configuration, without waiting out
    // the 30 seconds.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so stop() must not signal or wait for this pid, which the
      // system may reuse.
      s->pid_ = -1;
      return base::Error("cupsd exited at start: " + s->LogTail());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error("cupsd did not open its socket: " + s->LogTail());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // lpadmin talks to the running scheduler, so the queue can be added only once the socket accepts
  // connections.
  BASE_TRY(s->Command({"lpadmin", "-p", queue, "-E", "-v", "cups-pdf:/" + instance, "-P", kPPD}));
  return s;
}

Server::~Server() { stop(); }

void Server::stop() {
  // Waiting for the exit before removing the folder keeps the daemon from writing into it
  // meanwhile. The reset pid and the ignored removal errors make a second call harmless.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::error_code ec;
  if (!instanceConf_.empty()) fs::remove(instanceConf_, ec);
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The time is checked after a full pass over the folder, so even a wait of zero looks once.
// Removing the match keeps a later call with the same part from getting the old file again.
std::string Server::TakePDF(const std::string& part, std::chrono::milliseconds within) const {
  const std::string want = base::ToLowerASCII(part);
  const auto until = std::chrono::steady_clock::now() + within;
  while (true) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pdfDir_, ec)) {
      const std::string name = base::ToLowerASCII(e.path().filename().string());
      if (name.find(want) == std::string::npos || !name.ends_with(".pdf")) continue;
      auto pdf = base::ReadFile(e.path().string());
      // The backend may still be writing it.
      if (!pdf.ok() || pdf->find("%%EOF") == std::string::npos) continue;
      fs::remove(e.path(), ec);
      return *pdf;
    }
    if (std::chrono::steady_clock::now() >= until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// argv[0] is the tool and also names it in the error, so argv must not be empty.
base::Status Server::Command(std::vector<std::string> argv) const {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  // Points the CUPS tools at this scheduler's socket instead of the machine's own.
  spec.env = {"CUPS_SERVER=" + socket_};
  spec.mergeStderr = true;
  spec.timeout = std::chrono::seconds(30);
  BASE_ASSIGN_OR_RETURN(base::ProcessResult r, base::Run(base::Background(), spec));
  if (!r.Err().ok()) {
    return base::Error(
        fmt::format("{} failed: {}: {}", spec.argv[0], r.Err().error().Message(), r.stdOut));
  }
  return {};
}

// Joins error_log and the daemon's direct output and keeps the last 2000 bytes: of 2500, those
// from offset 500. A file that does not exist adds nothing, so this also works when cupsd died
// before logging.
std::string Server::LogTail() const {
  std::ifstream f(fs::path(dir_) / "error_log");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  std::ifstream o(fs::path(dir_) / "cupsd.out");
  std::stringstream so;
  so << o.rdbuf();
  all += so.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

namespace {

// Guards the three variables below.
std::mutex gMu;
std::unique_ptr<Server> gServer;
std::string gWhy;
// Set on the first attempt, even a failed one, so later tests get the stored reason at once
// instead of another slow start.
bool gTried = false;

// Stops the daemon after the last test, while gtest is still running, rather than during static
// destruction.
class StopAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(gMu);
    gServer.reset();
  }
};

// Registered during static initialisation, before the tests run. gtest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const kEnv =
    ::testing::AddGlobalTestEnvironment(new StopAtEnd());

}  // namespace

std::string Missing(const std::string& why) {
  return "no private CUPS scheduler: " + why +
         ". The CUPS tests need one: install cups and printer-driver-cups-pdf "
         "(scripts/install-deps "
         "does, and make test runs it) and run the tests as root, which cupsd needs to start.";
}

Server* Shared(std::string* why) {
  std::lock_guard lock(gMu);
  if (!gTried) {
    gTried = true;
    auto s = Server::Start("VizaPDF");
    // The environment variable makes CUPS clients in this process, and children that inherit its
    // environment, use the private scheduler.
    if (s.ok()) {
      gServer = std::move(s).value();
      ::setenv("CUPS_SERVER", gServer->Socket().c_str(), 1);
    } else {
      gWhy = s.error().Message();
    }
  }
  // *why is written only on failure, and why may be null.
  if (gServer == nullptr && why != nullptr) *why = gWhy;
  return gServer.get();
}

}  // namespace viza::testing::cupsd
