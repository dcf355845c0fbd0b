/*
 * Wraps dlopen and dlsym so that a failure is stored in error_ and reported later by Status, not
 * at the call that failed.
 */
#include <dlfcn.h>

#include "internal/platform/dynlib.h"

namespace viza::platform {

DynamicLibrary::DynamicLibrary(const char* soname) : soname_(soname) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = why != nullptr ? why : "not found";
  }
}

void* DynamicLibrary::Find(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  void* p = ::dlsym(handle_, symbol);
  // The first failure is kept; later missing symbols do not overwrite it.
  if (p == nullptr && error_.empty()) error_ = std::string("no symbol ") + symbol;
  return p;
}

base::Status DynamicLibrary::Status() const {
  if (error_.empty()) return {};
  return base::Error("load " + soname_ + ": " + error_);
}

}  // namespace viza::platform
