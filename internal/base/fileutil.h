// File helpers for the whole program: one owner of a file descriptor, one
// write loop, one reader, and durable whole-file writes.
//
// Every whole-file write goes through AtomicFile (WriteFileAtomic and
// CreateFileAtomic for data in memory): the data goes to a temporary file in
// the same folder, is synced, renamed (or linked) into place, and the folder
// is synced, so after a crash the path holds the old file or the new one,
// never a mix or an empty file.
//
// New files are owner-only (0600) unless a caller asks otherwise. A file that
// is replaced does not keep its mode: the new one has the mode asked for.
//
// Thread-safety: plain functions; an AtomicFile belongs to one thread.
// Concurrent writers of one path each write their own temporary file; the
// last rename wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace viza::base {

// CreateFileAtomic or AtomicFile::CommitNew found something at the path.
inline constexpr Sentinel kFileExists{"file exists"};

// Owns a file descriptor: closes it when destroyed or reset.
class ScopedFD {
 public:
  ScopedFD() = default;
  explicit ScopedFD(int fd) : fd_(fd) {}
  ScopedFD(ScopedFD&& o) noexcept : fd_(o.Release()) {}
  ScopedFD& operator=(ScopedFD&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ScopedFD(const ScopedFD&) = delete;
  ScopedFD& operator=(const ScopedFD&) = delete;
  ~ScopedFD() { Reset(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held (if any) and holds fd.
  void Reset(int fd = -1);
  // Closes the one held, reporting a failure of close(2) (the last chance to
  // hear of a failed write on some file systems).
  Status Close();

 private:
  int fd_ = -1;
};

// Writes all of data to fd, resuming after short writes and EINTR. A failure
// is the system's text, as "No space left on device"; callers say what they
// were writing.
Status WriteAll(int fd, std::string_view data);

// The whole file.
Result<std::string> ReadFile(const std::string& path);

struct AtomicFileOptions {
  mode_t mode = 0600;
  // The temporary file's path; empty for a fresh unique name beside the
  // target. A fixed name is truncated when it exists.
  std::string tempPath;
};

// A file written in pieces and published whole (a download, for one).
// Destroying one that was not committed removes its temporary file.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::string& path, const AtomicFileOptions& options = {});

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status Write(std::string_view data);
  // Syncs the data, renames it over the path and syncs the folder.
  Status Commit();
  // As Commit, but never replaces: fails with kFileExists when anything (a
  // file, a link, a folder) is at the path already.
  Status CommitNew();
  // Removes the temporary file; the path is left as it was.
  void Discard();

  const std::string& Path() const { return path_; }
  const std::string& TempPath() const { return tmp_; }

 private:
  AtomicFile(std::string path, std::string tmp, ScopedFD fd, mode_t mode)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)), mode_(mode) {}

  std::string path_;
  std::string tmp_;  // empty once committed or discarded
  ScopedFD fd_;
  mode_t mode_ = 0600;
};

// Replaces the file at path with data (see above).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Creates the file at path with data; fails with kFileExists, leaving what is
// there untouched, when anything is at path already (a link is not followed).
Status CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// The absolute path of the running program.
Result<std::string> ExecutablePath();

}  // namespace viza::base
