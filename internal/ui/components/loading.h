// Feedback widgets: the spinner, the loading row, skeleton placeholder rows,
// the error-state block and the modal dialog frame.
//
// They keep no state. The spinner and the skeleton take their phase from the
// wall clock (so every spinner of a frame shows the same angle and a rebuilt
// list does not restart its shimmer) and ask for the next frame 16 ms after
// the frame time while laid out; the dialog's progress comes from the caller.
//
// Thread-safety: the frame loop's; SystemWallClock() may be read anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/ui/components/buttons.h"

namespace viza::ui::components {

// The wall clock the loading animations read.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // Nanoseconds since the Unix epoch.
  virtual std::int64_t UnixNanos() const = 0;
};
const WallClock& SystemWallClock();

// A path that knows where its pen is.
struct PenPath {
  explicit PenPath(gui::Ops& ops) : Path(ops) {}
  gui::Path Path;
  std::optional<gui::PointF> Pen;
};
// An arc of 24 straight segments around (cx, cy) from a0 to a1 (radians,
// clockwise on screen); it moves the pen to the start unless the pen is
// exactly there.
void arcTo(PenPath& p, float cx, float cy, float r, float a0, float a1);

// A faint ring and a quarter arc turning once every 900 ms, `sizeDp`
// square; nothing at all for a size of 0 px or less.
Dimensions Spinner(Context& ctx, const Theme& th, Color color, float sizeDp,
                   const WallClock& clock = SystemWallClock());
// A 16-dp accent spinner beside a muted text.
Dimensions LoadingRow(Context& ctx, const Theme& th, std::string_view text,
                      const WallClock& clock = SystemWallClock());
// `rows` shimmering placeholder rows; nothing for 0 rows or less.
Dimensions SkeletonList(Context& ctx, const Theme& th, int rows,
                        const WallClock& clock = SystemWallClock());
// Row `index` of `count` at cycle phase `phase` in [0, 1).
Dimensions skeletonRow(Context& ctx, const Theme& th, int index, int count, double phase);

// One button of an error block; skipped without a clickable or a label.
struct ErrorAction {
  gui::Clickable* Btn = nullptr;
  std::string Label;
  bool Primary = false;
};

// The error icon, title, message and actions, centred within the caller's
// minimum size, at most 480 dp wide.
Dimensions ErrorState(Context& ctx, const Theme& th, std::string_view title,
                      std::string_view message, std::span<const ErrorAction> actions);

// A scrim over the current clip that stops pointer input reaching what lies
// below, and a card centred on it, slid 10 dp down at progress 0 (clamped to
// 0..1). The card is maxWidthDp wide, at most the width less 32 dp.
Dimensions DialogTransition(Context& ctx, const Theme& th, WidgetRef content, float maxWidthDp,
                            float progress);
// A dialog at rest.
Dimensions Dialog(Context& ctx, const Theme& th, WidgetRef content, float maxWidthDp);

}  // namespace viza::ui::components
