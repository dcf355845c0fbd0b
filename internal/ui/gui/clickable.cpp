/*
 * Turns pointer and activation events into counted clicks, and keeps a short history of presses
 * from which the decoration draws ripples. Clicked, ClickedOnce and Layout each run Update first,
 * so they may come in either order within a frame. ClickableDecoration changes no state: it works
 * out each ripple from the press times and the frame's time.
 */
#include "internal/ui/gui/clickable.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace viza::ui::gui {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRippleGrow = 300ms;
constexpr Duration kRippleFade = 300ms;
constexpr std::size_t kMaxHistory = 8;

float Progress(Duration elapsed, Duration total) {
  float p = float(elapsed.count()) / float(total.count());
  return std::clamp(p, 0.0f, 1.0f);
}

}  // namespace

void Clickable::Update(Context& ctx) {
  // The per-frame reset happens once however often Update runs, so a later call in the same frame
  // keeps clicks not yet reported. Clicks nobody read are dropped here at the next frame.
  if (ctx.FrameSerial() != frame_ || ctx.Now != frameTime_) {
    frame_ = ctx.FrameSerial();
    frameTime_ = ctx.Now;
    clicks_ = 0;
    // Finished ripples are forgotten.
    std::erase_if(history_, [&](const Press& p) {
      // A press at 0 ms released at 100 ms still grows until 300 ms, then fades, and is erased at
      // 600 ms. One still held has no End and stays.
      return p.End && ctx.Now >= std::max(*p.End, p.Start + kRippleGrow) + kRippleFade;
    });
  }
  if (!ctx.Enabled()) {
    hovered_ = pressed_ = focused_ = false;
    return;
  }
  for (const Event& e : ctx.Events(this)) {
    if (const auto* p = std::get_if<PointerEvent>(&e)) {
      switch (p->Kind) {
        case PointerKind::kPress:
          pressed_ = true;
          if (history_.size() >= kMaxHistory) history_.erase(history_.begin());
          history_.push_back(Press{p->Position, ctx.Now, std::nullopt, false});
          break;
        case PointerKind::kRelease:
          // A release counts only after a press seen here; one outside the area ends the press
          // without a click.
          if (!pressed_) break;
          pressed_ = false;
          if (!history_.empty() && !history_.back().End) {
            history_.back().End = ctx.Now;
            history_.back().Cancelled = !p->Inside;
          }
          if (p->Inside) ++clicks_;
          break;
        default:
          break;
      }
    } else if (std::holds_alternative<ActivateEvent>(e)) {
      ++clicks_;
      if (history_.size() >= kMaxHistory) history_.erase(history_.begin());
      // A key has no position, so the ripple starts at the centre of the size from the last
      // Layout, and it starts already ended.
      history_.push_back(Press{{size_.X / 2.0f, size_.Y / 2.0f}, ctx.Now, ctx.Now, false});
    }
  }
  hovered_ = ctx.Hovered(this);
  focused_ = ctx.Focused(this);
}

bool Clickable::Clicked(Context& ctx) {
  Update(ctx);
  if (clicks_ == 0) return false;
  --clicks_;
  return true;
}

bool Clickable::ClickedOnce(Context& ctx) {
  if (!Clicked(ctx)) return false;
  while (Clicked(ctx)) {
  }
  // A dropped click does not move lastOnce_: of clicks at 0, 400 and 600 ms, the first and the
  // third are reported.
  if (lastOnce_ && ctx.Now - *lastOnce_ < kDoubleClick) return false;
  lastOnce_ = ctx.Now;
  return true;
}

Dimensions Clickable::Layout(Context& ctx, WidgetRef content, std::string_view description,
                             gui::Role role) {
  Update(ctx);
  // The content is recorded first because the area needs its size, and replayed inside the area
  // afterwards.
  Macro m = ctx.Ops->Record();
  Dimensions d = content(ctx);
  CallOp call = m.Stop();
  size_ = d.Size;
  OpStack area = PushArea(
      *ctx.Ops, Rect{{0, 0}, d.Size},
      AreaSpec{this, kTakePress | kTakeHover | kTakeFocus | kTakeActivate, Cursor::kPointer, {}});
  if (!description.empty()) Semantics(*ctx.Ops, role, description);
  call.Add(*ctx.Ops);
  area.Pop();
  return d;
}

void ClickableDecoration(Context& ctx, const Clickable& c, Point size, float radius, Color shade) {
  if (size.X <= 0 || size.Y <= 0) return;
  Ops& ops = *ctx.Ops;
  RectF box = RectOfSize(size);
  OpStack clip = PushClip(ops, RoundedRectShape(box, radius));
  if (c.Hovered() || c.Focused()) PaintColor(ops, shade);
  bool moving = false;
  // The diagonal is the full radius, so a ripple started in a corner still covers the whole box.
  const float full = std::hypot(float(size.X), float(size.Y));
  for (const Press& p : c.History()) {
    float grow = Progress(ctx.Now - p.Start, kRippleGrow);
    float alpha = 1;
    if (p.End) {
      Time fadeFrom = std::max(*p.End, p.Start + kRippleGrow);
      alpha = 1 - Progress(ctx.Now - fadeFrom, kRippleFade);
    }
    if (grow < 1 || (p.End && alpha > 0)) moving = true;
    if (alpha <= 0) continue;
    // Growth slows towards the end: halfway through the time, the radius is already 0.75 of the
    // diagonal.
    float r = full * (1 - (1 - grow) * (1 - grow));
    Color col = shade;
    col.A = std::uint8_t(float(shade.A) * alpha);
    if (col.A == 0 || r <= 0) continue;
    FillShape(
        ops, col,
        EllipseShape({{p.Position.X - r, p.Position.Y - r}, {p.Position.X + r, p.Position.Y + r}}));
  }
  clip.Pop();
  if (moving) ctx.InvalidateAt(ctx.Now + 16ms);
}

}  // namespace viza::ui::gui
