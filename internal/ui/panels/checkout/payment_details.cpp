// The payment overlay's payment step: channel, coupon, store credit and tenders.

#include <algorithm>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/icons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/checkout/app_payment.h"
#include "internal/ui/panels/checkout/payment_flow.h"
#include "internal/ui/panels/checkout/payment_flow_kit.h"
#include "internal/ui/panels/checkout/payment_tenders.h"
#include "internal/ui/panels/checkout/reprint_status.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using ::viza::checkout::CustomerResult;
using ::viza::checkout::FulfillmentChannel;

namespace {

// What staff read when a coupon is refused: the cloud's own reasons, else a
// sentence; the error's chain goes to the log.
std::string couponRefusal(const base::Error& err) {
  if (const auto* refused = base::As<::viza::checkout::OrderError>(err)) return refused->Error();
  if (connect::IsAPIStatus(err, 404)) return "No coupon matches that code";
  if (const connect::APIError* api = connect::AsAPIError(err); api && !api->BodyMessage().empty()) {
    return api->BodyMessage();
  }
  return "The coupon could not be checked. Try again in a moment.";
}

}  // namespace

// The payment step's opening.

void PaymentFlow::advanceToPayment() {
  setStep(StepPayment);
  if (options_.QueuedCount) {
    offlineQueued_ = options_.QueuedCount();
  } else if (module_) {
    // The queue is in the store: counted off the frame, shown once read.
    queuedCount_->Follow(
        {saleID(), "Offline sales count"},
        [m = module_](const base::Context& ctx, const std::string&) -> base::Result<int64_t> {
          return m->OfflineQueuedCount(ctx);
        },
        [this](gui::Outcome<int64_t> got) {
          if (got.Ok()) offlineQueued_ = *got.Value;
        });
  } else {
    offlineQueued_ = 0;
  }
  ::viza::checkout::Cart* ct = cart();
  const base::Decimal total = amountDue(ct != nullptr ? ct->Total() : base::Decimal());
  auto held = methods();
  paymentState_ = ::viza::checkout::NewPaymentState(
      total, held ? *held : std::vector<::viza::checkout::PaymentMethod>());
  methodFields_.clear();
  useRemainingBtns_.clear();
  for (const ::viza::checkout::PaymentMethod& m : allTenders()) {
    fieldOf(m.ID);
    useRemainingOf(m.ID);
  }
  paymentState_->Splits.clear();
  storeCreditToggle_.Value = false;
  paymentState_->StoreCreditApplied = base::Decimal();
  paymentState_->UseStoreCredit = false;
  creditKeptH_ = 0;
  fieldsKeptH_ = 0;
  totalFieldW_ = 0;
  qrKeptH_ = 0;
  invalidate();
}

components::TextField PaymentFlow::newAmountField() {
  components::TextField f;
  f.Hint = "0.00";
  f.Editor.SingleLine = true;
  return f;
}

components::TextField& PaymentFlow::fieldOf(int64_t methodID) {
  auto it = methodFields_.find(methodID);
  if (it == methodFields_.end()) it = methodFields_.emplace(methodID, newAmountField()).first;
  return it->second;
}

gui::Clickable& PaymentFlow::useRemainingOf(int64_t methodID) {
  return useRemainingBtns_[methodID];
}

components::TextField& PaymentFlow::methodField(size_t i) { return fieldOf(tenders().at(i).ID); }

std::vector<std::string> PaymentFlow::methodTexts(
    const std::vector<::viza::checkout::PaymentMethod>& methods) const {
  std::vector<std::string> out;
  for (const ::viza::checkout::PaymentMethod& m : methods) {
    auto it = methodFields_.find(m.ID);
    out.push_back(it != methodFields_.end() ? it->second.Text() : std::string());
  }
  return out;
}

void PaymentFlow::syncAmounts() {
  if (!paymentState_) return;
  const auto list = tenders();
  syncPaymentAmounts(*paymentState_, list, methodTexts(list));
}

void PaymentFlow::recomputeStoreCreditApplied() {
  if (!paymentState_) return;
  ::viza::ui::checkout::recomputeStoreCreditApplied(
      *paymentState_, storeCreditToggle_.Value, customerStoreCredit(snapshotSelectedCustomer()));
}

