/*
 * Runs real programs, mostly short /bin/sh scripts, through base::Run and StartDetached and checks
 * the captured output, exit status, ending signal and error. Tests that must act on a live child
 * pair a TempDir with a ReadySignal: the script writes into the FIFO, a second thread waits for
 * that and cancels the context, and the main thread stays inside Run until it returns. Several
 * runs that could hang are timed against one shared bound, well below the 60 seconds their
 * children would sleep. The detached test reads /proc and so depends on Linux.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"

namespace viza::base::process_test {
namespace {

using ::testing::HasSubstr;
using ::viza::base::testing::ErrorIs;
using ::viza::base::testing::HasErrorText;
using ::viza::base::testing::IsOk;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Generous: a cancelled run must come back long before this.
constexpr auto kPromptly = seconds(10);

// Fails the test but returns an empty result when Run gives an error, so the caller's checks still
// execute. A child that exits with 3 or dies from a signal still comes back as a value here; that
// outcome is read from Err().
ProcessResult MustRun(const ProcessSpec& spec, const Context& ctx = Background()) {
  Result<ProcessResult> r = base::Run(ctx, spec);
  EXPECT_THAT(r, IsOk());
  return r.ok() ? std::move(r).value() : ProcessResult{};
}

// The script is one argv element that the shell parses, so quoting, redirection and $ work here,
// unlike in arguments passed straight to a program.
ProcessSpec Sh(std::string script) {
  return ProcessSpec{.argv = {"/bin/sh", "-c", std::move(script)}};
}

// Owns a fresh folder and deletes it with its contents. Declare it before the objects that use it:
// locals are destroyed in reverse order, so a ReadySignal closes its FIFO before the folder goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "viza-process-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A FIFO the child writes "ready" into once it is running, so a test can act
// on a started child without sleeping.
class ReadySignal {
 public:
  // The FIFO must exist before the child starts, or the shell's > would create an ordinary file of
  // that name.
  explicit ReadySignal(const TempDir& dir) : path_(dir.path() + "/ready") {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, and the child that writes is started
    // later. Holding the read end open also lets the child's own open go through at once.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd_, 0);
  }
  ~ReadySignal() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // Waits for the child's line, up to the bound.
  bool Wait() {
    pollfd p{fd_, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + kPromptly;
    // Each poll lasts at most 100 ms, so the deadline is looked at again even when nothing
    // arrives.
    while (std::chrono::steady_clock::now() < end) {
      // Until a writer opens the FIFO, poll reports a hang-up at once.
      if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        char c;
        // One byte is proof enough that the child is running; the rest of the line is left unread.
        if (::read(fd_, &c, 1) == 1) return true;
      }
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(ProcessRun, CapturesBothStreamsAndStatus) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    const char* out;
    const char* err;
    int exitCode;
    const char* errText;
  };
  // In the last case cat must see end of input at once although no text is given; otherwise the
  // run would wait on whatever input the child had.
  const Case cases[] = {
      {"true", {.argv = {"true"}}, "", "", 0, ""},
      {"false", {.argv = {"false"}}, "", "", 1, "exit status 1"},
      {"both streams", Sh("printf out; printf err >&2; exit 3"), "out", "err", 3, "exit status 3"},
      {"no input", Sh("cat; echo end"), "end\n", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = MustRun(c.spec);
    EXPECT_EQ(r.stdOut, c.out);
    EXPECT_EQ(r.stdErr, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.termSignal, 0);
    // A plain non-zero exit is not an interruption: exit 3 leaves this field OK and shows only
    // through Err().
    EXPECT_THAT(r.interrupted, IsOk());
    if (c.exitCode == 0) {
      EXPECT_THAT(r.Err(), IsOk());
    } else {
      EXPECT_THAT(r.Err(), ErrorIs(kProcessFailed));
      EXPECT_THAT(r.Err(), HasErrorText(c.errText));
    }
  }
}

TEST(ProcessRun, ReportsTheEndingSignal) {
  // $$ is the shell's own process id, so the direct child itself dies from the signal and has no
  // exit status to report, hence the -1 below.
  ProcessResult r = MustRun(Sh("kill -TERM $$"));
  EXPECT_EQ(r.termSignal, SIGTERM);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_THAT(r.Err(), HasErrorText("signal: terminated"));
}

TEST(ProcessRun, ArgumentsArriveUnchanged) {
  TempDir dir;
  // Three of the arguments would create this file if a shell ever interpreted them.
  const std::string marker = dir.path() + "/pwned";
  const std::vector<std::string> args = {"two words",
                                         "\"double\"",
                                         "it's",
                                         "a;b",
                                         "$(touch " + marker + ")",
                                         "`touch " + marker + "`",
                                         "",
                                         "*",
                                         "$HOME",
                                         "back\\slash",
                                         "new\nline",
                                         "| cat",
                                         "&& touch " + marker};
  // printf receives the four characters %s\0 and reuses that format for every argument, ending
  // each one with a NUL. No argument can contain a NUL, so the output splits without ambiguity,
  // even for the one with a newline.
  ProcessSpec spec{.argv = {"printf", "%s\\0"}};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  ProcessResult r = MustRun(spec);
  std::vector<std::string> got;
  std::string cur;
  // The empty argument shows up as two NULs in a row and becomes an empty entry, so the count
  // still matches.
  for (char c : r.stdOut) {
    if (c == '\0') {
      got.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  EXPECT_EQ(got, args);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcessRun, InputDirectoryEnvironmentAndMergedOutput) {
  TempDir dir;
  ProcessResult fed = MustRun({.argv = {"cat"}, .stdinText = "line one\nline two"});
  EXPECT_EQ(fed.stdOut, "line one\nline two");

  ProcessSpec where = Sh("pwd; printf '%s|%s\\n' \"$VIZA_X\" \"$HOME\"");
  where.dir = dir.path();
  where.env = {"VIZA_X=a b;c", "HOME=/nowhere"};
  ProcessResult w = MustRun(where);
  // The temporary folder may be reached through a symbolic link, while the expected output is the
  // resolved path.
  EXPECT_EQ(w.stdOut, fs::canonical(dir.path()).string() + "\na b;c|/nowhere\n");

  // The order 1, 2, 3, 4 survives only if both streams share one pipe; two pipes joined afterwards
  // would lose it.
  ProcessSpec merged = Sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  merged.mergeStderr = true;
  ProcessResult m = MustRun(merged);
  EXPECT_EQ(m.stdOut, "1\n2\n3\n4\n");
  EXPECT_EQ(m.stdErr, "");

  // A child that never reads its input does not hang the run.
  ProcessSpec ignores = Sh("exit 0");
  // 1 MiB is more than a pipe normally holds, so the write cannot finish before the child exits.
  // The broken pipe must then count as the end of feeding, not as a failed run.
  ignores.stdinText = std::string(1 << 20, 'x');
  EXPECT_EQ(MustRun(ignores).exitCode, 0);
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
  constexpr size_t kMiB = 1 << 20;
  // The child fills standard output before it touches standard error, so reading one stream to its
  // end before the other could block both sides.
  ProcessResult r = MustRun(Sh("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"));
  EXPECT_EQ(r.stdOut.size(), kMiB);
  EXPECT_EQ(r.stdErr.size(), kMiB);

  // Input and output at once: cat's output fills the pipe while we still write.
  std::string in(kMiB, '\0');
  // The repeating alphabet makes lost or reordered pieces visible, which a single repeated byte
  // would hide.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>('a' + i % 26);
  ProcessSpec echo = Sh("cat; cat /dev/zero | head -c 1048576 >&2");
  echo.stdinText = in;
  ProcessResult e = MustRun(echo);
  // Compared as a bool so that a mismatch prints the size and not a megabyte of text.
  EXPECT_TRUE(e.stdOut == in) << e.stdOut.size();
  EXPECT_EQ(e.stdErr.size(), kMiB);
}

TEST(ProcessRun, StartFailures) {
  TempDir dir;
  EXPECT_THAT(base::Run(Background(), {.argv = {"viza-no-such-program"}}),
              ErrorIs(kExecutableNotFound));
  EXPECT_THAT(base::Run(Background(), {.argv = {dir.path() + "/missing"}}),
              ErrorIs(kExecutableNotFound));
  const std::string plain = dir.path() + "/not-executable";
  // The stream creates the file without execute permission, and the temporary closes it at the end
  // of the statement, before Run looks at it.
  std::ofstream(plain) << "#!/bin/sh\n";
  EXPECT_THAT(base::Run(Background(), {.argv = {plain}}), ::testing::Not(IsOk()));
  Result<ProcessResult> noDir =
      base::Run(Background(), {.argv = {"true"}, .dir = dir.path() + "/gone"});
  EXPECT_THAT(noDir, ::testing::Not(IsOk()));
  // A missing working folder must stay distinguishable from a missing program, though the system
  // reports both as "no such file".
  EXPECT_FALSE(Is(noDir, kExecutableNotFound));
  EXPECT_THAT(base::Run(Background(), ProcessSpec{}), ::testing::Not(IsOk()));

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // With the context cancelled beforehand, Run itself fails; a cancel during the run gives a
  // result whose interrupted field is set instead.
  EXPECT_THAT(base::Run(ctx, {.argv = {"true"}}), ErrorIs(kCanceled));
}

TEST(ProcessRun, CancelEndsTheChildPromptlyAndKeepsItsOutput) {
  TempDir dir;
  ReadySignal ready(dir);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(ready.Wait());
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // "partial" is written before the ready line, so it is already in the pipe when the cancel can
  // come. In the other order the output check would be a race.
  ProcessResult r = MustRun(Sh("echo partial; echo ready > " + ready.path() + "; sleep 60"), ctx);
  // If the child never signals, Wait gives up at the bound and the cancel still happens, so the
  // join ends and the test fails without sitting out the sleep.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  EXPECT_THAT(r.interrupted, ErrorIs(kCanceled));
  EXPECT_THAT(r.Err(), ErrorIs(kCanceled));
  EXPECT_EQ(r.termSignal, SIGTERM);
  EXPECT_EQ(r.stdOut, "partial\n");
}

TEST(ProcessRun, ChildIgnoringTermIsKilled) {
  TempDir dir;
  ReadySignal ready(dir);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(ready.Wait());
    cancel();
  });
  // The trap is set before the ready line, so SIGTERM cannot arrive while it would still be fatal.
  // An ignored signal stays ignored in programs the shell starts, so sleep ignores it too.
  ProcessSpec spec = Sh("trap '' TERM; echo ready > " + ready.path() + "; sleep 60");
  // The wait between the polite signal and SIGKILL; kept short because this test has to sit
  // through all of it.
  spec.killGrace = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = MustRun(spec, ctx);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_THAT(r.Err(), ErrorIs(kCanceled));
}

TEST(ProcessRun, TimeoutEndsTheRun) {
  ProcessSpec spec = Sh("sleep 60");
  spec.timeout = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = MustRun(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  EXPECT_THAT(r.Err(), ErrorIs(kDeadlineExceeded));
  // Only that a signal ended the child matters here; which one is left open.
  EXPECT_NE(r.termSignal, 0);
}

TEST(ProcessRun, GrandchildHoldingThePipesDoesNotHangTheRun) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipes and keeps them open after the shell exits.
  // Reading until end of file would therefore last 60 seconds, so the run has to end with the
  // direct child.
  ProcessResult r = MustRun(Sh("sleep 60 & echo $!"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPromptly);
  EXPECT_EQ(r.exitCode, 0);
  const pid_t orphan = std::stoi(r.stdOut);
  EXPECT_GT(orphan, 0);
  ::kill(orphan, SIGKILL);
}

TEST(ProcessRun, RunsSideBySide) {
  // Each run has its own length and letter, for example 100003 times 'd' for run 3, so input or
  // output that crosses between runs is noticed.
  constexpr int kRuns = 8;
  std::vector<std::string> out(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      Result<ProcessResult> r =
          base::Run(Background(), {.argv = {"cat"}, .stdinText = std::string(100000 + i, 'a' + i)});
      // Each thread writes only its own slot, so no lock is needed; a failed run leaves it empty
      // and the comparison below reports it.
      if (r.ok()) out[i] = r->stdOut;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(out[i], std::string(100000 + i, 'a' + i)) << i;
}

TEST(ProcessStartDetached, RunsInItsOwnSessionWithoutZombie) {
  TempDir dir;
  ReadySignal ready(dir);
  // The script writes this file completely before it signals, so it can be read as soon as Wait
  // returns. Its own standard output is redirected here, which is why only descriptors 0 and 2 are
  // reported.
  const std::string report = dir.path() + "/report";
  // The program reports its parent, session, standard input and error, then signals.
  ASSERT_THAT(
      StartDetached({"/bin/sh", "-c",
                     "{ cut -d' ' -f4,6 /proc/$$/stat; readlink /proc/$$/fd/0 /proc/$$/fd/2; } > " +
                         report + "; echo ready > " + ready.path()}),
      IsOk());
  ASSERT_TRUE(ready.Wait());
  std::ifstream in(report);
  // Fields 4 and 6 of /proc/<pid>/stat, in that order.
  pid_t parent = 0, session = 0;
  std::string stdinTarget, stderrTarget;
  in >> parent >> session >> stdinTarget >> stderrTarget;
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(session, ::getsid(0));
  EXPECT_EQ(stdinTarget, "/dev/null");
  EXPECT_EQ(stderrTarget, "/dev/null");
  // The intermediate child was reaped and the program is not ours.
  int st;
  // ECHILD means this process has no children at all, running or zombie, so the check also relies
  // on earlier runs having reaped theirs.
  EXPECT_EQ(::waitpid(-1, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A failed start must reach the caller even though the program would not be its direct child.
  EXPECT_THAT(StartDetached({"viza-no-such-program"}), ErrorIs(kExecutableNotFound));
  EXPECT_THAT(StartDetached({dir.path() + "/missing"}), ErrorIs(kExecutableNotFound));
  EXPECT_THAT(StartDetached({}), ::testing::Not(IsOk()));
}

}  // namespace
}  // namespace viza::base::process_test
