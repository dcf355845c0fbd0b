// Marks the work of a window's frame (its layout and what was posted to it)
// on the calling thread, so that blocking work met there can be reported:
// the frame must not wait on a disk or a lock held by a slow writer. The
// windows set the mark; the store reports each statement run under it to the
// hook, which the test environment installs to fail the test. The program
// installs none, and an unmarked thread pays one thread-local read.
//
// Thread-safety: the mark is the calling thread's; SetFrameBlockHook from
// any thread.
#pragma once

#include <string_view>

namespace viza::base {

// The calling thread lays out a frame for the scope. Scopes nest.
class FrameScope {
 public:
  FrameScope();
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;

 private:
  bool outer_;
};

// The scope is not the frame's work although a frame runs it: a test that
// runs a task's work in place, on the frame's thread.
class OffFrameScope {
 public:
  OffFrameScope();
  ~OffFrameScope();
  OffFrameScope(const OffFrameScope&) = delete;
  OffFrameScope& operator=(const OffFrameScope&) = delete;

 private:
  bool outer_;
};

// Whether the calling thread is inside a FrameScope.
bool InFrame();

// Receives what blocked the frame (a statement's text). It runs on the frame's
// thread and must not throw.
using FrameBlockHook = void (*)(std::string_view what);

// Installs the hook (nullptr: none) and gives the one it replaces.
FrameBlockHook SetFrameBlockHook(FrameBlockHook hook);

// For blocking calls: hands what to the hook when the calling thread is
// inside a frame and a hook is installed.
void NoteFrameBlocking(std::string_view what);

}  // namespace viza::base