void PaymentFlow::useRemainingFor(int64_t methodID) {
  if (!paymentState_) return;
  const auto list = tenders();
  auto at = std::find_if(list.begin(), list.end(), [&](const ::viza::checkout::PaymentMethod& m) {
    return m.ID == methodID;
  });
  // A method not offered now takes nothing.
  if (at == list.end()) return;
  const size_t i = size_t(at - list.begin());
  std::optional<std::string> text = useRemaining(*paymentState_, list, methodTexts(list), i);
  if (text) fieldOf(methodID).Editor.SetText(*text);
  invalidate();
}

void PaymentFlow::clearCoupon() {
  if (::viza::checkout::Cart* ct = cart()) ct->SetCoupon(std::nullopt);
  couponField_.Editor.SetText("");
  std::lock_guard lock(stateMu_);
  couponErr_.clear();
}

std::vector<std::string> PaymentFlow::payErrors() const {
  std::lock_guard lock(stateMu_);
  return payErrors_;
}

bool PaymentFlow::payLoading() const { return place_->Busy(); }

std::string PaymentFlow::couponErr() const {
  std::lock_guard lock(stateMu_);
  return couponErr_;
}

bool PaymentFlow::couponBusy() const { return coupon_->Busy(); }

bool PaymentFlow::actionsBusy() const {
  return place_->Busy() || printsBusy() || coupon_->Busy() || reprint_->Busy() ||
         reprintStation_->Busy() || customerActionsBusy();
}

bool PaymentFlow::printsBusy() const {
  std::lock_guard lock(printsMu_);
  for (const auto& [id, p] : prints_) {
    if (p.action->Busy()) return true;
  }
  return false;
}

PaymentFlow::ConfirmSnapshot PaymentFlow::snapshotConfirm() const {
  std::lock_guard lock(stateMu_);
  return ConfirmSnapshot{orderResult_,         placedOffline_, stationReprintMsg_,
                         stationReprintIsErr_, stationBatch_,  saleSync_,
                         receiptJobs_,         receiptNoun_,   autoPrintOff_};
}

// The coupon.

void PaymentFlow::handleCouponApply() {
  const std::string code = flowui::Trimmed(couponField_.Text());
  ::viza::checkout::Cart* ct = cart();
  ::viza::checkout::CouponService* svc = coupons();
  std::string refused;
  if (!online()) {
    refused = "Coupons need a connection";
  } else if (code.empty()) {
    refused = "Enter a coupon code";
  } else if (coupon_->Busy()) {
    return;
  } else if (ct == nullptr || ct->IsEmpty()) {
    refused = "Add items to the cart first";
  } else if (svc == nullptr) {
    refused = "Coupon service unavailable";
  }
  if (!refused.empty()) {
    std::lock_guard lock(stateMu_);
    couponErr_ = std::move(refused);
    return;
  }
  {
    std::lock_guard lock(stateMu_);
    couponErr_.clear();
  }
  // The check answers for this sale only: after a Cancel, a placed order or
  // a new sale its coupon is not put on whatever cart is there.
  coupon_->Run(
      {saleID(), "Coupon " + code},
      [svc, ct, code](const base::Context& ctx, const std::string&) {
        return svc->ValidateCoupon(ctx, code, ct);
      },
      [this, ct](gui::Outcome<::viza::checkout::AppliedCoupon> got) {
        if (!got.Ok()) {
          std::lock_guard lock(stateMu_);
          if (got.TimedOut()) {
            couponErr_ = "The coupon could not be checked in time. Try again.";
            return;
          }
          couponErr_ = couponRefusal(got.Value.error());
          if (!base::As<::viza::checkout::OrderError>(got.Value.error())) {
            logger_.Warn("coupon check failed", {{"error", got.Value.error()}});
          }
          return;
        }
        ct->SetCoupon(*got.Value);
        couponField_.Editor.SetText("");
      });
  invalidate();
}

