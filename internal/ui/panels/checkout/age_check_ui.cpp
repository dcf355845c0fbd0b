/*
 * Turns clicks on the prompts under cart lines into cart changes, and refuses payment or the
 * kitchen send while checks are open. Drawing and event handling share one map of button pairs
 * keyed by lineKey: layoutCartLine draws a line's pair, and handleAgeCheckEvents reads its clicks
 * and drops pairs whose line is no longer pending. Which checks are open is asked of the cart each
 * time, not stored here.
 */
#include "internal/ui/panels/checkout/age_check_ui.h"

#include <set>
#include <utility>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/checkout/cart_column.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using ::viza::checkout::CartItem;

// Without a Flash callback the message is dropped, while the cart change or refusal still stands.
void AgeCheckUI::flash(std::string text) {
  if (deps_.Flash) deps_.Flash(std::move(text));
}

bool AgeCheckUI::handleAgeCheckEvents(Context& ctx) {
  std::set<std::string, std::less<>> pending;
  bool acted = false;
  for (const CartItem& it : deps_.Cart->PendingAgeChecks()) {
    const std::string key = lineKey(it);
    pending.insert(key);
    // After a click the loop goes on just to collect keys; leaving it early would make the erase
    // below discard the buttons of the later pending lines.
    if (acted) continue;
    ageCheckButtons& b = ageCheckBtns_[key];
    if (b.confirm.Clicked(ctx)) {
      const base::Time now = deps_.Clock != nullptr ? deps_.Clock->Now() : base::Now();
      // The cart may have lost the line meanwhile: say what happened.
      flash(deps_.Cart->ConfirmAgeCheck(key, now) ? "Age checked: " + it.Name
                                                  : it.Name + " is no longer in the cart");
      acted = true;
    } else if (b.decline.Clicked(ctx)) {
      flash(deps_.Cart->DeclineAgeCheck(key) ? "Removed " + it.Name + ": age not confirmed"
                                             : it.Name + " is no longer in the cart");
      acted = true;
    }
  }
  // A line handled in this pass is still in the set, so its buttons go on a later call, once the
  // cart stops listing it.
  std::erase_if(ageCheckBtns_, [&](const auto& kv) { return !pending.contains(kv.first); });
  if (acted) ctx.Invalidate();
  return acted;
}

// With nothing pending it returns false and flashes nothing, so callers can ask before every
// attempt.
bool AgeCheckUI::blocked(std::string_view message) {
  if (deps_.Cart->PendingAgeChecks().empty()) return false;
  flash(std::string(message));
  if (deps_.Frame != nullptr) deps_.Frame->Invalidate();
  return true;
}

bool AgeCheckUI::paymentBlockedByAgeCheck() { return blocked(kAgeCheckBeforePayment); }

bool AgeCheckUI::kitchenBlockedByAgeCheck() { return blocked(kAgeCheckBeforeKitchen); }

Dimensions AgeCheckUI::layoutCartLine(Context& ctx, const gui::Theme& th, const CartItem& it,
                                      gui::WidgetRef line) {
  const std::string key = lineKey(it);
  if (!deps_.Cart->NeedsAgeCheck(key)) return line(ctx);
  // Creates the pair if the line has none yet; map references survive later insertions, so the
  // lambda may hold this one.
  ageCheckButtons& b = ageCheckBtns_[key];
  auto prompt = [&](Context& k) {
    return gui::Inset{4, 0, 8, 0}.Layout(k, [&](Context& x) {
      // Raising the minimum to the maximum stretches the prompt across the full width available.
      x.Constraints.Min.X = x.Constraints.Max.X;
      return layoutAgeCheckPrompt(x, th, b, it);
    });
  };
  return gui::Flex{gui::Axis::kVertical}.Layout(ctx, {gui::Rigid(line), gui::Rigid(prompt)});
}

Dimensions AgeCheckUI::layoutAgeCheckPrompt(Context& ctx, const gui::Theme& th, ageCheckButtons& b,
                                            const CartItem& it) {
  const c::ToneColors tone = c::WarningColors(th);
  // Sizes are written for 16-unit text: a TextSize of 20 gives 1.25, so the title becomes 17.5 and
  // the body 15.
  const float scale = th.TextSize / 16;
  const std::string title = "Check ID \u00b7 " + it.AgeCheckLabel();
  auto texts = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    gui::TextStyle titleStyle = c::KitStyle(th, 14 * scale, c::kWeightSemibold, tone.Text);
    titleStyle.MaxLines = 1;
    gui::TextStyle bodyStyle = c::KitStyle(th, 12 * scale, c::kWeightRegular, c::TextSec(th));
    bodyStyle.MaxLines = 2;
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid([&](Context& x) { return c::KitLabel(x, th, titleStyle, title); }),
            gui::Rigid([&](Context& x) {
              return c::KitLabel(x, th, bodyStyle,
                                 "Confirm the customer is old enough, or remove the item.");
            })});
  };
  auto remove = [&](Context& k) { return c::SmallSecondaryButton(k, th, b.decline, "Remove"); };
  auto confirm = [&](Context& k) { return c::SmallButton(k, th, b.confirm, "Age checked"); };
  auto row = [&](Context& k) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Flexed(1, texts), gui::Rigid(gui::Spacer{8, 0}), gui::Rigid(remove),
            gui::Rigid(gui::Spacer{6, 0}), gui::Rigid(confirm)});
  };
  // The fill takes its size from the minimum constraint it is handed and reports that same size
  // back.
  auto background = [&](Context& k) {
    gui::FillShape(
        *k.Ops, tone.Fill,
        gui::RoundedRectShape(gui::ToRectF(gui::Rect{{0, 0}, k.Constraints.Min}), k.Metric.DpF(8)));
    return Dimensions{k.Constraints.Min, 0};
  };
  return gui::Background(ctx, background,
                         [&](Context& k) { return gui::Inset::Uniform(10).Layout(k, row); });
}

}  // namespace viza::ui::checkout
