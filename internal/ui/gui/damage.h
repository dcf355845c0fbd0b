// What a frame changed on screen: each painting operation of the frame is
// reduced to a fingerprint (everything that decides its pixels: kind,
// colour, shape, transform, the clips around it, the text or image) and the
// window pixels it can touch. Operations of the last frame with no equal in
// this one, in the same order, and those of this frame with none in the
// last, mark their pixels damaged; all other pixels come out as they were,
// so only the damage is repainted and uploaded.
//
// Thread-safety: belongs to the frame loop; not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/ops.h"

namespace viza::ui::gui {

class DamageTracker {
 public:
  // Compares `ops`, painted over `size` device pixels, with the frame last
  // given and takes it as the new last frame. The rectangles to repaint, in
  // device pixels, disjoint and inside the frame: the whole frame after
  // Forget or a size change, none when nothing changed.
  const std::vector<Rect>& Update(const Ops& ops, Point size);
  // The ops last given to Update, unchanged, painted at a new time: only
  // their blinks can have changed, so only those are looked at (as Update
  // when there was no Update at this size since Forget).
  const std::vector<Rect>& Repaint(const Ops& ops, Point size);

  // The next Update repaints everything (the pixels were lost).
  void Forget();

  // After a Repaint, the pixels the same blinks' phase gave before: copies
  // them into the damage of `pixels` (4 bytes a pixel, `stride` a row) and
  // says true; false when there are none (paint the damage, then Keep). A
  // caret blinking on a screen at rest is then painted twice, not at every
  // blink. Update and Forget drop what was kept.
  bool RestoreBlinks(std::uint8_t* pixels, Point size, int stride) const;
  void KeepBlinks(const std::uint8_t* pixels, Point size, int stride);

  // At most this many rectangles; more are merged into their bounds.
  static constexpr std::size_t kMaxRects = 8;

  // One painting op: its fingerprint and the device pixels it can touch.
  struct Item {
    std::uint64_t Hash = 0;
    Rect Bounds;
  };
  // A blinking fill of the last frame: its op, its item, the item's hash
  // while shown, and whether it is.
  struct BlinkItem {
    std::uint32_t Op = 0;
    std::uint32_t Item = 0;
    std::uint64_t ShownHash = 0;
    bool Shown = false;
  };

 private:
  void Collect(const Ops& ops, Point size, std::vector<Item>& out, std::vector<BlinkItem>& blinks);
  void Diff();
  void AddDamage(const Rect& r);
  void Merge();

  std::vector<Item> last_;
  std::vector<Item> now_;
  std::vector<BlinkItem> blinks_;
  std::vector<BlinkItem> nowBlinks_;
  // What the last frame's fingerprints point at, kept alive so a freed
  // text's address is never taken by a new one that then looks the same.
  std::vector<std::shared_ptr<const ShapedText>> texts_;
  std::vector<ImageRef> images_;
  Point size_;
  bool valid_ = false;
  std::vector<Rect> damage_;
  std::vector<std::uint32_t> order_;

  // Which blinks are shown, a bit each; none after an Update or with more
  // blinks than bits.
  std::optional<std::uint64_t> phase_;
  // The damage's pixels of a blink repaint, by its phase; a few phases, of
  // small damage only.
  struct Kept {
    std::uint64_t Phase = 0;
    std::vector<Rect> Damage;
    std::vector<std::uint8_t> Pixels;
  };
  std::vector<Kept> kept_;
  static constexpr std::size_t kKeptPhases = 4;
  static constexpr std::int64_t kKeptPixels = 64 * 1024;
};

}  // namespace viza::ui::gui