Dimensions PaymentFlow::layoutChannelRow(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  std::vector<FulfillmentChannel> chans;
  std::vector<std::shared_ptr<gui::Clickable>> btns;
  {
    std::lock_guard lock(stateMu_);
    chans = channels_;
    btns = channelBtns_;
  }
  if (chans.empty()) return {{ctx.Constraints.Min.X, 0}, 0};
  const std::string name = selectedChannel_ >= 0 && selectedChannel_ < int(chans.size())
                               ? chans[size_t(selectedChannel_)].Name
                               : std::string("In Store");
  auto label = [&](Context& k) {
    return flowui::Text(k, th, "Fulfillment: " + name, 14, c::kWeightRegular, pal.TextSecondary);
  };
  auto change = [&](Context& k) { return c::GhostButton(k, th, channelEditBtn_, "Change"); };
  auto row = [&](Context& k) {
    if (chans.size() < 2) return label(k);
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Rigid(label), gui::Rigid(flowui::Gap<8, 0>()), gui::Rigid(change)});
  };
  auto picker = [&](Context& k) {
    std::vector<std::function<Dimensions(Context&)>> widgets;
    const int n = int(std::min(chans.size(), btns.size()));
    for (int i = 0; i < n; ++i) {
      widgets.push_back([&, i](Context& x) {
        return i == selectedChannel_
                   ? c::PillButton(x, th, *btns[size_t(i)], chans[size_t(i)].Name)
                   : c::PillButtonGhost(x, th, *btns[size_t(i)], chans[size_t(i)].Name);
      });
    }
    std::vector<gui::FlexChild> items;
    const gui::Spacer gap{8, 0};
    for (auto& w : widgets) {
      items.push_back(gui::Rigid(w));
      items.push_back(gui::Rigid(gap));
    }
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, items);
  };
  if (!showChannelPicker_) return row(ctx);
  const gui::FlexChild blocks[] = {gui::Rigid(row), gui::Rigid(flowui::Gap<0, 8>()),
                                   gui::Rigid(picker)};
  return flowui::Column(ctx, blocks);
}

Dimensions PaymentFlow::layoutOfflineBanner(Context& ctx, const gui::Theme& th) {
  if (online()) return {{ctx.Constraints.Min.X, 0}, 0};
  const int64_t queued = offlineQueued_;
  const std::string message =
      queued <= 0 ? std::string(
                        "Offline \u2014 cash & card only. This sale saves on-device and syncs "
                        "automatically when you're back online.")
                  : "Offline \u2014 cash & card only. " + std::to_string(queued) +
                        " sale(s) waiting to sync. This one saves on-device too.";
  return c::StatusBanner(ctx, th, c::ToneWarning, "Working offline", message, std::nullopt);
}

// The coupon entry with two lines for its message, laid out on stand-ins in
// a recording that is dropped.
int PaymentFlow::couponEntryHeight(Context& ctx, const gui::Theme& th) {
  CouponProbeFor probeFor{th.Shaper.get(), th.TextSize,         th.Face,
                          ctx.Metric,      ctx.Constraints.Max, couponField_.Hint};
  if (couponEntryH_ && couponEntryH_->first == probeFor) return couponEntryH_->second;
  gui::Macro probe = ctx.Ops->Record();
  Context k = ctx;
  k.Constraints.Min = {0, 0};
  const int caption = flowui::Text(k, th, "Coupon code", 14, c::kWeightMedium, th.Fg).Size.Y;
  couponProbe_.Hint = couponField_.Hint;
  couponProbe_.Editor.SingleLine = true;
  const int field = couponProbe_.Layout(k, th).Size.Y;
  const int apply = c::SecondaryButton(k, th, couponProbeBtn_, "Apply").Size.Y;
  const int message = flowui::Text(k, th, "M\nM", 12, c::kWeightRegular, c::Danger).Size.Y;
  (void)probe.Stop();
  const int h = caption + ctx.Dp(6) + std::max(field, apply) + ctx.Dp(4) + message;
  couponEntryH_.emplace(std::move(probeFor), h);
  return h;
}

// One height in every state (entry, refusal, applied, offline), so a coupon
// answer or the connection changing moves nothing under the block.
Dimensions PaymentFlow::layoutCouponRow(Context& ctx, const gui::Theme& th,
                                        std::string_view currency) {
  const int keep = std::min(couponEntryHeight(ctx, th), ctx.Constraints.Max.Y);
  Context k = ctx;
  k.Constraints.Min.Y = 0;
  Dimensions d = layoutCouponState(k, th, currency);
  d.Size.Y = std::max(d.Size.Y, keep);
  return d;
}

