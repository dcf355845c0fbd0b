/*
 * Keeps layout bounds usable and puts a nullable router behind the context's input and redraw
 * calls. The size arithmetic starts from Normalized, so the results have 0 <= Min <= Max on both
 * axes. Without a router, queries answer empty or false and requests are dropped.
 */
#include "internal/ui/gui/context.h"

#include <algorithm>

namespace viza::ui::gui {

Constraints Constraints::Exact(Point size) { return Constraints{size, size}.Normalized(); }

Constraints Constraints::Loose() const { return Constraints{{0, 0}, Max}.Normalized(); }

Point Constraints::Constrain(Point size) const {
  Constraints n = Normalized();
  return {std::clamp(size.X, n.Min.X, n.Max.X), std::clamp(size.Y, n.Min.Y, n.Max.Y)};
}

Constraints Constraints::Normalized() const {
  Constraints c = *this;
  c.Max.X = std::max(c.Max.X, 0);
  c.Max.Y = std::max(c.Max.Y, 0);
  // The maximum must be made non-negative first: std::clamp is undefined when its lower bound
  // exceeds its upper one.
  c.Min.X = std::clamp(c.Min.X, 0, c.Max.X);
  c.Min.Y = std::clamp(c.Min.Y, 0, c.Max.Y);
  return c;
}

Constraints Constraints::SubMax(Point d) const {
  Constraints c = Normalized();
  c.Max.X = std::max(c.Max.X - d.X, 0);
  c.Max.Y = std::max(c.Max.Y - d.Y, 0);
  // The minimum is lowered only where it no longer fits: 10 to 20 reduced by 15 gives 5 to 5,
  // reduced by 5 gives 10 to 15.
  c.Min.X = std::min(c.Min.X, c.Max.X);
  c.Min.Y = std::min(c.Min.Y, c.Max.Y);
  return c;
}

Constraints Constraints::AddMin(Point d) const {
  Constraints c = Normalized();
  c.Min.X = std::clamp(c.Min.X + d.X, 0, c.Max.X);
  c.Min.Y = std::clamp(c.Min.Y + d.Y, 0, c.Max.Y);
  return c;
}

Context::Context(gui::Constraints constraints, gui::Metric metric, Time now, gui::Ops& ops,
                 Router* router)
    : Constraints(constraints.Normalized()),
      Metric(metric),
      Now(now),
      Ops(&ops),
      router_(router),
      serial_(router != nullptr ? router->FrameSerial() : 0) {}

Context Context::Disabled() const {
  Context c = *this;
  // Clearing the copy's router is all that disabling takes. The serial was stored at construction,
  // so Clickable::Update still recognises the frame.
  c.router_ = nullptr;
  return c;
}

void Context::InvalidateAt(Time t) const {
  if (router_ != nullptr) router_->InvalidateAt(t);
}

void Context::RepaintAt(Time t) const {
  if (router_ != nullptr) router_->RepaintAt(t);
}

void Context::Invalidate() const {
  if (router_ != nullptr) router_->Invalidate();
}

std::vector<Event> Context::Events(Tag tag) const {
  if (router_ == nullptr) return {};
  return router_->Events(tag);
}

std::vector<KeyEvent> Context::KeyEvents(std::span<const KeyFilter> filters) const {
  if (router_ == nullptr) return {};
  return router_->KeyEvents(filters);
}

bool Context::Focused(Tag tag) const { return router_ != nullptr && router_->Focused(tag); }

bool Context::Hovered(Tag tag) const { return router_ != nullptr && router_->Hovered(tag); }

void Context::Focus(Tag tag) const {
  if (router_ != nullptr) router_->RequestFocus(tag);
}

}  // namespace viza::ui::gui
