/*
 * Starts programs in two ways. Run prepares pipes, arguments and environment, spawns the child in
 * its own process group, then drives everything from one poll loop on the calling thread: output,
 * input, the context's end and the child's exit, until the child is reaped and its output pipes
 * are closed. StartDetached instead forks twice and learns over a close-on-exec pipe whether the
 * program was executed. Both resolve the program first, so a bare name that PATH lacks fails
 * before a process is made. Descriptors sit in scoped holders, and in Run a closed holder also
 * means that stream is finished.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "internal/base/fileutil.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

extern char** environ;

namespace viza::base {

namespace {

using SteadyClock = std::chrono::steady_clock;

// After the child has exited, how long a grandchild that inherited its
// output pipes may keep them open before we stop reading.
constexpr auto kDrainAfterExit = std::chrono::seconds(1);
// Without pidfd, how often to look for the child's exit.
constexpr int kExitPollMs = 50;

using Fd = ScopedFD;

// The error number is a parameter because posix_spawn returns it and a detached child sends it
// through a pipe; neither leaves it in errno here.
Error Errno(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, ::strerror(err)));
}

// O_CLOEXEC keeps the ends out of programs started at the same time by other threads; a stray copy
// of a write end would hold back the end of file.
Status MakePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Errno("pipe", errno);
  readEnd.Reset(p[0]);
  writeEnd.Reset(p[1]);
  return OkStatus();
}

// Used on this process's ends only. The two ends of a pipe have separate flags, so the child still
// sees ordinary blocking streams.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

Error NotFound(const std::string& name) {
  return WrapWithText(Error(kExecutableNotFound),
                      fmt::format("exec: {:?}: {}", name, kExecutableNotFound.text));
}

// Folders usually carry execute permission too, so the regular-file check is needed beside access.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to execute for argv[0]: as given when it names a path, else the
// first executable match in PATH.
Result<std::string> ResolveExecutable(const std::string& name) {
  if (name.empty()) return NotFound(name);
  // A name with a slash is not checked here; a bad one shows up as the error of the spawn or exec.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const size_t colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    // An empty PATH entry means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".",
    // then /bin.
    std::string candidate = fmt::format("{}/{}", entry.empty() ? "." : entry, name);
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return NotFound(name);
}

std::vector<std::string> BuildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& kv : extra) {
    const std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    // The character after the name must be "=", so "PATH=/x" replaces "PATH=/bin" but leaves
    // "PATHEXT=..." alone. Entries added earlier from extra are erased as well, so the last of two
    // with the same name wins.
    std::erase_if(env, [&](const std::string& have) {
      return have.size() > name.size() && have.compare(0, name.size(), name) == 0 &&
             have[name.size()] == '=';
    });
    env.push_back(kv);
  }
  return env;
}

// The pointers refer into v, which must outlive the result and stay unchanged. The null at the end
// is how exec finds the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Signal 9 gives "killed", from the library's "Killed"; a number without a description gives text
// like "signal 200".
std::string SignalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string text = d != nullptr ? d : fmt::format("signal {}", sig);
  if (!text.empty()) text[0] = ToLowerASCII(text[0]);
  return text;
}

// The descriptor becomes readable when the process exits, so poll can wait for it. On -1 Run falls
// back to asking every kExitPollMs.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Keeps SIGPIPE from ending the process while this thread writes to a child
// that may have closed its input; a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending belongs to someone else, so the destructor then leaves it in
    // place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      const timespec zero{};
      // Must come before the old mask is restored, or the pending signal would be delivered at
      // that moment. The zero time-out makes it a check without waiting.
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

// Ties the spawn settings to a scope, so each return out of Run frees them.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Drains what is readable now; closes fd at end of file or error.
void ReadSome(Fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      // A short read means the pipe was emptied for now. The descriptor stays open, and a later
      // poll reports more data or the end of file.
      if (static_cast<size_t>(n) < sizeof buf) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.Reset();
    return;
  }
}

}  // namespace

Status ProcessResult::Err() const {
  // Comes first because a child stopped by our SIGTERM would otherwise read as a plain signal
  // failure, or as success if it caught the signal and exited with 0.
  if (!interrupted.ok()) return interrupted;
  if (termSignal != 0) {
    return WrapWithText(Error(kProcessFailed), "signal: " + SignalText(termSignal));
  }
  if (exitCode != 0) {
    return WrapWithText(Error(kProcessFailed), fmt::format("exit status {}", exitCode));
  }
  return OkStatus();
}

Result<ProcessResult> Run(const Context& parent, const ProcessSpec& spec) {
  if (spec.argv.empty()) return Error("run: no program given");
  BASE_TRY(parent.Err());
  BASE_ASSIGN_OR_RETURN(std::string path, ResolveExecutable(spec.argv[0]));
  // Checked before the spawn, where a missing folder would give the same ENOENT as a missing
  // program and be reported as kExecutableNotFound.
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) return Errno("run: working folder " + spec.dir, errno);
    if (!S_ISDIR(st.st_mode)) return Error("run: working folder " + spec.dir + ": not a folder");
  }

  // Declared outside the if because ctx may point into it until the end of the run.
  CancelContext timed;
  const Context* ctx = &parent;
  if (spec.timeout.count() > 0) {
    timed = WithTimeout(parent, spec.timeout);
    ctx = &timed.ctx;
  }

  Fd outR, outW, errR, errW, inR, inW, wakeR, wakeW;
  BASE_TRY(MakePipe(outR, outW));
  if (!spec.mergeStderr) BASE_TRY(MakePipe(errR, errW));
  if (spec.stdinText) BASE_TRY(MakePipe(inR, inW));
  BASE_TRY(MakePipe(wakeR, wakeW));
  SetNonBlocking(wakeR.get());
  SetNonBlocking(wakeW.get());

  SpawnAttrs sa;
  if (spec.stdinText) {
    // The copy made by dup2 does not inherit close-on-exec, so descriptors 0 to 2 survive the exec
    // while the original pipe ends do not.
    posix_spawn_file_actions_adddup2(&sa.actions, inR.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&sa.actions, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, spec.mergeStderr ? outW.get() : errW.get(), 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, spec.dir.c_str());
  // Has to follow the dup2 actions, since it closes the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  // Its own process group, so an early end reaches the programs it starts;
  // a clean signal mask and default dispositions whatever this process set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's pid, which is why the kills below address
  // -pid.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  std::vector<std::string> argvCopy = spec.argv;
  std::vector<char*> argv = CStrings(argvCopy);
  std::vector<std::string> envCopy = BuildEnv(spec.env);
  std::vector<char*> envp = CStrings(envCopy);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  // The child has its own copies now. Keeping outW or errW open here would prevent end of file on
  // the outputs, and keeping inR would hide that the child closed its input.
  outW.Reset();
  errW.Reset();
  inR.Reset();
  if (rc != 0) {
    if (rc == ENOENT || rc == ENOTDIR) {
      return WrapWithText(Error(kExecutableNotFound),
                          fmt::format("exec: {:?}: {}", spec.argv[0], ::strerror(rc)));
    }
    return Errno(fmt::format("run {:?}", spec.argv[0]), rc);
  }

  std::optional<SigpipeGuard> sigpipe;
  if (spec.stdinText) {
    sigpipe.emplace();
    SetNonBlocking(inW.get());
    // Nothing to write: closing at once gives the child its end of file.
    if (spec.stdinText->empty()) inW.Reset();
  }
  SetNonBlocking(outR.get());
  if (errR.ok()) SetNonBlocking(errR.get());

  Fd pidfd(PidfdOpen(pid));
  const int wakeFd = wakeW.get();
  // poll cannot watch a context, so its end is turned into a byte in the wake pipe.
  DoneRegistration reg = ctx->OnDone([wakeFd] {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &c, 1);
  });

  ProcessResult res;
  size_t inOff = 0;
  bool exited = false, signalled = false;
  int status = 0;
  std::optional<SteadyClock::time_point> killAt, drainUntil;

  for (;;) {
    // With mergeStderr errR was never opened and counts as closed from the start.
    if (exited && !outR.ok() && !errR.ok()) break;

    pollfd fds[5];
    nfds_t n = 0;
    int outI = -1, errI = -1, inI = -1, wakeI = -1, pidI = -1;
    if (outR.ok()) fds[outI = static_cast<int>(n++)] = {outR.get(), POLLIN, 0};
    if (errR.ok()) fds[errI = static_cast<int>(n++)] = {errR.get(), POLLIN, 0};
    if (inW.ok()) fds[inI = static_cast<int>(n++)] = {inW.get(), POLLOUT, 0};
    // The wake byte is never read, so the pipe is left out once it has been acted on; otherwise
    // every later poll would return at once.
    if (!signalled) fds[wakeI = static_cast<int>(n++)] = {wakeR.get(), POLLIN, 0};
    if (!exited && pidfd.ok()) fds[pidI = static_cast<int>(n++)] = {pidfd.get(), POLLIN, 0};

    int timeoutMs = -1;
    const auto now = SteadyClock::now();
    auto limit = [&](std::optional<SteadyClock::time_point> t) {
      if (!t) return;
      // Rounded up so poll does not wake just before the moment and spin: 1.2 ms left becomes 2. A
      // moment already past gives 0, and a far one is cut to a minute, after which the loop
      // computes it again.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*t - now).count();
      const int m = ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60000));
      if (timeoutMs < 0 || m < timeoutMs) timeoutMs = m;
    };
    limit(killAt);
    limit(drainUntil);
    // Without a pidfd nothing wakes poll on exit, so a wait of 2000 ms, or one without limit, is
    // cut to 50.
    if (!exited && !pidfd.ok() && (timeoutMs < 0 || timeoutMs > kExitPollMs)) {
      timeoutMs = kExitPollMs;
    }

    const int ready = ::poll(fds, n, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      // Should not happen; end the child rather than spin.
      ::kill(-pid, SIGKILL);
      killAt.reset();
    }
    auto isReady = [&](int i) { return ready > 0 && i >= 0 && fds[i].revents != 0; };

    if (isReady(wakeI)) {
      res.interrupted = ctx->Err();
      signalled = true;
      ::kill(-pid, SIGTERM);
      killAt = SteadyClock::now() + spec.killGrace;
      inW.Reset();
    }
    if (killAt && SteadyClock::now() >= *killAt) {
      ::kill(-pid, SIGKILL);
      killAt.reset();
    }
    if (isReady(outI)) ReadSome(outR, res.stdOut);
    if (isReady(errI)) ReadSome(errR, res.stdErr);
    if (isReady(inI)) {
      const std::string& in = *spec.stdinText;
      bool closed = false;  // the child closed its input (EPIPE) or it broke
      while (inOff < in.size()) {
        const ssize_t w = ::write(inW.get(), in.data() + inOff, in.size() - inOff);
        if (w > 0) {
          inOff += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
          continue;
        } else {
          // EAGAIN only means the pipe is full: inOff keeps the place and the next POLLOUT goes on
          // from there. Other failures end the input but not the run, as a child may exit without
          // reading it all.
          closed = !(w < 0 && errno == EAGAIN);
          break;
        }
      }
      if (closed || inOff == in.size()) inW.Reset();
    }

    // Without a pidfd the child is asked about on every turn; WNOHANG makes waitpid return 0 while
    // it still runs.
    if (!exited && (pidfd.ok() ? isReady(pidI) : true)) {
      pid_t w;
      do {
        w = ::waitpid(pid, &status, WNOHANG);
      } while (w < 0 && errno == EINTR);
      if (w == pid || (w < 0 && errno == ECHILD)) {
        exited = true;
        inW.Reset();
        // Reading goes on after the exit because the pipes may still hold output. If the child
        // left a background process holding them, the run ends about one second later.
        drainUntil = SteadyClock::now() + kDrainAfterExit;
      }
    }
    if (exited && drainUntil && SteadyClock::now() >= *drainUntil) {
      // A grandchild holds the pipes; what it writes from now on is not ours.
      outR.Reset();
      errR.Reset();
    }
  }
  // The callback holds a bare descriptor number, so it is withdrawn while wakeW is still open.
  reg.Reset();
  // An ended run leaves nothing behind, even what ignored SIGTERM.
  if (killAt) ::kill(-pid, SIGKILL);

  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.termSignal = WTERMSIG(status);
  }
  return res;
}

// The middle process starts a session, forks the program and exits, so the program is orphaned to
// the system's reaper. Not being the session leader, it also does not pick up a controlling
// terminal by opening one.
Status StartDetached(const std::vector<std::string>& argvIn) {
  if (argvIn.empty()) return Error("start detached: no program given");
  BASE_ASSIGN_OR_RETURN(std::string path, ResolveExecutable(argvIn[0]));
  // Everything the children need is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argvCopy = argvIn;
  std::vector<char*> argv = CStrings(argvCopy);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.ok()) return Errno("start detached: open /dev/null", errno);
  Fd errR, errW;
  BASE_TRY(MakePipe(errR, errW));
  sigset_t none;
  sigemptyset(&none);

  const pid_t mid = ::fork();
  if (mid < 0) return Errno("start detached: fork", errno);
  if (mid == 0) {
    ::setsid();
    const pid_t leaf = ::fork();
    if (leaf != 0) {
      if (leaf < 0) {
        const int e = errno;
        [[maybe_unused]] ssize_t n = ::write(errW.get(), &e, sizeof e);
      }
      ::_exit(leaf < 0 ? 1 : 0);
    }
    // Standard error goes to /dev/null as well. dup2 clears close-on-exec on the copies, so they
    // stay open in the program.
    for (int fd = 0; fd < 3; ++fd) ::dup2(devnull.get(), fd);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals would stay ignored across exec. The reset comes before the mask is cleared,
    // so no handler of this process runs in the child.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
#ifdef SYS_close_range
    // Descriptors opened elsewhere without O_CLOEXEC stay out of the program.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execve(path.c_str(), argv.data(), environ);
    // Reached only when execve failed; the error number travels to the waiting parent through the
    // pipe.
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(errW.get(), &e, sizeof e);
    ::_exit(127);
  }

  // The parent's own write end must go first, or the read below would never see end of file.
  errW.Reset();
  int st = 0;
  // Reaps the middle process, which exits right after its fork, so this wait is short and leaves
  // no zombie.
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  // End of file: the program was executed (the pipe closed on exec).
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(errR.get(), &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  // A full int is an error number from the failed second fork or exec; 0 bytes mean the program is
  // running.
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    if (childErr == ENOENT || childErr == ENOTDIR) {
      return WrapWithText(Error(kExecutableNotFound),
                          fmt::format("exec: {:?}: {}", argvIn[0], ::strerror(childErr)));
    }
    return Errno(fmt::format("start detached {:?}", argvIn[0]), childErr);
  }
  return OkStatus();
}

}  // namespace viza::base