Dimensions PaymentFlow::layoutCouponState(Context& ctx, const gui::Theme& th,
                                          std::string_view currency) {
  const c::Palette pal = c::PaletteFor(th);
  ::viza::checkout::Cart* ct = cart();
  const std::optional<::viza::checkout::AppliedCoupon> coupon =
      ct != nullptr ? ct->Coupon() : std::nullopt;
  if (coupon) {
    auto info = [&](Context& k) {
      auto code = [&](Context& x) {
        return flowui::Text(x, th, "Coupon: " + coupon->Code, 14, c::kWeightSemibold, c::Accent);
      };
      auto deal = [&](Context& x) {
        const std::string name = coupon->DealName.empty() ? "Applied" : coupon->DealName;
        return flowui::Text(
            x, th,
            name + " \u2022 \u2212" +
                ::viza::base::FormatMoneyFixed(coupon->DiscountAmount.String(), currency),
            12, c::kWeightRegular, pal.TextSecondary);
      };
      const gui::FlexChild rows[] = {gui::Rigid(code), gui::Rigid(deal)};
      return flowui::Column(k, rows);
    };
    auto remove = [&](Context& k) { return c::GhostButton(k, th, couponClearBtn_, "Remove"); };
    return flowui::Wide(ctx, [&](Context& k) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(k, {gui::Flexed(1, info), gui::Rigid(remove)});
    });
  }
  if (!online()) {
    return gui::Inset{0, 0, 4, 0}.Layout(ctx, [&](Context& k) {
      return flowui::Text(k, th, "Coupons unavailable offline", 14, c::kWeightRegular,
                          pal.TextTertiary);
    });
  }
  std::string err;
  bool busy = false;
  {
    std::lock_guard lock(stateMu_);
    err = couponErr_;
    busy = coupon_->Busy();
  }
  auto caption = [&](Context& k) {
    return flowui::Text(k, th, "Coupon code", 14, c::kWeightMedium, pal.TextSecondary);
  };
  auto entry = [&](Context& k) {
    couponField_.Label.clear();
    auto field = [&](Context& x) {
      return flowui::Wide(x, [&](Context& y) { return couponField_.Layout(y, th); });
    };
    auto apply = [&](Context& x) {
      return c::SecondaryButton(x, th, couponApplyBtn_, busy ? "\u2026" : "Apply");
    };
    return flowui::Wide(k, [&](Context& x) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(x, {gui::Flexed(1, field), gui::Rigid(flowui::Gap<8, 0>()), gui::Rigid(apply)});
    });
  };
  auto error = [&](Context& k) {
    // Two lines, as the block keeps room for (the cloud's reasons come one
    // to a line).
    gui::TextStyle st = c::KitStyle(th, 12 * th.TextSize / 16, c::kWeightRegular, c::Danger);
    st.MaxLines = 2;
    return c::KitLabel(k, th, st, err);
  };
  std::vector<gui::FlexChild> rows{gui::Rigid(caption), gui::Rigid(flowui::Gap<0, 6>()),
                                   gui::Rigid(entry)};
  if (!err.empty()) {
    rows.push_back(gui::Rigid(flowui::Gap<0, 4>()));
    rows.push_back(gui::Rigid(error));
  }
  return flowui::Column(ctx, rows);
}

Dimensions PaymentFlow::layoutStoreCreditToggle(Context& ctx, const gui::Theme& th,
                                                std::string_view currency) {
  const base::Decimal credit = customerStoreCredit(snapshotSelectedCustomer());
  if (credit.Sign() <= 0 || !paymentState_) return {{ctx.Constraints.Min.X, 0}, 0};
  if (!online()) {
    if (storeCreditToggle_.Value) {
      storeCreditToggle_.Value = false;
      recomputeStoreCreditApplied();
    }
    return flowui::Text(ctx, th, "Store credit unavailable offline", 14, c::kWeightRegular,
                        c::PaletteFor(th).TextTertiary);
  }
  auto money = [&](const base::Decimal& d) {
    return ::viza::base::FormatMoney(d.StringFixed(2), currency);
  };
  std::string label = "Apply store credit (" + money(credit) + ")";
  if (storeCreditToggle_.Value && paymentState_->StoreCreditApplied.Sign() > 0) {
    label += " \u2014 applied " + money(paymentState_->StoreCreditApplied);
  }
  storeCreditToggle_.Label = label;
  Dimensions d = flowui::Wide(ctx, [&](Context& k) { return storeCreditToggle_.Layout(k, th); });
  if (storeCreditToggle_.Changed()) {
    recomputeStoreCreditApplied();
    if (creditCoversAll(*paymentState_)) {
      for (auto& [id, f] : methodFields_) f.Editor.SetText("");
      paymentState_->Splits.clear();
    }
    invalidate();
  }
  return d;
}

