#include "internal/ui/panels/checkout/parts.h"

#include "internal/base/money.h"
#include "internal/modules/checkout/cart.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/list.h"

namespace viza::ui::checkout {

using gui::Context;
using gui::Dimensions;

namespace {

// Answers the smallest size the constraints allow, so a parent that demands a minimum still gets
// it.
Dimensions Nothing(Context& ctx) { return {ctx.Constraints.Min, 0}; }

}  // namespace

Dimensions ClosedPaymentFlow::LayoutInline(Context& ctx, const gui::Theme&) { return Nothing(ctx); }
Dimensions ClosedPaymentFlow::layoutPendingCheckout(Context& ctx, const gui::Theme&) {
  return Nothing(ctx);
}
Dimensions ClosedVoidCenter::Layout(Context& ctx, const gui::Theme&) { return Nothing(ctx); }
Dimensions ClosedVoidDialog::Layout(Context& ctx, const gui::Theme&) { return Nothing(ctx); }

Dimensions PlainCartColumn::layoutCartPanel(Context& ctx, const gui::Theme& th) {
  namespace c = components;
  const c::Palette pal = c::PaletteFor(th);
  // Text sizes below are written for a theme size of 16: at 20 the scale is 1.25 and the title's
  // 20 becomes 25.
  const float scale = th.TextSize / 16;
  std::vector<::viza::checkout::CartItem> items;
  std::string total, currency;
  // With a null or empty cart the strings stay empty: the count reads "0 items", the empty label
  // shows and the total's row is left out.
  if (cart_ != nullptr && !cart_->IsEmpty()) {
    items = cart_->Items();
    currency = cart_->Currency();
    total = ::viza::base::FormatMoney(cart_->Total().StringFixed(2), currency);
  }
  const std::string flash = flash_ ? flash_(ctx.Now) : std::string();
  const std::string count = items.size() == 1 ? "1 item" : std::to_string(items.size()) + " items";
  // The label keeps a view of its text, not a copy, so the string behind it must live until the
  // card is drawn; that is why the count, total, flash and lines are named locals.
  auto label = [&](std::string_view text, float sp, int weight, gui::Color color) {
    return [&th, text, sp, weight, color, scale](Context& k) {
      return c::KitLabel(k, th, c::KitStyle(th, sp * scale, weight, color), text);
    };
  };
  auto title = label("Cart", 20, c::kWeightSemibold, th.Fg);
  auto badge = label(count, 14, c::kWeightRegular, pal.TextSecondary);
  auto empty = label("No items yet", 14, c::kWeightRegular, pal.TextTertiary);
  auto totalRow = label(total, 20, c::kWeightSemibold, th.Fg);
  auto flashRow = label(flash, 14, c::kWeightMedium, c::Success);
  std::vector<std::string> lines;
  for (const auto& it : items) {
    lines.push_back(it.Name + " \u00d7 " + it.QuantityDisplay());
  }
  auto body = [&](Context& k) {
    std::vector<gui::FlexChild> rows;
    auto gap = gui::Spacer{0, 8};
    rows.push_back(gui::Rigid(title));
    rows.push_back(gui::Rigid(badge));
    rows.push_back(gui::Rigid(gap));
    std::vector<std::function<Dimensions(Context&)>> lineWidgets;
    // With the room reserved and the vector outliving the Flex call, no widget moves after it is
    // made.
    lineWidgets.reserve(lines.size());
    for (const std::string& l : lines) {
      lineWidgets.push_back(label(l, 16, c::kWeightRegular, th.Fg));
    }
    if (lines.empty()) rows.push_back(gui::Rigid(empty));
    for (auto& w : lineWidgets) rows.push_back(gui::Rigid(w));
    rows.push_back(gui::Rigid(gap));
    if (!total.empty()) rows.push_back(gui::Rigid(totalRow));
    if (!flash.empty()) rows.push_back(gui::Rigid(flashRow));
    return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(
        k, rows);
  };
  Context k = ctx;
  // Raising the minimum to the maximum makes the card fill its column however few lines it holds;
  // the copy leaves the caller's constraints alone.
  k.Constraints.Min = k.Constraints.Max;
  return gui::Background(
      k, [&](Context& b) { return gui::FillMinRounded(b, pal.Surface, 14); },
      [&](Context& b) { return gui::Inset::Uniform(16).Layout(b, body); });
}

}  // namespace viza::ui::checkout
