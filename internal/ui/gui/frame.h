// The one way work reaches a window's frame: what every screen is handed of
// the window it is drawn in. Post runs a closure on the frame task at the
// start of the next frame (posting order kept), Invalidate asks for a frame
// now, InvalidateAt for one at a given time. Once the window is going,
// posts and redraw requests are dropped, so a late task finds nothing to
// change.
//
// Met by the toolkit Window and by QueuedFrame, the same frame without a
// toolkit window (the window headless: tests, benchmarks), whose owner
// drains it.
//
// Each frame carries the notice board its screens share (notice.h).
//
// Thread-safety: Post, Invalidate, InvalidateAt and Notices from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/ui/gui/notice.h"
#include "internal/ui/gui/time.h"

namespace viza::ui::gui {

class Frame {
 public:
  virtual ~Frame() = default;
  virtual void Post(std::function<void()> fn) = 0;
  virtual void Invalidate() = 0;
  virtual void InvalidateAt(Time t) = 0;

  // What staff must see although they moved on; the window draws it.
  NoticeBoard& Notices() { return notices_; }

 private:
  NoticeBoard notices_;
};

class QueuedFrame final : public Frame {
 public:
  void Post(std::function<void()> fn) override;
  void Invalidate() override;
  void InvalidateAt(Time t) override;

  // Runs what was posted, in order (the frame task).
  void Drain();
  // Drops what was posted and whatever is posted from now on.
  void Close();
  // Redraw requests so far (a post counts as one), and the earliest time
  // asked for.
  std::uint64_t Invalidations() const;
  std::optional<Time> RedrawAt() const;
  // Closures posted so far (not dropped), run or not.
  std::uint64_t Posts() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void()>> posted_;
  bool closed_ = false;
  std::uint64_t invalidations_ = 0;
  std::uint64_t posts_ = 0;
  std::optional<Time> at_;
};

}  // namespace viza::ui::gui
