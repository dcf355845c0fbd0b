// The open order as the screen draws it for now: its state (loading,
// failed, gone), the reference and status, the outcome line and the order
// actions the order allows. The full detail view takes this place.
#include <string>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/incoming_orders/incoming_orders.h"
#include "internal/ui/panels/incoming_orders/order_card.h"

namespace viza::ui::incoming_screen {
namespace {

using components::Color;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Spacing;

Dimensions Label(Context& ctx, const gui::Theme& th, float sizeSp, int weight, Color color,
                 std::string_view text) {
  gui::TextStyle st = components::KitStyle(th, th.TextSize * sizeSp / 16, weight, color);
  return components::KitLabel(ctx, th, st, text);
}

}  // namespace

Dimensions Panel::layoutDetail(Context& ctx, const gui::Theme& th, const detailState& snap) {
  const components::Palette p = components::PaletteFor(th);
  const ::viza::incoming_orders::IncomingOrderDetail* d = snap.detail.get();
  auto top = [&](Context& k) {
    auto back = [&](Context& c) {
      return components::SmallGhostButton(c, th, backBtn_, "\u2190 Back");
    };
    auto refresh = [&](Context& c) -> Dimensions {
      if (!d) return {};
      return components::SmallGhostButton(c, th, detailRefreshBtn_,
                                          snap.loading ? "Refreshing\u2026" : "Refresh");
    };
    k.Constraints.Min.X = k.Constraints.Max.X;
    return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
        k, {gui::Rigid(back), gui::Rigid(refresh)});
  };
  auto feedback = [&](Context& k) -> Dimensions {
    if (snap.actionMsg.empty()) return {};
    return gui::Inset{8, 0, 0, 0}.Layout(k, [&](Context& m) {
      return Label(m, th, 14, components::kWeightRegular,
                   snap.actionErr ? components::Danger : components::Success, snap.actionMsg);
    });
  };
  auto body = [&](Context& k) -> Dimensions {
    k.Constraints.Min = k.Constraints.Max;
    return gui::Inset{16, 0, 0, 0}.Layout(k, [&](Context& b) -> Dimensions {
      if (!snap.err.empty()) {
        b.Constraints.Min = b.Constraints.Max;
        const components::ErrorAction retry[] = {{&detailRetryBtn_, "Try Again", true}};
        return components::ErrorState(b, th, "Couldn't load this order", snap.err, retry);
      }
      if (!d && snap.loading) return components::LoadingRow(b, th, "Loading order\u2026");
      if (!d) {
        return Label(b, th, 16, components::kWeightRegular, p.TextSecondary,
                     "This order is no longer available");
      }
      const statusBadge status = statusBadgeOf(d->Status);
      auto title = [&](Context& c) {
        auto ref = [&](Context& x) {
          return Label(x, th, 20, components::kWeightSemibold, th.Fg, d->Reference);
        };
        auto badge = [&](Context& x) {
          return components::StatusBadge(x, th, status.Text, status.Color);
        };
        return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
            c, {gui::Rigid(ref), gui::Rigid(gui::Spacer{10, 0}), gui::Rigid(badge)});
      };
      const std::string subtitle = orderCardSubtitle(*d);
      auto sub = [&](Context& c) {
        return gui::Inset{4, 0, 16, 0}.Layout(c, [&](Context& x) {
          return Label(x, th, 14, components::kWeightRegular, p.TextSecondary, subtitle);
        });
      };
      const auto& caps = d->Capabilities;
      auto buttons = [&](Context& c) {
        auto accept = [&](Context& x) -> Dimensions {
          if (!caps.CanAccept) return {};
          return gui::Inset{0, 8, 0, 0}.Layout(x, [&](Context& y) {
            return components::PrimaryButton(y, th, acceptBtn_, "Accept");
          });
        };
        auto restock = [&](Context& x) -> Dimensions {
          if (!caps.CanResolveStockConflict) return {};
          return gui::Inset{0, 8, 0, 0}.Layout(x, [&](Context& y) {
            return components::SecondaryButton(y, th, restockBtn_, "Restock & Accept");
          });
        };
        auto ack = [&](Context& x) -> Dimensions {
          if (!caps.CanAcknowledge) return {};
          return gui::Inset{0, 8, 0, 0}.Layout(x, [&](Context& y) {
            return components::PrimaryButton(y, th, acknowledgeBtn_, "Acknowledge");
          });
        };
        auto reject = [&](Context& x) -> Dimensions {
          if (!caps.CanReject) return {};
          return gui::Inset{0, 8, 0, 0}.Layout(
              x, [&](Context& y) { return components::DangerButton(y, th, rejectBtn_, "Reject"); });
        };
        auto reply = [&](Context& x) -> Dimensions {
          if (!d->HasThread()) return {};
          return components::SecondaryButton(x, th, detailReplyBtn_, "Reply on Phone");
        };
        return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
            c, {gui::Rigid(accept), gui::Rigid(restock), gui::Rigid(ack), gui::Rigid(reject),
                gui::Rigid(reply)});
      };
      return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
          b, {gui::Rigid(title), gui::Rigid(sub), gui::Rigid(buttons)});
    });
  };
  return gui::Inset::Uniform(24).Layout(ctx, [&](Context& k) {
    k.Constraints.Min = k.Constraints.Max;
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
        k, {gui::Rigid(top), gui::Rigid(feedback), gui::Flexed(1, body)});
  });
}

}  // namespace viza::ui::incoming_screen
