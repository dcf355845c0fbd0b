// A shared library opened the first time it is needed: a run that never
// plays a sound or shows a notification (the headless service, -version)
// does not load it, nor the dozens of libraries it brings with it.
//
// Thread-safety: Bind before sharing; a bound library is read-only.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace viza::platform {

class DynamicLibrary {
 public:
  // Opens `soname` (kept open for the process's life).
  explicit DynamicLibrary(const char* soname);

  // Looks `symbol` up into `fn`; a missing one makes Status an error.
  template <class F>
  void Bind(F*& fn, const char* symbol) {
    fn = reinterpret_cast<F*>(Find(symbol));
  }

  // Whether the library and every bound symbol were found; the error names
  // the library and what failed ("load libX.so.1: ...").
  base::Status Status() const;

 private:
  void* Find(const char* symbol);

  std::string soname_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace viza::platform
