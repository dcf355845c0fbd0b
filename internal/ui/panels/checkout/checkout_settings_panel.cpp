/*
 * Shows one setting, the service type picker's switch, and saves each flip without holding up the
 * frame. `Layout` takes up a flip and appends its value to a queue; `pumpWrites` hands the head to
 * a background action, and that action's completion removes the head and starts the next. Writes
 * therefore go out one at a time and in the order of the flips, so the last flip is what stays
 * stored. `Stop` ends the action and writes whatever is still queued itself. The queue is only
 * touched under its mutex.
 */
#include "internal/ui/panels/checkout/checkout_settings_panel.h"

#include <utility>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/colors.h"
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

CheckoutSettingsPanel::CheckoutSettingsPanel(config::WritableProvider* cfg, gui::Frame& frame,
                                             base::Logger logger)
    : cfg_(cfg),
      logger_(std::move(logger)),
      write_(frame, gui::ActionOptions{.Name = "Save setting", .Logger = logger_}) {
  formList_.Axis = gui::Axis::kVertical;
}

CheckoutSettingsPanel::~CheckoutSettingsPanel() { Stop(); }

// With flips on, off, on queued and the first being written, this writes off and then on, directly
// on the caller's thread. A second call, such as the destructor's, finds the queue empty. A null
// `cfg_` is never used here, because without one nothing is ever queued.
void CheckoutSettingsPanel::Stop() {
  write_.Stop();
  std::deque<bool> left;
  {
    std::lock_guard lock(writesMu_);
    // Takes the whole queue in one step, so the slow writes below run without the lock.
    left.swap(writes_);
  }
  if (!left.empty()) left.pop_front();  // the head was the write under way
  for (bool on : left) {
    if (base::Status st = cfg_->Set(kKeyServiceTypeEnabled, on); !st.ok()) {
      logger_.Warn("settings write failed",
                   {{"key", std::string(kKeyServiceTypeEnabled)}, {"error", st.error().Message()}});
    }
  }
}

// The head stays queued while it is being written, so this is true from the flip until its write
// has completed.
bool CheckoutSettingsPanel::Writing() const {
  std::lock_guard lock(writesMu_);
  return !writes_.empty();
}

void CheckoutSettingsPanel::handleEvents() {
  if (cfg_ == nullptr || !serviceTypeToggle_.Changed()) return;
  {
    std::lock_guard lock(writesMu_);
    writes_.push_back(serviceTypeToggle_.Value);
  }
  pumpWrites();
}

// Starts the head's write if none is running. The value is only read here; the completion removes
// it, which keeps `Writing` true meanwhile.
void CheckoutSettingsPanel::pumpWrites() {
  if (write_.Busy()) return;
  bool on = false;
  {
    std::lock_guard lock(writesMu_);
    if (writes_.empty()) return;
    on = writes_.front();
  }
  // The work captures the provider and the value by copy and not the panel, so it touches none of
  // the panel's members.
  write_.Run(
      {std::string(kKeyServiceTypeEnabled), "Service type picker"},
      [cfg = cfg_, on](const base::Context&, const std::string&) {
        return cfg->Set(kKeyServiceTypeEnabled, on);
      },
      [this](gui::Outcome<void> got) {
        bool more = false;
        {
          std::lock_guard lock(writesMu_);
          // `Stop` may already have emptied the queue, hence the check.
          if (!writes_.empty()) writes_.pop_front();
          more = !writes_.empty();
        }
        if (got.Ok()) {
          writeErr_.clear();
        } else {
          // The action logged it at warn. A flip still queued decides what shows.
          writeErr_ = "Not saved: " + got.Value.error().Message();
          // If turning the switch on fails with nothing queued, it falls back to the stored value.
          // With another flip waiting, the switch already shows that newer choice and is left
          // alone.
          if (!more) serviceTypeToggle_.Value = cfg_->GetBool(kKeyServiceTypeEnabled);
        }
        // Called with the lock released, since `pumpWrites` takes it itself.
        pumpWrites();
      });
}

Dimensions CheckoutSettingsPanel::Layout(Context& ctx, const gui::Theme& th) {
  // Reads the stored value once, before events are handled, so the first frame shows it. Later
  // frames keep the switch's own state.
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
      // Clear of the list's scrollbar, drawn over its right edge.
      return gui::Inset{8, gui::kScrollbarGutterDp, 16, 0}.Layout(
          k, [&](Context& r) { return layoutServiceTypeRow(r, th); });
    };
    // A list of one row, so that the form can scroll when the panel is too low for it.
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
    // The error line and its gap are added only after a failed write, so otherwise no empty space
    // is left.
    if (writeErr_.empty()) return kColumn.Layout(c, {Rigid(name), Rigid(gap4), Rigid(desc)});
    auto err = [&](Context& k) {
      return components::KitLabel(k, th, components::KitStyle(th, 14, 400, components::Danger),
                                  writeErr_);
    };
    return kColumn.Layout(c, {Rigid(name), Rigid(gap4), Rigid(desc), Rigid(gap4), Rigid(err)});
  };
  auto gap16 = gui::Spacer{16, 0};
  auto toggle = [&](Context& c) { return serviceTypeToggle_.Layout(c, th); };
  // Forces the row to the full width, so the text takes up the slack and the switch sits at the
  // right edge.
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Flexed(1, text), Rigid(gap16), Rigid(toggle)});
}

}  // namespace viza::ui::checkout
