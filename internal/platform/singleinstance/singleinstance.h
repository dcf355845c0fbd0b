// One running instance per profile and user, and the activation channel a
// second start uses to reach it.
//
// The guard is brisko-viza.lock in the data directory: an exclusive flock held
// for the life of the process, the holder's PID and a line feed inside. The
// channel is a Unix domain socket named after the profile ("BriskoViza-
// activate") in a directory only this user can enter, serving one line command
// per connection ("activate", "stop", answered "ok") to peers of the same user
// only. Older builds listened on TCP 127.0.0.1 at the port in brisko-viza.port;
// senders fall back to it.
//
// A lock file is only ever deleted while this process holds its lock, and a
// process is only ever asked to end when it holds the lock of this data
// directory, so that two instances can never run on one database. A holder
// that is alive is never killed: it may be in the middle of a sale.
//
// Thread-safety: the free functions may be called from any thread. An
// Instance is used by its owner; its listener's handlers run on connection
// threads, several at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace viza::platform::singleinstance {

inline constexpr const char* kLockFileName = "brisko-viza.lock";
inline constexpr const char* kPortFileName = "brisko-viza.port";
// The executable's file name, which identifies the program's processes.
inline constexpr const char* kImageName = "brisko-viza";

// <LocalAppData>/<Dir> of the active profile.
std::string DataDir();

// The socket of the active profile: <runtime dir>/brisko-viza/<Dir>-activate,
// the runtime dir being XDG_RUNTIME_DIR, else /tmp/brisko-viza-<uid>.
std::string SocketPath();

struct CommandHandlers {
  std::function<void()> Activate;  // run for "activate", before the reply
  std::function<void()> Stop;      // run for "stop", after the reply
};

class Instance {
 public:
  Instance(std::string dir, int lockFd) : dir_(std::move(dir)), lockFd_(lockFd) {}
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Deletes the lock file and drops the lock. Harmless when already released;
  // safe to call from several threads (the first call does the work).
  base::Status Release();

  // Starts the activation listener and returns the function that closes it.
  // Closing waits for connections in progress, except the caller's own.
  base::Result<std::function<void()>> ListenForCommands(CommandHandlers handlers);

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::atomic<int> lockFd_;
};

// The lock, or null with no error when another process holds it.
base::Result<std::unique_ptr<Instance>> TryAcquire(const std::string& dir);

// Sends one command to the running instance: the socket first, then the TCP
// port of older builds. "activate" counts as delivered once written; any
// other command needs the answer "ok".
base::Status NotifyExistingCommand(const std::string& dir, const std::string& command);
base::Status NotifyExisting(const std::string& dir);  // "activate"
base::Status NotifyStop(const std::string& dir);      // "stop"

// What a holder asked to stop may take: its own shutdown is bounded by a
// 10-second watchdog, after the window's services have stopped.
inline constexpr std::chrono::seconds kShutdownLimit{20};

struct StopResult {
  bool found = false;
  // Asked with SIGTERM, as a service manager asks, because "stop" could not
  // be delivered or the holder had not ended within the wait; channelErr
  // says why when the command channel failed.
  bool signalled = false;
  std::string channelErr;
  int pid = 0;
  base::Status err;
};

// Stops the instance that holds the lock of dir: "stop", then a wait of up to
// wait (3 s when zero or less); when it is still there, SIGTERM and a wait of
// up to shutdownWait. It is never killed: one still running after that is
// left running and the error says so.
StopResult StopExisting(const std::string& dir, std::chrono::milliseconds wait,
                        std::chrono::milliseconds shutdownWait = kShutdownLimit);

// Frees the way when the lock's holder is gone (a zombie, a dead PID) by
// cleaning the stale files. A holder that is alive is never ended, even when
// it does not answer. True when the way is free for a new lock.
bool TryRecoverFromZombie(const std::string& dir);

// Deletes the lock file, unless a running process holds its lock.
void ForceRemoveLock(const std::string& dir);

// Ok when the peer of a connected Unix socket runs as the expected user.
base::Status CheckPeerCredentials(int fd, uid_t expected);

// PIDs that hold a flock on the file at path, from /proc/locks.
base::Result<std::vector<int>> LockHolders(const std::string& path);

// Whether the process exists and is not a zombie.
bool ProcessExists(int pid);

}  // namespace viza::platform::singleinstance
