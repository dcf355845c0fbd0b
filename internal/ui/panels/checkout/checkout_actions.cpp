// The sell screen's actions: the action bar and its clicks, the keyboard
// shortcuts, the two-tap Clear, the kitchen send and the cashier stamp.
#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/checkout/age_check_ui.h"
#include "internal/ui/panels/checkout/checkout_panel.h"
#include "internal/ui/panels/checkout/product_configurator.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;

namespace {

// How long a first Clear tap stays armed. requestCartReset ends its message at the same instant,
// so the prompt never outlives the arming.
constexpr std::chrono::seconds kResetArmedFor{4};

// Folds case so that stampCashier can compare two addresses. The cast matters: tolower is
// undefined for a negative char, which a byte above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Shared by kitchenSendMessage, which writes it, and the end of sendCartToKitchen, which tests for
// it to choose the tone. Both must use this constant, or a failed send would be shown in the
// success tone.
constexpr std::string_view kKitchenSendFailed = "Kitchen send failed: ";

}  // namespace

// The order of the tests is the ranking. A missing service comes first because the caller then
// passes an empty, successful result. Submitted outranks Reason, so a send with two tickets and a
// reason reports the two tickets and leaves the reason out.
std::string kitchenSendMessage(bool hasReceiptService,
                               const base::Result<::viza::checkout::StationFanOutResult>& result) {
  if (!hasReceiptService) return "Tab parked (printing unavailable)";
  if (!result.ok()) return std::string(kKitchenSendFailed) + result.error().Message();
  if (result->Submitted > 0) {
    return "Sent " + std::to_string(result->Submitted) +
           " station ticket(s) to kitchen \u2014 tab parked";
  }
  if (!result->Reason.empty()) return "Tab parked \u2014 " + result->Reason;
  return "Tab parked";
}

// Returns the trimmed full name, or the email when both name parts are blank, or an empty string
// when nobody is signed in. stampCashier tells the first two apart by looking for an @.
std::string CheckoutPanel::currentCashierName() const {
  if (!module_ || !module_->Auth() || !module_->Auth()->State()) return {};
  auto user = module_->Auth()->State()->User();
  if (!user) return {};
  std::string name(base::TrimASCIISpace(user->FirstName + " " + user->LastName));
  if (name.empty()) name = user->Email;
  return name;
}

// Writes the cashier on a sale that has lines. It can be repeated without harm: once a real name
// is stamped, neither condition at the end holds and the stamp stays.
void CheckoutPanel::stampCashier() {
  if (cart_ == nullptr || cart_->IsEmpty()) return;
  const std::string name = currentCashierName();
  if (name.empty()) return;
  const std::string stamped = cart_->Cashier();
  std::string email;
  if (module_ && module_->Auth() && module_->Auth()->State()) {
    if (auto user = module_->Auth()->State()->User()) email = user->Email;
  }
  // A sale stamped with the member's own address takes their name once it
  // is known; one stamped by somebody else keeps that stamp.
  const bool ownAddress = name.find('@') == std::string::npos &&
                          stamped.find('@') != std::string::npos && !email.empty() &&
                          Lower(stamped) == Lower(email);
  if (stamped.empty() || ownAddress) cart_->SetCashier(name);
}

