// The sell screen's age check: under every cart line whose age restriction
// is still open, a prompt to record the check or remove the line; while any
// is open, payment and the kitchen send are refused with a message.
//
// Thread-safety: the frame task's.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "internal/base/timeutil.h"
#include "internal/modules/checkout/cart.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui::checkout {

inline constexpr std::string_view kAgeCheckBeforePayment =
    "Check the customer's age on the highlighted line before payment.";
inline constexpr std::string_view kAgeCheckBeforeKitchen =
    "Check the customer's age on the highlighted line before sending the order.";

// The two buttons of one line's prompt.
struct ageCheckButtons {
  gui::Clickable confirm;  // "Age checked"
  gui::Clickable decline;  // "Remove"
};

struct AgeCheckDeps {
  // Required; outlives the object.
  ::viza::checkout::Cart* Cart = nullptr;
  // Shows a message in the action flash line.
  std::function<void(std::string)> Flash;
  gui::Frame* Frame = nullptr;
  // The time of a confirmation; null: the system clock.
  const base::Clock* Clock = nullptr;
};

class AgeCheckUI {
 public:
  explicit AgeCheckUI(AgeCheckDeps deps) : deps_(std::move(deps)) {}

  // Acts on at most one prompt click; true when it did.
  bool handleAgeCheckEvents(gui::Context& ctx);
  // True (with the message flashed) while a line waits for its check.
  bool paymentBlockedByAgeCheck();
  bool kitchenBlockedByAgeCheck();
  // The line, and under it its prompt while its check is open.
  gui::Dimensions layoutCartLine(gui::Context& ctx, const gui::Theme& th,
                                 const ::viza::checkout::CartItem& it, gui::WidgetRef line);
  gui::Dimensions layoutAgeCheckPrompt(gui::Context& ctx, const gui::Theme& th, ageCheckButtons& b,
                                       const ::viza::checkout::CartItem& it);

  std::size_t buttonCount() const { return ageCheckBtns_.size(); }

 private:
  bool blocked(std::string_view message);
  void flash(std::string text);

  AgeCheckDeps deps_;
  std::map<std::string, ageCheckButtons, std::less<>> ageCheckBtns_;
};

}  // namespace viza::ui::checkout
