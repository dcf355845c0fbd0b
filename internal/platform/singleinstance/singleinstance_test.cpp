/*
 * Exercises the lock, the command channel, and the stop and recovery paths with real flocks,
 * sockets, signals and child processes. The fixture gives each test a fresh temporary root that
 * holds both the data directory and the runtime folder of the socket, so tests do not meet each
 * other or a real instance. Two opens of one file conflict under flock even within a process, so
 * many tests play both holder and newcomer. Where a foreign holder, a dead PID or another user is
 * needed, a helper forks a child.
 */
#include "internal/platform/singleinstance/singleinstance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/fileutil.h"
#include "internal/base/log.h"
#include "internal/base/matchers.h"
#include "internal/base/task.h"

// The environment handed to posix_spawnp, which needs it passed explicitly.
extern char** environ;

namespace viza::platform::singleinstance::singleinstance_test {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;

// Works on a Status and on a Result alike, since it needs just ok() and error(). A success never
// matches, whatever the text.
MATCHER_P(ErrorContains, text, std::string("fails with a text containing \"") + text + "\"") {
  if (arg.ok()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << arg.error().Message();
  return arg.error().Message().find(text) != std::string::npos;
}

// Collects the default logger's output for the test's lifetime.
class LogCapture {
 public:
  // The old logger is saved before the new one goes in, and the destructor puts it back while
  // text_ still exists, since the writer refers to this object. The debug level is needed to catch
  // the line about falling back to TCP.
  LogCapture() : old_(base::DefaultLogger()) {
    level_ = std::make_shared<base::LevelVar>(base::Level::kDebug);
    base::SetDefaultLogger(
        base::Logger(base::NewJSONHandler(base::NewFuncWriter([this](std::string_view s) {
                                            // Connection threads of a listener log too, so writing
                                            // and reading the text share a mutex.
                                            std::lock_guard lock(mu_);
                                            text_ += s;
                                            return base::Status();
                                          }),
                                          level_)));
  }
  ~LogCapture() { base::SetDefaultLogger(old_); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  base::Logger old_;
  std::shared_ptr<base::LevelVar> level_;
  std::mutex mu_;
  std::string text_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "viza-si-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Only named, not created: TryAcquire has to make it itself. Tests that plant a file there
    // first create the folder.
    dir_ = (fs::path(root_) / "data" / "BriskoViza").string();
    fs::create_directories(root_ + "/run");
    ::chmod((root_ + "/run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    ::unsetenv("BRISKO_VIZA_PROFILE");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Spelled out rather than built from the library's constant, so a changed file name would show
  // up as a failure.
  std::string LockFile() const { return dir_ + "/brisko-viza.lock"; }

  std::string root_;
  std::string dir_;
};

// A PID that was just used by a process that has ended.
int DeadPID() {
  // The child is waited for before its PID is returned. It therefore names no process, not even a
  // zombie, unless the system hands the number out again.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(SingleInstanceTest, FirstStartCreatesLockWithPIDAndSecondIsToldAlreadyRunning) {
  auto first = TryAcquire(dir_);
  ASSERT_THAT(first, IsOk());
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(*base::ReadFile(LockFile()), std::to_string(::getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(::stat(LockFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // flock is per open file description, so a second open in this process
  // conflicts just as another process would.
  auto second = TryAcquire(dir_);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, nullptr);

  auto other = TryAcquire(root_ + "/data/BriskoViza-other");
  ASSERT_THAT(other, IsOk());
  EXPECT_NE(*other, nullptr);

  // Read from the kernel's table, so this proves a real flock and not just a PID written in the
  // file.
  auto holders = LockHolders(LockFile());
  ASSERT_THAT(holders, IsOk());
  EXPECT_THAT(*holders, ::testing::ElementsAre(::getpid()));

  EXPECT_THAT((*first)->Release(), IsOk());
  EXPECT_FALSE(fs::exists(LockFile()));
  // Release deleted the file, so this start creates and locks a new one.
  auto again = TryAcquire(dir_);
  ASSERT_THAT(again, IsOk());
  EXPECT_NE(*again, nullptr);
}

TEST_F(SingleInstanceTest, StaleLockFilesAreTakenOver) {
  // The first two contents give no usable PID and take the branch for unparseable files; the third
  // takes the one for dead processes. Both log a text that starts with "removing ", which is what
  // the check looks for.
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"not a number", "garbage\n"},
      {"zero", "0\n"},
      {"dead process", std::to_string(DeadPID()) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    fs::create_directories(dir_);
    ASSERT_THAT(base::WriteFileAtomic(LockFile(), c.content, 0600), IsOk());
    auto inst = TryAcquire(dir_);
    ASSERT_THAT(inst, IsOk());
    ASSERT_NE(*inst, nullptr);
    EXPECT_EQ(*base::ReadFile(LockFile()), std::to_string(::getpid()) + "\n");
    EXPECT_THAT(logs.Text(), HasSubstr("removing "));
    EXPECT_THAT((*inst)->Release(), IsOk());
  }
}

TEST_F(SingleInstanceTest, HeldLockIsNeverRemovedWhateverItsContent) {
  auto holder = TryAcquire(dir_);
  ASSERT_THAT(holder, IsOk());
  ASSERT_NE(*holder, nullptr);
  // The inode is the proof: a file that was deleted and made again under the same name would
  // normally show another number.
  struct stat before;
  ASSERT_EQ(::stat(LockFile().c_str(), &before), 0);

  // Unreadable content or a dead PID in a file whose lock is held must not
  // let a second start delete it and lock a fresh file beside the holder.
  for (std::string content : {std::string("garbage"), std::to_string(DeadPID())}) {
    SCOPED_TRACE(content);
    {
      // Mode "r+" edits the file in place, which keeps the inode and the lock on it. The cut to
      // content plus newline removes what is left of a longer old text.
      FILE* f = std::fopen(LockFile().c_str(), "r+");
      ASSERT_NE(f, nullptr);
      std::fputs((content + "\n").c_str(), f);
      std::fflush(f);
      ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(content.size() + 1)), 0);
      std::fclose(f);
    }
    auto second = TryAcquire(dir_);
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(*second, nullptr);

    // Forced removal ignores the PID in the file but not the lock, so it only logs a warning here.
    ForceRemoveLock(dir_);
    EXPECT_TRUE(TryRecoverFromZombie(dir_));  // nobody to end: we hold it ourselves
    struct stat after;
    ASSERT_EQ(::stat(LockFile().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto third = TryAcquire(dir_);
    ASSERT_THAT(third, IsOk());
    EXPECT_EQ(*third, nullptr);
  }
}

TEST_F(SingleInstanceTest, ForceRemoveLockDeletesAFileNobodyHolds) {
  fs::create_directories(dir_);
  // PID 1 is a living process, which shows that the removal goes by the lock and not by the PID.
  ASSERT_THAT(base::WriteFileAtomic(LockFile(), "1\n", 0600), IsOk());
  LogCapture logs;
  ForceRemoveLock(dir_);
  EXPECT_FALSE(fs::exists(LockFile()));
  EXPECT_THAT(logs.Text(), HasSubstr("force-removed lock file"));
  ForceRemoveLock(dir_);  // a missing file is no failure
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("force-remove lock file failed")));
}

// Sends raw bytes over the socket and gives what came back before the end.
std::string Exchange(const std::string& bytes) {
  // Speaks to the listener without NotifyCommand, so that input which the client code would never
  // send can be tried. An empty result means that the connection was closed without a reply.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = SocketPath();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[256];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds without data end the loop, so a listener that never closes fails the comparison
    // instead of hanging the test.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(SingleInstanceTest, CommandsOverTheSocket) {
  auto inst = TryAcquire(dir_);
  ASSERT_THAT(inst, IsOk());
  ASSERT_NE(*inst, nullptr);
  fs::create_directories(dir_);
  // A leftover port file, which listening must remove; otherwise a client that fails on the socket
  // would follow it.
  ASSERT_THAT(base::WriteFileAtomic(dir_ + "/brisko-viza.port", "1234"), IsOk());

  std::atomic<int> activations = 0, stops = 0;
  base::Signal activated, stopped;
  auto close = (*inst)->ListenForCommands({
      .Activate =
          [&] {
            ++activations;
            activated.Raise();
          },
      .Stop =
          [&] {
            ++stops;
            stopped.Raise();
          },
  });
  ASSERT_THAT(close, IsOk());
  EXPECT_FALSE(fs::exists(dir_ + "/brisko-viza.port"));
  struct stat st;
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(SocketPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_THAT(NotifyExisting(dir_), IsOk());
  // NotifyExisting returns once the command is written, so the handler may not have run yet and
  // has to be waited for.
  EXPECT_TRUE(activated.WaitFor(std::chrono::seconds(10)));
  EXPECT_THAT(NotifyStop(dir_), IsOk());
  EXPECT_TRUE(stopped.WaitFor(std::chrono::seconds(10)));

  LogCapture logs;
  struct Case {
    std::string send;
    std::string reply;
  };
  // Blanks and a carriage return around a command are dropped, but case counts: "ACTIVATE" is
  // unknown. Unknown commands and an empty line get no reply.
  const Case cases[] = {
      {"  activate \r\n", "ok\n"}, {"activate", "ok\n"},  // the end of the stream ends the line too
      {"stop\n", "ok\n"},          {"ACTIVATE\n", ""},   {"hello\n", ""}, {"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    EXPECT_EQ(Exchange(c.send), c.reply);
  }
  (*close)();
  // One activation came from NotifyExisting and two from the table, "  activate \r\n" and
  // "activate". The two stops are NotifyStop and "stop\n". Closing first means that no handler is
  // still counting.
  EXPECT_EQ(activations.load(), 3);
  EXPECT_EQ(stops.load(), 2);
  EXPECT_THAT(logs.Text(),
              HasSubstr(R"("msg":"unknown activation command","command":"\"hello\"")"));
  EXPECT_FALSE(fs::exists(SocketPath()));
  (*close)();  // closing twice is harmless
}

// Two data folders of one user share the socket's name: a start with the
// other folder must not raise or stop the instance of this one.
TEST_F(SingleInstanceTest, ACommandForAnotherFolderNeverReachesThisInstance) {
  auto inst = TryAcquire(dir_);
  ASSERT_THAT(inst, IsOk());
  ASSERT_NE(*inst, nullptr);
  std::atomic<int> activations = 0, stops = 0;
  base::Signal stopped;
  auto close = (*inst)->ListenForCommands({
      .Activate = [&] { ++activations; },
      .Stop =
          [&] {
            ++stops;
            stopped.Raise();
          },
  });
  ASSERT_THAT(close, IsOk());
  const std::string other = root_ + "/elsewhere/BriskoViza";
  fs::create_directories(other);
  // The socket does connect to this instance, but its process holds no lock on the other folder,
  // so nothing is sent. The TCP fallback then finds no port file there, and that is the error
  // seen.
  EXPECT_THAT(NotifyExisting(other), ErrorContains("read port file: "));
  EXPECT_THAT(NotifyStop(other), ErrorContains("read port file: "));
  // No lock file exists in the other folder, so this ends before any command is sent: nothing
  // found and no error.
  StopResult r = StopExisting(other, std::chrono::milliseconds(200));
  EXPECT_FALSE(r.found);
  EXPECT_THAT(r.err, IsOk());
  // This folder's own commands still arrive.
  EXPECT_THAT(NotifyStop(dir_), IsOk());
  EXPECT_TRUE(stopped.WaitFor(std::chrono::seconds(10)));
  (*close)();
  // Read after closing, which waits for running handlers, so a late activation would still be
  // counted.
  EXPECT_EQ(activations.load(), 0);
  EXPECT_EQ(stops.load(), 1);
}

TEST_F(SingleInstanceTest, MissingHandlersGetNoReply) {
  auto inst = TryAcquire(dir_);
  ASSERT_THAT(inst, IsOk());
  // With no handler set, a known command is read and the connection closed without a reply.
  auto close = (*inst)->ListenForCommands({});
  ASSERT_THAT(close, IsOk());
  // "activate" is delivered once written; "stop" needs its "ok".
  EXPECT_THAT(NotifyExisting(dir_), IsOk());
  {
    // The socket's refusal is logged; the result is then the TCP fallback's.
    LogCapture logs;
    EXPECT_THAT(NotifyStop(dir_), ErrorContains("read port file: "));
    EXPECT_THAT(logs.Text(), HasSubstr(R"("error":"existing instance did not acknowledge stop")"));
  }
  (*close)();
}

TEST_F(SingleInstanceTest, CloseFromInsideAHandlerDoesNotWaitForItself) {
  auto inst = TryAcquire(dir_);
  ASSERT_THAT(inst, IsOk());
  std::function<void()> close;
  base::Signal closed;
  // The handler refers to close, which can only be filled in once ListenForCommands has returned.
  // That is in time, because no command is sent before the assignment.
  auto c = (*inst)->ListenForCommands({.Stop = [&] {
    close();
    closed.Raise();
  }});
  ASSERT_THAT(c, IsOk());
  close = *c;
  EXPECT_THAT(NotifyStop(dir_), IsOk());
  // A handler that waited for its own connection to end would never raise the signal, and this
  // would time out.
  EXPECT_TRUE(closed.WaitFor(std::chrono::seconds(10)));
}

TEST_F(SingleInstanceTest, NoListenerAndNoPortFile) {
  LogCapture logs;
  fs::create_directories(dir_);
  EXPECT_THAT(NotifyExisting(dir_), ErrorContains("read port file: "));
  EXPECT_THAT(logs.Text(), HasSubstr("named pipe notify failed, trying legacy TCP"));
  // With a port file present the fallback gets one step further and fails on the text "x1"
  // instead.
  ASSERT_THAT(base::WriteFileAtomic(dir_ + "/brisko-viza.port", "x1"), IsOk());
  EXPECT_THAT(NotifyStop(dir_), ErrorContains("parse port: "));
}

TEST_F(SingleInstanceTest, FallsBackToTheTCPPortOfOlderBuilds) {
  // Plays an instance that listens on TCP. The port is left at 0, so the system picks a free one
  // and getsockname tells which.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string got;
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[64];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
    (void)::send(c, "ok\n", 3, MSG_NOSIGNAL);
    ::close(c);
  });
  fs::create_directories(dir_);
  // The blank and the newline around the number show that the text is trimmed before it is parsed.
  ASSERT_THAT(base::WriteFileAtomic(dir_ + "/brisko-viza.port",
                                    " " + std::to_string(ntohs(addr.sin_port)) + "\n"),
              IsOk());
  {
    LogCapture logs;
    EXPECT_THAT(NotifyStop(dir_), IsOk());
  }
  server.join();
  ::close(lfd);
  // Read after the join, so the server thread has finished writing it.
  EXPECT_EQ(got, "stop\n");
}

TEST_F(SingleInstanceTest, PeerCredentialCheck) {
  int sv[2];
  // Both ends belong to this process, so the peer's uid is our own and any other expected value
  // must be refused.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_THAT(CheckPeerCredentials(sv[0], ::geteuid()), IsOk());
  EXPECT_THAT(CheckPeerCredentials(sv[0], ::geteuid() + 1),
              ErrorContains("peer runs as uid " + std::to_string(::geteuid())));
  ::close(sv[0]);
  ::close(sv[1]);
}

// Runs fn in a child process as the unprivileged user 65534; its exit status.
int AsOtherUser(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Status 100 marks a failed switch, apart from the codes that fn returns here.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

  // The listener's folder keeps other users out altogether.
  auto inst = TryAcquire(dir_);
  ASSERT_THAT(inst, IsOk());
  base::Signal activated;
  auto close = (*inst)->ListenForCommands({.Activate = [&] { activated.Raise(); }});
  ASSERT_THAT(close, IsOk());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = SocketPath();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::chmod(root_.c_str(), 0755);
  // Status 0 stands for the expected refusal with EACCES, 1 for a connection that got through and
  // 2 for another error. The root was opened to others beforehand, so the refusal comes from a
  // folder below it.
  int code = AsOtherUser([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 1;
    return errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(activated.IsRaised());
  (*close)();

  // And a peer that does reach a socket is identified by its credentials.
  std::string open = root_ + "/open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  std::string spath = open + "/s";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un saddr{};
  saddr.sun_family = AF_UNIX;
  std::memcpy(saddr.sun_path, spath.c_str(), spath.size() + 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&saddr), sizeof saddr), 0);
  ::chmod(spath.c_str(), 0777);
  ASSERT_EQ(::listen(lfd, 1), 0);
  // The child only connects and exits. Its connection stays in the backlog with the uid recorded
  // at connect, so accepting it afterwards still shows 65534.
  code = AsOtherUser([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&saddr), sizeof saddr) == 0 ? 0 : 3;
  });
  ASSERT_EQ(code, 0);
  int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(cfd, 0);
  EXPECT_THAT(CheckPeerCredentials(cfd, ::geteuid()),
              HasErrorText("peer runs as uid 65534, not 0"));
  ::close(cfd);
  ::close(lfd);
}

TEST_F(SingleInstanceTest, StopExistingWithNobodyRunning) {
  StopResult none = StopExisting(dir_, std::chrono::seconds(1));
  EXPECT_THAT(none.err, IsOk());
  EXPECT_FALSE(none.found);

  // A lock file that nobody holds, naming a live process (init).
  fs::create_directories(dir_);
  // Since PID 1 lives, the stale check leaves the file alone. StopExisting then takes the free
  // lock, reports nothing found, and deletes the file on release.
  ASSERT_THAT(base::WriteFileAtomic(LockFile(), "1\n", 0600), IsOk());
  StopResult unheld = StopExisting(dir_, std::chrono::seconds(1));
  EXPECT_THAT(unheld.err, IsOk());
  EXPECT_FALSE(unheld.found);
  EXPECT_FALSE(fs::exists(LockFile()));
}

TEST_F(SingleInstanceTest, StopExistingRefusesToStopItself) {
  auto inst = TryAcquire(dir_);
  ASSERT_THAT(inst, IsOk());
  StopResult r = StopExisting(dir_, std::chrono::seconds(1));
  EXPECT_THAT(r.err, HasErrorText("refusing to stop the control process itself"));
}

TEST_F(SingleInstanceTest, StopExistingNeverEndsAProcessThatDoesNotHoldTheLock) {
  // This process holds the lock and acknowledges "stop", but the file names
  // an unrelated process that keeps running.
  pid_t other = 0;
  // Sleeps far longer than the test should take, so it still runs at the check unless StopExisting
  // ended it.
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  auto inst = TryAcquire(dir_);
  ASSERT_THAT(inst, IsOk());
  auto close = (*inst)->ListenForCommands({.Stop = [] {}});
  ASSERT_THAT(close, IsOk());
  {
    FILE* f = std::fopen(LockFile().c_str(), "r+");
    // Written in place, so the lock of this process stays on the file while the text names the
    // other one.
    std::fprintf(f, "%d\n", other);
    std::fflush(f);
    ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(std::to_string(other).size() + 1)), 0);
    std::fclose(f);
  }
  LogCapture logs;
  StopResult r = StopExisting(dir_, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.signalled);
  EXPECT_EQ(r.pid, other);
  // The stop was acknowledged, but the named PID did not end within 200 ms. The lock table then
  // shows this process as holder and not that PID, so no signal is sent.
  EXPECT_THAT(r.err, ErrorContains("SIGTERM: process does not hold the lock"));
  EXPECT_TRUE(ProcessExists(other));
  (*close)();
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_FALSE(ProcessExists(other));
}

// A child that holds the lock as a running instance does, but whose command
// channel cannot be reached. It ends with status 0 on SIGTERM unless told to
// ignore it.
pid_t LockHolder(const std::string& lockFile, bool ignoreTerm) {
  // Tells the parent when the child is ready, so that no signal arrives before the lock is held
  // and SIGTERM is set up.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after a fork of a threaded process.
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
    char text[16];
    int n = 0;
    char rev[16];
    // Writes the PID by hand, since the printf family is not allowed here. The digits come out
    // last first: 407 gives "704" in rev, which the next loop turns round.
    for (int v = ::getpid(); v > 0; v /= 10) rev[n++] = static_cast<char>('0' + v % 10);
    for (int i = 0; i < n; ++i) text[i] = rev[n - 1 - i];
    text[n++] = '\n';
    if (::ftruncate(fd, 0) != 0 || ::write(fd, text, n) != n) ::_exit(4);
    struct sigaction sa {};
    sa.sa_handler = ignoreTerm ? SIG_IGN : [](int) { ::_exit(0); };
    ::sigaction(SIGTERM, &sa, nullptr);
    char b = 1;
    if (::write(ready[1], &b, 1) != 1) ::_exit(5);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char b = 0;
  // The parent has closed its own write end, so a child that exits early makes this read end with
  // 0 instead of blocking, and the result is -1.
  if (::read(ready[0], &b, 1) != 1) pid = -1;
  ::close(ready[0]);
  return pid;
}

TEST_F(SingleInstanceTest, StopExistingAsksAHolderItCannotReachAndNeverKillsIt) {
  struct Case {
    const char* name;
    bool ignoresTerm;
    bool wantErr;
  };
  for (const Case& c :
       {Case{"ends on SIGTERM", false, false}, Case{"ignores SIGTERM", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_);
    pid_t holder = LockHolder(LockFile(), c.ignoresTerm);
    ASSERT_GT(holder, 0);
    // In the first case the ended child stays a zombie until the test waits for it below.
    // StopExisting still sees it as gone, because ProcessExists does not count zombies.
    StopResult r = StopExisting(dir_, std::chrono::milliseconds(100), std::chrono::seconds(2));
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.pid, holder);
    // No listener ever ran, so the socket's folder is missing and the client fails before it
    // connects.
    EXPECT_THAT(r.channelErr, ::testing::HasSubstr("connect to named pipe"));
    if (c.wantErr) {
      EXPECT_THAT(r.err, HasErrorText("the running instance (PID " + std::to_string(holder) +
                                      ") was sent SIGTERM (its command channel could not be "
                                      "reached: " +
                                      r.channelErr +
                                      ") but is still running after 2s; it was "
                                      "left running"));
      EXPECT_TRUE(ProcessExists(holder)) << "a live holder was ended";
      ::kill(holder, SIGKILL);
    } else {
      EXPECT_THAT(r.err, IsOk());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    if (!c.wantErr) {
      // A normal exit shows that the child's own SIGTERM handler ran; a SIGKILL would show up as
      // an end by signal.
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The child never deletes its lock file, so it is cleared for the next case.
    fs::remove(LockFile());
  }
}

}  // namespace
}  // namespace viza::platform::singleinstance::singleinstance_test