// Clears the cart by one of two routes. A sale already sent to the kitchen goes to the cancel
// dialog at once; any other needs a second call while the first is still armed. The button and F1
// both come here and share the armed state, so one can arm and the other confirm.
void CheckoutPanel::requestCartReset() {
  if (cart_ == nullptr || cart_->IsEmpty()) return;
  if (cart_->StationFired()) {
    // A sale the kitchen already has is cancelled through the tab dialog,
    // never emptied here.
    // Minted first, so that the snapshot and the confirm compare the same
    // reference.
    const std::string ref = cart_->StationReference();
    ::viza::checkout::DraftTab tab;
    // The sale is not a parked tab yet and has no tab label, so the dialog is given this wording
    // instead. ID is left unset for the same reason; the callback below supplies the real tab.
    tab.Label = "this order";
    tab.Snapshot = cart_->Snapshot();
    voidDialog_->openTabVoidDialog(
        tab,
        [this, ref]() -> std::optional<::viza::checkout::DraftTab> {
          // The callback runs later, when the cart may hold another sale or none. Comparing the
          // reference taken above keeps a late confirm from parking the wrong sale; nullopt tells
          // the dialog there is no tab.
          if (cart_->IsEmpty() || cart_->StationReference() != ref || tabs_ == nullptr) {
            return std::nullopt;
          }
          // ParkCurrent gives back just an id, so the full tab is looked up in the list
          // afterwards.
          const std::string id = tabs_->ParkCurrent(*cart_);
          for (const auto& t : tabs_->Tabs()) {
            if (t.ID == id) return t;
          }
          return std::nullopt;
        },
        [this](std::string text) { search_.flashFromBackground(std::move(text)); });
    return;
  }
  // The comparison is strict: a tap at exactly resetUntil_ no longer clears but arms again. With
  // arming at second 10, a tap at 13.9 clears and one at 14 starts a new wait.
  if (resetArmed_ && frameNow_ < resetUntil_) {
    cart_->Clear();
    resetArmed_ = false;
    setActionFlash("Cart cleared", frameNow_);
    return;
  }
  resetArmed_ = true;
  resetUntil_ = frameNow_ + kResetArmedFor;
  // The flash fields are set by hand rather than through setActionFlash because this message has
  // to end with the arming and not after the usual flash time.
  actionFlash_ = "Tap Clear again to reset this order";
  actionFlashTone_ = c::ToneWarning;
  actionFlashUntil_ = resetUntil_;
  // Without a frame asked for here, an idle screen would go on showing the prompt and the confirm
  // label after the time is up. The extra 100 ms puts that frame clearly past the deadline.
  if (frame_ != nullptr) frame_->InvalidateAt(resetUntil_ + std::chrono::milliseconds(100));
}

// Prints the station tickets on a background task and then parks the sale. The checks before Run
// happen at once; the first callback does the printing and parking, and the second turns the
// outcome into a flash. Until it ends, kitchenSending makes the clicks and shortcuts leave the
// sale alone.
void CheckoutPanel::sendCartToKitchen() {
  if (cart_ == nullptr || cart_->IsEmpty()) return;
  // A line whose options are still being looked up would be parked as
  // sent without reaching the kitchen.
  if (configurator_->loadingOptions() || configurator_->open()) {
    setActionFlash("Finish choosing options before sending to the kitchen", frameNow_,
                   c::ToneWarning);
    return;
  }
  // Goes to FireStationTickets as the name for the tickets when the sale has no named customer. It
  // does not set the label of the parked tab, which ParkCurrent works out without it.
  std::string tabName = "Open Tab";
  if (auto customer = cart_->Customer(); customer && !customer->Name.empty()) {
    tabName = customer->Name;
  }
  // Two clicks would print twice: Run refuses while a send runs.
  kitchen_->Run(
      {"kitchen:" + cart_->StationReference(), tabName},
      [this, tabName](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
        ::viza::checkout::ReceiptService* receipt = receipt_();
        // Starts as an empty success so that a panel without a receipt service still parks the
        // sale; kitchenSendMessage then says that printing is unavailable.
        base::Result<::viza::checkout::StationFanOutResult> result =
            ::viza::checkout::StationFanOutResult{};
        if (receipt != nullptr) result = receipt->FireStationTickets(ctx, tabName, *cart_);
        // Past the deadline staff have the sale back: it is not parked
        // behind them (a second send reuses the sale's ticket keys).
        if (ctx.Done()) return ctx.Err().error();
        std::string message = kitchenSendMessage(receipt != nullptr, result);
        // Set before parking, because ParkCurrent takes the snapshot: the tab must carry the mark
        // so that, once it is back in the cart, Clear takes the dialog route.
        cart_->SetStationFired(true);
        if (tabs_ != nullptr) tabs_->ParkCurrent(*cart_);
        return message;
      },
      [this](gui::Outcome<std::string> got) {
        // The tone starts as danger and is raised only for a finished task whose text lacks the
        // failure prefix. A print error does not fail the task, since kitchenSendMessage folds it
        // into the text, so got.Ok() alone would not tell.
        pendingFlashTone_ = c::ToneDanger;
        if (got.Ok()) {
          if (!got.Value->starts_with(kKitchenSendFailed)) pendingFlashTone_ = c::ToneSuccess;
          search_.flashFromBackground(std::move(*got.Value));
        } else if (got.TimedOut()) {
          search_.flashFromBackground("Kitchen send failed: no answer in time");
        } else {
          search_.flashFromBackground("Kitchen send failed: " + got.Value.error().Message());
        }
      });
}

