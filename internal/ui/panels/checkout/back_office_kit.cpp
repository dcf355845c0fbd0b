/*
 * Lays out the shared pieces with immediate-mode calls: each function takes a Context, draws into
 * its op list and returns the size it took. Helpers that need other constraints change a copy of
 * the Context, so the caller's limits stay as they were for the next sibling. Text goes through
 * KitLabel, rows and columns through Flex, and the list row wraps its content in a painted
 * background and, given a clickable, in that clickable's layout.
 */
#include "internal/ui/panels/checkout/back_office_kit.h"

#include <algorithm>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/ops.h"

namespace viza::ui::checkout::backoffice {

using gui::Context;
using gui::Dimensions;

// With TextSize 16 the factor is 1; with TextSize 20, Sp(th, 14) gives 17.5.
float Sp(const gui::Theme& th, float v) { return v * th.TextSize / 16.0f; }

Dimensions Text(Context& ctx, const gui::Theme& th, std::string_view s, float size, int weight,
                gui::Color color, std::string_view face, gui::TextAlign align, int maxLines) {
  gui::TextStyle st = components::KitStyle(th, Sp(th, size), weight, color, align);
  // An empty face keeps the typeface KitStyle chose.
  if (!face.empty()) st.Typeface = std::string(face);
  st.MaxLines = maxLines;
  return components::KitLabel(ctx, th, st, s);
}

Dimensions FixedText(Context& ctx, const gui::Theme& th, std::string_view s, float size, int weight,
                     gui::Color color) {
  return components::KitLabel(ctx, th, components::KitStyle(th, size, weight, color), s);
}

Dimensions Column(Context& ctx, std::span<const gui::FlexChild> kids, gui::Alignment align) {
  Context k = ctx;
  // Without this a minimum height from the parent could stretch the column beyond its children.
  k.Constraints.Min.Y = 0;
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, align}.Layout(k, kids);
}
Dimensions Column(Context& ctx, std::initializer_list<gui::FlexChild> kids, gui::Alignment align) {
  return Column(ctx, std::span<const gui::FlexChild>(kids.begin(), kids.size()), align);
}

Dimensions Row(Context& ctx, std::span<const gui::FlexChild> kids, gui::Spacing spacing) {
  Context k = ctx;
  k.Constraints.Min.Y = 0;
  // Space can only be shared out between children if the row is wider than they are, so the
  // minimum width is raised to the maximum.
  if (spacing == gui::Spacing::kSpaceBetween) k.Constraints.Min.X = k.Constraints.Max.X;
  return gui::Flex{gui::Axis::kHorizontal, spacing, gui::Alignment::kMiddle}.Layout(k, kids);
}
Dimensions Row(Context& ctx, std::initializer_list<gui::FlexChild> kids, gui::Spacing spacing) {
  return Row(ctx, std::span<const gui::FlexChild>(kids.begin(), kids.size()), spacing);
}

Dimensions FullWidth(Context& ctx, gui::WidgetRef w) {
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return w(k);
}

Dimensions Centered(Context& ctx, gui::WidgetRef w) {
  const gui::Point area = ctx.Constraints.Max;
  Context c = ctx;
  c.Constraints.Min = {0, 0};
  // The offset depends on the widget's size, known only after layout, so its ops are recorded
  // first and replayed under the offset.
  gui::Macro m = ctx.Ops->Record();
  const Dimensions d = w(c);
  const gui::CallOp call = m.Stop();
  gui::OpStack at = gui::PushOffset(*ctx.Ops, gui::AlignIn(gui::Direction::kCenter, d.Size, area));
  call.Add(*ctx.Ops);
  at.Pop();
  return Dimensions{area, area.Y};
}

Dimensions PillRow(Context& ctx, const gui::Theme& th, std::span<const Pill> pills, float gapDp) {
  std::vector<std::function<Dimensions(Context&)>> ws;
  ws.reserve(pills.size() * 2);
  for (const Pill& p : pills) {
    ws.emplace_back([&th, &p](Context& c) {
      return p.Chosen ? components::PillButton(c, th, *p.Btn, p.Label)
                      : components::PillButtonGhost(c, th, *p.Btn, p.Label);
    });
    ws.emplace_back([gapDp](Context& c) { return gui::Spacer{gapDp, 0}.Layout(c); });
  }
  std::vector<gui::FlexChild> kids;
  kids.reserve(ws.size());
  // Children are made only once ws is complete, because growing the vector would move the
  // functions they are built from.
  for (auto& w : ws) kids.push_back(gui::Rigid(w));
  Context c = ctx;
  c.Constraints.Min = {0, 0};
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      c, kids);
}

Dimensions ListRow(Context& ctx, const gui::Theme& th, gui::Clickable* btn,
                   gui::WidgetRef content) {
  const bool hovered = btn != nullptr && btn->Hovered();
  const components::Palette pal = components::P(th);
  auto body = [&](Context& k) {
    auto back = [&](Context& b) {
      const gui::Point size = b.Constraints.Min;
      if (hovered) {
        gui::FillShape(*b.Ops, components::RowHoverBg(th), gui::RectShape(gui::Rect{{0, 0}, size}));
      }
      // At least one pixel, so the divider survives a scale where 1 dp rounds to 0. It is painted
      // after the hover fill to stay visible; in a row 48 pixels high a 1-pixel rule covers y 47
      // to 48.
      const int rule = std::max(1, b.Dp(1));
      gui::FillShape(*b.Ops, pal.Divider, gui::RectShape(gui::Rect{{0, size.Y - rule}, size}));
      return Dimensions{size, 0};
    };
    return gui::Background(k, back, [&](Context& c) {
      return gui::Inset{14, 4, 14, 4}.Layout(c, content);
    });
  };
  Context k = ctx;
  k.Constraints.Min = {k.Constraints.Max.X, 0};
  // Without a clickable the same body is drawn, with no hover fill or pointer handling.
  if (btn == nullptr) return body(k);
  return btn->Layout(k, [&](Context& c) {
    return components::PointerClickable(c, *btn, [&](Context& r) { return body(r); });
  });
}

}  // namespace viza::ui::checkout::backoffice