Dimensions PaymentFlow::layoutMethodFields(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  if (paymentState_ && creditCoversAll(*paymentState_)) {
    return flowui::MiddleOf(ctx, [&](Context& k) {
      return flowui::Text(k, th,
                          "Store credit covers the full amount \u2014 no other payment needed.", 14,
                          c::kWeightRegular, pal.TextSecondary, {}, gui::TextAlign::kMiddle);
    });
  }
  // Every tender keeps its row: one the till cannot take offline (a bank
  // transfer the cloud confirms later) stays greyed, without its field and
  // button, so the rows under it and the buttons stay where staff aim.
  const std::vector<::viza::checkout::PaymentMethod> list = allTenders();
  const std::vector<int64_t> offered = tenderIDs();
  if (list.empty()) {
    return flowui::MiddleOf(ctx, [&](Context& k) {
      // A failed fetch is said, not shown as a store without methods.
      if (!methodsError_.empty()) {
        return flowui::Text(k, th, "Payment methods could not be loaded: " + methodsError_, 14,
                            c::kWeightRegular, c::Danger, {}, gui::TextAlign::kMiddle);
      }
      return flowui::Text(k, th, "No payment methods available", 14, c::kWeightRegular,
                          pal.TextTertiary);
    });
  }
  // The rows share the widths of their texts ("", the hint, the total):
  // each is measured once a frame.
  std::vector<std::pair<std::string, int>> widths;
  auto widthFor = [&](const components::TextField& f, std::string_view text) {
    for (const auto& [t, w] : widths) {
      if (t == text) return w;
    }
    const int w = f.WidthFor(ctx, th, text);
    widths.emplace_back(text, w);
    return w;
  };
  // The total's room is the widest it has been since the step opened: a
  // coupon answered while staff type moves no field. One width for every
  // row.
  if (paymentState_) {
    totalFieldW_ = std::max(
        totalFieldW_, widthFor(fieldOf(list.front().ID), paymentState_->OrderTotal.StringFixed(2)));
  }
  // The row that takes an amount; `nameW` gets its name column's width.
  auto liveRow = [&](Context& k, size_t i, components::TextField& amount, gui::Clickable& use,
                     int& nameW) {
    auto useButton = [&](Context& x) {
      return c::SmallOutlineButton(x, th, use, "Use remaining", c::Accent);
    };
    return gui::Inset{0, 0, 10, 0}.Layout(k, [&](Context& x) {
      return flowui::Wide(x, [&](Context& y) {
        Context b = y;
        b.Constraints.Min = {0, 0};
        gui::Macro m = y.Ops->Record();
        const Dimensions button = useButton(b);
        const gui::CallOp buttonCall = m.Stop();
        // The amount field keeps room for the whole amount (what is typed,
        // or the order total "Use remaining" may write); a narrow panel
        // takes the room from the method's name, not from the amount.
        const int fieldW = std::max(
            {widthFor(amount, amount.Text()), widthFor(amount, amount.Hint), totalFieldW_});
        // The name keeps a gap before its field, so a name that fills its
        // column does not read as run into the amount.
        nameW = std::clamp(y.Constraints.Max.X - button.Size.X - y.Dp(8) - y.Dp(8) - fieldW,
                           y.Dp(56), y.Dp(132));
        auto name = [&](Context& nx) {
          Context n = nx;
          n.Constraints.Min = {nameW, 0};
          n.Constraints.Max.X = nameW;
          Dimensions d = flowui::Text(n, th, list[i].Name, 14, c::kWeightMedium, th.Fg);
          d.Size.X = nameW;
          return d;
        };
        auto field = [&](Context& fx) {
          amount.Label.clear();
          return flowui::Wide(fx, [&](Context& f) { return amount.Layout(f, th); });
        };
        auto placedButton = [&](Context& px) {
          buttonCall.Add(*px.Ops);
          return button;
        };
        return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
            .Layout(y, {gui::Rigid(name), gui::Rigid(flowui::Gap<8, 0>()), gui::Flexed(1, field),
                        gui::Rigid(flowui::Gap<8, 0>()), gui::Rigid(placedButton)});
      });
    });
  };
  // The row as it stands offline: as tall as the live one (laid out on a
  // context without input and dropped), its name greyed, and in place of the
  // field and button a line that takes no press.
  auto heldRow = [&](Context& k, size_t i, components::TextField& amount, gui::Clickable& use) {
    int nameW = 0, rowH = 0;
    {
      Context m = k.Disabled();
      gui::Macro probe = k.Ops->Record();
      rowH = liveRow(m, i, amount, use, nameW).Size.Y;
      (void)probe.Stop();
    }
    return gui::Inset{0, 0, 10, 0}.Layout(k, [&](Context& x) {
      return flowui::Wide(x, [&](Context& y) {
        y.Constraints.Min.Y = 0;
        const int h = std::max(0, rowH - y.Dp(10));
        auto strut = [h](Context&) { return Dimensions{{0, h}, 0}; };
        auto name = [&](Context& nx) {
          Context n = nx;
          n.Constraints.Min = {nameW, 0};
          n.Constraints.Max.X = nameW;
          Dimensions d = flowui::Text(n, th, list[i].Name, 14, c::kWeightMedium, pal.TextDisabled);
          d.Size.X = nameW;
          return d;
        };
        auto mark = [&](Context& mx) {
          return flowui::Text(mx, th, kTenderNeedsConnection, 13, c::kWeightRegular,
                              pal.TextTertiary);
        };
        return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
            .Layout(y, {gui::Rigid(strut), gui::Rigid(name), gui::Rigid(flowui::Gap<8, 0>()),
                        gui::Flexed(1, mark)});
      });
    });
  };
  std::vector<std::function<Dimensions(Context&)>> rows;
  for (size_t i = 0; i < list.size(); ++i) {
    // Methods that arrived after the step opened get their rows now.
    components::TextField* amount = &fieldOf(list[i].ID);
    gui::Clickable* use = &useRemainingOf(list[i].ID);
    const bool live = std::ranges::find(offered, list[i].ID) != offered.end();
    rows.push_back([&, i, amount, use, live](Context& k) {
      if (!live) return heldRow(k, i, *amount, *use);
      int nameW = 0;
      return liveRow(k, i, *amount, *use, nameW);
    });
  }
  std::vector<gui::FlexChild> children;
  for (auto& r : rows) children.push_back(gui::Rigid(r));
  return flowui::Column(ctx, children);
}

