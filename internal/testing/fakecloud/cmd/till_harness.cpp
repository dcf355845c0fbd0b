/*
 * Runs a fake cloud as a child process on loopback and prepares a database, config file,
 * environment and virtual X display for a till, with its files under one temporary directory.
 * SetUp creates the directory and display, then StartCloud spawns the server and learns its
 * address and pairing code by reading back its captured output. SeedTill has to follow StartCloud,
 * because the config it writes embeds baseURL_. TillEnv then supplies the variables that lead a
 * till to those files. TearDown stops the server before it deletes the directory the server writes
 * to.
 */
#include "internal/testing/fakecloud/cmd/till_harness.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/fileutil.h"
#include "internal/base/log.h"
#include "internal/base/matchers.h"
#include "internal/modules/print/printer.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"

extern char** environ;

namespace viza::testing::fakecloud {

namespace fs = std::filesystem;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::viza::testing::Eventually;

// Packs the colour as RGBA with an opaque alpha in the low byte: R=0x12, G=0x34, B=0x56 gives
// 0x123456FF.
std::uint32_t Hex(ui::gui::Color c) {
  return std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | 0xFF;
}

// Walks back one newline per pass. The loop runs lines + 1 times because the first hit is normally
// the newline that ends the text: "a\nb\nc\n" with lines = 2 stops at the newline after "a" and
// keeps "b\nc\n". Text with too few newlines comes back whole, without the ellipsis.
std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return "…\n" + text.substr(at + 1);
}

void TillHarness::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / (options_.tempPrefix + "-XXXXXX")).string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // mkdtemp fills in the X's in place, so root_ is taken only after it succeeds. Until then root_
  // stays empty, which TearDown checks before removing anything.
  root_ = tmpl;
  for (const char* d : {"run", "home", "local", "config", "data"}) {
    fs::create_directories(root_ / d);
  }
  ::chmod((root_ / "run").c_str(), 0700);
  auto x = ui::gui::testing::Xvfb::Start({1600, 1000});
  ASSERT_THAT(x, IsOk());
  xvfb_ = std::move(x).value();
  display_ = xvfb_->Display();
}

void TillHarness::TearDown() {
  StopCloud();
  xvfb_.reset();
  if (!root_.empty()) fs::remove_all(root_);
}

void TillHarness::StopCloud() {
  // Makes a second stop harmless, and keeps kill away from pid 0, which would signal the whole
  // process group of the test.
  if (cloudPID_ <= 0) return;
  ::kill(cloudPID_, SIGTERM);
  int st = 0;
  ::waitpid(cloudPID_, &st, 0);
  cloudPID_ = 0;
  // A cloud that dies from the signal itself fails this check; it has to handle SIGTERM and exit
  // with 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "fake cloud status " << st;
}

// A port for the fake cloud below the kernel's ephemeral range, so that the
// outgoing connections of the tests beside this one cannot take it while the
// cloud is down for a restart.
std::string TillHarness::QuietPort() const {
  // The process id spreads the starting points of parallel test processes, and the counter is
  // shared by all harnesses in one process. With pid 100 and lane 0 it starts at 20200, which
  // gives port 28200, then 28201; results wrap within 20000 to 31999.
  static std::atomic<unsigned> next{20000 + unsigned(::getpid()) % 6000 * 2 + options_.portLane};
  return std::to_string(next.fetch_add(1) % 12000 + 20000);
}

// An empty port means a fresh one from QuietPort on each attempt, up to 20. A given port, as for a
// restart at the same address, gets a single attempt, since moving elsewhere would break a till
// already configured with the old URL.
void TillHarness::StartCloud(const std::string& port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    bool bound = false;
    ASSERT_NO_FATAL_FAILURE(SpawnCloud(port.empty() ? QuietPort() : port, &bound));
    if (bound) break;
    ASSERT_TRUE(port.empty()) << "the fake cloud could not listen again on port " << port << ":\n"
                              << CloudTail();
  }
  ASSERT_GT(cloudPID_, 0) << "no port was free for the fake cloud";
  baseURL_ = Printed("listening on ");
  code_ = Printed("pairing code: ");
  ASSERT_EQ(code_.size(), 6u) << CloudTail();
}

