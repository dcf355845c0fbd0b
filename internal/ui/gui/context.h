// The layout context of one frame, and the shape of a widget.
//
// A widget is any callable `Dimensions(Context&)`: it reads its input for the
// frame, records its operations into ctx.Ops within ctx.Constraints, and
// returns the size it took. Contexts are cheap values; a layout hands its
// children edited copies.
//
// Disabled() gives a copy that sees no input, has no focus or hover, and
// drops redraw requests: a disabled control still draws, and an animation in
// it resumes with the next frame that happens anyway.
//
// Thread-safety: a Context lives on the frame loop for one frame.
#pragma once

#include <span>
#include <vector>

#include "internal/ui/gui/geom.h"
#include "internal/ui/gui/input.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/time.h"
#include "internal/ui/gui/unit.h"

namespace viza::ui::gui {

// Minimum and maximum size in device pixels.
struct Constraints {
  Point Min;
  Point Max;
  friend constexpr bool operator==(const Constraints&, const Constraints&) = default;

  static Constraints Exact(Point size);
  // The same maximum, no minimum.
  Constraints Loose() const;
  // `size` clamped into [Min, Max].
  Point Constrain(Point size) const;
  // Negative sizes become 0 and a minimum above the maximum is lowered to it.
  Constraints Normalized() const;
  // The maximum (and the minimum with it) reduced by `d`, never below 0.
  Constraints SubMax(Point d) const;
  // The minimum raised by `d`, never above the maximum.
  Constraints AddMin(Point d) const;
};

// The size a widget took, and its baseline as the distance from the bottom
// edge (0 for a box without text).
struct Dimensions {
  Point Size;
  int Baseline = 0;
  friend constexpr bool operator==(const Dimensions&, const Dimensions&) = default;
};

// The thumb of the lists' default scrollbar unless the frame sets its own.
inline constexpr Color kScrollThumb{0, 0, 0, 120};

class Context {
 public:
  Context(gui::Constraints constraints, gui::Metric metric, Time now, gui::Ops& ops,
          Router* router);

  // The lists' scrollbar thumb: the window sets it from its theme, and the
  // copies a layout hands its children keep it.
  Color ScrollThumb = kScrollThumb;

  gui::Constraints Constraints;
  gui::Metric Metric;
  // The frame time: the same for every widget of the frame.
  Time Now;
  gui::Ops* Ops;

  bool Enabled() const { return router_ != nullptr; }
  Context Disabled() const;

  // Asks for a frame at `t` (the earliest request wins); dropped when
  // disabled.
  void InvalidateAt(Time t) const;
  // What was recorded only needs painting again at t (a blink).
  void RepaintAt(Time t) const;
  // Asks for a frame as soon as possible.
  void Invalidate() const;

  int Dp(float v) const { return Metric.Dp(v); }
  int Sp(float v) const { return Metric.Sp(v); }

  // The events that arrived for `tag` since the last frame (none when
  // disabled).
  std::vector<Event> Events(Tag tag) const;
  // Waiting keys that match one of the filters (none when disabled).
  std::vector<KeyEvent> KeyEvents(std::span<const KeyFilter> filters) const;
  bool Focused(Tag tag) const;
  bool Hovered(Tag tag) const;
  // Moves the keyboard focus to `tag` (an editor, a control).
  void Focus(Tag tag) const;

  // The router behind the frame; nullptr when disabled.
  Router* Source() const { return router_; }
  // Tells frames apart (two may share a time); kept by Disabled().
  std::uint64_t FrameSerial() const { return serial_; }

 private:
  Router* router_;
  std::uint64_t serial_;
};

// A non-owning reference to a widget: valid while the callable it was made
// from lives (for a lambda passed in a call, until the call returns).
class WidgetRef {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, WidgetRef> &&
           std::is_invocable_r_v<Dimensions, F&, Context&>)
      WidgetRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Context& c) -> Dimensions {
          return (*static_cast<std::remove_reference_t<F>*>(o))(c);
        }) {}

  Dimensions operator()(Context& c) const { return call_(obj_, c); }

 private:
  void* obj_;
  Dimensions (*call_)(void*, Context&);
};

}  // namespace viza::ui::gui