// Under the buttons, in a place kept whether or not a refusal shows, as
// tall as two lines or the longest of the page's own refusals at this
// width: the page's end, where staff scrolled to press "Place Order", holds
// the answer, and the buttons do not move for it. A longer refusal (the
// cloud's reasons, several amounts) runs on below, where nothing is
// pressed. `kept` is the kept place's height.
Dimensions PaymentFlow::layoutPayErrors(Context& ctx, const gui::Theme& th, int& kept) {
  CouponProbeFor probeFor{th.Shaper.get(), th.TextSize,         th.Face,
                          ctx.Metric,      ctx.Constraints.Max, {}};
  if (!payErrorLinesH_ || payErrorLinesH_->first != probeFor) {
    gui::Macro probe = ctx.Ops->Record();
    Context measure = ctx;
    measure.Constraints.Min = {0, 0};
    int lines = flowui::Text(measure, th, "M\nM", 14, c::kWeightRegular, c::Danger).Size.Y;
    for (std::string_view own : {kErrUnverified, kSubmitNoAnswerText, kSubmitCrashText}) {
      lines = std::max(
          lines,
          flowui::Text(measure, th, std::string(own), 14, c::kWeightRegular, c::Danger).Size.Y);
    }
    (void)probe.Stop();
    payErrorLinesH_.emplace(std::move(probeFor), lines);
  }
  kept = std::min(ctx.Dp(8) + payErrorLinesH_->second, ctx.Constraints.Max.Y);
  Dimensions d = layoutPayErrorLines(ctx, th);
  d.Size.Y = std::max(d.Size.Y, kept);
  return d;
}

Dimensions PaymentFlow::layoutPayErrorLines(Context& ctx, const gui::Theme& th) {
  const std::vector<std::string> errors = payErrors();
  if (errors.empty()) return {{ctx.Constraints.Min.X, 0}, 0};
  std::vector<std::string> lines;
  if (errors.size() == 1) {
    lines = errors;
  } else {
    for (const std::string& e : errors) lines.push_back("\u2022 " + e);
  }
  std::vector<std::function<Dimensions(Context&)>> widgets;
  for (const std::string& l : lines) {
    widgets.push_back([&th, &l, many = lines.size() > 1](Context& k) {
      return gui::Inset{0, 0, many ? 2.f : 0.f, 0}.Layout(
          k, [&](Context& x) { return flowui::Text(x, th, l, 14, c::kWeightRegular, c::Danger); });
    });
  }
  std::vector<gui::FlexChild> children{gui::Rigid(flowui::Gap<0, 8>())};
  for (auto& w : widgets) children.push_back(gui::Rigid(w));
  return flowui::Column(ctx, children);
}