void TillHarness::SpawnCloud(const std::string& port, bool* bound) {
  const std::string out = (root_ / "fakecloud.out").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Truncating here keeps the lines of an earlier run from being mistaken for the new server's
  // address or code. Descriptor 1 must be opened before it is duplicated to 2, so that errors land
  // in the same file.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> args = {VIZA_FAKECLOUD, "-listen", "127.0.0.1:" + port,
                                   "-seed",        "demo",    "-no-online-orders"};
  args.insert(args.end(), options_.cloudFlags.begin(), options_.cloudFlags.end());
  args.insert(args.end(), {"-state", (root_ / "fakecloud-state.json").string(), "-request-log",
                           (root_ / "fakecloud-requests.jsonl").string()});
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, VIZA_FAKECLOUD, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  bool exited = false;
  ASSERT_TRUE(Eventually(
      [&] {
        // This call also reaps the child, so cloudPID_ must not be set on this path, or StopCloud
        // would signal and wait for a process that is gone.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return exited = true;
        return !Printed("pairing code: ").empty() && !Printed("listening on ").empty() &&
               !Printed("request log: ").empty();
      },
      kBound, kPoll))
      << "the fake cloud did not start:\n"
      << CloudTail();
  if (exited) {
    // An early exit is tolerated only when the output mentions "listen on", taken as a failed
    // bind; *bound stays false and StartCloud decides whether to retry. The normal "listening on"
    // line does not contain that text.
    ASSERT_THAT(CloudOutput(), HasSubstr("listen on")) << "the fake cloud stopped at its start";
    return;
  }
  cloudPID_ = pid;
  *bound = true;
}

std::string TillHarness::CloudOutput() const {
  auto text = base::ReadFile((root_ / "fakecloud.out").string());
  // An unreadable file counts as no output yet, which lets the start-up poll simply try again.
  return text.ok() ? *text : std::string();
}

std::string TillHarness::Printed(std::string_view prefix) const {
  std::string text = CloudOutput();
  size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  size_t start = at + prefix.size();
  size_t nl = text.find('\n', start);
  // A line without its newline may still be half written, so it is reported as absent rather than
  // cut short.
  if (nl == std::string::npos) return "";
  return text.substr(start, nl - start);
}

void TillHarness::SeedTill(std::string_view mode) {
  fs::create_directories(DataDir());
  ::chmod(DataDir().c_str(), 0700);
  // The migrations' lines would only bury a failure's message.
  const base::Logger logger = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger());
  // A failed ASSERT returns from the function at once, so a destructor puts the logger back on
  // every path.
  struct Restore {
    base::Logger logger;
    ~Restore() { base::SetDefaultLogger(logger); }
  } restore{logger};
  auto opened = store::Open((DataDir() / "viza.db").string());
  ASSERT_THAT(opened, IsOk());
  std::shared_ptr<store::Store> db = std::move(opened).value();
  ASSERT_THAT(store::RunMigrations(base::Background(), *db), IsOk());
  // An empty mode stores "false" and an empty last mode; any other value stores "true" and the
  // mode itself. Replacing rows lets this work whether or not the migrations already inserted
  // these keys.
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"ui.remember_mode", mode.empty() ? "false" : "true"},
        {"ui.last_mode", std::string(mode)}}) {
    ASSERT_THAT(db->Exec(base::Background(),
                         "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, "
                         "datetime('now'))",
                         key, value),
                IsOk());
  }
  print::Printer p;
  p.Name = "Front Receipt";
  p.Driver = "cups";
  p.Address = "front-receipt";
  p.Type = std::string(print::kPrinterTypeReceipt);
  p.IsDefault = true;
  print::PrinterRepo printers(*db);
  ASSERT_THAT(printers.Save(base::Background(), p), IsOk());
  // The database is closed here so that the till can open the file without this connection still
  // holding it.
  ASSERT_THAT(db->Close(), IsOk());

  const std::string config = "[connect]\nbase_url = \"" + baseURL_ +
                             "\"\n[auth]\nfirebase_api_key = \"demo-web-key\"\n"
                             "identity_toolkit_url = \"" +
                             baseURL_ + "\"\nsecure_token_url = \"" + baseURL_ + "/v1/token\"\n";
  ASSERT_THAT(base::WriteFileAtomic((root_ / "viza.toml").string(), config, 0600), IsOk());
}

// Needs SetUp for root_ and display_. The home and XDG directories keep the till off the user's
// own files, the empty WAYLAND_DISPLAY steers it to the virtual X display, and CUPS_SERVER names a
// socket under root_ that nothing here creates, so printing does not reach the host's CUPS.
std::vector<std::string> TillHarness::TillEnv() const {
  return {"LOCALAPPDATA=" + (root_ / "local").string(),
          "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
          "XDG_CONFIG_HOME=" + (root_ / "config").string(),
          "XDG_DATA_HOME=" + (root_ / "data").string(),
          "HOME=" + (root_ / "home").string(),
          "BRISKO_VIZA_PROFILE=",
          "BRISKO_VIZA_CONFIG_FILE=" + (root_ / "viza.toml").string(),
          "BRISKO_VIZA_TELEMETRY_DSN=",
          "BRISKO_VIZA_API_PORT=0",
          "DISPLAY=" + display_,
          "WAYLAND_DISPLAY=",
          "CUPS_SERVER=" + (root_ / "no-cups.sock").string(),
          "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
}

base::Result<base::Image> TillHarness::Grab() const {
  return ui::gui::testing::GrabTopLevel(display_, kTitle);
}

}  // namespace viza::testing::fakecloud
