#include "internal/ui/centered_card.h"

#include <algorithm>

namespace viza::ui {

gui::Dimensions CenteredCard(gui::Context& ctx, int maxWidthDp, gui::WidgetRef card, int shiftY,
                             gui::List* scroll, const int* tail) {
  const gui::Point area = ctx.Constraints.Max;
  const int width = std::min(ctx.Dp(maxWidthDp), area.X);
  // A scrolling card's list is wider than the card by the scrollbar's room,
  // on its right where the area has it, so the thumb runs beside the card
  // and not over its border.
  const int gutter =
      scroll != nullptr ? std::min(ctx.Dp(gui::kScrollbarGutterDp), area.X - width) : 0;
  const int margin = scroll != nullptr ? std::min(ctx.Dp(kCardMarginDp), area.Y / 8) : 0;
  gui::Context cc = ctx;
  cc.Constraints =
      gui::Constraints{{width + gutter, 0}, {width + gutter, std::max(0, area.Y - 2 * margin)}};
  gui::Macro m = ctx.Ops->Record();
  gui::Dimensions laid;
  if (scroll != nullptr) {
    // The list is as tall as the card while it fits, so it centres as the
    // card alone would.
    laid = scroll->Layout(cc, 1, [&](gui::Context& e, int) {
      e.Constraints.Min.X = width;
      e.Constraints.Max.X = width;
      return card(e);
    });
  } else {
    laid = card(cc);
  }
  const gui::CallOp call = m.Stop();
  const int loose = tail != nullptr ? std::clamp(*tail, 0, laid.Size.Y) : 0;
  int top = std::max(margin, (area.Y - (laid.Size.Y - loose)) / 2);
  if (top + laid.Size.Y > area.Y - margin) top = std::max(margin, area.Y - margin - laid.Size.Y);
  const int cardW = std::min(laid.Size.X, width);
  const gui::Point at{std::min((area.X - cardW) / 2, area.X - cardW - gutter), top + shiftY};
  gui::OpStack off = gui::PushOffset(*ctx.Ops, at);
  call.Add(*ctx.Ops);
  off.Pop();
  return {area, 0};
}

}  // namespace viza::ui