Dimensions PaymentFlow::layoutPaymentStep(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  const std::optional<CustomerResult> cust = snapshotSelectedCustomer();
  ::viza::checkout::Cart* ct = cart();
  const std::string currency = ct != nullptr ? ct->Currency() : std::string();
  auto money = [&](const base::Decimal& d) {
    return ::viza::base::FormatMoney(d.StringFixed(2), currency);
  };
  const bool isOnline = online();
  // The connection takes a tender off or gives it back: "Remaining" counts
  // what can be taken now, as "Place Order" does.
  if (std::vector<int64_t> ids = tenderIDs(); ids != countedTenders_) {
    countedTenders_ = std::move(ids);
    syncAmounts();
  }
  // What the page's end holds, to find the refusal's kept place.
  int errorsH = 0, errorsKept = 0, offlineH = 0, pageH = 0;
  auto title = [&](Context& k) {
    return flowui::Text(k, th, "Payment Details", 20, c::kWeightSemibold, th.Fg, gui::kDisplayFace);
  };
  // The connection can drop while staff type: the heading says so on its
  // own line's height, and the full warning comes after the buttons, so
  // nothing on the page moves.
  auto chip = [&](Context& k) -> Dimensions {
    if (isOnline) return {};
    const c::ToneColors tone = c::WarningColors(th);
    gui::TextStyle st = c::KitStyle(th, 12 * th.TextSize / 16, c::kWeightSemibold, tone.Text);
    st.MaxLines = 1;
    return gui::Background(
        k, [&](Context& z) { return gui::FillMinRounded(z, tone.Fill, 10); },
        [&](Context& z) {
          return gui::Inset{2, 8, 2, 8}.Layout(
              z, [&](Context& t) { return c::KitLabel(t, th, st, "Working offline"); });
        });
  };
  auto heading = [&](Context& k) {
    return flowui::Wide(k, [&](Context& x) {
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween, gui::Alignment::kMiddle}
          .Layout(x, {gui::Rigid(title), gui::Rigid(chip)});
    });
  };
  auto offline = [&](Context& k) {
    if (isOnline) return Dimensions{{k.Constraints.Min.X, 0}, 0};
    const Dimensions d =
        gui::Inset{16, 0, 0, 0}.Layout(k, [&](Context& x) { return layoutOfflineBanner(x, th); });
    offlineH = d.Size.Y;
    return d;
  };
  auto customer = [&](Context& k) {
    if (cust) return flowui::Text(k, th, "Customer: " + cust->Name, 14, c::kWeightRegular, th.Fg);
    return flowui::Text(k, th, "Customer: Anonymous", 14, c::kWeightRegular, pal.TextSecondary);
  };
  auto channel = [&](Context& k) {
    return gui::Inset{0, 0, 12, 0}.Layout(k, [&](Context& x) { return layoutChannelRow(x, th); });
  };
  const base::Decimal total = ct != nullptr ? ct->Total() : base::Decimal();
  const base::Decimal remaining = paymentState_ ? paymentState_->Remaining() : total;
  const std::string qty = ct != nullptr ? ct->TotalQuantityDisplay() : std::string("0");
  auto totals = [&](Context& k) {
    auto left = [&](Context& x) {
      auto a = [&](Context& y) {
        return flowui::Text(y, th, "Cart Total", 14, c::kWeightRegular, pal.TextSecondary);
      };
      auto b = [&](Context& y) {
        return flowui::Text(y, th, money(total), 16, c::kWeightSemibold, th.Fg, gui::kDisplayFace);
      };
      auto n = [&](Context& y) {
        return flowui::Text(y, th, qty == "1" ? std::string("1 item") : qty + " items", 12,
                            c::kWeightRegular, pal.TextTertiary);
      };
      const gui::FlexChild rows[] = {gui::Rigid(a), gui::Rigid(b), gui::Rigid(n)};
      return flowui::Column(x, rows);
    };
    auto right = [&](Context& x) {
      auto a = [&](Context& y) {
        return flowui::Text(y, th, "Remaining", 14, c::kWeightRegular, pal.TextSecondary);
      };
      auto b = [&](Context& y) {
        return flowui::Text(y, th, money(remaining), 16, c::kWeightBold,
                            remaining.IsZero() ? c::Success : c::Danger, gui::kDisplayFace);
      };
      const gui::FlexChild rows[] = {gui::Rigid(a), gui::Rigid(b)};
      return flowui::Column(x, rows, gui::Alignment::kEnd);
    };
    return flowui::Ends(k, left, right);
  };
  auto coupon = [&](Context& k) { return layoutCouponRow(k, th, currency); };
  auto credit = [&](Context& k) {
    const bool shown = customerStoreCredit(cust).Sign() > 0 && paymentState_;
    if (!shown) return Dimensions{{k.Constraints.Min.X, 0}, 0};
    // Going offline swaps the switch for a shorter line: the block keeps
    // its height so the tenders under it stay put.
    Dimensions d = gui::Inset{0, 0, 12, 0}.Layout(
        k, [&](Context& x) { return layoutStoreCreditToggle(x, th, currency); });
    creditKeptH_ = std::max(creditKeptH_, d.Size.Y);
    d.Size.Y = creditKeptH_;
    return d;
  };
  auto divider = [&](Context& k) { return c::Divider(k, th); };
  auto methodsHeading = [&](Context& k) {
    return flowui::Text(k, th, "Payment Methods", 14, c::kWeightSemibold, th.Fg);
  };
  // Going offline takes the tenders that need the cloud off the list: the
  // block keeps its tallest height so the buttons under it stay put.
  auto fields = [&](Context& k) {
    Dimensions d = layoutMethodFields(k, th);
    fieldsKeptH_ = std::max(fieldsKeptH_, d.Size.Y);
    d.Size.Y = fieldsKeptH_;
    return d;
  };
  auto errors = [&](Context& k) {
    const Dimensions d = layoutPayErrors(k, th, errorsKept);
    errorsH = d.Size.Y;
    return d;
  };
  const bool loading = payLoading();
  auto actions = [&](Context& k) {
    auto back = [&](Context& x) { return c::SecondaryButton(x, th, payBackBtn_, "Back"); };
    auto place = [&](Context& x) {
      return c::PrimaryButton(x, th, placeOrderBtn_, loading ? "Placing..." : "Place Order");
    };
    return flowui::Ends(k, back, place);
  };
  // The QR keeps its place once shown: "Place Order", a coupon or a channel
  // sets it aside, and the tenders and buttons under it stay where staff
  // pressed.
  auto qr = [&](Context& k) {
    Dimensions d = layoutCustomerQR(k, th);
    qrKeptH_ = std::max(qrKeptH_, d.Size.Y);
    d.Size.Y = std::max(d.Size.Y, std::min(qrKeptH_, k.Constraints.Max.Y));
    return d;
  };
  auto page = [&](Context& k, int) {
    return flowui::Wide(k, [&](Context& x) {
      const gui::FlexChild blocks[] = {
          gui::Rigid(heading),
          gui::Rigid(flowui::Gap<0, 16>()),
          gui::Rigid(customer),
          gui::Rigid(flowui::Gap<0, 12>()),
          gui::Rigid(qr),
          gui::Rigid(channel),
          gui::Rigid(totals),
          gui::Rigid(flowui::Gap<0, 16>()),
          gui::Rigid(coupon),
          gui::Rigid(flowui::Gap<0, 12>()),
          gui::Rigid(credit),
          gui::Rigid(divider),
          gui::Rigid(flowui::Gap<0, 12>()),
          gui::Rigid(methodsHeading),
          gui::Rigid(flowui::Gap<0, 12>()),
          gui::Rigid(fields),
          gui::Rigid(flowui::Gap<0, 20>()),
          gui::Rigid(divider),
          gui::Rigid(flowui::Gap<0, 16>()),
          gui::Rigid(actions),
          // Under the buttons: a refusal after "Place Order" leaves them
          // where they were pressed.
          gui::Rigid(errors),
          gui::Rigid(offline),
      };
      const Dimensions d = flowui::Column(x, blocks);
      pageH = d.Size.Y;
      return d;
    });
  };
  // A new refusal is shown where it is: a page taller than the column is
  // scrolled until the refusal's kept place is in view, under the buttons,
  // which only go up, by no more than that place (nothing to press lies
  // under them). The page above it is as the last frame laid it out.
  if (std::vector<std::string> errors = payErrors(); errors != shownPayErrors_) {
    if (!errors.empty() && scrollList_.Position.First == 0) {
      scrollList_.Position.Offset =
          std::max(scrollList_.Position.Offset, payErrorsKeptEnd_ - payViewH_);
    }
    shownPayErrors_ = std::move(errors);
  }
  // The column's scrollbar is drawn over the page: the page keeps clear of it.
  const Dimensions d = scrollList_.Layout(ctx, 1, [&](Context& k, int i) {
    return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
        k, [&](Context& x) { return page(x, i); });
  });
  payErrorsKeptEnd_ = pageH - offlineH - errorsH + errorsKept;
  payViewH_ = d.Size.Y;
  return d;
}

}  // namespace viza::ui::checkout
