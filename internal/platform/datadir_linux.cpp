/*
 * Restricts a directory to its owner. One created here only needs its own mode set; an existing
 * one is tightened first and then walked, with Tighten() applied to the entries found. A failure
 * in Tighten() does not stop the walk, and keep() holds the first for the return value.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/datadir.h"

namespace viza::platform {

namespace fs = std::filesystem;

namespace {

// Drops group and other bits of one entry of ours; links stay as they are.
base::Status Tighten(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // gone while listed
    return base::Error("stat " + p.string() + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  // Owner bits stay, so the walk can still enter a tightened directory: 0755 becomes 0700 and 0644
  // becomes 0600.
  if (::chmod(p.c_str(), st.st_mode & 0700) != 0) {
    return base::Error("chmod " + p.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

base::Status MakePrivateDir(const std::string& dir) {
  std::error_code ec;
  // True only when this call made the directory; its mode then depends on the umask, hence the
  // chmod.
  if (fs::create_directories(dir, ec)) {
    if (::chmod(dir.c_str(), 0700) != 0) {
      return base::Error("chmod " + dir + ": " + std::strerror(errno));
    }
    return {};
  }
  if (ec) return base::Error("create " + dir + ": " + ec.message());

  base::Status first = Tighten(dir);
  auto keep = [&first](base::Status st) {
    if (first.ok() && !st.ok()) first = std::move(st);
  };
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    keep(base::Error("list " + dir + ": " + ec.message()));
    return first;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      keep(base::Error("list " + dir + ": " + ec.message()));
      break;
    }
    keep(Tighten(it->path()));
  }
  return first;
}

}  // namespace viza::platform
