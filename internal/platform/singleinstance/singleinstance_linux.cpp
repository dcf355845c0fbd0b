/*
 * Keeps one running process per data directory and lets a later start talk to it. The flock on the
 * lock file decides who owns the directory; the PID inside is a hint, so the file is deleted only
 * by code that holds its lock. The holder listens on a Unix socket in a per-user folder, where an
 * acceptor thread gives each connection its own thread to run a handler. A later start sends its
 * command there once the listener is shown to hold the same directory's lock, else through a
 * loopback TCP port read from a file. Stopping tries the command first, then SIGTERM.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/task.h"
#include "internal/base/textform.h"
#include "internal/platform/appid/appid.h"
#include "internal/platform/singleinstance/singleinstance.h"

namespace viza::platform::singleinstance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kIODeadline = std::chrono::seconds(2);
constexpr size_t kMaxLine = 64 * 1024;

base::Error Errno(int err) { return base::Error(std::strerror(err)); }

std::string LockPath(const std::string& dir) { return (fs::path(dir) / kLockFileName).string(); }
std::string PortPath(const std::string& dir) { return (fs::path(dir) / kPortFileName).string(); }

// The file's text, or the errno of the failure.
base::Result<std::string> ReadSmall(const std::string& path, int* err) {
  *err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return Errno(*err);
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return Errno(*err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxLine) break;
  }
  ::close(fd);
  return out;
}

// A positive PID from the trimmed text, or 0.
int ParsePID(std::string_view text) {
  auto v = base::ParseInt(base::TrimASCIISpace(text));
  // Callers need to test for 0 alone: "garbage", "0\n" and numbers above INT32_MAX all give it,
  // while "4711\n" gives 4711.
  if (!v.ok() || *v < 1 || *v > INT32_MAX) return 0;
  return static_cast<int>(*v);
}

// Tells whether path still names the file that fd has open. Device and inode are compared
// together, since an inode number is unique only within one device. It is checked after flock,
// because a lock follows the open file and not its name.
bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Deletes the lock file only while holding its lock, so that nobody running
// can lose it. Gives false when a process holds it; runs beforeDelete just
// before the file goes.
bool RemoveIfUnheld(const std::string& path, const std::function<void()>& beforeDelete,
                    base::Status* failure = nullptr) {
  // O_NOFOLLOW makes the open fail on a symbolic link. Without O_CREAT a missing file stays
  // missing, and it counts as removed.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    if (err != ENOENT && failure != nullptr) *failure = Errno(err);
    return err == ENOENT;
  }
  // LOCK_NB answers at once; waiting would hang the caller for as long as the running instance
  // lives.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (failure != nullptr) {
      *failure = err == EWOULDBLOCK ? base::Error("lock is held by a running process") : Errno(err);
    }
    return false;
  }
  bool removed = true;
  // The file may have been deleted and made anew between the open and the lock. The lock then
  // covers the old inode, so the new file is left alone and the result stays true.
  if (SameFile(fd, path)) {
    if (beforeDelete) beforeDelete();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      if (failure != nullptr) *failure = Errno(errno);
      removed = false;
    }
  }
  ::close(fd);
  return removed;
}

// Judges the lock file by its PID and clears it when that PID is unusable or dead. RemoveIfUnheld
// must still win the lock, so a living holder keeps its file even with garbage in it. A living PID
// may be a reused number; the flock in TryAcquire settles that.
void CleanStaleLockFile(const std::string& path) {
  int err = 0;
  auto text = ReadSmall(path, &err);
  if (!text.ok()) return;
  int pid = ParsePID(*text);
  base::Logger log = base::DefaultLogger();
  if (pid == 0) {
    RemoveIfUnheld(path, [&] {
      log.Info("removing unparseable lock file", {{"path", path}, {"content", *text}});
    });
    return;
  }
  if (pid == ::getpid() || ProcessExists(pid)) return;
  RemoveIfUnheld(path, [&] {
    log.Info("removing stale lock file from dead process", {{"pid", pid}, {"path", path}});
  });
}

void CleanupStaleFiles(const std::string& dir) {
  RemoveIfUnheld(LockPath(dir), nullptr);
  ::unlink(PortPath(dir).c_str());
}

// Gives the file name behind the /proc exe link, or an empty string when the link cannot be read.
// The kernel marks a binary that was removed while running, so "/opt/app/prog (deleted)" has to be
// cut to "prog".
std::string ExeName(int pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string target(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
    target.resize(target.size() - deleted.size());
  }
  return fs::path(target).filename().string();
}

// The effective uid of a process, or -1.
long long ProcessUID(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The real uid comes first and the effective one second: "Uid: 1000 0 0 0" gives 0.
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long long real = -1, effective = -1;
      fields >> real >> effective;
      return effective;
    }
  }
  return -1;
}

// Whether pid is this data directory's instance: it holds the lock.
bool HoldsLock(const std::string& dir, int pid) {
  // Asks the kernel's lock table, because the PID in the file could name an unrelated process. An
  // unreadable table counts as not holding, so doubt leads to no command and no signal.
  auto holders = LockHolders(LockPath(dir));
  if (!holders.ok()) return false;
  for (int h : *holders) {
    if (h == pid) return true;
  }
  return false;
}

// Polls, because waitpid works only for a process's own children. The look after the deadline
// catches an exit during the last sleep, and is the only one when wait is zero or less.
bool WaitForProcessExit(int pid, std::chrono::milliseconds wait) {
  auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    if (!ProcessExists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !ProcessExists(pid);
}

// The request a terminal or a service manager makes: the process runs its
// own guarded shutdown.
base::Status AskToTerminate(int pid) {
  if (::kill(pid, SIGTERM) != 0) return Errno(errno);
  return {};
}

// Polls fd for events until deadline; false on time-out or failure.
bool PollUntil(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Worked out anew on each turn, so interruptions by signals cannot stretch the deadline. Less
    // than one whole millisecond left counts as a time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    return true;
  }
}

base::Status WriteAllUntil(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!PollUntil(fd, POLLOUT, deadline)) return base::Error("i/o timeout");
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT keeps the deadline in force on accepted descriptors too, which are
    // blocking.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One line without its ending; a last line cut by the end of the stream counts.
base::Result<std::string> ReadLineUntil(int fd, Clock::time_point deadline) {
  std::string buf;
  char chunk[512];
  while (true) {
    // "stop\r\nmore" gives "stop". Bytes after the newline are dropped, so a connection carries
    // one command.
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      buf.resize(nl);
      if (!buf.empty() && buf.back() == '\r') buf.pop_back();
      return buf;
    }
    if (buf.size() > kMaxLine) return base::Error("line too long");
    if (!PollUntil(fd, POLLIN, deadline)) return base::Error("i/o timeout");
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Errno(errno);
    }
    if (n == 0) {
      if (buf.empty()) return base::Error("EOF");
      return buf;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Sends one command on a descriptor that the caller keeps and closes. Writing and waiting for the
// answer share one deadline. Anything but "ok" in reply, a time-out or a closed connection
// included, gives the same error.
base::Status SendCommand(int fd, const std::string& command) {
  auto deadline = Clock::now() + kIODeadline;
  if (auto st = WriteAllUntil(fd, command + "\n", deadline); !st.ok()) {
    return base::Wrap(st.error(), "send " + command);
  }
  // The running instance raises its window on its own time.
  if (command == "activate") return {};
  auto reply = ReadLineUntil(fd, deadline);
  if (!reply.ok() || base::TrimASCIISpace(*reply) != "ok") {
    return base::Error("existing instance did not acknowledge " + command);
  }
  return {};
}

// Only works out the name. SocketPath repeats this rule and must stay in step with it, or clients
// look in another folder than the listener uses. In shared /tmp the uid keeps users apart.
std::string SocketDirPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime != '\0' ? std::string(runtime) + "/brisko-viza"
                                                : "/tmp/brisko-viza-" + std::to_string(::geteuid());
}

// Ok when the socket's folder is a directory of this user's: a folder
// another user made first is never listened in nor trusted to reach a till.
base::Status CheckSocketDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Wrap(Errno(errno), "stat " + dir);
  if (!S_ISDIR(st.st_mode)) return base::Error(dir + " is not a directory; refusing to use it");
  if (st.st_uid != ::geteuid()) {
    return base::Error(dir + " belongs to uid " + std::to_string(st.st_uid) +
                       ", not to this user (uid " + std::to_string(::geteuid()) +
                       "); refusing to use it");
  }
  return {};
}

// The private folder of the socket, created when missing.
base::Result<std::string> SocketDir() {
  std::string dir = SocketDirPath();
  // EEXIST says only that something has this name, perhaps a plain file or another user's folder,
  // hence the check that follows.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Wrap(Errno(errno), "create " + dir);
  }
  BASE_TRY(CheckSocketDir(dir));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Wrap(Errno(errno), "stat " + dir);
  // 077 picks the group and other bits: mode 0755 leaves 055 and is tightened, 0700 leaves 0 and
  // is kept.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Wrap(Errno(errno), "chmod " + dir);
  }
  return dir;
}

base::Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux and the terminating zero takes one, so 107 characters is the
  // limit. A shortened path would name a different socket.
  if (path.size() >= sizeof(addr.sun_path)) return base::Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The socket is named by user and profile, not by data folder: a start with
// another folder reaches whichever instance listens there. Only the process
// that holds this folder's lock is told anything.
base::Status CheckPeerHoldsLock(int fd, const std::string& dir) {
  // The kernel fills in these credentials, so the PID does not rest on anything the peer says.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Wrap(Errno(errno), "read peer credentials");
  }
  if (!HoldsLock(dir, static_cast<int>(cred.pid))) {
    return base::Error("the instance listening (PID " + std::to_string(cred.pid) +
                       ") does not hold the lock of " + dir);
  }
  return {};
}

// Checks the folder, connects, checks that the listener holds the lock of dir, and only then
// sends. Failures up to that point are wrapped as connect errors; those of SendCommand come back
// unwrapped.
base::Status NotifyViaSocket(const std::string& dir, const std::string& command) {
  auto fail = [](base::Error e) { return base::Wrap(std::move(e), "connect to named pipe"); };
  if (base::Status dir = CheckSocketDir(SocketDirPath()); !dir.ok()) return fail(dir.error());
  auto addr = SocketAddress(SocketPath());
  if (!addr.ok()) return fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Errno(errno));
  // A full backlog answers EAGAIN: retry for a while, as with busy pipes.
  auto end = Clock::now() + kIODeadline;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::close(fd);
    return fail(Errno(err));
  }
  if (base::Status owner = CheckPeerHoldsLock(fd, dir); !owner.ok()) {
    ::close(fd);
    return fail(owner.error());
  }
  base::Status st = SendCommand(fd, command);
  ::close(fd);
  return st;
}

base::Status NotifyViaTCP(const std::string& dir, const std::string& command) {
  int err = 0;
  auto text = ReadSmall(PortPath(dir), &err);
  if (!text.ok()) return base::Wrap(text.error(), "read port file");
  auto port = base::ParseInt(base::TrimASCIISpace(*text));
  if (!port.ok()) return base::Wrap(port.error(), "parse port");
  // Checked before the cast to 16 bits below, which would turn 65537 into port 1.
  if (*port < 1 || *port > 65535) return base::Wrap(base::Error("port out of range"), "parse port");

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Wrap(Errno(errno), "connect via tcp");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. Becoming writable shows only
    // that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return base::Wrap(Errno(e), "connect via tcp");
    }
    if (!PollUntil(fd, POLLOUT, Clock::now() + kIODeadline)) {
      ::close(fd);
      return base::Wrap(base::Error("i/o timeout"), "connect via tcp");
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      ::close(fd);
      return base::Wrap(Errno(soErr), "connect via tcp");
    }
  }
  base::Status st = SendCommand(fd, command);
  ::close(fd);
  return st;
}

// Whether the lock file names pid and that lock is held.
base::Result<bool> LockHeldByPID(const std::string& dir, int pid) {
  int err = 0;
  auto text = ReadSmall(LockPath(dir), &err);
  if (!text.ok()) {
    if (err == ENOENT) return false;
    return text.error();
  }
  if (ParsePID(*text) != pid) return false;
  // Trying to take the lock is the test. Null means that someone holds it; an instance means that
  // nobody did, and releasing it deletes the lock file again.
  auto inst = BASE_TRY(TryAcquire(dir));
  if (inst == nullptr) return true;
  (void)inst->Release();
  return false;
}

// The listener behind ListenForCommands.
struct Listener {
  int fd = -1;
  // Pipe that ends the acceptor's endless poll: CloseListener writes to end 1, AcceptLoop watches
  // end 0.
  int wake[2] = {-1, -1};
  std::string path;
  // Inode of the socket file after the bind, so that closing spares a file which a later listener
  // put at the same path.
  ino_t ino = 0;
  CommandHandlers handlers;
  std::mutex mu;
  std::condition_variable idle;
  // Connections accepted and not yet finished, guarded by mu.
  int active = 0;
  std::thread acceptor;
  std::atomic<bool> closed{false};

  // Closes the pipe only; fd is closed by CloseListener or by the failure paths of
  // ListenForCommands.
  ~Listener() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

// The listener whose command runs on this thread, null elsewhere. It lets CloseListener notice
// that a handler is closing its own listener.
thread_local const Listener* tlServing = nullptr;

// Serves one connection: peer check, one line, one handler. A refused peer or a command without a
// handler gets no reply, just the close by the caller. Each connection has its own thread, so
// handlers can overlap.
void HandleCommand(const Listener& l, int fd) {
  base::Logger log = base::DefaultLogger();
  if (auto st = CheckPeerCredentials(fd, ::geteuid()); !st.ok()) {
    log.Warn("activation connection refused", {{"error", st.error()}});
    return;
  }
  auto deadline = Clock::now() + kIODeadline;
  auto line = ReadLineUntil(fd, deadline);
  if (!line.ok()) {
    log.Warn("activation command not read", {{"error", line.error()}});
    return;
  }
  std::string cmd(base::TrimASCIISpace(*line));
  // The "ok" goes out before the handler runs, since the handler may end the process and the
  // sender would then take the stop for failed. The sender of "activate" waits for no answer, so
  // there the order is free.
  if (cmd == "stop" && l.handlers.Stop) {
    (void)WriteAllUntil(fd, "ok\n", deadline);
    l.handlers.Stop();
    return;
  }
  if (cmd == "activate" && l.handlers.Activate) {
    l.handlers.Activate();
    (void)WriteAllUntil(fd, "ok\n", deadline);
    return;
  }
  if (cmd != "stop" && cmd != "activate") {
    log.Warn("unknown activation command", {{"command", base::Quote(cmd.substr(0, 64))}});
  }
}

void AcceptLoop(const std::shared_ptr<Listener>& l) {
  base::SetThreadName("ipc.accept");
  while (true) {
    pollfd p[2] = {{l->fd, POLLIN, 0}, {l->wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the new connection, so closing wins even when clients keep arriving.
    if (p[1].revents != 0) return;
    int cfd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      base::DefaultLogger().Warn("activation listener stopped", {{"error", Errno(errno)}});
      return;
    }
    {
      std::lock_guard lock(l->mu);
      // Counted before the thread starts; otherwise CloseListener could see zero while an accepted
      // connection had yet to begin.
      ++l->active;
    }
    try {
      std::thread([l, cfd] {
        base::SetThreadName("ipc.conn");
        tlServing = l.get();
        // A panic stops here, so the descriptor is still closed and the count still lowered.
        if (auto p = base::CatchPanic([&] { HandleCommand(*l, cfd); })) {
          base::DefaultLogger().Error("panic in activation command",
                                      {{"panic", p->value}, {"stack", p->stack}});
        }
        ::close(cfd);
        tlServing = nullptr;
        std::lock_guard lock(l->mu);
        --l->active;
        l->idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      ::close(cfd);
      // No thread will lower the count, so it is done here. Nobody needs waking, as CloseListener
      // waits on idle only after joining this thread.
      std::lock_guard lock(l->mu);
      --l->active;
    }
  }
}

// The order matters: the acceptor is joined first so that the count can no longer grow, then the
// socket file and descriptor go, then running handlers are waited for. When the first call
// returns, no handler runs except one that made the call itself. Later calls return at once.
void CloseListener(const std::shared_ptr<Listener>& l) {
  if (l->closed.exchange(true)) return;
  char b = 'q';
  (void)::write(l->wake[1], &b, 1);
  if (l->acceptor.joinable()) l->acceptor.join();
  struct stat st;
  if (::lstat(l->path.c_str(), &st) == 0 && st.st_ino == l->ino) ::unlink(l->path.c_str());
  ::close(l->fd);
  std::unique_lock lock(l->mu);
  // A handler that closes its own listener is itself counted. With active at 1 and self at 1 the
  // wait passes; with self at 0 it would never end.
  int self = tlServing == l.get() ? 1 : 0;
  l->idle.wait(lock, [&] { return l->active <= self; });
}

}  // namespace

std::string DataDir() { return appid::DataDir(); }

std::string SocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime != nullptr && *runtime != '\0'
                        ? std::string(runtime) + "/brisko-viza"
                        : "/tmp/brisko-viza-" + std::to_string(::geteuid());
  return dir + "/" + appid::Dir() + "-activate";
}

// Signal 0 tests a PID without sending anything, and EPERM means that it exists under another
// user. A zombie counts as gone, since it has already ended; a process whose stat cannot be read
// counts as living.
bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The program name may itself hold spaces and parentheses, so the last one counts: in "12 (a) b)
  // S 1" the state S stands two places after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

base::Status CheckPeerCredentials(int fd, uid_t expected) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Wrap(Errno(errno), "read peer credentials");
  }
  if (cred.uid != expected) {
    return base::Error("peer runs as uid " + std::to_string(cred.uid) + ", not " +
                       std::to_string(expected));
  }
  return {};
}

// Lists who holds a flock on the file according to the kernel, whatever the file says. A file that
// cannot be looked up gives an empty list; an unreadable table is an error, so callers can tell
// "nobody" from "unknown".
base::Result<std::vector<int>> LockHolders(const std::string& path) {
  std::vector<int> pids;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pids;
  std::ifstream in("/proc/locks");
  if (!in) return base::Error("cannot read /proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, type, kind, mode, pid, where;
    f >> id >> type;
    if (type == "->") continue;  // a waiter, not a holder
    f >> kind >> mode >> pid >> where;
    if (type != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    // "08:01:5678" is major 8 and minor 1 in hexadecimal, then inode 5678 in decimal. All three
    // must match, because the table is not limited to this file.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj != major(st.st_dev) || min != minor(st.st_dev) || ino != st.st_ino) continue;
    int p = ParsePID(pid);
    if (p > 0) pids.push_back(p);
  }
  return pids;
}

Instance::~Instance() { (void)Release(); }

base::Status Instance::Release() {
  // The exchange lets one caller do the work; later calls, the destructor's included, find -1 and
  // succeed.
  int fd = lockFd_.exchange(-1);
  if (fd < 0) return {};
  // Delete while the lock is still ours, so that a newcomer never locks a
  // file that is about to disappear.
  std::string path = LockPath(dir_);
  if (SameFile(fd, path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    base::DefaultLogger().Warn("lock file remove error", {{"path", path}, {"error", Errno(errno)}});
  }
  // The descriptor is gone after close whatever it reports on this platform.
  if (::close(fd) != 0) {
    base::Error err = Errno(errno);
    base::DefaultLogger().Warn("lock file close error", {{"error", err}});
    return err;
  }
  return {};
}

// Has three outcomes: an Instance that owns the descriptor and with it the lock, a null pointer
// without error when the lock is held elsewhere, or an error. Callers must test for both.
base::Result<std::unique_ptr<Instance>> TryAcquire(const std::string& dir) {
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return base::Wrap(base::Error(ec.message()), "create data dir");
  if (created) ::chmod(dir.c_str(), 0700);

  const std::string path = LockPath(dir);
  CleanStaleLockFile(path);
  for (int attempt = 0; attempt < 10; ++attempt) {
    // There is no O_TRUNC because the lock is not ours yet: emptying the file would wipe the PID
    // of a running holder.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Wrap(Errno(errno), "open lock file");
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::unique_ptr<Instance>();
      return base::Wrap(Errno(err), "lock file");
    }
    // Someone deleted the file between our open and our lock: the lock is
    // on a file nobody else will see. Start over on the new one.
    if (!SameFile(fd, path)) {
      ::close(fd);
      continue;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    // The old text is cut first, or "52\n" written over "4711\n" would leave "52\n1\n", which is
    // no valid PID.
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
        ::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return base::Wrap(Errno(err), "lock file");
    }
    return std::make_unique<Instance>(dir, fd);
  }
  return base::Wrap(base::Error("lock file keeps being replaced"), "lock file");
}

// Opens the command socket and returns the function that closes it. Whatever the handlers capture
// must live until that function has returned. The port file goes first, because a client that
// fails on the socket would follow it, and this instance does not listen on TCP.
base::Result<std::function<void()>> Instance::ListenForCommands(CommandHandlers handlers) {
  ::unlink(PortPath(dir_).c_str());
  auto fail = [](base::Error e) { return base::Wrap(std::move(e), "listen on named pipe"); };

  auto sockDir = SocketDir();
  if (!sockDir.ok()) return fail(sockDir.error());
  auto l = std::make_shared<Listener>();
  l->handlers = std::move(handlers);
  l->path = *sockDir + "/" + appid::Dir() + "-activate";
  auto addr = SocketAddress(l->path);
  if (!addr.ok()) return fail(addr.error());

  l->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd < 0) return fail(Errno(errno));
  auto bindOnce = [&] {
    return ::bind(l->fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
  };
  if (!bindOnce()) {
    int err = errno;
    if (err != EADDRINUSE) {
      ::close(l->fd);
      return fail(Errno(err));
    }
    // A socket file is there: refuse when someone answers on it, else it was
    // left by a process that died.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 &&
                ::connect(probe, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      ::close(l->fd);
      return fail(base::Error("another process is listening on " + l->path));
    }
    ::unlink(l->path.c_str());
    if (!bindOnce()) {
      err = errno;
      ::close(l->fd);
      return fail(Errno(err));
    }
  }
  ::chmod(l->path.c_str(), 0600);
  struct stat st;
  if (::lstat(l->path.c_str(), &st) == 0) l->ino = st.st_ino;
  if (::listen(l->fd, 16) != 0 || ::pipe2(l->wake, O_CLOEXEC) != 0) {
    int err = errno;
    ::unlink(l->path.c_str());
    ::close(l->fd);
    return fail(Errno(err));
  }
  try {
    l->acceptor = std::thread([l] { AcceptLoop(l); });
  } catch (const std::system_error& e) {
    ::unlink(l->path.c_str());
    ::close(l->fd);
    return fail(base::Error(e.what()));
  }
  return std::function<void()>([l] { CloseListener(l); });
}

// socketErr, when given, gets the socket's own failure, which says more to a
// person than the fallback's.
base::Status NotifyCommand(const std::string& dir, const std::string& command,
                           std::string* socketErr) {
  // When both channels fail, the caller gets the TCP error; the socket's error survives in
  // socketErr and the log.
  base::Status st = NotifyViaSocket(dir, command);
  if (st.ok()) return st;
  if (socketErr != nullptr) *socketErr = st.error().Message();
  base::DefaultLogger().Debug("named pipe notify failed, trying legacy TCP",
                              {{"error", st.error()}});
  return NotifyViaTCP(dir, command);
}

base::Status NotifyExistingCommand(const std::string& dir, const std::string& command) {
  return NotifyCommand(dir, command, nullptr);
}

base::Status NotifyExisting(const std::string& dir) {
  return NotifyExistingCommand(dir, "activate");
}
base::Status NotifyStop(const std::string& dir) { return NotifyExistingCommand(dir, "stop"); }

// Ends the instance of dir in steps: the stop command with up to wait for the exit, a recheck of
// the lock, then SIGTERM with up to shutdownWait. When nobody holds the lock, found stays false
// and that is no error.
StopResult StopExisting(const std::string& dir, std::chrono::milliseconds wait,
                        std::chrono::milliseconds shutdownWait) {
  StopResult r;
  int err = 0;
  auto text = ReadSmall(LockPath(dir), &err);
  if (!text.ok()) {
    if (err != ENOENT) r.err = base::Wrap(text.error(), "read runtime lock");
    return r;
  }
  int pid = ParsePID(*text);
  if (pid == 0) {
    r.err = base::Error("runtime lock contains an invalid PID");
    return r;
  }
  if (pid == ::getpid()) {
    r.err = base::Error("refusing to stop the control process itself");
    return r;
  }
  // A PID in the file does not prove that anyone runs. If the lock can be taken, nobody held it,
  // and releasing it clears the leftover file.
  auto inst = TryAcquire(dir);
  if (!inst.ok()) {
    r.err = base::Wrap(inst.error(), "check running instance");
    return r;
  }
  if (*inst != nullptr) {
    (void)(*inst)->Release();
    return r;
  }
  r.found = true;
  r.pid = pid;
  if (wait.count() <= 0) wait = std::chrono::seconds(3);
  std::string socketErr;
  base::Status stop = NotifyCommand(dir, "stop", &socketErr);
  if (stop.ok() && WaitForProcessExit(pid, wait)) return r;

  // The PID may belong to another process by now, so file and lock are looked at again. If they no
  // longer match, the instance counts as stopped.
  auto held = LockHeldByPID(dir, pid);
  if (!held.ok()) {
    r.err = base::Wrap(held.error(), "recheck running instance");
    return r;
  }
  if (!*held) return r;

  // Only the process that holds this directory's lock is ever asked, and
  // never killed: a till that cannot be reached may still be selling.
  const std::string who = "the running instance (PID " + std::to_string(pid) + ")";
  if (!stop.ok()) r.channelErr = socketErr.empty() ? stop.error().Message() : socketErr;
  // Asked directly before the signal. If the file names PID 900 but PID 800 holds the lock,
  // neither gets one.
  base::Status asked = HoldsLock(dir, pid)
                           ? AskToTerminate(pid)
                           : base::Status(base::Error("process does not hold the lock"));
  if (!asked.ok()) {
    std::string why = stop.ok() ? "it did not end within " + base::FormatDuration(wait)
                                : "its command channel could not be reached: " + r.channelErr;
    r.err = base::Wrap(asked.error(), "cannot stop " + who + ": " + why + "; SIGTERM");
    return r;
  }
  r.signalled = true;
  if (WaitForProcessExit(pid, shutdownWait)) return r;
  auto still = LockHeldByPID(dir, pid);
  if (still.ok() && !*still) return r;  // its lock is given back: it is on its way out
  std::string why =
      stop.ok() ? "" : " (its command channel could not be reached: " + r.channelErr + ")";
  r.err = base::Error(who + " was sent SIGTERM" + why + " but is still running after " +
                      base::FormatDuration(shutdownWait) + "; it was left running");
  return r;
}

// Gives false when the lock table is unreadable or another living process of this program and user
// holds the lock. Otherwise it clears leftovers and gives true, which does not promise a free
// lock, since a held file survives the clearing.
bool TryRecoverFromZombie(const std::string& dir) {
  base::Logger log = base::DefaultLogger();
  // Candidates are this directory's lock holders only: processes of another
  // profile or user are never touched.
  auto holders = LockHolders(LockPath(dir));
  if (!holders.ok()) {
    log.Debug("zombie recovery: cannot enumerate processes", {{"error", holders.error()}});
    return false;
  }
  std::vector<int> found;
  for (int pid : *holders) {
    if (pid == ::getpid() || !ProcessExists(pid)) continue;
    if (ExeName(pid) != kImageName) continue;
    if (ProcessUID(pid) != static_cast<long long>(::geteuid())) continue;
    found.push_back(pid);
  }
  if (found.empty()) {
    log.Info("zombie recovery: no running instance found, cleaning stale files");
    CleanupStaleFiles(dir);
    return true;
  }
  // A holder that is alive may be a till in the middle of a sale whose
  // listener could not start: a start never ends it. Staff can still end it
  // on purpose with -stop-running.
  for (int pid : found) {
    log.Warn("zombie recovery: the instance holding the lock is running; it is not ended",
             {{"pid", pid}});
  }
  return false;
}

void ForceRemoveLock(const std::string& dir) {
  std::string path = LockPath(dir);
  base::Status failure;
  // Looked up beforehand, because RemoveIfUnheld also gives true for a missing file and the log
  // should speak only of one that was there.
  bool existed = ::access(path.c_str(), F_OK) == 0;
  if (RemoveIfUnheld(path, nullptr, &failure)) {
    if (existed) base::DefaultLogger().Info("force-removed lock file", {{"path", path}});
    return;
  }
  base::DefaultLogger().Warn(
      "force-remove lock file failed",
      {{"path", path}, {"error", failure.ok() ? base::Error("unknown") : failure.error()}});
}

}  // namespace viza::platform::singleinstance
