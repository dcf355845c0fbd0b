/*
 * Implements the writer factories with three private classes, one for a descriptor, one for a
 * callback and one that drops its input. Callers hold them as shared Writer pointers; the stderr
 * and discard writers are single shared instances.
 */
#include "internal/base/writer.h"

#include <unistd.h>

#include <string>

#include "internal/base/fileutil.h"

namespace viza::base {
namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

  Status Write(std::string_view data) override {
    if (Status st = WriteAll(fd_, data); !st.ok()) return Wrap(st.error(), "write");
    return {};
  }

 private:
  // Borrowed: no destructor closes it.
  int fd_;
};

class FuncWriter final : public Writer {
 public:
  explicit FuncWriter(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  Status Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<Status(std::string_view)> fn_;
};

class NullWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return {}; }
};

}  // namespace

std::shared_ptr<Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

std::shared_ptr<Writer> StderrWriter() {
  // Allocated once and deliberately not deleted, so code that writes during process exit still
  // finds a live writer.
  static const auto* w = new std::shared_ptr<Writer>(NewFdWriter(STDERR_FILENO));
  return *w;
}

std::shared_ptr<Writer> NewFuncWriter(std::function<Status(std::string_view)> fn) {
  return std::make_shared<FuncWriter>(std::move(fn));
}

std::shared_ptr<Writer> DiscardWriter() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<NullWriter>());
  return *w;
}

}  // namespace viza::base
