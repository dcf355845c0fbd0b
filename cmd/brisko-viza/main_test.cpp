// End-to-end tests: the built program runs as a child process under a
// temporary LOCALAPPDATA and runtime directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/brisko-viza/command_gate.h"
#include "internal/base/fileutil.h"
#include "internal/base/json.h"
#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/base/process.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/platform/singleinstance/singleinstance.h"
#include "internal/testing/eventually.h"
#include "internal/testing/loopback/server.h"
#include "internal/ui/gui/testing/xvfb.h"

namespace viza::entry::main_test {
namespace {

namespace fs = std::filesystem;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::viza::testing::Eventually;
namespace loopback = viza::testing::loopback;

constexpr auto kBound = std::chrono::seconds(30);

// A display the windowed runs can open: an X server of this test process's
// own, started when a test first asks for it.
const std::string& TestDisplay() {
  static std::unique_ptr<ui::gui::testing::Xvfb> server = [] {
    auto s = ui::gui::testing::Xvfb::Start();
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }();
  static const std::string none = ":0-missing";
  return server ? server->Display() : none;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "viza-entry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/run");
    ::chmod((root_ + "/run").c_str(), 0700);
  }
  void TearDown() override {
    for (auto& r : running_) r->Kill();
    running_.clear();
    fs::remove_all(root_);
  }

  std::string DataDir(const std::string& profile = "") const {
    return root_ + "/local/BriskoViza" + (profile.empty() ? "" : "-" + profile);
  }
  std::string LogFile(const std::string& profile = "") const {
    return DataDir(profile) + "/brisko-viza.log";
  }

  std::vector<std::string> Env(const std::string& profile, bool display) const {
    return {
        "LOCALAPPDATA=" + root_ + "/local",
        "XDG_RUNTIME_DIR=" + root_ + "/run",
        "XDG_CONFIG_HOME=" + root_ + "/config",
        "XDG_DATA_HOME=" + root_ + "/data",
        "HOME=" + root_ + "/home",
        "BRISKO_VIZA_PROFILE=" + profile,
        "BRISKO_VIZA_CONFIG_FILE=",
        "BRISKO_VIZA_TELEMETRY_DSN=" + dsn_,
        // Never the production port: a till may be running on this machine.
        "BRISKO_VIZA_API_PORT=" + apiPort_,
        std::string("DISPLAY=") + (!display           ? ""
                                   : display_.empty() ? TestDisplay()
                                                      : display_),
        "WAYLAND_DISPLAY=",
        // A fake display has no dialog program behind it, unless a test
        // puts a stand-in first.
        "PATH=" + extraPath_ + "/usr/sbin:/usr/bin:/sbin:/bin",
    };
  }

  base::ProcessResult Run(std::vector<std::string> args, const std::string& profile = "",
                          bool display = false) {
    args.insert(args.begin(), VIZA_BINARY);
    auto r = base::Run(base::Background(), base::ProcessSpec{.argv = args,
                                                             .env = Env(profile, display),
                                                             .timeout = std::chrono::seconds(60)});
    EXPECT_THAT(r, IsOk());
    return r.ok() ? *r : base::ProcessResult{};
  }

  // A program run on its own thread until it ends or the test kills it.
  struct Background {
    base::CancelContext ctx = base::WithCancel(base::Background());
    base::Signal done;
    base::ProcessResult result;
    std::jthread thread;
    void Kill() {
      ctx.cancel();
      if (thread.joinable()) thread.join();
    }
    bool Wait() { return done.WaitFor(kBound); }
  };

  Background& Start(std::vector<std::string> args, const std::string& profile = "",
                    bool display = false) {
    args.insert(args.begin(), VIZA_BINARY);
    auto bg = std::make_unique<Background>();
    Background* b = bg.get();
    base::ProcessSpec spec{.argv = args, .env = Env(profile, display)};
    b->thread = base::Spawn("child", [b, spec] {
      auto r = base::Run(b->ctx.ctx, spec);
      if (r.ok()) b->result = *r;
      b->done.Raise();
    });
    running_.push_back(std::move(bg));
    return *b;
  }