// Without an age check part nothing is blocked.
bool CheckoutPanel::paymentBlockedByAgeCheck() {
  return ageCheck_ && ageCheck_->paymentBlockedByAgeCheck();
}

// True while a product may still join the sale, from a scan being looked up or options being
// chosen. A payment started now could miss its price, so requestPayment holds it back.
bool CheckoutPanel::productOnItsWay() const {
  return search_.scanPending() || configurator_->choosing();
}

// Starts the payment, or holds it until the pending product has settled. The hold is tested before
// the empty cart, so that asking to pay right after the first scan is remembered although the cart
// has no line yet.
void CheckoutPanel::requestPayment() {
  if (cart_ == nullptr || paying()) return;
  if (productOnItsWay()) {
    payHeld_ = true;
    // The reference ties the hold to this sale; startHeldPayment gives up if another one is in the
    // cart by then.
    payHeldFor_ = cart_->StationReference();
    setActionFlash(std::string(kPaymentAfterOptions), frameNow_, c::ToneWarning);
    return;
  }
  if (!cart_->IsEmpty() && !paymentBlockedByAgeCheck()) paymentFlow_->Start();
}

void CheckoutPanel::dropHeldPayment() {
  payHeld_ = false;
  // Cleared only while it is still the hold message, so that a newer flash is not wiped.
  if (actionFlash_ == kPaymentAfterOptions) actionFlash_.clear();
}

// Carries out a payment that requestPayment held. It does nothing while the product is still
// pending, so it may be called repeatedly. The hold is dropped before the remaining tests, which
// means a held payment gets one attempt and is not retried if they fail.
void CheckoutPanel::startHeldPayment() {
  if (!payHeld_ || productOnItsWay()) return;
  dropHeldPayment();
  // Parked, switched or cleared meanwhile: that sale is not paid.
  if (cart_ == nullptr || paying() || kitchenSending() || cart_->IsEmpty() ||
      cart_->StationReference() != payHeldFor_) {
    return;
  }
  if (!paymentBlockedByAgeCheck()) paymentFlow_->Start();
}

void CheckoutPanel::handleActionClicks(Context& ctx) {
  if (cart_ == nullptr) return;
  // Read once for the pay, clear and park buttons. Clicked stands first in each condition, so a
  // button is polled even while the sale is held and its click does not depend on the other tests.
  const bool held = kitchenSending();
  if (payBtn_.Clicked(ctx) && !held) requestPayment();
  if (clearBtn_.Clicked(ctx) && !held) {
    dropHeldPayment();
    requestCartReset();
    ctx.Invalidate();
  }
  if (saveBtn_.Clicked(ctx) && !held && !cart_->IsEmpty() && tabs_ != nullptr) {
    dropHeldPayment();
    tabs_->ParkCurrent(*cart_);
    ctx.Invalidate();
  }
  // Read after the pay button, so that a payment started by this same call already keeps the
  // kitchen send from running.
  const bool isPaying = paying();
  if (kitchenBtn_.Clicked(ctx) && !cart_->IsEmpty() && !isPaying &&
      !(ageCheck_ && ageCheck_->kitchenBlockedByAgeCheck())) {
    sendCartToKitchen();
  }
}

