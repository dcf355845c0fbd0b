/*
 * Draws a labelled check box and flips its value on clicks. Each layout first applies the clicks
 * waiting in click_, so the box drawn in that pass shows the new Value, then hands the drawing to
 * click_ as its content.
 */
#include "internal/ui/gui/checkbox.h"

#include <algorithm>

#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::gui {

Dimensions CheckBox::Layout(Context& ctx, const Theme& th, std::string_view label, Color color) {
  changed_ = false;
  // Two clicks in one pass cancel out: Value ends where it began and changed_ is false again.
  while (click_.Clicked(ctx)) {
    Value = !Value;
    changed_ = !changed_;
  }
  auto content = [&](Context& c) -> Dimensions {
    const int box = c.Dp(18), gap = c.Dp(8), minH = c.Dp(44);
    const float border = float(std::max(1, c.Dp(2)));
    TextStyle style = Body1(th);
    style.MaxLines = 1;
    TextRef text;
    if (th.Shaper && !label.empty()) {
      // The width is held at 0 or more: Max.X 20 less box 18 and gap 8 would give -6.
      text =
          th.Shaper->Layout(label, style, std::max(0, c.Constraints.Max.X - box - gap), c.Metric);
    }
    const int textH = text ? text->Size().Y : 0;
    const int h = std::max({minH, box, textH});
    const int w = box + (text ? gap + text->Size().X : 0);
    const float top = float(h - box) / 2;
    const RectF r{{0, top}, {float(box), top + float(box)}};
    const float radius = float(c.Dp(2));
    if (Value) {
      FillShape(*c.Ops, color, RoundedRectShape(r, radius));
      // The tick, in the theme's contrast foreground.
      Path tick(*c.Ops);
      const float s = float(box);
      tick.MoveTo({r.Min.X + s * 0.22f, r.Min.Y + s * 0.52f})
          .LineTo({r.Min.X + s * 0.42f, r.Min.Y + s * 0.72f})
          .LineTo({r.Min.X + s * 0.78f, r.Min.Y + s * 0.30f});
      StrokeShape(*c.Ops, th.ContrastFg, border, tick.End());
    } else {
      // Inset by half the border to keep the stroke inside the box: at box 18 and border 2 its
      // path runs from 1 to 17.
      StrokeShape(*c.Ops, color, border,
                  RoundedRectShape(RectF{{r.Min.X + border / 2, r.Min.Y + border / 2},
                                         {r.Max.X - border / 2, r.Max.Y - border / 2}},
                                   radius));
    }
    if (text) DrawText(*c.Ops, text, {float(box + gap), float(h - textH) / 2}, style.Color);
    return Dimensions{c.Constraints.Constrain({w, h}), 0};
  };
  return click_.Layout(ctx, content, label, Role::kCheckBox);
}

}  // namespace viza::ui::gui