  // Waits until text occurs at least n times in the file.
  static bool WaitForText(const std::string& path, const std::string& text, int n = 1) {
    auto count = [&] {
      auto content = base::ReadFile(path);
      if (!content.ok()) return 0;
      int c = 0;
      for (size_t at = content->find(text); at != std::string::npos;
           at = content->find(text, at + 1)) {
        ++c;
      }
      return c;
    };
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    fs::create_directories(fs::path(path).parent_path());
    ::inotify_add_watch(fd, fs::path(path).parent_path().c_str(), IN_MODIFY | IN_CREATE);
    auto end = std::chrono::steady_clock::now() + kBound;
    bool found = false;
    while (!(found = count() >= n) && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    ::close(fd);
    return found;
  }

  // The messages of the log's records, in order.
  std::vector<std::string> Messages(const std::string& profile = "") const {
    std::vector<std::string> out;
    auto content = base::ReadFile(LogFile(profile));
    if (!content.ok()) return out;
    size_t start = 0;
    while (start < content->size()) {
      size_t nl = content->find('\n', start);
      if (nl == std::string::npos) nl = content->size();
      auto rec = base::ParseJSON(content->substr(start, nl - start));
      if (rec.ok() && rec->contains("msg")) {
        std::string msg = (*rec)["msg"];
        if (rec->contains("id")) msg += " " + (*rec)["id"].get<std::string>();
        out.push_back(msg);
      }
      start = nl + 1;
    }
    return out;
  }

  // Whether the messages contain want in this order (others may come between).
  static ::testing::AssertionResult InOrder(const std::vector<std::string>& got,
                                            const std::vector<std::string>& want) {
    size_t i = 0;
    for (const std::string& m : got) {
      if (i < want.size() && m == want[i]) ++i;
    }
    if (i == want.size()) return ::testing::AssertionSuccess();
    std::string all;
    for (const auto& m : got) all += "\n  " + m;
    return ::testing::AssertionFailure() << "missing \"" << want[i] << "\" in order; log:" << all;
  }

  int LockPID(const std::string& profile = "") const {
    auto text = base::ReadFile(DataDir(profile) + "/brisko-viza.lock");
    return text.ok() ? std::atoi(text->c_str()) : 0;
  }

  // The log's records with this message, in order.
  std::vector<nlohmann::json> Records(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    auto content = base::ReadFile(LogFile());
    if (!content.ok()) return out;
    size_t start = 0;
    while (start < content->size()) {
      size_t nl = content->find('\n', start);
      if (nl == std::string::npos) nl = content->size();
      auto rec = base::ParseJSON(content->substr(start, nl - start));
      if (rec.ok() && rec->value("msg", "") == msg) out.push_back(*rec);
      start = nl + 1;
    }
    return out;
  }

  std::string root_;
  std::string extraPath_;  // "dir:" searched first
  std::string dsn_;
  std::string apiPort_ = "0";
  // The display of windowed runs when not the shared one.
  std::string display_;
  std::vector<std::unique_ptr<Background>> running_;
};

TEST_F(EntryTest, VersionPrintsOneLineAndTouchesNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-version"},
                                        {"--version"},
                                        {"-version", "-stop-running"},
                                        {"-paths=false", "-version=true", "-paths"}}) {
    SCOPED_TRACE(args[0]);
    base::ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.stdOut, ::testing::MatchesRegex(
                              "brisko-viza v[0-9]+[.][0-9]+[.][0-9]+ [(]commit: [0-9a-z]+, built: "
                              "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z[)]\n"));
    EXPECT_EQ(r.stdErr, "");
  }
  EXPECT_FALSE(fs::exists(root_ + "/local"));
}

TEST_F(EntryTest, PathsForTheActiveProfile) {
  base::ProcessResult prod = Run({"-paths"});
  EXPECT_EQ(prod.exitCode, 0);
  EXPECT_EQ(prod.stdOut, "profile=\nconfig_file=" + DataDir() +
                             "/brisko-viza.toml\ndata_dir=" + DataDir() + "\n");
  base::ProcessResult named = Run({"-paths"}, "Test");
  EXPECT_EQ(named.stdOut, "profile=test\nconfig_file=" + DataDir("test") +
                              "/brisko-viza-test.toml\ndata_dir=" + DataDir("test") + "\n");
  EXPECT_FALSE(fs::exists(root_ + "/local"));
}

TEST_F(EntryTest, MalformedCommandLinePrintsUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first;  // the first line of standard error
  };
  const Case cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-headless=maybe"}, 2, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-h"}, 0, std::string("Usage of ") + VIZA_BINARY + ":"},
      {{"-help"}, 0, std::string("Usage of ") + VIZA_BINARY + ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    base::ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_THAT(r.stdErr, StartsWith(c.first + "\n"));
    EXPECT_THAT(r.stdErr, HasSubstr("  -headless\n    \trun without GUI (service mode)\n"));
    EXPECT_THAT(r.stdErr, HasSubstr("  -version\n    \tprint version and exit\n"));
    EXPECT_EQ(r.stdOut, "");
  }
  EXPECT_FALSE(fs::exists(root_ + "/local"));
}

TEST_F(EntryTest, StopRunningWithNothingRunning) {
  base::ProcessResult r = Run({"-stop-running"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdOut, "No Brisko Viza runtime is running for the production profile.\n");
}

TEST_F(EntryTest, WindowedRunWithoutADisplaySaysSo) {
  base::ProcessResult r = Run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.stdErr, HasSubstr("no display found"));
  EXPECT_THAT(r.stdErr, HasSubstr("-headless"));
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
  EXPECT_FALSE(fs::exists(DataDir() + "/viza.db"));
}

TEST_F(EntryTest, WindowedRunWithADisplayThatDoesNotAnswerSaysSo) {
  std::vector<std::string> env = Env("", false);
  for (std::string& e : env) {
    if (e.starts_with("DISPLAY=")) e = "DISPLAY=:97";  // nothing listens there
  }
  auto r = base::Run(
      base::Background(),
      base::ProcessSpec{.argv = {VIZA_BINARY}, .env = env, .timeout = std::chrono::seconds(60)});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->exitCode, 1) << r->stdErr;
  EXPECT_THAT(r->stdErr, HasSubstr("cannot open the display \":97\""));
  EXPECT_TRUE(
      InOrder(Messages(), {"phase: creating UI window", "closing store", "app exited with error"}));
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
}

TEST_F(EntryTest, HeadlessInstanceHandsOffAndStops) {
  loopback::Server crash;
  ASSERT_THAT(crash.Start(), IsOk());
  crash.Reply("/api/42/envelope/", 200, "{}");
  dsn_ = "http://key@127.0.0.1:" + std::to_string(crash.Port()) + "/42";

  Background& first = Start({"-headless"});
  ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
  int pid = LockPID();
  ASSERT_GT(pid, 0);

  // A second start, even one that would need a window, hands off.
  base::ProcessResult second = Run({});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_THAT(second.stdErr,
              HasSubstr("another instance is already running, signalling activation"));
  EXPECT_TRUE(
      WaitForText(LogFile(), "activation signal received (headless mode, no window to raise)"));

  base::ProcessResult stop = Run({"-stop-running"});
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_EQ(stop.stdOut, "Stopped Brisko Viza runtime for the production profile (PID " +
                             std::to_string(pid) + ").\n");
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.result.exitCode, 0) << first.result.stdErr;
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));

  EXPECT_TRUE(InOrder(Messages(), {
                                      "brisko-viza starting",
                                      "single-instance lock acquired",
                                      "phase: creating core app",
                                      "phase: core app created",
                                      "brisko-viza run",
                                      "starting module analytics",
                                      "starting module connect",
                                      "starting module telemetry",
                                      "starting module updater",
                                      "starting module auth",
                                      "starting module incoming_orders",
                                      "starting module checkout",
                                      "all modules started",
                                      "stop signal received (headless mode)",
                                      "shutdown signal received",
                                      "stopping module checkout",
                                      "stopping module incoming_orders",
                                      "stopping module auth",
                                      "stopping module updater",
                                      "stopping module telemetry",
                                      "telemetry flushed",
                                      "stopping module connect",
                                      "stopping module analytics",
                                      "event bus stopped",
                                      "closing store",
                                      "brisko-viza shutdown complete",
                                  }));
  // Crash reporting was on, and a clean run reported nothing.
  EXPECT_TRUE(InOrder(Messages(), {"telemetry enabled"}));
  EXPECT_EQ(crash.Hits("/api/42/envelope/"), 0);
}