// While a scan checkout shows, the sale is the customer's to pay: only the
// keys that leave the payment, switch the user or reprint act.
void CheckoutPanel::handleShortcuts(Context& ctx, bool scanShowing) {
  // The order matters: Escape, Up and Down must stay the last three, because the slice below drops
  // them by position. Being static, the array also outlives the span that points into it.
  static const gui::KeyFilter filters[] = {
      {"F1"},
      {"F2"},
      {"F3"},
      {"F4"},
      {"F5"},
      {"F8"},
      {"/"},
      {std::string(gui::kKeyEscape)},
      {std::string(gui::kKeyUp)},
      {std::string(gui::kKeyDown)},
  };
  // The open configurator takes Escape as its own Cancel; Up and Down have
  // nothing to move under it.
  std::span<const gui::KeyFilter> keys(filters);
  // Ten filters less three leaves the first seven, F1 to the slash. A key added at the end would
  // shift the cut and leave Escape active under the configurator.
  if (configurator_->open()) keys = keys.first(std::size(filters) - 3);
  for (const gui::KeyEvent& e : ctx.KeyEvents(keys)) {
    // A key reports its release too; without this test one press of F1 could count as both taps of
    // Clear.
    if (e.State != gui::KeyState::kPress) continue;
    // Both flags are read again for each event, because an earlier key in the same batch may have
    // parked the sale or cancelled the payment.
    const bool isPaying = paying();
    const bool empty = cart_ == nullptr || cart_->IsEmpty();
    if (scanShowing && e.Name != "F1" && e.Name != "F5" && e.Name != "F8" &&
        e.Name != gui::kKeyEscape) {
      continue;
    }
    // The sale is held while the kitchen send runs, keys as well as clicks.
    const bool held = kitchenSending();
    // Leaving, parking or clearing the sale drops a payment waiting for a
    // product.
    if (e.Name == "F1" || e.Name == "F4" || e.Name == "F5" || e.Name == gui::kKeyEscape) {
      dropHeldPayment();
    }
    // F1 and F2 answer with a notice during a send. F4 has its own test below and stays silent,
    // while F5, F8 and Escape still act.
    if (held && (e.Name == "F1" || e.Name == "F2")) {
      setActionFlash("Sending to the kitchen\u2026", frameNow_, c::ToneWarning);
    } else if (e.Name == "F1") {
      // With a payment open and no scan checkout showing, one press does both: it counts as a
      // Clear tap and it cancels the payment.
      if (!scanShowing) requestCartReset();
      if (isPaying) paymentFlow_->Cancel();
    } else if (e.Name == "F2") {
      if (!isPaying) requestPayment();
    } else if (e.Name == "F3" || e.Name == "/") {
      if (!isPaying) focusSearchField_ = true;
    } else if (e.Name == "F4") {
      if (!empty && !isPaying && tabs_ != nullptr && !kitchenSending()) {
        tabs_->ParkCurrent(*cart_);
      }
    } else if (e.Name == "F5") {
      // The payment is cancelled first, so that it does not run on after the user has changed.
      if (isPaying) paymentFlow_->Cancel();
      if (onSwitchUser) onSwitchUser();
    } else if (e.Name == "F8") {
      if (onReprintLast) onReprintLast();
    } else if (e.Name == gui::kKeyEscape) {
      // One press undoes one thing: with a payment open the search text stays, and a second Escape
      // can clear it.
      if (isPaying) {
        paymentFlow_->Cancel();
      } else if (!scanShowing && !base::TrimASCIISpace(searchField_.Text()).empty()) {
        // The editor's text and the results are kept apart, so both have to be reset.
        searchField_.Editor.SetText("");
        search_.clearProductSearch();
      }
    } else if (e.Name == gui::kKeyUp || e.Name == gui::kKeyDown) {
      const int n = int(search_.results().size());
      // The empty test also guards the remainder below against division by zero. Leaving by
      // continue skips the redraw, as nothing has moved.
      if (!searchField_.Editor.Focused() || n == 0) continue;
      const int cur = search_.selectedResultIdx();
      if (e.Name == gui::kKeyUp) {
        // The selection wraps. With three results, Up goes from 0, or from a negative index, to 2,
        // and Down goes from 2 back to 0.
        search_.setSelectedResultIdx(cur <= 0 ? n - 1 : cur - 1);
      } else {
        search_.setSelectedResultIdx((cur + 1) % n);
      }
    }
    ctx.Invalidate();
  }
}

