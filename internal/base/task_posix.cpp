/*
 * Provides the stack text and thread naming of task.h through glibc's backtrace functions and
 * pthreads.
 */
#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <string>

#include "internal/base/task.h"

namespace viza::base {

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  if (n <= 0) return "";
  char** symbols = backtrace_symbols(frames, n);
  if (symbols == nullptr) return "";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  // The array and its strings share one allocated block, so one free releases them all.
  std::free(symbols);
  return out;
}

void SetThreadName(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace viza::base