TEST_F(EntryTest, WindowedStopRunsTheGuardedShutdown) {
  Background& first = Start({}, "", /*display=*/true);
  ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
  // The window task starts its services after the main loop is entered;
  // a stop before the last of them has started has fewer to stop.
  ASSERT_TRUE(WaitForText(LogFile(), "offline order sync started"));
  ASSERT_TRUE(WaitForText(LogFile(), "phase: main thread entering the GUI main loop"));
  base::ProcessResult stop = Run({"-stop-running"});
  EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.result.exitCode, 0);
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
  EXPECT_TRUE(InOrder(Messages(), {
                                      "phase: preparing core (db, migrations, modules)",
                                      "phase: core prepared successfully",
                                      "phase: creating UI window",
                                      "phase: UI window created",
                                      "phase: setting up IPC activation listener",
                                      "phase: setting up system tray",
                                      "phase: system tray ready",
                                      "stop signal received, closing window",
                                      "phase: OnClose — beginning shutdown",
                                      "shutdown signal received",
                                      "stopping module checkout",
                                      "stopping module analytics",
                                      "event bus stopped",
                                      "closing store",
                                      "brisko-viza shutdown complete",
                                  }));
  // The loopback API and the replayers run with the window and stop before
  // the modules they read.
  EXPECT_TRUE(InOrder(Messages(), {
                                      "local API server starting",
                                      "offline sync started",
                                      "offline order sync started",
                                      "stop signal received, closing window",
                                      "offline sync stopped",
                                      "offline order sync stopped",
                                      "local API server stopping",
                                      "phase: OnClose — beginning shutdown",
                                      "stopping module checkout",
                                  }));
}

// A loopback TCP listener on a free port, standing for a till that already
// holds the API's port.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~HeldPort() { ::close(fd); }
};

// The API port comes from the environment, so two windowed runs on one
// machine each have their own; the default stays the fixed one.
TEST_F(EntryTest, TheLocalAPIListensOnThePortItIsGiven) {
  HeldPort held;
  ASSERT_GT(held.port, 0);
  int freePort = 0;
  {
    HeldPort probe;
    freePort = probe.port;
  }
  ASSERT_GT(freePort, 0);
  struct Case {
    const char* name;
    std::string value;
    std::string addr;  // where the server says it starts
    bool bound;
  };
  const Case cases[] = {
      {"a free port", std::to_string(freePort), "127.0.0.1:" + std::to_string(freePort), true},
      {"a port another program holds", std::to_string(held.port),
       "127.0.0.1:" + std::to_string(held.port), false},
      {"any free port", "0", "127.0.0.1:0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(DataDir());
    apiPort_ = c.value;
    Background& run = Start({}, "", /*display=*/true);
    ASSERT_TRUE(WaitForText(LogFile(), "phase: main thread entering the GUI main loop"));
    ASSERT_TRUE(WaitForText(LogFile(), "local API server starting"));
    auto starting = Records("local API server starting");
    ASSERT_EQ(starting.size(), 1u);
    EXPECT_EQ(starting[0].value("addr", ""), c.addr);
    if (c.bound && c.value != "0") {
      base::HttpClient http(base::HttpClientOptions{.timeout = std::chrono::seconds(20)});
      auto res =
          http.Do(base::Background(),
                  base::HttpRequest{.url = "http://127.0.0.1:" + c.value + "/api/v1/health"});
      ASSERT_THAT(res, IsOk());
      EXPECT_EQ(res->status, 200);
    }
    base::ProcessResult stop = Run({"-stop-running"});
    EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.result.exitCode, 0) << run.result.stdErr;
    EXPECT_EQ(Records("carrying on without the local API").size(), c.bound ? 0u : 1u);
    EXPECT_EQ(Records("local API server error").size(), c.bound ? 0u : 1u);
  }
}

// A value that is no port is said so, and the fixed port is used.
TEST_F(EntryTest, AnAPIPortThatIsNoPortIsIgnored) {
  // A number followed by more text: the value a lenient reader would take.
  // One windowed start: a second one at once after a stop does not come up
  // when other windowed runs go on beside it.
  for (const char* value : {"21 400"}) {
    SCOPED_TRACE(value);
    fs::remove_all(DataDir());
    apiPort_ = value;
    Background& run = Start({}, "", /*display=*/true);
    ASSERT_TRUE(WaitForText(LogFile(), "phase: main thread entering the GUI main loop"));
    ASSERT_TRUE(WaitForText(LogFile(), "local API server starting"));
    auto ignored = Records("ignoring an API port that is not a port number");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].value("variable", ""), "BRISKO_VIZA_API_PORT");
    EXPECT_EQ(ignored[0].value("value", ""), value);
    EXPECT_EQ(Records("local API server starting")[0].value("addr", ""), "127.0.0.1:21321");
    base::ProcessResult stop = Run({"-stop-running"});
    EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.result.exitCode, 0) << run.result.stdErr;
  }
}