// Draws nothing for an empty cart. The spec points at the same button members that
// handleActionClicks polls, which is how a click on the bar reaches its action.
Dimensions CheckoutPanel::layoutCartActions(Context& ctx, const gui::Theme& th) {
  if (cart_ == nullptr || cart_->IsEmpty()) return {};
  c::ActionBarSpec spec;
  spec.TotalLabel = "ORDER TOTAL";
  spec.Total = ::viza::base::FormatMoneyFixed(cart_->Total().StringTrimmed(), cart_->Currency());
  // Room for a six-figure total: the bar does not change shape as a sale grows.
  static const base::Decimal kWidestTotal = *base::Decimal::Parse("999999.99");
  spec.TotalWidest = ::viza::base::FormatMoneyFixed(kWidestTotal, cart_->Currency());
  spec.Clear = &clearBtn_;
  // The same test as in requestCartReset, so the label turns back at the moment a tap would no
  // longer clear.
  spec.ClearLabel = resetArmed_ && ctx.Now < resetUntil_ ? "Confirm clear" : "Clear (F1)";
  // Like the widest total, this reserves room for the longer wording, so the button need not
  // change width when it is armed.
  spec.ClearWidest = "Confirm clear";
  spec.Park = &saveBtn_;
  spec.ParkLabel = "Park (F4)";
  spec.Pay = &payBtn_;
  spec.PayLabel = "Choose payment (F2)";
  const bool kitchen = cfg_ && cfg_->GetBool("checkout.service_type_enabled");
  auto bar = [&](Context& k) { return c::ActionBar(k, th, spec); };
  if (!kitchen) return bar(ctx);
  auto button = [&](Context& k) {
    // Raising the minimum to the maximum stretches the button over the full width of the bar.
    k.Constraints.Min.X = k.Constraints.Max.X;
    return c::SecondaryButton(k, th, kitchenBtn_, "Send to Kitchen \u2014 no payment");
  };
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(button), gui::Rigid(gui::Spacer{0, 8}), gui::Rigid(bar)});
}

}  // namespace viza::ui::checkout

