// The checkout's own settings page: one switch, whether the sale screen
// offers the Dine-in / Takeaway picker on the cart
// (checkout.service_type_enabled). The key is read on the page's first frame;
// each flip is written off the frame, one write per flip in order. The
// sale screen reads the key every frame, so a change shows there once it is
// in force. A write the provider refuses or cannot make puts the switch back
// to the value in force and says why under it.
//
// Thread-safety: the frame task's, but Stop (any thread); the provider
// guards itself.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"

namespace viza::ui::checkout {

inline constexpr std::string_view kKeyServiceTypeEnabled = "checkout.service_type_enabled";

class CheckoutSettingsPanel final : public Panel, public Stoppable {
 public:
  // cfg may be null: the switch shows off and nothing is written; it and
  // frame outlive the page.
  CheckoutSettingsPanel(config::WritableProvider* cfg, gui::Frame& frame, base::Logger logger);
  ~CheckoutSettingsPanel() override;

  std::string ID() const override { return "checkout_settings"; }
  std::string Title() const override { return "Checkout Settings"; }
  std::string Icon() const override { return ""; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  // Waits for the write under way and makes those still queued.
  void Stop() override;

  bool ServiceTypeShown() const { return serviceTypeToggle_.Value; }
  // Flips not yet written (frame task).
  bool Writing() const;
  // Why the last write failed; empty after one that worked.
  const std::string& WriteError() const { return writeErr_; }

 private:
  void handleEvents();
  void pumpWrites();
  gui::Dimensions layoutServiceTypeRow(gui::Context& ctx, const gui::Theme& th);

  config::WritableProvider* cfg_;
  base::Logger logger_;
  components::Toggle serviceTypeToggle_;
  gui::List formList_;
  bool initialized_ = false;
  std::string writeErr_;
  // Values not yet written, the head being written (guarded: Stop writes
  // what is left).
  mutable std::mutex writesMu_;
  std::deque<bool> writes_;
  gui::Action<void> write_;
};

}  // namespace viza::ui::checkout