// A signal to a windowed run ends it through the window's shutdown: the
// hosted services stop, then the close callback stops the modules and the
// process exits, within the shutdown watchdog's bound.
class WindowedSignalTest : public EntryTest {
 protected:
  // sig 0: "-stop-running" from a second process instead of a signal.
  void EndsOn(int sig);
};

void WindowedSignalTest::EndsOn(int sig) {
  Background& first = Start({}, "", /*display=*/true);
  ASSERT_TRUE(WaitForText(LogFile(), "phase: main thread entering the GUI main loop"));
  ASSERT_TRUE(WaitForText(LogFile(), "all modules started"));
  // The window task starts its services after the main loop is entered;
  // a stop before the last of them has started has fewer to stop.
  ASSERT_TRUE(WaitForText(LogFile(), "offline order sync started"));
  int pid = LockPID();
  ASSERT_GT(pid, 0);
  if (sig == 0) {
    base::ProcessResult stop = Run({"-stop-running"});
    EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
  } else {
    ASSERT_EQ(::kill(pid, sig), 0);
  }
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.result.exitCode, 0) << first.result.stdErr;
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
  EXPECT_TRUE(
      InOrder(Messages(), {sig == 0 ? "stop signal received, closing window"
                                    : "signal received, shutting the window down",
                           "receipt spooler stopped", "printer status polling stopped",
                           "phase: OnClose — beginning shutdown", "stopping module analytics",
                           "closing store", "brisko-viza shutdown complete"}));
  EXPECT_TRUE(
      InOrder(Messages(), {"phase: OnClose — beginning shutdown", "shutdown signal received"}))
      << "the modules stop after the window's services";
}

TEST_F(WindowedSignalTest, TerminateEndsTheRun) { EndsOn(SIGTERM); }
TEST_F(WindowedSignalTest, InterruptEndsTheRun) { EndsOn(SIGINT); }
TEST_F(WindowedSignalTest, StopRunningEndsTheRun) { EndsOn(0); }

// A module that uses its whole ten seconds to stop ends a windowed run
// through the shutdown watchdog: here the analytics queue's last flush, to an
// ingest endpoint that takes the request and never answers.
TEST_F(EntryTest, AShutdownPastTenSecondsEndsThroughTheWatchdog) {
  loopback::Server ingest;
  ASSERT_THAT(ingest.Start(), IsOk());
  ingest.Handle("/v1/events", [](const base::Context& ctx, const loopback::Request&) {
    ctx.WaitFor(std::chrono::minutes(5));
    return loopback::Response{.status = 204};
  });
  fs::create_directories(DataDir());
  ASSERT_THAT(
      base::WriteFileAtomic(DataDir() + "/brisko-viza.toml",
                            "[analytics]\nenabled = true\ningest_url = \"" + ingest.URL() + "\"\n"),
      IsOk());
  // An event an earlier run left queued, so the last flush has one to send.
  ASSERT_THAT(base::WriteFileAtomic(DataDir() + "/analytics_queue.jsonl",
                                    "{\"event\":\"left_by_an_earlier_run\"}\n"),
              IsOk());

  Background& run = Start({}, "", /*display=*/true);
  ASSERT_TRUE(WaitForText(LogFile(), "phase: main thread entering the GUI main loop"));
  ASSERT_TRUE(WaitForText(LogFile(), "all modules started"));
  // A signal, not -stop-running: that one ends a run still going after a
  // few seconds itself, before the watchdog would.
  const int pid = LockPID();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.result.exitCode, 1) << run.result.stdErr;
  EXPECT_GE(ingest.Hits("/v1/events"), 1) << "the flush reached the endpoint";
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock")) << "the lock is given back";
  EXPECT_TRUE(
      InOrder(Messages(), {"phase: OnClose — beginning shutdown", "stopping module analytics",
                           "shutdown timed out after 10s, force-exiting"}));
  EXPECT_TRUE(Records("brisko-viza shutdown complete").empty());
  // Fired at ten seconds, not before.
  auto closing = Records("phase: OnClose — beginning shutdown");
  auto fired = Records("shutdown timed out after 10s, force-exiting");
  ASSERT_EQ(closing.size(), 1u);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].value("level", ""), "ERROR");
  auto from = base::ParseRFC3339(closing[0].value("time", ""));
  auto to = base::ParseRFC3339(fired[0].value("time", ""));
  ASSERT_THAT(from, IsOk());
  ASSERT_THAT(to, IsOk());
  EXPECT_GE(*to - *from, std::chrono::seconds(10));
}

// What an X client on the test's display reports.
std::string XOutput(std::vector<std::string> argv) {
  auto r = base::Run(base::Background(),
                     base::ProcessSpec{.argv = std::move(argv),
                                       .env = {"DISPLAY=" + TestDisplay(), "PATH=/usr/bin:/bin"},
                                       .timeout = std::chrono::seconds(20)});
  return r.ok() ? r->stdOut : std::string();
}

