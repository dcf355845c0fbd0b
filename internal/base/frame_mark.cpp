/*
 * Keeps one flag per thread and one hook per process. Each scope saves the flag and puts it back
 * on exit, so scopes nest in any mix.
 */
#include "internal/base/frame_mark.h"

#include <atomic>

namespace viza::base {

namespace {

thread_local bool tlInFrame = false;
std::atomic<FrameBlockHook> gFrameBlockHook{nullptr};

}  // namespace

FrameScope::FrameScope() : outer_(tlInFrame) { tlInFrame = true; }

FrameScope::~FrameScope() { tlInFrame = outer_; }

OffFrameScope::OffFrameScope() : outer_(tlInFrame) { tlInFrame = false; }

OffFrameScope::~OffFrameScope() { tlInFrame = outer_; }

bool InFrame() { return tlInFrame; }

FrameBlockHook SetFrameBlockHook(FrameBlockHook hook) { return gFrameBlockHook.exchange(hook); }

void NoteFrameBlocking(std::string_view what) {
  if (!tlInFrame) [[likely]]
    return;
  // Loaded once, so a concurrent swap cannot make it null between test and call.
  if (FrameBlockHook hook = gFrameBlockHook.load(std::memory_order_acquire)) hook(what);
}

}  // namespace viza::base
