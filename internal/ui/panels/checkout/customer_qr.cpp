// The customer QR check-in: the scan checkout offered on the customer and
// payment steps, set aside when the cashier goes another way and cancelled
// on the cloud (at once or later), the shop QR when none can be offered, and
// the saved-checkout notice.
#include <utility>

#include "internal/base/ids.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/connect/api_error.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/checkout/app_payment.h"
#include "internal/ui/panels/checkout/payment_flow.h"

namespace viza::ui::checkout {

namespace c = components;
namespace co = ::viza::checkout;
using gui::Context;
using gui::Dimensions;

namespace {

// Session statuses as the cloud sends them, compared as plain text; one that is not listed here
// matches none of the status branches below.
constexpr std::string_view kStatusOpen = "open";
constexpr std::string_view kStatusAttached = "attached";
constexpr std::string_view kStatusAuthorizing = "authorizing";
constexpr std::string_view kStatusAuthorized = "authorized";
constexpr std::string_view kStatusCashHandoff = "cash_handoff";
constexpr std::string_view kStatusReversing = "reversing";
constexpr std::string_view kStatusReversed = "reversed";
constexpr std::string_view kStatusVoided = "voided";
constexpr std::string_view kCancelReason = "cashier_changed_flow";

// For a checkout with no known session whose saved record could not be cleared.
constexpr std::string_view kErrUnexposedKept =
    "Checkout is saved. Reconnect and retry, or go back to keep it pending.";
// For a session that has ended, voided or reversed, whose saved record could not be cleared.
constexpr std::string_view kErrNotCleared = "Could not finish clearing the saved checkout. Retry.";
constexpr std::string_view kQRErrResolving =
    "Could not close the previous QR. Retry to continue, or save and leave. Your basket is "
    "preserved.";
constexpr std::string_view kQRErrUnavailable =
    "Customer QR unavailable. You can still search by phone. Retry the QR when needed.";

// Takes no height but keeps the minimum width, so the column around it stays as wide as its
// constraints ask.
Dimensions Nothing(const Context& ctx) { return {{ctx.Constraints.Min.X, 0}, 0}; }

// Sizes are given for a theme text size of 16 and scale with it: 14 at a theme size of 20 is drawn
// at 17.5. An empty face keeps the typeface of the kit's style.
Dimensions Line(Context& ctx, const gui::Theme& th, std::string_view text, float sp, int weight,
                gui::Color color, std::string_view face = {}) {
  gui::TextStyle st = c::KitStyle(th, sp * th.TextSize / 16, weight, color);
  if (!face.empty()) st.Typeface = std::string(face);
  return c::KitLabel(ctx, th, st, text);
}

}  // namespace

// Within a frame everything sees the frame's one time; a zero frameNow_ means none has been set,
// and the clock is read instead.
std::chrono::steady_clock::time_point PaymentFlow::now() const {
  return frameNow_ != std::chrono::steady_clock::time_point{} ? frameNow_
                                                              : std::chrono::steady_clock::now();
}

// Null both without a provider and when the provider has no service; callers must check before
// use.
co::PosPayService* PaymentFlow::posPayService() const {
  return posPay_ ? posPay_->PosPay() : nullptr;
}

std::shared_ptr<appPayment> PaymentFlow::newAppPayment(std::optional<co::PosPayRecovery> record) {
  return std::make_shared<appPayment>(this, std::move(record));
}

void PaymentFlow::holdScanCheckout(std::shared_ptr<appPayment> scan) { appPay_ = std::move(scan); }

// Does nothing unless scan is still the current one, so a late call for an earlier checkout cannot
// drop its successor. The object moves to retiredAppPay_ instead of being destroyed, since
// finishCustomerQR gets here from the scan's own callbacks.
void PaymentFlow::removeAppPay(const appPayment* scan) {
  if (scan == nullptr || appPay_.get() != scan) return;
  retiredAppPay_.push_back(std::move(appPay_));
}

// A store whose capability is not yet known counts as allowed; only an entry that says disabled
// turns the QR off.
bool PaymentFlow::qrAllowed() const {
  co::PosPayService* svc = posPayService();
  if (svc == nullptr) return false;
  const capabilityCache::Entry e = capability_->lookup(svc->StoreID());
  return e.found ? e.enabled : true;
}

// Builds the whole record, with a new mint key and the basket as it is now, before anything is
// sent. The mint uses the key in the record, so the record has to reach the disk first.
void PaymentFlow::startAppPayment() {
  co::PosPayService* svc = posPayService();
  if (svc == nullptr) return;
  std::string channelID = "1";
  {
    // Held just long enough to copy the channel's ID. With no selection, or an index past the end
    // of the list, the channel stays "1".
    std::lock_guard lock(stateMu_);
    if (selectedChannel_ >= 0 && size_t(selectedChannel_) < channels_.size()) {
      channelID = channels_[size_t(selectedChannel_)].ID;
    }
  }
  co::PosPayRecovery rec;
  rec.ActorID = posPay_->PosPayActorID();
  rec.StoreID = svc->StoreID();
  rec.MintKey = base::NewUUID();
  rec.ChannelID = channelID;
  if (co::Cart* ct = cart()) rec.Snapshot = ct->Snapshot();
  std::shared_ptr<appPayment> scan = newAppPayment(rec);
  // Marks the record as not yet on disk, so refresh saves it before it mints.
  scan->persisted = false;
  scan->confirmedSave = false;
  appPay_ = scan;
  // The refresh saves the record and mints once the save is made; a failed
  // save sends nothing.
  scan->refresh();
}

void PaymentFlow::waitRecoveryWritten() { recoveryWriter_->waitWritten(); }

// Drops the current scan checkout when the store or the cashier has changed. One without a record
// is left alone, as its owner cannot be told. Clearing skipCustomerQR_ lets the new cashier be
// offered a QR even if the last one had set theirs aside.
void PaymentFlow::detachForeignScan(std::string_view storeID, std::string_view actorID) {
  std::shared_ptr<appPayment> scan = appPay_;
  if (!scan || !scan->record) return;
  if (scan->record->StoreID == storeID && scan->record->ActorID == actorID) return;
  // Its saved record stays for its owner.
  scan->closeUpdates();
  removeAppPay(scan.get());
  skipCustomerQR_ = false;
  logger_.Info("scan scope changed", {{"store_id", storeID}});
}

// Sets the scan aside and runs action at once, without waiting for the cancel. skipCustomerQR_
// stays set, so no new QR is offered for this basket when the cancel is done.
void PaymentFlow::withoutCustomerQR(const std::function<void()>& action) {
  if (std::shared_ptr<appPayment> scan = appPay_) {
    scan->hidden = true;
    // Turns off the first look in tickCustomerQR, which could otherwise show the scan again or
    // lift the skip.
    scan->recoverOptional = false;
    skipCustomerQR_ = true;
    // An empty lambda is not a null function: it sets onCancelled, and that is what makes
    // tickCustomerQR carry out the cancel.
    resolveCustomerQR([] {});
  }
  action();
}

// Like withoutCustomerQR, but a fresh QR is wanted afterwards: finishCustomerQR sees qrWanted_ and
// lifts the skip once the old checkout is gone. With no scan there is nothing to wait for, and the
// skip is lifted here.
void PaymentFlow::restartCustomerQR(const std::function<void()>& action) {
  if (std::shared_ptr<appPayment> scan = appPay_) {
    scan->hidden = true;
    scan->recoverOptional = false;
    skipCustomerQR_ = true;
    // Set before resolveCustomerQR, which ticks at once and may finish the scan within that call.
    qrWanted_ = true;
    resolveCustomerQR([] {});
  } else {
    skipCustomerQR_ = false;
  }
  action();
}

// Runs action once the current scan is out of the way, or right now if there is none. It replaces
// an action still waiting from an earlier call. Clearing err is what makes this a retry: a touched
// scan with an error is not cancelled again until someone asks.
void PaymentFlow::resolveCustomerQR(std::function<void()> action) {
  std::shared_ptr<appPayment> scan = appPay_;
  if (!scan) {
    action();
    return;
  }
  if (!scan->err.empty()) skipCustomerQR_ = true;
  scan->err.clear();
  scan->onCancelled = std::move(action);
  tickCustomerQR();
}

// Lets the cashier go on before the cloud has cancelled. The cancel is noted in the saved record,
// the waiting action runs now, and the scan stays in appPay_ so that a later tick, or the next
// start of the program, can carry the cancel out. A record already marked is not saved again.
void PaymentFlow::releaseCustomerQR() {
  std::shared_ptr<appPayment> scan = appPay_;
  if (!scan) return;
  if (scan->record && !scan->record->CancelPending) {
    // Queued after every earlier save of the record, so none lands over it.
    scan->record->CancelPending = true;
    scan->save("scan cancel deferral not saved");
  }
  logger_.Info(
      "scan cancel deferred",
      {{"online", online()}, {"in_flight", scan->busy}, {"ordinary_submit", scan->ordinarySubmit}});
  // Taken out before it is called, so it runs once and may itself arm a new action; the flags
  // below are set first, so it sees the scan already set aside.
  std::function<void()> action = std::exchange(scan->onCancelled, nullptr);
  scan->hidden = true;
  scan->ordinarySubmit = false;
  skipCustomerQR_ = true;
  if (action) action();
}

// The end of a scan whose record has been cleared. The action runs with appPay_ already empty, so
// it finds no scan in its way. qrWanted_ is looked at after that, and the frame asked for here
// lets the next tick start the new checkout.
void PaymentFlow::finishCustomerQR(appPayment& scan) {
  std::function<void()> action = std::exchange(scan.onCancelled, nullptr);
  scan.closeUpdates();
  removeAppPay(&scan);
  if (action) action();
  if (qrWanted_) {
    qrWanted_ = false;
    skipCustomerQR_ = false;
    invalidate();
  }
}

// The one place where the scan checkout moves on. With no scan it may start one; otherwise it
// takes in answers, decides once what to do with a checkout found on opening, hides a failed one,
// arms a deferred cancel, carries out an armed one, and last lets the session's status choose the
// step. The order matters: a cancel armed by the first look or the deferral is acted on in the
// same call. The local shared_ptr keeps the scan alive when a callback removes it from appPay_.
void PaymentFlow::tickCustomerQR() {
  std::shared_ptr<appPayment> scan = appPay_;
  const PaymentFlowStep s = step();
  if (!scan) {
    // Never while an order is being placed the ordinary way: that basket
    // must not get a second way to pay.
    if ((s == StepCustomer || s == StepPayment) && !couponBusy() && !showCreateForm_ &&
        !skipCustomerQR_ && !payLoading() && qrAllowed() && online()) {
      startAppPayment();
    }
    return;
  }
  scan->receive();
  // Taking in an answer can end or replace the scan; nothing below may then work on the old one.
  if (appPay_ != scan) return;

  // A collection key in the record means that a collection was begun, which closes the branches
  // below that assume no money has moved.
  const auto hasKey = [&] { return scan->record && !scan->record->CollectionKey.empty(); };
  auto clearSkip = [this] { skipCustomerQR_ = false; };
  // The first look after Start.
  if (scan->recoverOptional && !scan->busy && scan->err.empty() && scan->session) {
    scan->recoverOptional = false;
    if (scan->record && scan->record->CancelPending && !hasKey() && !scan->hasPaymentActivity()) {
      if (!scan->onCancelled) scan->onCancelled = clearSkip;
    } else if (scan->session->Status == kStatusAttached) {
      scan->hidden = false;
      skipCustomerQR_ = false;
    } else if (!hasKey() && !scan->hasPaymentActivity()) {
      if (!scan->onCancelled) scan->onCancelled = clearSkip;
    }
  }
  // Once money may be moving the cashier has to see the scan, even if it was set aside.
  if (hasKey() || scan->hasPaymentActivity()) scan->hidden = false;
  const bool untouched = scan->untouched();
  // A failure before any money moved: the optional QR steps out of the way.
  // A refused amount or method is no failure: the cashier corrects it there.
  if (!scan->err.empty() && !scan->inputRefused() && !hasKey() && !scan->hasPaymentActivity()) {
    if (!scan->hidden) {
      logger_.Info("scan optional UI suppressed",
                   {{"reason", "request_failed"}, {"automatic_retry", false}});
    }
    scan->hidden = true;
    skipCustomerQR_ = true;
    if (s == StepAppPayment) setStep(StepCustomer);
    // An order was waiting for this scan to be cancelled and the cancel failed. The session is not
    // untouched, so the order stays back and the payment step says why.
    if (scan->ordinarySubmit && !untouched) {
      std::lock_guard lock(stateMu_);
      payErrors_ = {std::string(kErrUnverified)};
    }
  }
  // A deferred cancel, carried out once online, idle and error-free.
  if (scan->record && scan->record->CancelPending && !scan->onCancelled && !scan->busy &&
      scan->err.empty() && !hasKey() && (scan->session || scan->record->SessionID.empty())) {
    if ((!scan->session || !scan->hasPaymentActivity()) && online()) scan->onCancelled = [] {};
  }
  if (scan->onCancelled) {
    // Some other request is in flight, such as the mint, and nobody has used the code. The cashier
    // is not kept waiting: the action runs now and the cancel follows once the scan is idle.
    if (scan->busy && !scan->cancelling && !scan->writing && untouched) {
      releaseCustomerQR();
      return;
    }
    if (!scan->busy) {
      const bool noID = !scan->record || scan->record->SessionID.empty();
      // No session is known on the cloud, so there is nothing to cancel there and only the saved
      // record has to go. If that fails onCancelled stays set, and the action still waits.
      if (!scan->session && noID) {
        appPayment* held = scan.get();
        scan->clearUnexposedThen([this, held](const base::Status& st) {
          if (!st.ok()) {
            held->err = std::string(kErrUnexposedKept);
          } else {
            finishCustomerQR(*held);
          }
        });
        return;
      }
      if (scan->session) {
        const std::string& status = scan->session->Status;
        // The cloud is done with the session. The action runs only after the saved record is
        // cleared, so a restart cannot bring back a checkout that has been replaced.
        if (status == kStatusVoided || status == kStatusReversed) {
          appPayment* held = scan.get();
          scan->clearThen([this, held](const base::Status& st) {
            if (!st.ok()) {
              held->err = std::string(kErrNotCleared);
            } else {
              finishCustomerQR(*held);
            }
          });
          return;
        }
        // The cancel was accepted but credit is still being returned. No second cancel is sent,
        // and the action waits until the status becomes reversed.
        if (status == kStatusReversing) {
          setStep(StepAppPayment);
          return;
        }
      }
      if (untouched) {
        // Read before the release, because the action run there may change err.
        const bool hadErr = !scan->err.empty();
        releaseCustomerQR();
        if (hadErr || !online()) return;
        // The release used up onCancelled; an empty action arms it again so that the cancel below
        // is seen through. After an error or offline the cancel stays deferred in the record.
        scan->onCancelled = [] {};
      } else if (!scan->err.empty()) {
        return;
      }
      co::PosPayService* svc = posPayService();
      if (svc == nullptr || !scan->record) return;
      // Copied because the request runs later, off the frame, when the record may have changed or
      // gone.
      const std::string store = scan->record->StoreID;
      const std::string id = scan->record->SessionID;
      // A session the cloud no longer holds can move no money: with none
      // seen moving here it ends as voided. Any other failure keeps it.
      std::optional<co::PosPaySession> gone;
      if (!hasKey() && !scan->hasPaymentActivity()) {
        // With no session loaded this is a blank one that carries just the ID and the status,
        // enough for the next tick to take the voided branch.
        gone = scan->session.value_or(co::PosPaySession{});
        gone->ID = id;
        gone->Status = std::string(kStatusVoided);
      }
      // Only a 404 is turned into the voided session; for any other error it gives nothing and the
      // caller reports the error.
      auto ended = [gone, id, log = logger_](const base::Error& e) {
        if (!gone || !connect::IsAPIStatus(e, 404)) return std::optional<co::PosPaySession>();
        log.Warn("scan cancel found no session", {{"session_id", id}, {"error", e.Message()}});
        return gone;
      };
      // Not before the deferral is on disk; a failed deferral is logged and
      // the cancel goes anyway.
      scan->runAfter(scan->lastSave, {}, [svc, store, id, ended](const base::Context& ctx) {
        appPaymentResult r;
        auto got = svc->Cancel(ctx, store, id, kCancelReason);
        if (!got.ok()) {
          r.session = ended(got.error());
          if (!r.session) r.err = got.error();
        } else if (got->Status != kStatusVoided && got->Status != kStatusReversed &&
                   got->Status != kStatusReversing) {
          r.err = base::WrapWithText(base::Error(co::kPosPayInvalidResponse),
                                     std::string(co::kPosPayInvalidResponse.text) +
                                         ": cancel left session " + got->Status);
        } else {
          r.session = std::move(*got);
        }
        return r;
      });
      // Marks the request in flight as the cancel itself, so the next tick waits for it instead of
      // releasing the scan as it would during a poll. If nothing was started there is nothing to
      // mark.
      if (scan->busy) scan->cancelling = true;
      return;
    }
  }
  if (scan->session) {
    const std::string& status = scan->session->Status;
    // A check-in moves the cashier on only from the payment step, and not when the scan was set
    // aside. The statuses in the next branch open the scan's payment step from any step.
    if (status == kStatusAttached) {
      if (!scan->hidden && s == StepPayment) setStep(StepAppPayment);
    } else if (status == kStatusAuthorizing || status == kStatusAuthorized ||
               status == kStatusCashHandoff || status == kStatusReversing) {
      scan->hidden = false;
      setStep(StepAppPayment);
    }
  }
}

// Picks one of three codes: the running scan checkout, a placeholder until the QR data is ready,
// or the store's shop QR. It also polls the session, so while the block is skipped or the scan is
// hidden no poll starts from here.
Dimensions PaymentFlow::layoutCustomerQR(Context& ctx, const gui::Theme& th) {
  if (skipCustomerQR_) return Nothing(ctx);
  auto body = [&](Context& k) -> Dimensions {
    if (std::shared_ptr<appPayment> scan = appPay_) {
      if (scan->hidden || !scan->err.empty()) return Nothing(k);
      // No poll while a cancel is armed. lastPoll is set before the request, so the following
      // frames do not find it due again.
      if (!scan->onCancelled && scan->refreshDue(k.Now)) {
        scan->lastPoll = k.Now;
        scan->refresh();
        if (appPay_ != scan) return Nothing(k);
      }
      if (scan->back.Clicked(k)) {
        scan->suspend();
        return Nothing(k);
      }
      if (scan->retryQR.Clicked(k) && !scan->busy) {
        if (scan->onCancelled) {
          scan->err.clear();
          tickCustomerQR();
        } else {
          scan->refresh();
        }
        if (appPay_ != scan) return Nothing(k);
      }
      // Keeps frames coming without any input; otherwise refreshDue would not be looked at until
      // someone touched the screen.
      k.InvalidateAt(k.Now + std::chrono::seconds(1));
      const c::Palette pal = c::PaletteFor(th);
      const bool armed = scan->onCancelled != nullptr;
      const bool failed = !scan->err.empty();
      // The code goes as soon as a cancel is armed, so no customer scans one that is being closed.
      // Before the session arrives layoutQRCode is still called, to fill the place.
      const bool showCode = !armed && (!scan->session || scan->session->Status == kStatusOpen);
      auto code = [&](Context& x) {
        if (!showCode) return Nothing(x);
        return scan->layoutQRCode(x, th);
      };
      auto message = [&](Context& x) {
        if (failed) {
          return Line(x, th, armed ? kQRErrResolving : kQRErrUnavailable, 14, c::kWeightRegular,
                      c::Danger);
        }
        if (armed) {
          return Line(x, th, "Closing the previous checkout code\u2026", 14, c::kWeightRegular,
                      pal.TextSecondary);
        }
        return Nothing(x);
      };
      auto retry = [&](Context& x) {
        if (!failed) return Nothing(x);
        return gui::Inset{8, 0, 4, 0}.Layout(x, [&](Context& y) {
          return c::SecondaryButton(y, th, scan->retryQR, "Retry customer QR");
        });
      };
      auto leave = [&](Context& x) {
        if (!failed && !armed) return Nothing(x);
        return gui::Inset{8, 0, 0, 0}.Layout(
            x, [&](Context& y) { return c::GhostButton(y, th, scan->back, "Save and leave"); });
      };
      return gui::Flex{gui::Axis::kVertical}.Layout(
          k, {gui::Rigid(code), gui::Rigid(message), gui::Rigid(retry), gui::Rigid(leave)});
    }
    const co::CustomerBrandInfo brandInfo =
        posPay_ ? posPay_->CustomerBrand() : co::CustomerBrandInfo{};
    // Nothing to offer and no shop to point at.
    if (posPayService() == nullptr && brandInfo.ShopHost.empty()) return Nothing(k);
    if (!qrDataReady_.load()) {
      // Made once and kept, so the frames that wait for the data share one object.
      if (!placeholderQR_) placeholderQR_ = newAppPayment(std::nullopt);
      return placeholderQR_->layoutQRCode(k, th);
    }
    if (brandInfo.ShopHost.empty()) return Nothing(k);
    const std::string url = "https://" + brandInfo.ShopHost;
    // Built again only when the store's shop address changes; other frames reuse the finished
    // code. The object has no owner and no record and serves just to draw. If the address cannot
    // be encoded, the earlier code is kept but not shown.
    if (!discoveryQR_ || discoveryQR_->qrEncodedURL != url) {
      auto shop = std::make_shared<appPayment>(nullptr, std::nullopt);
      shop->session = co::PosPaySession{.TillURL = url};
      if (!shop->showTillURL(url)) return Nothing(k);
      discoveryQR_ = std::move(shop);
    }
    return discoveryQR_->layoutQRCode(k, th);
  };
  // A block that shows nothing takes no room either, so its going (a press
  // of "Place Order" skips it) moves nothing on the page.
  int shown = 0;
  // Recorded first and drawn only if the body has height: the inset alone would take 8 above and 8
  // below, leaving 16 of empty space around nothing.
  gui::Macro m = ctx.Ops->Record();
  const Dimensions d = gui::Inset::Uniform(8).Layout(ctx, [&](Context& k) {
    const Dimensions r = body(k);
    shown = r.Size.Y;
    return r;
  });
  const gui::CallOp call = m.Stop();
  if (shown == 0) return Nothing(ctx);
  call.Add(*ctx.Ops);
  return d;
}

// The notice for a scan checkout left open while the overlay is closed. The press is read before
// anything is drawn, so "Resume checkout" shows the overlay in that same frame.
Dimensions PaymentFlow::layoutPendingCheckout(Context& ctx, const gui::Theme& th) {
  if (resumeCheckout_.Clicked(ctx)) {
    // Back where it was, without Start: the scan checkout carries on.
    active_ = true;
    return LayoutInline(ctx, th);
  }
  const c::Palette pal = c::PaletteFor(th);
  return gui::Inset::Uniform(24).Layout(ctx, [&](Context& k) {
    auto heading = [&](Context& x) {
      return Line(x, th, "Checkout saved", 20, c::kWeightMedium, th.Fg, gui::kDisplayFace);
    };
    auto body = [&](Context& x) {
      return gui::Inset{8, 0, 16, 0}.Layout(x, [&](Context& y) {
        return Line(y, th,
                    "Your basket is preserved. Resume to confirm or cancel the pending checkout "
                    "before changing it. You can leave this page and return later.",
                    16, c::kWeightRegular, pal.TextSecondary);
      });
    };
    auto resume = [&](Context& x) {
      return c::PrimaryButton(x, th, resumeCheckout_, "Resume checkout");
    };
    return gui::Flex{gui::Axis::kVertical}.Layout(
        k, {gui::Rigid(heading), gui::Rigid(body), gui::Rigid(resume)});
  });
}

}  // namespace viza::ui::checkout
