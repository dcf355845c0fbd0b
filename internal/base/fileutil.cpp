/*
 * Both functions write data in memory through an AtomicFile and differ only in the last step:
 * Commit replaces what is at the path, CommitNew refuses to.
 */
#include "internal/base/fileutil.h"

namespace viza::base {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  BASE_ASSIGN_OR_RETURN(AtomicFile f, AtomicFile::Create(path, {.mode = mode}));
  BASE_TRY(f.Write(data));
  return f.Commit();
}

Status CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  BASE_ASSIGN_OR_RETURN(AtomicFile f, AtomicFile::Create(path, {.mode = mode}));
  BASE_TRY(f.Write(data));
  return f.CommitNew();
}

}  // namespace viza::base
