#include "internal/ui/centered_card.h"

#include <algorithm>

namespace viza::ui {

gui::Dimensions CenteredCard(gui::Context& ctx, int maxWidthDp, gui::WidgetRef card, int shiftY) {
  const gui::Point area = ctx.Constraints.Max;
  const int width = std::min(ctx.Dp(maxWidthDp), area.X);
  gui::Context cc = ctx;
  cc.Constraints = gui::Constraints{{width, 0}, {width, area.Y}};
  gui::Macro m = ctx.Ops->Record();
  const gui::Dimensions laid = card(cc);
  const gui::CallOp call = m.Stop();
  const gui::Point at{(area.X - laid.Size.X) / 2, std::max(0, (area.Y - laid.Size.Y) / 2) + shiftY};
  gui::OpStack off = gui::PushOffset(*ctx.Ops, at);
  call.Add(*ctx.Ops);
  off.Pop();
  return {area, 0};
}

}  // namespace viza::ui
