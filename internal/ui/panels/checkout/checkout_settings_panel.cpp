#include "internal/ui/panels/checkout/checkout_settings_panel.h"

#include <utility>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::checkout {
namespace {

using gui::Context;
using gui::Dimensions;
using gui::Rigid;

constexpr gui::Flex kColumn{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart};

}  // namespace

CheckoutSettingsPanel::CheckoutSettingsPanel(config::WritableProvider* cfg, base::Logger logger)
    : cfg_(cfg), logger_(std::move(logger)) {
  formList_.Axis = gui::Axis::kVertical;
}

void CheckoutSettingsPanel::handleEvents() {
  if (cfg_ == nullptr || !serviceTypeToggle_.Changed()) return;
  if (base::Status st = cfg_->Set(kKeyServiceTypeEnabled, serviceTypeToggle_.Value); !st.ok()) {
    // The provider keeps the new value for this run; the switch stays.
    logger_.Warn("persist service_type_enabled failed", {{"error", st.error().Message()}});
  }
}

Dimensions CheckoutSettingsPanel::Layout(Context& ctx, const gui::Theme& th) {
  if (!initialized_) {
    if (cfg_ != nullptr) serviceTypeToggle_.Value = cfg_->GetBool(kKeyServiceTypeEnabled);
    initialized_ = true;
  }
  handleEvents();
  auto title = [&](Context& c) {
    gui::TextStyle st = components::KitStyle(th, 24, 600, th.Fg);
    st.Typeface = std::string(gui::kDisplayFace);
    return components::KitLabel(c, th, st, Title());
  };
  auto gap = gui::Spacer{0, 12};
  auto list = [&](Context& c) {
    auto element = [&](Context& k, int) {
      return gui::Inset{8, 0, 16, 0}.Layout(
          k, [&](Context& r) { return layoutServiceTypeRow(r, th); });
    };
    return formList_.Layout(c, 1, element);
  };
  return kColumn.Layout(ctx, {Rigid(title), Rigid(gap), gui::Flexed(1, list)});
}

Dimensions CheckoutSettingsPanel::layoutServiceTypeRow(Context& ctx, const gui::Theme& th) {
  auto name = [&](Context& c) {
    return components::KitLabel(c, th, components::KitStyle(th, 16, 600, th.Fg),
                                "Service type picker");
  };
  auto gap4 = gui::Spacer{0, 4};
  auto desc = [&](Context& c) {
    return components::KitLabel(
        c, th, components::KitStyle(th, 14, 400, components::TextSec(th)),
        "Show a Dine-in / Takeaway picker on the cart. The selected value prints on the customer "
        "receipt and station prep tickets.");
  };
  auto text = [&](Context& c) {
    return kColumn.Layout(c, {Rigid(name), Rigid(gap4), Rigid(desc)});
  };
  auto gap16 = gui::Spacer{16, 0};
  auto toggle = [&](Context& c) { return serviceTypeToggle_.Layout(c, th); };
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Flexed(1, text), Rigid(gap16), Rigid(toggle)});
}

}  // namespace viza::ui::checkout