namespace viza::ui::checkout {

// Fills the whole space it is given with a card and stacks rows in it: title, subtitle, customer
// if there is one, lines, totals and count. Only the line list is flexible, so a long sale scrolls
// inside it while the totals stay in view. It works on a copy of the context, leaving the caller's
// constraints as they were.
Dimensions CheckoutPanel::layoutOrderSummary(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  Context k = ctx;
  k.Constraints.Min = k.Constraints.Max;
  const gui::Point size = k.Constraints.Max;
  gui::FillShape(*k.Ops, pal.Surface,
                 gui::RoundedRectShape(gui::ToRectF(gui::Rect{{0, 0}, size}), k.Metric.DpF(14)));
  if (cart_ == nullptr) return Dimensions{size, 0};
  const std::vector<::viza::checkout::CartItem> lines = cart_->Items();
  // Sizes are written for a text size of 16 and scaled with the theme: at 20 the factor is 1.25
  // and the 24 of the heading becomes 30.
  const float scale = th.TextSize / 16;
  std::string customer;
  if (auto cu = cart_->Customer()) {
    customer = "Customer: " + cu->Name;
    if (!cu->Phone.empty()) customer += " \u00b7 " + cu->Phone;
  }
  // Compares the displayed text, so a fractional quantity takes the plural: 2.5 gives "2.5 items".
  const std::string count = cart_->TotalQuantityDisplay() == "1"
                                ? std::string("1 item")
                                : cart_->TotalQuantityDisplay() + " items";
  // Builds a widget that draws one text. The returned closure keeps a view and not a copy, so the
  // string behind it must live until the layout at the end; customer and count are locals of the
  // whole method for that reason.
  auto label = [&](std::string_view text, float sp, int weight, gui::Color color,
                   std::string_view face = {}) {
    return [&th, text, sp, weight, color, face](Context& x) {
      gui::TextStyle st = c::KitStyle(th, sp, weight, color);
      if (!face.empty()) st.Typeface = std::string(face);
      return c::KitLabel(x, th, st, text);
    };
  };
  auto heading =
      label("Order Summary", 24 * scale, c::kWeightSemibold, pal.TextPrimary, gui::kDisplayFace);
  // A notice that came while staff pay waits above, its room held: a chip
  // beside the title, no taller than it, says so.
  const std::string_view held = heldBack_.Cancels && heldBack_.Print ? kHeldCancelsAndPrint
                                : heldBack_.Cancels                  ? kHeldCancels
                                : heldBack_.Print                    ? kHeldPrint
                                                                     : std::string_view();
  auto chip = [&](Context& x) -> Dimensions {
    if (held.empty()) return {};
    const c::ToneColors tone = c::WarningColors(th);
    gui::TextStyle st = c::KitStyle(th, 12 * scale, c::kWeightSemibold, tone.Text);
    st.MaxLines = 1;
    return gui::Background(
        x, [&](Context& z) { return gui::FillMinRounded(z, tone.Fill, 10); },
        [&](Context& z) {
          return gui::Inset{2, 8, 2, 8}.Layout(
              z, [&](Context& t) { return c::KitLabel(t, th, st, held); });
        });
  };
  auto title = [&](Context& x) {
    // The row must be as wide as the card, or kSpaceBetween would have no spare room with which to
    // push the chip to the right edge.
    x.Constraints.Min.X = x.Constraints.Max.X;
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween, gui::Alignment::kMiddle}
        .Layout(x, {gui::Rigid(heading), gui::Rigid(chip)});
  };
  auto subtitle =
      label("Review items before placing order", 14 * scale, c::kWeightRegular, pal.TextSecondary);
  auto customerBox = [&](Context& x) {
    return gui::Inset{0, 0, 12, 0}.Layout(x, [&](Context& y) {
      y.Constraints.Min.X = y.Constraints.Max.X;
      return gui::Background(
          y, [&](Context& b) { return gui::FillMinRounded(b, pal.SurfaceSubtle, 8); },
          [&](Context& b) {
            return gui::Inset{10, 12, 10, 12}.Layout(
                b, label(customer, 14 * scale, c::kWeightRegular, pal.TextPrimary));
          });
    });
  };
  auto list = [&](Context& x) -> Dimensions {
    x.Constraints.Min = x.Constraints.Max;
    // Still claims the full room when there is nothing to draw lines with, so the rows below keep
    // their place.
    if (cartLines_ == nullptr) return Dimensions{x.Constraints.Min, 0};
    return summaryList_.Layout(x, int(lines.size()), [&](Context& e, int i) -> Dimensions {
      if (i >= int(lines.size())) return {};
      e.Constraints.Min.X = e.Constraints.Max.X;
      return cartLines_->layoutLine(e, th, i, lines[std::size_t(i)]);
    });
  };
  auto rule = [&](Context& x) {
    return gui::Inset{12, 0, 12, 0}.Layout(x, [&](Context& y) { return c::Divider(y, th); });
  };
  auto totals = [&](Context& x) -> Dimensions {
    if (cartLines_ == nullptr) return {};
    x.Constraints.Min.X = x.Constraints.Max.X;
    return cartLines_->layoutTotalRows(x, th);
  };
  auto countW = [&](Context& x) {
    return gui::Inset{4, 0, 0, 0}.Layout(
        x, label(count, 12 * scale, c::kWeightRegular, pal.TextTertiary));
  };
  // Named: the rows keep references to them until the layout below.
  const gui::Spacer gap4{0, 4}, gap16{0, 16};
  std::vector<gui::FlexChild> rows{gui::Rigid(title), gui::Rigid(gap4), gui::Rigid(subtitle),
                                   gui::Rigid(gap16)};
  // Added conditionally, so that a sale without a customer gets no empty box or gap.
  if (!customer.empty()) rows.push_back(gui::Rigid(customerBox));
  rows.push_back(gui::Flexed(1, list));
  rows.push_back(gui::Rigid(rule));
  rows.push_back(gui::Rigid(totals));
  rows.push_back(gui::Rigid(countW));
  gui::Inset{24, 24, 20, 24}.Layout(
      k, [&](Context& x) { return gui::Flex{gui::Axis::kVertical}.Layout(x, rows); });
  return Dimensions{size, 0};
}

}  // namespace viza::ui::checkout
