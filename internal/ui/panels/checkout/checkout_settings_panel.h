// The checkout's own settings page: one switch, whether the sale screen
// offers the Dine-in / Takeaway picker on the cart
// (checkout.service_type_enabled). The key is read on the page's first frame
// and written at once on each change; the sale screen reads it every frame,
// so a change shows there at its next frame.
//
// Thread-safety: the frame task's; the provider guards itself.
#pragma once

#include <string>

#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"

namespace viza::ui::checkout {

inline constexpr std::string_view kKeyServiceTypeEnabled = "checkout.service_type_enabled";

class CheckoutSettingsPanel final : public Panel {
 public:
  // cfg may be null: the switch shows off and nothing is written; it
  // outlives the page.
  CheckoutSettingsPanel(config::WritableProvider* cfg, base::Logger logger);

  std::string ID() const override { return "checkout_settings"; }
  std::string Title() const override { return "Checkout Settings"; }
  std::string Icon() const override { return ""; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;

  bool ServiceTypeShown() const { return serviceTypeToggle_.Value; }

 private:
  void handleEvents();
  gui::Dimensions layoutServiceTypeRow(gui::Context& ctx, const gui::Theme& th);

  config::WritableProvider* cfg_;
  base::Logger logger_;
  components::Toggle serviceTypeToggle_;
  gui::List formList_;
  bool initialized_ = false;
};

}  // namespace viza::ui::checkout