TEST_F(EntryTest, WindowedRunOpensTheWindowAndASecondStartRaisesIt) {
  Background& first = Start({}, "", /*display=*/true);
  ASSERT_TRUE(WaitForText(LogFile(), "phase: main thread entering the GUI main loop"));
  ASSERT_TRUE(WaitForText(LogFile(), "all modules started"));
  // The window is on the X server, with its title and minimum size.
  std::string id;
  Eventually(
      [&] {
        std::string tree = XOutput({"xwininfo", "-root", "-tree"});
        size_t at = tree.find("\"Brisko Viza\"");
        if (at == std::string::npos) return false;
        size_t start = tree.rfind("0x", at);
        id = tree.substr(start, tree.find(' ', start) - start);
        return !id.empty();
      },
      kBound, std::chrono::milliseconds(50));
  ASSERT_FALSE(id.empty()) << "no window titled \"Brisko Viza\"";
  EXPECT_THAT(XOutput({"xprop", "-id", id, "WM_NORMAL_HINTS"}),
              HasSubstr("program specified minimum size: 800 by 600"));
  // No tray host here: the program says so and carries on.
  EXPECT_TRUE(InOrder(Messages(), {"phase: setting up system tray",
                                   "no system tray on this desktop, carrying on without one",
                                   "phase: system tray ready"}));

  base::ProcessResult second = Run({}, "", /*display=*/true);
  EXPECT_EQ(second.exitCode, 0) << second.stdErr;
  ASSERT_TRUE(WaitForText(LogFile(), "activation signal received, raising window"));
  EXPECT_FALSE(first.done.IsRaised());

  // The window manager's close button ends the run through the guarded
  // shutdown, on the window's task.
  ASSERT_THAT(ui::gui::testing::AskToClose(TestDisplay(), "Brisko Viza"), IsOk());
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.result.exitCode, 0) << first.result.stdErr;
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
  EXPECT_TRUE(InOrder(
      Messages(), {"window destroyed", "phase: OnClose — beginning shutdown",
                   "stopping module checkout", "closing store", "brisko-viza shutdown complete"}));
}

// Another X client destroying the window ends the run as a close would,
// instead of leaving a till with no window that a second start cannot raise.
TEST_F(EntryTest, AWindowDestroyedFromOutsideEndsTheRun) {
  Background& first = Start({}, "", /*display=*/true);
  ASSERT_TRUE(WaitForText(LogFile(), "phase: main thread entering the GUI main loop"));
  ASSERT_TRUE(WaitForText(LogFile(), "all modules started"));
  base::Status destroyed = base::Error("no window yet");
  Eventually(
      [&] {
        destroyed = ui::gui::testing::DestroyWindow(TestDisplay(), "Brisko Viza");
        return destroyed.ok();
      },
      kBound, std::chrono::milliseconds(50));
  ASSERT_THAT(destroyed, IsOk());
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.result.exitCode, 0) << first.result.stdErr;
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
  EXPECT_TRUE(InOrder(Messages(), {"window destroyed", "phase: OnClose — beginning shutdown",
                                   "closing store", "brisko-viza shutdown complete"}));
}

// A till whose X server goes away ends as a stop would: the modules stop, the
// store closes and the lock is given back, so it can be started again at
// once; the status and the log say that it did not end by choice.
TEST_F(EntryTest, ALostDisplayEndsTheRunThroughTheGuardedShutdown) {
  auto server = ui::gui::testing::Xvfb::Start();
  ASSERT_THAT(server, IsOk());
  display_ = (*server)->Display();
  Background& run = Start({}, "", /*display=*/true);
  ASSERT_TRUE(WaitForText(LogFile(), "phase: main thread entering the GUI main loop"));
  ASSERT_TRUE(WaitForText(LogFile(), "all modules started"));
  ASSERT_TRUE(WaitForText(LogFile(), "offline order sync started"));
  server->reset();  // the server ends and is reaped
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.result.termSignal, 0);
  EXPECT_EQ(run.result.exitCode, 1);
  EXPECT_THAT(run.result.stdErr, Not(HasSubstr("Sanitizer"))) << run.result.stdErr;
  EXPECT_THAT(run.result.stdErr, Not(HasSubstr("runtime error")));
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
  EXPECT_TRUE(InOrder(
      Messages(), {"display connection lost", "offline order sync stopped",
                   "phase: OnClose — beginning shutdown", "stopping module checkout",
                   "stopping module analytics", "closing store", "brisko-viza shutdown complete"}));
  auto lost = Records("display connection lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].value("level", ""), "ERROR");
  EXPECT_EQ(lost[0].value("display", ""), display_);
}

// A headless run that cannot get going says why on standard error, where a
// service's log collector finds it, and exits 1 with the lock given back.
TEST_F(EntryTest, AHeadlessRunThatFailsSaysApplicationError) {
  fs::create_directories(DataDir() + "/viza.db");  // no database can open there
  base::ProcessResult r = Run({"-headless"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.stdErr, HasSubstr("Brisko Viza: Application error: open store: "));
  EXPECT_TRUE(InOrder(Messages(), {"single-instance lock acquired", "app exited with error"}));
  EXPECT_EQ(Records("app exited with error").size(), 1u);
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
  // The next start is not held up by the failed one.
  fs::remove_all(DataDir() + "/viza.db");
  Background& next = Start({"-headless"});
  ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
  base::ProcessResult stop = Run({"-stop-running"});
  EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.result.exitCode, 0) << next.result.stdErr;
}

TEST_F(EntryTest, HeadlessEndsOnInterrupt) {
  Background& first = Start({"-headless"});
  ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
  ASSERT_EQ(::kill(LockPID(), SIGINT), 0);
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.result.exitCode, 0);
  EXPECT_TRUE(InOrder(
      Messages(), {"shutdown signal received", "closing store", "brisko-viza shutdown complete"}));
}

