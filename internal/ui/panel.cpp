/*
 * Draws a panel's title centred in the area it is given, and builds such a panel with no icon.
 */
#include "internal/ui/panel.h"

#include "internal/ui/gui/text.h"

namespace viza::ui {

gui::Dimensions PlaceholderPanel::Layout(gui::Context& ctx, const gui::Theme& th) {
  const gui::Point area = ctx.Constraints.Max;
  // Without a shaper nothing is drawn, yet the whole area is still claimed.
  if (th.Shaper) {
    gui::TextStyle style = gui::H4(th);
    style.Alignment = gui::TextAlign::kMiddle;
    gui::TextRef t = th.Shaper->Layout(title_, style, area.X, ctx.Metric);
    gui::PointF at{float(area.X - t->Size().X) / 2, float(area.Y - t->Size().Y) / 2};
    gui::DrawText(*ctx.Ops, t, at, style.Color);
  }
  return gui::Dimensions{area, 0};
}

PlaceholderPanel NewPlaceholderPanel(std::string_view id, std::string_view title) {
  return PlaceholderPanel(std::string(id), std::string(title));
}

}  // namespace viza::ui
