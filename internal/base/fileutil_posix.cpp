/*
 * Implements the descriptor, read, write and atomic-replace helpers with POSIX calls. An
 * AtomicFile goes from Create through any number of Writes to one Commit or CommitNew. Two members
 * hold its state: an open fd_ means it can still be written, and a non-empty tmp_ means a
 * temporary file is still to be removed. Discard clears both, and failed writes, failed commits,
 * move assignment and the destructor all go through it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/base/fileutil.h"

namespace viza::base {

namespace {

Error ErrnoError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

// The folder part by text alone: "a.txt" gives ".", "/a.txt" gives "/" and "/x/y.txt" gives "/x".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename or link in the folder durable. File systems that cannot
// sync a folder say EINVAL; there is nothing more to do on those.
Status SyncFolder(const std::string& dir) {
  ScopedFD d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok()) return ErrnoError("open folder " + dir, errno);
  if (::fsync(d.get()) != 0 && errno != EINVAL) return ErrnoError("sync folder " + dir, errno);
  return {};
}

// Keeps the sentinel as the cause, so callers can test Is(err, kFileExists) whatever the path in
// the text.
Error Exists(const std::string& path) {
  return WrapWithText(Error(kFileExists), "create " + path + ": " + kFileExists.text);
}

}  // namespace

void ScopedFD::Reset(int fd) {
  // fd must not be the descriptor already held: it would be closed here and then kept as if open.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status ScopedFD::Close() {
  // Given up before close, so that a failed close is not tried again by the destructor, when the
  // number may belong to another file.
  const int fd = Release();
  if (fd >= 0 && ::close(fd) != 0) return Error(std::strerror(errno));
  return {};
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    // After a short write the rest is tried again: if 4 of 10 bytes were taken, the next call gets
    // the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return ErrnoError("open " + path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// ---- AtomicFile

Result<AtomicFile> AtomicFile::Create(const std::string& path, const AtomicFileOptions& options) {
  std::string tmp;
  ScopedFD fd;
  if (options.tempPath.empty()) {
    // Beside the target, because rename and link cannot cross file systems. mkostemp replaces the
    // X's in place, so tmp then holds the real name.
    tmp = path + ".tmp-XXXXXX";
    fd.Reset(::mkostemp(tmp.data(), O_CLOEXEC));
  } else {
    tmp = options.tempPath;
    // O_NOFOLLOW makes the open fail when the fixed name is a symbolic link, so O_TRUNC cannot
    // empty the file it points to.
    fd.Reset(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode));
  }
  if (!fd.ok()) return ErrnoError("create " + tmp, errno);
  // Neither mkostemp's 0600 nor the umask decides the mode.
  if (::fchmod(fd.get(), options.mode) != 0) {
    // Built before the unlink, which may change errno.
    Error err = ErrnoError("chmod " + tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return AtomicFile(path, std::move(tmp), std::move(fd), options.mode);
}

// tmp_ is exchanged and not just moved because a moved-from string may keep its text; the source's
// destructor would then unlink the file this object now owns.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)),
      tmp_(std::exchange(o.tmp_, {})),
      fd_(std::move(o.fd_)),
      mode_(o.mode_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // Drops the file held so far, which would otherwise lose its owner and stay on disk.
    Discard();
    path_ = std::move(o.path_);
    tmp_ = std::exchange(o.tmp_, {});
    fd_ = std::move(o.fd_);
    mode_ = o.mode_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

// Leaves no descriptor and no name, so calling it again, or after a successful commit, does
// nothing.
void AtomicFile::Discard() {
  fd_.Reset();
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

Status AtomicFile::Write(std::string_view data) {
  if (!fd_.ok()) return Error("write " + path_ + ": file already closed");
  if (Status st = WriteAll(fd_.get(), data); !st.ok()) {
    // The message needs tmp_, which Discard clears.
    Error err = Wrap(st.error(), "write " + tmp_);
    Discard();
    return err;
  }
  return {};
}

Status AtomicFile::Commit() {
  if (!fd_.ok()) return Error("commit " + path_ + ": file already closed");
  // Error has no default constructor; each path that reaches the final return replaces this text.
  Error err("");
  // The data must be on disk before the rename, or a crash could leave the new name on a file
  // without its contents.
  if (::fsync(fd_.get()) != 0) {
    err = ErrnoError("sync " + tmp_, errno);
  } else if (Status c = fd_.Close(); !c.ok()) {
    err = Wrap(c.error(), "close " + tmp_);
  } else if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    err = ErrnoError("rename " + tmp_, errno);
  } else {
    // The temporary name is gone after the rename; forgetting it keeps the destructor from
    // unlinking whatever may take that name later.
    tmp_.clear();
    // A failure here is reported although the new file is already at the path.
    return SyncFolder(FolderOf(path_));
  }
  Discard();
  return err;
}

Status AtomicFile::CommitNew() {
  if (!fd_.ok()) return Error("commit " + path_ + ": file already closed");
  Error err("");
  if (::fsync(fd_.get()) != 0) {
    err = ErrnoError("sync " + tmp_, errno);
  } else if (Status c = fd_.Close(); !c.ok()) {
    err = Wrap(c.error(), "close " + tmp_);
  } else if (::link(tmp_.c_str(), path_.c_str()) == 0) {
    // link() never replaces: a racing writer sees no file or a whole one.
    Discard();
    // With the temporary file beside the target, this one sync covers both the new link and the
    // removed name.
    return SyncFolder(FolderOf(path_));
  } else if (errno == EEXIST) {
    err = Exists(path_);
  } else {
    // A file system without hard links: copy into a file created
    // exclusively, never through a link.
    ScopedFD in(::open(tmp_.c_str(), O_RDONLY | O_CLOEXEC));
    ScopedFD out(
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_));
    if (!out.ok()) {
      err = errno == EEXIST ? Exists(path_) : ErrnoError("create " + path_, errno);
    } else {
      Status st = in.ok() ? Status{} : Status(ErrnoError("open " + tmp_, errno));
      // The mode given to open is cut by the umask, so it is set again here.
      if (st.ok() && ::fchmod(out.get(), mode_) != 0) st = ErrnoError("chmod " + path_, errno);
      char buf[65536];
      while (st.ok()) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          st = ErrnoError("read " + tmp_, errno);
        } else if (n == 0) {
          break;
        } else if (Status w = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)));
                   !w.ok()) {
          st = Wrap(w.error(), "write " + path_);
        }
      }
      if (st.ok() && ::fsync(out.get()) != 0) st = ErrnoError("sync " + path_, errno);
      // Close runs even after a failure, but its error counts only if nothing failed earlier, so
      // the first cause is the one reported.
      if (Status c = out.Close(); st.ok() && !c.ok()) st = Wrap(c.error(), "close " + path_);
      if (st.ok()) {
        Discard();
        return SyncFolder(FolderOf(path_));
      }
      // Ours and never used: a half-written file must not stay behind.
      ::unlink(path_.c_str());
      err = st.error();
    }
  }
  Discard();
  return err;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  // readlink adds no terminating zero, so the length comes from n.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace viza::base
