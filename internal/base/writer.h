// A destination for bytes: a file descriptor, a function, or nothing.
//
// Write takes the whole buffer or fails; a short write of a file descriptor
// is continued until everything is written.
//
// Thread-safety: the writers made here may be called from any thread, but
// concurrent writes are not ordered; callers that need whole records in order
// (the log handler) serialise their own writes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace viza::base {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Writes to fd, which the caller keeps open and closes.
std::shared_ptr<Writer> NewFdWriter(int fd);
// Writes to the process's standard error.
std::shared_ptr<Writer> StderrWriter();
// Hands each write to fn.
std::shared_ptr<Writer> NewFuncWriter(std::function<Status(std::string_view)> fn);
// Accepts and drops everything.
std::shared_ptr<Writer> DiscardWriter();

}  // namespace viza::base
