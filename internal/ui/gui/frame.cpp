/*
 * Holds posted closures and redraw requests behind one mutex until the owner drains them. Closures
 * are run and dropped outside the lock, so one that posts again does not deadlock.
 */
#include "internal/ui/gui/frame.h"

#include "internal/base/frame_mark.h"

namespace viza::ui::gui {

void QueuedFrame::Post(std::function<void()> fn) {
  if (!fn) return;
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  if (closed_) {
    // Destroyed after the lock is released: it may hold what posts again.
    dropped = std::move(fn);
    return;
  }
  posted_.push_back(std::move(fn));
  ++invalidations_;
  ++posts_;
}

void QueuedFrame::Invalidate() {
  std::lock_guard lock(mu_);
  if (!closed_) ++invalidations_;
}

void QueuedFrame::InvalidateAt(Time t) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The earliest request wins; a later time never pushes it back.
  if (!at_ || t < *at_) at_ = t;
}

void QueuedFrame::Drain() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list at once means a closure posted during the run waits for the next
    // Drain.
    run.swap(posted_);
  }
  base::FrameScope frame;
  for (auto& fn : run) fn();
}

void QueuedFrame::Close() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(posted_);
}

std::uint64_t QueuedFrame::Invalidations() const {
  std::lock_guard lock(mu_);
  return invalidations_;
}

std::uint64_t QueuedFrame::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

std::optional<Time> QueuedFrame::RedrawAt() const {
  std::lock_guard lock(mu_);
  return at_;
}

}  // namespace viza::ui::gui
