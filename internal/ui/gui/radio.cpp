/*
 * Lays out the options of a radio group and turns clicks on them into one shared value. Each
 * Layout call registers its key on first use, has Update drain the clicks of the options known so
 * far, and only then draws, so a click shows in the frame that reads it. The frame serial limits
 * the draining to one enabled pass per frame.
 */
#include "internal/ui/gui/radio.h"

#include <algorithm>

#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::gui {

// Appends an option for an unknown key; growing a deque at the back leaves references to the
// earlier options valid.
RadioGroup::Option& RadioGroup::option(std::string_view key) {
  for (Option& o : options_) {
    if (o.Key == key) return o;
  }
  options_.push_back(Option{std::string(key), {}});
  return options_.back();
}

bool RadioGroup::Hovered(std::string_view key) const {
  for (const Option& o : options_) {
    if (o.Key == key) return o.Click.Hovered();
  }
  return false;
}

bool RadioGroup::Update(Context& ctx) {
  if (ctx.FrameSerial() != frame_) {
    frame_ = ctx.FrameSerial();
    updated_ = false;
    changed_ = false;
  }
  // A disabled pass sees no input; an enabled one later in the frame still
  // reads the clicks.
  if (updated_ || !ctx.Enabled()) return changed_;
  updated_ = true;
  for (Option& o : options_) {
    while (o.Click.Clicked(ctx)) {
      // A click on the option already chosen is consumed without counting as a change.
      if (Value != o.Key) {
        Value = o.Key;
        changed_ = true;
      }
    }
  }
  return changed_;
}

Dimensions RadioGroup::Layout(Context& ctx, const Theme& th, std::string_view key,
                              std::string_view label, Color color) {
  Option& opt = option(key);
  Update(ctx);
  const bool chosen = Value == key;
  auto content = [&](Context& c) -> Dimensions {
    const int ring = c.Dp(20), gap = c.Dp(8), minH = c.Dp(44);
    const float border = float(std::max(1, c.Dp(2)));
    TextStyle style = Body1(th);
    style.MaxLines = 1;
    TextRef text;
    if (th.Shaper && !label.empty()) {
      text =
          th.Shaper->Layout(label, style, std::max(0, c.Constraints.Max.X - ring - gap), c.Metric);
    }
    const int textH = text ? text->Size().Y : 0;
    const int h = std::max({minH, ring, textH});
    const int w = ring + (text ? gap + text->Size().X : 0);
    const float top = float(h - ring) / 2;
    // The stroke is centred on its outline, so the outline is drawn in by half the border: with a
    // 20 px ring and a 2 px border it runs from 1 to 19 and the ink from 0 to 20.
    const float half = border / 2;
    StrokeShape(
        *c.Ops, color, border,
        EllipseShape(RectF{{half, top + half}, {float(ring) - half, top + float(ring) - half}}));
    if (chosen) {
      const float inset = float(ring) * 0.25f;
      FillShape(*c.Ops, color,
                EllipseShape(
                    RectF{{inset, top + inset}, {float(ring) - inset, top + float(ring) - inset}}));
    }
    if (text) DrawText(*c.Ops, text, {float(ring + gap), float(h - textH) / 2}, style.Color);
    return Dimensions{c.Constraints.Constrain({w, h}), 0};
  };
  return opt.Click.Layout(ctx, content, label, Role::kButton);
}

}  // namespace viza::ui::gui