// Standard error is a pipe whose reader has gone, as with `2>&1 | head`: every
// log line after that fails to reach it, and the run goes on and ends cleanly.
TEST_F(EntryTest, AClosedStandardErrorDoesNotEndTheRun) {
  int errPipe[2];
  ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  ::close(errPipe[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // The default action, whatever this test process was started with.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipeOnly);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {VIZA_BINARY, "-headless"};
  std::vector<std::string> env = Env("", false);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, VIZA_BINARY, &actions, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(errPipe[1]);

  bool started = WaitForText(LogFile(), "\"all modules started\"");
  base::ProcessResult stop = Run({"-stop-running"});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(started);
  EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(InOrder(Messages(), {"all modules started", "stop signal received (headless mode)",
                                   "closing store", "brisko-viza shutdown complete"}));
  EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
}

// An instance that holds the lock but cannot be reached (its listener could
// not start, or its socket is gone) may still be selling: a second start
// says so and exits, and the running one is left alone.
TEST_F(EntryTest, AnInstanceThatDoesNotAnswerIsNeverEnded) {
  Background& running = Start({"-headless"});
  ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
  int runningPID = LockPID();
  ASSERT_TRUE(fs::remove(root_ + "/run/brisko-viza/BriskoViza-activate"));

  base::ProcessResult next = Run({"-headless"});
  EXPECT_EQ(next.exitCode, 1);
  EXPECT_THAT(next.stdErr,
              HasSubstr("Another instance appears to be running but is not responding."));
  EXPECT_EQ(::kill(runningPID, 0), 0) << "the running instance was ended";
  EXPECT_EQ(LockPID(), runningPID);
  EXPECT_TRUE(InOrder(Messages(),
                      {"all modules started", "could not notify existing instance",
                       "zombie recovery: the instance holding the lock is running; it is not ended",
                       "cannot recover from stuck instance"}));

  ASSERT_EQ(::kill(runningPID, SIGTERM), 0);
  ASSERT_TRUE(running.Wait());
  EXPECT_EQ(running.result.exitCode, 0);
  EXPECT_EQ(running.result.termSignal, 0);
}

// With the runtime folder taken by someone else, the running till cannot be
// reached over its socket. -stop-running then asks it with SIGTERM, as a
// service manager would, and it ends through its own shutdown: never killed.
TEST_F(EntryTest, StopRunningAsksAnInstanceItCannotReachWithSIGTERM) {
  const std::string sockDir = root_ + "/run/brisko-viza";
  struct Case {
    const char* name;
    bool windowed;
    bool otherUser;  // else a file where the folder should be
    std::string reason;
  };
  const Case cases[] = {
      {"the folder belongs to another user", false, true,
       sockDir + " belongs to uid 65534, not to this user (uid " + std::to_string(::geteuid()) +
           "); refusing to use it"},
      {"a file where the folder should be", false, false,
       sockDir + " is not a directory; refusing to use it"},
      {"windowed, the folder belongs to another user", true, true,
       sockDir + " belongs to uid 65534, not to this user (uid " + std::to_string(::geteuid()) +
           "); refusing to use it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherUser && ::geteuid() != 0) continue;  // only root can give a folder away
    fs::remove_all(sockDir);
    fs::remove_all(DataDir());
    if (c.otherUser) {
      fs::create_directories(sockDir);
      ASSERT_EQ(::chown(sockDir.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_THAT(base::WriteFileAtomic(sockDir, ""), IsOk());
    }
    Background& running = c.windowed ? Start({}, "", /*display=*/true) : Start({"-headless"});
    ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
    if (c.windowed) {
      ASSERT_TRUE(WaitForText(LogFile(), "offline order sync started"));
    }
    ASSERT_TRUE(WaitForText(LogFile(), "could not start activation listener"));
    int pid = LockPID();
    ASSERT_GT(pid, 0);

    base::ProcessResult stop = Run({"-stop-running"});
    EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
    EXPECT_EQ(stop.stdOut, "Stopped Brisko Viza runtime for the production profile (PID " +
                               std::to_string(pid) +
                               ", by SIGTERM: its command channel could not be reached: connect "
                               "to named pipe: " +
                               c.reason + ").\n");
    ASSERT_TRUE(running.Wait());
    EXPECT_EQ(running.result.termSignal, 0) << "the running instance was killed";
    EXPECT_EQ(running.result.exitCode, 0) << running.result.stdErr;
    EXPECT_FALSE(fs::exists(DataDir() + "/brisko-viza.lock"));
    EXPECT_TRUE(InOrder(Messages(),
                        {"all modules started", "closing store", "brisko-viza shutdown complete"}));
  }
}

// One that is asked and does not end is left running, and -stop-running
// says so and fails.
TEST_F(EntryTest, StopRunningLeavesAnInstanceThatDoesNotEndAndSaysSo) {
  Background& running = Start({"-headless"});
  ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
  int pid = LockPID();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(fs::remove(root_ + "/run/brisko-viza/BriskoViza-activate"));
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);  // alive, holding its lock, answering nothing

  base::ProcessResult stop = Run({"-stop-running"});
  EXPECT_EQ(stop.exitCode, 1);
  EXPECT_THAT(stop.stdErr, HasSubstr("Failed to stop Brisko Viza (production profile): the "
                                     "running instance (PID " +
                                     std::to_string(pid) + ") was sent SIGTERM"));
  EXPECT_THAT(stop.stdErr, HasSubstr("but is still running after 20s; it was left running"));
  EXPECT_TRUE(platform::singleinstance::ProcessExists(pid));
  EXPECT_EQ(LockPID(), pid);

  // Woken, it takes the SIGTERM it was sent and ends through its shutdown.
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(running.Wait());
  EXPECT_EQ(running.result.termSignal, 0);
  EXPECT_EQ(running.result.exitCode, 0) << running.result.stdErr;
}

// A windowed start on a full disk says what is wrong in a window (zenity,
// here a stand-in that records what it was asked to show), not only on
// standard error.
TEST_F(EntryTest, AWindowedStartOnAFullDiskSaysSoInAWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string bin = root_ + "/bin";
  const std::string shown = root_ + "/zenity-args";
  fs::create_directories(bin);
  ASSERT_THAT(base::WriteFileAtomic(bin + "/zenity",
                                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shown + "\n", 0755),
              IsOk());
  extraPath_ = bin + ":";
  // A small file system, filled up.
  auto fill = [](const std::string& dir) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) return false;
    std::ofstream f(dir + "/filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (f.write(chunk.data(), chunk.size())) f.flush();
    return true;
  };
  struct Case {
    const char* name;
    std::string fullDir;  // mounted full
    std::string begins;   // of the message
    std::string folder;   // the hint names it
  };
  const Case cases[] = {
      {"the data folder's disk", root_ + "/local", "Failed to start: lock file: ", DataDir()},
      {"the database's disk", root_ + "/dbdisk",
       "Application error: prepare: open store: ", root_ + "/dbdisk/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(shown);
    ASSERT_TRUE(fill(c.fullDir));
    if (c.fullDir != root_ + "/local") {
      fs::create_directories(DataDir());
      ASSERT_THAT(base::WriteFileAtomic(DataDir() + "/brisko-viza.toml",
                                        "[app]\ndata_dir = \"" + c.folder + "\"\n"),
                  IsOk());
    }
    base::ProcessResult r = Run({}, "", /*display=*/true);
    ::umount2(c.fullDir.c_str(), MNT_DETACH);
    EXPECT_EQ(r.exitCode, 1) << r.stdErr;
    auto args = base::ReadFile(shown);
    ASSERT_THAT(args, IsOk()) << "no window was asked for; stderr: " << r.stdErr;
    EXPECT_THAT(*args, HasSubstr("--error\n"));
    EXPECT_THAT(*args, HasSubstr("--title=Brisko Viza\n"));
    EXPECT_THAT(*args, HasSubstr("--text=" + c.begins));
    EXPECT_THAT(*args, HasSubstr("\n\nThe disk that holds " + c.folder +
                                 " is full. Free some space on it, then start Brisko Viza "
                                 "again.\n"));
    fs::remove_all(DataDir());
  }
}

TEST_F(EntryTest, RecoveryNeverTouchesAnotherProfileNorFreesAHeldLock) {
  // An instance of another profile runs; in this profile a lock is held by a
  // process that does not answer (this test), naming the other's PID.
  Background& other = Start({"-headless"}, "other");
  ASSERT_TRUE(WaitForText(LogFile("other"), "\"all modules started\""));
  int otherPID = LockPID("other");
  fs::create_directories(DataDir());
  int fd = ::open((DataDir() + "/brisko-viza.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::string content = std::to_string(otherPID) + "\n";
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

  base::ProcessResult r = Run({"-headless"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.stdErr, HasSubstr("lock still held after force removal"));
  EXPECT_THAT(
      r.stdErr,
      HasSubstr("Brisko Viza: Another instance appears to be running but is not responding.\n"
                "Please check the system monitor for the process brisko-viza and end it, then "
                "try again."));
  EXPECT_THAT(r.stdErr, Not(HasSubstr(".exe")));
  EXPECT_TRUE(platform::singleinstance::ProcessExists(otherPID));
  EXPECT_TRUE(fs::exists(DataDir() + "/brisko-viza.lock"));
  EXPECT_FALSE(fs::exists(DataDir() + "/viza.db"));
  ::close(fd);

  base::ProcessResult stop = Run({"-stop-running"}, "other");
  EXPECT_EQ(stop.stdOut, "Stopped Brisko Viza runtime for the other profile (PID " +
                             std::to_string(otherPID) + ").\n");
  ASSERT_TRUE(other.Wait());
  EXPECT_EQ(other.result.exitCode, 0);
}

TEST_F(EntryTest, ConcurrentStartsLeaveOneRunningAndEndNobody) {
  constexpr int kStarts = 20;
  struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<base::ProcessResult> results;
  } finished;
  base::CancelContext ctx = base::WithCancel(base::Background());
  base::ProcessSpec spec{.argv = {VIZA_BINARY, "-headless"}, .env = Env("", false)};
  std::vector<std::jthread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(base::Spawn("start", [&] {
      auto r = base::Run(ctx.ctx, spec);
      std::lock_guard lock(finished.mu);
      finished.results.push_back(r.ok() ? *r : base::ProcessResult{});
      finished.cv.notify_all();
    }));
  }
  auto count = [&] {
    std::lock_guard lock(finished.mu);
    return finished.results.size();
  };
  {
    std::unique_lock lock(finished.mu);
    finished.cv.wait_for(lock, 3 * kBound, [&] { return finished.results.size() >= kStarts - 1; });
  }
  // Every start but one handed over to that one and ended cleanly.
  ASSERT_EQ(count(), static_cast<size_t>(kStarts - 1));
  for (const base::ProcessResult& r : finished.results) {
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.stdErr;
  }
  ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
  int pid = LockPID();
  ASSERT_GT(pid, 0);
  base::ProcessResult stop = Run({"-stop-running"});
  EXPECT_EQ(stop.stdOut, "Stopped Brisko Viza runtime for the production profile (PID " +
                             std::to_string(pid) + ").\n");
  {
    std::unique_lock lock(finished.mu);
    finished.cv.wait_for(lock, kBound, [&] { return finished.results.size() == kStarts; });
  }
  ASSERT_EQ(count(), static_cast<size_t>(kStarts));
  EXPECT_EQ(finished.results.back().exitCode, 0) << finished.results.back().stdErr;
  EXPECT_EQ(finished.results.back().termSignal, 0);
  ctx.cancel();
  starts.clear();

  std::vector<std::string> messages = Messages();
  auto occurrences = [&](const std::string& m) {
    return std::count(messages.begin(), messages.end(), m);
  };
  EXPECT_EQ(occurrences("single-instance lock acquired"), 1);
  EXPECT_EQ(occurrences("another instance is already running, signalling activation"), kStarts - 1);
  EXPECT_EQ(occurrences("could not notify existing instance"), 0);
  EXPECT_EQ(occurrences("zombie recovery: terminating zombie process"), 0);
}

// The test holds the lock as an instance does in the moment between taking it
// and listening; a start meanwhile keeps asking instead of taking it for stuck.
TEST_F(EntryTest, AStartWaitsForAnInstanceThatIsStillStarting) {
  enum class Then { kListen, kRelease };
  for (Then then : {Then::kListen, Then::kRelease}) {
    SCOPED_TRACE(then == Then::kListen ? "the holder starts listening" : "the holder ends");
    fs::remove_all(DataDir());
    fs::create_directories(DataDir());
    int lockFd =
        ::open((DataDir() + "/brisko-viza.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
    std::string content = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::write(lockFd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));

    Background& next = Start({"-headless"});
    ASSERT_TRUE(
        WaitForText(LogFile(), "another instance is already running, signalling activation"));
    if (then == Then::kListen) {
      std::string dir = root_ + "/run/brisko-viza";
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0700);
      int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = dir + "/BriskoViza-activate";
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
          << std::strerror(errno);
      ASSERT_EQ(::listen(sock, 4), 0);
      pollfd p{sock, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
      int conn = ::accept(sock, nullptr, nullptr);
      ASSERT_GE(conn, 0);
      char line[32] = {};
      pollfd c{conn, POLLIN, 0};
      ASSERT_EQ(::poll(&c, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1);
      ASSERT_GT(::read(conn, line, sizeof line - 1), 0);
      EXPECT_STREQ(line, "activate\n");
      ::close(conn);
      ASSERT_TRUE(next.Wait());
      EXPECT_EQ(next.result.exitCode, 0) << next.result.stdErr;
      ::close(sock);
      ::unlink(path.c_str());
      ::close(lockFd);
    } else {
      ::close(lockFd);
      ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
      EXPECT_TRUE(InOrder(Messages(), {"another instance is already running, signalling activation",
                                       "the other instance ended before it answered",
                                       "single-instance lock acquired", "all modules started"}));
      base::ProcessResult stop = Run({"-stop-running"});
      EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
      ASSERT_TRUE(next.Wait());
      EXPECT_EQ(next.result.exitCode, 0) << next.result.stdErr;
    }
    std::vector<std::string> messages = Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "could not notify existing instance"),
              0);
  }
}

TEST(CommandGateTest, CommandsBeforeTheRunCanActAreKeptForIt) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // commands that arrive before Open
    int activations, stops;           // what Open then does
  };
  const Case cases[] = {
      {"nothing came", {}, 0, 0},
      {"activations collapse", {"activate", "activate", "activate"}, 1, 0},
      {"a stop is never lost", {"stop"}, 0, 1},
      {"a stop wins", {"activate", "stop", "activate"}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandGate gate;
    platform::singleinstance::CommandHandlers handlers = gate.Handlers();
    for (const std::string& cmd : c.before) (cmd == "stop" ? handlers.Stop : handlers.Activate)();
    std::mutex mu;
    int activations = 0, stops = 0;
    base::Signal acted;
    gate.Open({
        .Activate =
            [&] {
              std::lock_guard lock(mu);
              ++activations;
              acted.Raise();
            },
        .Stop =
            [&] {
              std::lock_guard lock(mu);
              ++stops;
              acted.Raise();
            },
    });
    if (c.activations + c.stops > 0) {
      ASSERT_TRUE(acted.WaitFor(kBound));
    }
    // Once open, every command reaches its handler, on the caller's thread.
    handlers.Activate();
    handlers.Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(activations, c.activations + 1);
    EXPECT_EQ(stops, c.stops + 1);
  }
}

// Every directory and file of the data directory, with its mode; symbolic
// links are listed with their own mode and not followed.
std::map<std::string, mode_t> Modes(const std::string& dir) {
  std::map<std::string, mode_t> out;
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) out["."] = st.st_mode & 07777;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().lexically_relative(dir).string()] =
        S_ISLNK(st.st_mode) ? 0777 : st.st_mode & 07777;
  }
  return out;
}

TEST_F(EntryTest, TheDataDirectoryIsPrivateToItsUser) {
  std::string outside = root_ + "/shared.txt";
  ASSERT_THAT(base::WriteFileAtomic(outside, "x", 0644), IsOk());
  for (bool loosened : {false, true}) {
    SCOPED_TRACE(loosened ? "over a tree an older build left open" : "a first start");
    if (loosened) {
      // As the earlier build left it, with a link to a file that is not ours
      // to change.
      for (const auto& e : fs::recursive_directory_iterator(DataDir())) {
        ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
      }
      ::chmod(DataDir().c_str(), 0755);
      fs::create_symlink(outside, DataDir() + "/link");
    }
    Background& first = Start({"-headless"});
    ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\"", loosened ? 2 : 1));
    std::map<std::string, mode_t> modes = Modes(DataDir());
    for (const char* name : {".", "brisko-viza.lock", "brisko-viza.log", "brisko-viza.toml",
                             "viza.db", "viza.db-wal", "viza.db-shm"}) {
      EXPECT_TRUE(modes.contains(name)) << name;
    }
    for (const auto& [name, mode] : modes) {
      if (name == "link") continue;
      struct stat st;
      ASSERT_EQ(::lstat((DataDir() + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(mode, S_ISDIR(st.st_mode) ? 0700u : 0600u) << name;
    }
    base::ProcessResult stop = Run({"-stop-running"});
    EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(first.result.exitCode, 0) << first.result.stdErr;
  }
  struct stat st;
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A headless run hosts the modules only: none of what a windowed run's
// services start (print stack, cloud print handler, loopback API, offline
// replayers) is there, from start to shutdown.
TEST_F(EntryTest, AHeadlessRunBuildsNoPrintStackAndNoLoopbackAPI) {
  Background& run = Start({"-headless"});
  ASSERT_TRUE(WaitForText(LogFile(), "\"all modules started\""));
  base::ProcessResult stop = Run({"-stop-running"});
  EXPECT_EQ(stop.exitCode, 0) << stop.stdErr;
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.result.exitCode, 0) << run.result.stdErr;
  const std::vector<std::string> all = Messages();
  ASSERT_TRUE(InOrder(all, {"all modules started", "brisko-viza shutdown complete"}));
  for (const char* started : {"phase: creating UI window", "printer status polling started",
                              "cloud receipt handler started", "local API server starting",
                              "offline sync started", "offline order sync started"}) {
    EXPECT_THAT(all, Not(::testing::Contains(std::string(started)))) << started;
  }
}

}  // namespace
}  // namespace viza::entry::main_test
