// Walks an Ops the way it is painted: recordings skipped where recorded and
// run where called, transforms composed, the deferred layer last. The
// painter, the router and the test queries all see the frame through it.
#pragma once

#include <limits>

#include "internal/ui/gui/ops.h"

namespace viza::ui::gui {

inline constexpr float kNoClip = std::numeric_limits<float>::max() / 4;
inline constexpr RectF kUnclipped{{-kNoClip, -kNoClip}, {kNoClip, kNoClip}};

struct WalkState {
  // Local to window pixels.
  Affine Transform;
  // The bounding box of the clips in effect, in window pixels.
  RectF Clip = kUnclipped;
  bool Deferred = false;
};

class OpVisitor {
 public:
  virtual ~OpVisitor() = default;
  // Every op but transforms, recordings, calls and deferrals. Pushes not
  // popped by the end of a recording are popped for it.
  virtual void Visit(const Ops& ops, const Op& op, const WalkState& state) = 0;
  // A blinking fill in its hidden phase at the paint time (not drawn).
  virtual void Hidden(const Ops& /*ops*/, const Op& /*op*/, const WalkState& /*state*/) {}
  // The deferred layer starts: clips and areas of the main layer are closed.
  virtual void BeginDeferred() {}
};

void Walk(const Ops& ops, OpVisitor& visitor);

}  // namespace viza::ui::gui
