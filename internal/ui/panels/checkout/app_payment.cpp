/*
 * Runs the scan checkout step of the payment flow: it mints or resumes a session for the saved
 * cart, shows its QR code, follows its status and records money taken at the till. Requests and
 * disk writes run off the frame, and their answer lands in a one-slot mailbox that receive()
 * applies. Recovery records go through one ordered write queue, and a request sent by runAfter()
 * waits for its save, so the keys it uses are already on disk. A paid session leads to finish(),
 * which fetches the order, then complete(), which clears the record, then completed(), which opens
 * the confirm step. Several of these steps drop the object from the flow, so layout() compares
 * flow->appPay_ with this before it goes on.
 */
#include "internal/ui/panels/checkout/app_payment.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "internal/base/decimal.h"
#include "internal/base/ids.h"
#include "internal/base/money.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/print/render/barcode.h"
#include "internal/ui/brand/brand.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/checkout/payment_flow.h"
#include "internal/ui/panels/checkout/reprint_status.h"

namespace viza::ui::checkout {

namespace c = components;
namespace co = ::viza::checkout;
using gui::Context;
using gui::Dimensions;

namespace {

constexpr std::chrono::seconds kCapabilityFresh{600};
constexpr std::chrono::seconds kOrderLimit{20};
// The shortest gap between two automatic polls, which applies even when there is news. kPollQuiet
// is how long a session may go without a poll when no news comes; refreshDue() uses both.
constexpr std::chrono::seconds kPollAfterNews{1};
constexpr std::chrono::seconds kPollQuiet{60};
constexpr int kQRPixels = 320;
constexpr std::chrono::milliseconds kQRReveal{160};

constexpr std::string_view kStatusOpen = "open";
constexpr std::string_view kStatusAttached = "attached";
constexpr std::string_view kStatusAuthorizing = "authorizing";
constexpr std::string_view kStatusAuthorized = "authorized";
constexpr std::string_view kStatusCashHandoff = "cash_handoff";
constexpr std::string_view kStatusReversing = "reversing";
constexpr std::string_view kStatusReversed = "reversed";
constexpr std::string_view kStatusVoided = "voided";

constexpr std::string_view kErrNotSaved =
    "Could not save checkout recovery. No payment request was sent.";
constexpr std::string_view kErrScope =
    "Cashier or store changed. Return to the original session to recover checkout.";
constexpr std::string_view kErrUnreadable =
    "Saved checkout could not be read. Retry or go back to keep it pending.";
constexpr std::string_view kErrDisabledKept =
    "Checkout is saved. Reconnect and retry, or go back to keep it pending.";
constexpr std::string_view kErrRequest =
    "Could not confirm checkout. Reconnect and retry the same request.";
constexpr std::string_view kErrAdoptNotSaved =
    "Checkout confirmed, but recovery could not be saved. Keep this screen open.";
constexpr std::string_view kErrCompleteNotCleared =
    "Could not clear checkout recovery. Retry opening the receipt.";
constexpr std::string_view kErrReturnNotCleared =
    "Checkout is saved. Use Back to leave it pending, or retry.";
constexpr std::string_view kErrCollection =
    "Choose a method and enter an amount within the remaining balance.";
constexpr std::string_view kErrCollectionNotSaved =
    "Could not save collection recovery. No request was sent.";
constexpr std::string_view kErrRefundRef = "Invalid till refund reference";

// False while there is no session, so callers need no check of their own.
bool isStatus(const std::optional<co::PosPaySession>& s, std::string_view status) {
  return s && s->Status == status;
}

// The error's kind for the log: the typed payload's type, else what the
// value is (a sentinel, a wrapper of a cause, or a plain text).
std::string errorType(const base::Error& err) {
  // The sentinel is tested first, so an error that has both a sentinel and a cause is logged as a
  // sentinel.
  if (err.SentinelID() != nullptr) return "sentinel";
  if (err.Cause() != nullptr) return "wrapped";
  return "error";
}

// Sizes are written for a base text size of 16 and scaled by the theme: sp 14 with a TextSize of
// 20 gives 17.5. Without a colour the theme's foreground is used, and an empty face keeps the
// typeface of the kit style.
Dimensions Label(Context& ctx, const gui::Theme& th, std::string_view text, float sp,
                 int weight = c::kWeightRegular, std::optional<gui::Color> color = {},
                 std::string_view face = {}, gui::TextAlign align = gui::TextAlign::kStart) {
  gui::TextStyle st = c::KitStyle(th, sp * th.TextSize / 16, weight, color.value_or(th.Fg), align);
  if (!face.empty()) st.Typeface = std::string(face);
  return c::KitLabel(ctx, th, st, text);
}

// Works on a copy of the context, so the forced width does not leak into what the caller lays out
// next.
Dimensions Wide(Context& ctx, gui::WidgetRef w) {
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return w(k);
}

Dimensions Pad(Context& ctx, float top, float bottom, gui::WidgetRef w) {
  return gui::Inset{top, 0, bottom, 0}.Layout(ctx, w);
}

// A label at the start taking the free width, money at the end.
Dimensions AmountRow(Context& ctx, const gui::Theme& th, std::string_view label,
                     std::string_view money) {
  return Wide(ctx, [&](Context& k) {
    auto l = [&](Context& x) { return Label(x, th, label, 16); };
    auto r = [&](Context& x) { return Label(x, th, money, 16, c::kWeightMedium); };
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kSpaceBetween, gui::Alignment::kMiddle}
        .Layout(k, {gui::Flexed(1, l), gui::Rigid(r)});
  });
}

// The outputs are reset first, so after a failure the caller holds a null image and a zero size,
// not the values of an earlier logo.
bool DecodePNG(std::string_view png, gui::ImageRef& op, gui::Point& size) {
  op = nullptr;
  size = {};
  auto img = base::DecodeImage(png);
  if (!img.ok() || img->width <= 0 || img->height <= 0) return false;
  op = gui::MakeImage(*img);
  size = {img->width, img->height};
  return op != nullptr;
}

}  // namespace

// The module as a host.

namespace {

// Lets the payment flow talk to the checkout module through the PosPayHost interface, and stays
// usable without a module. Reads then give empty answers, while saving, clearing and completing
// give an error, so a record that was not written is not taken for a saved one.
class moduleHost final : public PosPayHost {
 public:
  explicit moduleHost(std::shared_ptr<co::Module> m) : m_(std::move(m)) {}
  co::PosPayService* PosPay() const override { return m_ ? m_->PosPay() : nullptr; }
  base::Status SavePosPay(const base::Context& ctx, const co::PosPayRecovery* record) override {
    if (!m_) return base::Error(co::kCheckoutStorageUnavailable);
    return m_->SavePosPay(ctx, record);
  }
  base::Result<std::optional<co::PosPayRecovery>> LoadPosPay(const base::Context& ctx) override {
    // Without a module the answer is "nothing saved" and not an error, which adoptLoaded() takes
    // as leave to start the flow afresh.
    if (!m_) return std::optional<co::PosPayRecovery>();
    return m_->LoadPosPay(ctx);
  }
  base::Status ClearPosPay(const base::Context& ctx, std::string_view storeID,
                           std::string_view actorID) override {
    if (!m_) return base::Error(co::kCheckoutStorageUnavailable);
    return m_->ClearPosPay(ctx, storeID, actorID);
  }
  base::Status CompletePosPay(const base::Context& ctx, std::string_view storeID,
                              std::string_view actorID) override {
    if (!m_) return base::Error(co::kCheckoutStorageUnavailable);
    return m_->CompletePosPay(ctx, storeID, actorID);
  }
  std::string PosPayActorID() const override { return m_ ? m_->PosPayActorID() : std::string(); }
  std::function<void()> WatchPosPay(const std::string& sessionID,
                                    std::function<void(int64_t)> update) override {
    if (!m_) return [] {};
    return m_->WatchPosPay(sessionID, std::move(update));
  }
  co::CustomerBrandInfo CustomerBrand() const override {
    return m_ ? m_->CustomerBrand() : co::CustomerBrandInfo{};
  }
  analytics::Facade Analytics() const override {
    if (!m_ || !m_->Auth() || !m_->Auth()->State()) return analytics::Facade();
    return m_->Auth()->State()->Analytics();
  }

 private:
  std::shared_ptr<co::Module> m_;
};

}  // namespace

std::shared_ptr<PosPayHost> ModulePosPayHost(std::shared_ptr<co::Module> module) {
  return std::make_shared<moduleHost>(std::move(module));
}

// The capability cache.

std::chrono::steady_clock::time_point capabilityCache::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

// Gives a default entry when nothing was ever set, when the cached answer is for another store, or
// when it is older than ten minutes; at exactly 600 seconds it still counts. A default time_point
// marks a cache that was never set. The clock is read before the lock is taken.
capabilityCache::Entry capabilityCache::lookup(std::string_view storeID) const {
  const auto t = now();
  std::lock_guard lock(mu_);
  if (at_ == std::chrono::steady_clock::time_point{} || storeID_ != storeID ||
      t - at_ > kCapabilityFresh) {
    return {};
  }
  return {.enabled = enabled_, .found = true};
}

// Holds one store at a time: setting a second store replaces the first, whose next lookup finds
// nothing.
void capabilityCache::set(std::string_view storeID, bool enabled) {
  const auto t = now();
  std::lock_guard lock(mu_);
  storeID_ = std::string(storeID);
  enabled_ = enabled;
  at_ = t;
}

// Ends with the write's own status, or with the context's error if that ends first. The write
// itself is not cancelled by that; it stays in the queue and is still made. st_ can be read
// without a check because writeAll() fills it before it raises done_.
base::Status recoveryWriter::ticket::wait(const base::Context& ctx) const {
  if (!done_.Wait(ctx)) return ctx.Err();
  std::lock_guard lock(mu_);
  return *st_;
}

// Does not block: empty means that the write has not been made yet, not that it failed.
std::optional<base::Status> recoveryWriter::ticket::outcome() const {
  std::lock_guard lock(mu_);
  return st_;
}

// Drains the queue first, so no queued save is lost. An empty queue is not enough, though: the
// task may still be leaving writeAll() and releasing mu_, so it is waited for before the members
// go.
recoveryWriter::~recoveryWriter() {
  waitWritten();
  task_.Wait();
}

// Writes run one at a time in the order they were queued. At most one task drains the queue; a
// write queued while it runs is picked up by its loop, and no second task is started.
std::shared_ptr<const recoveryWriter::ticket> recoveryWriter::queue(Write w) {
  auto t = std::make_shared<ticket>();
  std::lock_guard lock(mu_);
  writes_.emplace_back(std::move(w), t);
  if (!writing_) {
    writing_ = true;
    task_.Go("checkout.posPayRecovery", [this] { writeAll(); });
  }
  return t;
}

void recoveryWriter::writeAll() {
  for (;;) {
    std::pair<Write, std::shared_ptr<ticket>> next;
    {
      std::lock_guard lock(mu_);
      // The check for an empty queue and the reset of writing_ share one lock with queue(). A new
      // write is therefore either seen by this loop or finds writing_ false and starts a task;
      // between two separate locks it could be left waiting.
      if (writes_.empty()) {
        writing_ = false;
        idle_.notify_all();
        return;
      }
      next = std::move(writes_.front());
      writes_.pop_front();
    }
    // Not the screen's context: a write queued before Stop is still made.
    base::Status st;
    // A crash becomes an error status, so the ticket is still answered and the writes behind it
    // still run. Otherwise whoever waits on this ticket would be held until its context ended.
    std::optional<base::Panic> panic =
        base::CatchPanic([&] { st = next.first(base::Background()); });
    if (panic) st = base::Error("recovery write crashed: " + panic->value);
    {
      std::lock_guard lock(next.second->mu_);
      // Stored before done_ is raised, since wait() reads the status as soon as it wakes.
      next.second->st_ = std::move(st);
    }
    next.second->done_.Raise();
    if (wrote_) wrote_();
  }
}

void recoveryWriter::waitWritten() {
  std::unique_lock lock(mu_);
  // Both conditions are needed: while the last write is being made the queue is already empty, but
  // writing_ is still true.
  idle_.wait(lock, [&] { return writes_.empty() && !writing_; });
}

// The read goes through the write queue, so it sees the result of saves and clears queued before
// it. The answer is kept in a slot shared with the task, and the ticket carries only its status. A
// null host reads as no saved record.
std::shared_ptr<recoveryLoad> recoveryLoad::queue(recoveryWriter& writer,
                                                  std::shared_ptr<PosPayHost> host) {
  auto load = std::make_shared<recoveryLoad>();
  auto slot = std::make_shared<std::optional<Got>>();
  load->got_ = slot;
  load->done_ = writer.queue([host = std::move(host), slot](const base::Context& ctx) {
    Got got = host ? host->LoadPosPay(ctx) : Got(std::optional<co::PosPayRecovery>());
    base::Status st = got.ok() ? base::Status() : base::Status(got.error());
    *slot = std::move(got);
    return st;
  });
  return load;
}

// The slot is read only once the ticket has an outcome, because until then the task may still be
// filling it. The result is one of three: an error while the read is pending, the ticket's error
// if the read crashed, or a copy of what was read.
recoveryLoad::Got recoveryLoad::got() const {
  std::optional<base::Status> st = done_->outcome();
  if (!st) return base::Error("saved checkout not read yet");
  // A read that crashed left nothing but its status.
  if (!*got_) return st->ok() ? base::Error("saved checkout not read") : st->error();
  return **got_;
}

// Keeps the first answer: while one waits to be taken, a second is refused and false is returned.
// This fits the rule that busy allows one request at a time.
bool appPaymentResults::put(appPaymentResult r) {
  std::lock_guard lock(mu_);
  if (slot_) return false;
  slot_ = std::move(r);
  return true;
}

std::optional<appPaymentResult> appPaymentResults::take() {
  std::lock_guard lock(mu_);
  return std::exchange(slot_, std::nullopt);
}

// Takes minor units at two decimal places, so 12345 is formatted as the amount 123.45.
std::string appPaymentMoney(int64_t minor) {
  return base::FormatMoney(base::Decimal::FromMinorUnits(minor, 2).StringFixed(2),
                           co::kPosPayCurrency);
}

// Gives the amount in minor units, or nothing when it can't be collected. With 1000 still to pay,
// "10.00" gives 1000 and "10.01" is refused as 1001. "1.005" is refused because cutting it to two
// places changes it, and so are zero, negative amounts and text that does not parse.
std::optional<int64_t> collectionMinor(std::string_view text, int64_t remainder) {
  auto d = base::ParseAmount(text);
  if (!d.ok()) return std::nullopt;
  // More than two places is not a whole number of minor units.
  if (d->Round(2, base::RoundingMode::kTruncate) != *d) return std::nullopt;
  auto minor = d->ToMinorUnits(2);
  if (!minor.ok() || *minor <= 0 || *minor > remainder) return std::nullopt;
  return *minor;
}

// Black on white whatever the theme, since a scanner needs the contrast. Level H is the strongest
// error correction a QR code has, paid for with a denser pattern.
base::Result<base::Image> EncodeTillQR(std::string_view url) {
  return print::GenerateQR(url, kQRPixels, kQRPixels,
                           print::QROptions{.foreground = print::kBlack,
                                            .background = print::kWhite,
                                            .level = print::QRErrorCorrection::kH});
}

// The record.

appPayment::appPayment(PaymentFlow* f, std::optional<co::PosPayRecovery> r)
    : flow(f), id(base::NewUUID()), record(std::move(r)) {
  if (flow != nullptr) {
    // An answer for a checkout the flow let go of is not applied to the one
    // it holds now.
    action_ = std::make_shared<gui::Action<appPaymentResult>>(
        flow->actionFrame(),
        gui::ActionOptions{
            .Name = "Scan checkout",
            .Deadline = flow->scanLimit(),
            .Logger = flow->logger_,
            .Shown = [this] { return flow->appPay_.get() == this ? id : std::string(); }});
    flow->keepScanAction(action_);
  }
  list.Axis = gui::Axis::kVertical;
  auto single = [](c::TextField& t, std::string label, std::string hint) {
    t.Label = std::move(label);
    t.Hint = std::move(hint);
    t.Editor.SingleLine = true;
  };
  single(phone, "Customer phone", "+234\u2026");
  single(amount, "Amount actually received", "0.00");
  // One button for each method the flow holds now. If none are held yet, receive() builds the
  // buttons when the methods arrive.
  rebuildMethodButtons();
  // A record handed in was read from disk.
  confirmedSave = record.has_value();
  // Does nothing until the record has a session ID, so a new checkout starts watching from
  // receive(), and a resumed one starts here.
  watchUpdates();
}

appPayment::~appPayment() {
  closeUpdates();
  // The answer callback given to the action holds a bare this, so the action is stopped before the
  // members go.
  stopRequests();
}

void appPayment::stopRequests() {
  if (action_) action_->Stop();
}

// Null when there is no flow, no host, or no module behind the host. Callers test it before they
// build a request.
co::PosPayService* appPayment::service() const {
  return flow != nullptr && flow->posPay_ ? flow->posPay_->PosPay() : nullptr;
}

std::string appPayment::storeID() const {
  co::PosPayService* svc = service();
  return svc != nullptr ? svc->StoreID() : std::string();
}

std::string appPayment::actorID() const {
  return flow != nullptr && flow->posPay_ ? flow->posPay_->PosPayActorID() : std::string();
}

co::CustomerBrandInfo appPayment::brand() const {
  return flow != nullptr && flow->posPay_ ? flow->posPay_->CustomerBrand()
                                          : co::CustomerBrandInfo{};
}

// Returns a copy that stays the same for the whole frame. An empty list means either that the
// methods have not been loaded or that there are none.
std::vector<co::PaymentMethod> appPayment::methods() const {
  if (flow == nullptr) return {};
  auto held = flow->methods();
  return held ? *held : std::vector<co::PaymentMethod>();
}

std::chrono::steady_clock::time_point appPayment::now() const {
  return flow != nullptr ? flow->now() : std::chrono::steady_clock::now();
}

void appPayment::rebuildMethodButtons() {
  const size_t n = methods().size();
  // Replaced only when the number of methods changes: a Clickable keeps its press between frames,
  // and a new one each frame would lose it. Buttons and methods are paired by index.
  if (methodButtons.size() != n) methodButtons = std::vector<gui::Clickable>(n);
}

// A record belongs to the cashier and the store it was saved for. If either differs now, requests
// and writes are refused. Without a record there is nothing to compare, and the scope counts as
// unchanged.
bool appPayment::scopeChanged() const {
  return record && (actorID() != record->ActorID || storeID() != record->StoreID);
}

// True once money may have moved. An order ID is enough whatever the status says; without a
// session the answer is false.
bool appPayment::hasPaymentActivity() const {
  if (!session) return false;
  const std::string& st = session->Status;
  return st == co::kPosPayStatusClosed || st == co::kPosPayStatusCompleted ||
         st == kStatusReversing || st == kStatusAuthorized || st == kStatusAuthorizing ||
         st == kStatusCashHandoff || session->OrderID.has_value();
}

// True while nothing but the record itself would be lost by leaving. A held collection key rules
// it out first, since a collection may have been sent. After that, a record with no session ID
// counts as untouched, and so does an open session with no customer, invitation or order. An open
// session with a customer name does not.
bool appPayment::untouched() const {
  if (!record || !record->CollectionKey.empty() || hasPaymentActivity()) return false;
  if (record->CancelPending || record->SessionID.empty()) return true;
  return session && session->Status == kStatusOpen && !session->CustomerName &&
         session->InvitationStatus.empty() && !session->OrderID;
}

// These two errors come from what staff typed or pressed, not from a failed request, so
// refreshDue() goes on polling while they are shown.
bool appPayment::inputRefused() const { return err == kErrCollection || err == kErrRefundRef; }

bool appPayment::customerRecognised() const {
  return !hidden && !onCancelled && isStatus(session, kStatusAttached) &&
         session->CustomerName.has_value() && !session->CustomerName->empty();
}

// Requests.

void appPayment::run(std::function<appPaymentResult(const base::Context&)> request) {
  // A request made while another is out is dropped without a message, as is one without a record.
  // load() calls start() directly for that reason: it runs when there is no record yet.
  if (busy || !record || flow == nullptr) return;
  if (scopeChanged()) {
    err = std::string(kErrScope);
    return;
  }
  start(std::move(request));
}

void appPayment::load() {
  if (busy || record || flow == nullptr || !flow->posPay_) return;
  std::shared_ptr<const recoveryLoad> got =
      recoveryLoad::queue(*flow->recoveryWriter_, flow->posPay_);
  start([got](const base::Context& ctx) {
    appPaymentResult r;
    // A failed read is the record's answer (got); only an ended wait is an
    // error of the request.
    if (!got->wait(ctx)) r.err = ctx.Err().error();
    r.loaded = got;
    return r;
  });
}

// Ends in one of three ways. An unreadable record leaves an error and can be retried; no record
// drops this checkout and starts the flow again; a record is adopted, marked as being on disk, and
// refreshed at once.
void appPayment::adoptLoaded(const recoveryLoad& load) {
  recoveryLoad::Got got = load.got();
  if (!got.ok()) {
    err = std::string(kErrUnreadable);
    return;
  }
  if (!got->has_value()) {
    // Copied to a local because removeAppPay() may destroy this object. After that call only f is
    // used, and no member.
    PaymentFlow* f = flow;
    closeUpdates();
    f->removeAppPay(this);
    f->Start();
    return;
  }
  record = std::move(**got);
  persisted = true;
  confirmedSave = true;
  refresh();
}

// Hands the request to the action and turns its outcome into one appPaymentResult. The write flag
// decides where a missing answer goes: into written, so the step waiting for that write hears of
// the failure, or into err, which receive() shows as a failed request.
void appPayment::start(std::function<appPaymentResult(const base::Context&)> request, bool write) {
  if (!action_) return;
  const bool started = action_->Run(
      {id, "Scan checkout"},
      [request = std::move(request)](const base::Context& ctx, const std::string&)
          -> base::Result<appPaymentResult> { return request(ctx); },
      [this, write](gui::Outcome<appPaymentResult> got) {
        appPaymentResult r;
        if (got.Ok()) {
          r = std::move(*got.Value);
        } else if (write) {
          // No answer in time (or the work crashed): the write is not known
          // to be made.
          r.written = base::Status(got.Value.error());
        } else {
          r.err = got.Value.error();
        }
        results->put(std::move(r));
        // While the overlay is open the answer is taken as the next frame
        // would; closed, it waits.
        if (flow->active_) receive();
        flow->invalidate();
      });
  // Set only if the action took the request; otherwise no answer would come to clear it and the
  // buttons would stay disabled.
  if (started) busy = true;
}

std::shared_ptr<const recoveryWriter::ticket> appPayment::save(std::string_view failLog) {
  if (!record || flow == nullptr || !flow->posPay_) return nullptr;
  std::shared_ptr<PosPayHost> host = flow->posPay_;
  base::Logger logger = flow->logger_;
  // The write gets its own copy, so later changes to the record, such as a new collection key, do
  // not alter a save that is already queued.
  const co::PosPayRecovery copy = *record;
  const std::string log(failLog);
  lastSave = flow->recoveryWriter_->queue([host, copy, logger, log](const base::Context& ctx) {
    base::Status st = host->SavePosPay(ctx, &copy);
    if (!st.ok() && !log.empty()) logger.Warn(log, {{"error", st.error().Message()}});
    return st;
  });
  // Set when the save is queued, not when it is made: from here on there may be something on disk
  // to clear. receive() takes it back if the save fails and none before it succeeded;
  // confirmedSave is the flag that waits for success.
  persisted = true;
  return lastSave;
}

// Waits for the save inside the request's task, so the frame does not block on the disk. If the
// save fails, or the wait runs out of time, the request is not sent and notSaved becomes the
// message. A null ticket sends the request without waiting. The save's status travels with the
// answer, so receive() can mark it as confirmed.
void appPayment::runAfter(std::shared_ptr<const recoveryWriter::ticket> saved,
                          std::string_view notSaved,
                          std::function<appPaymentResult(const base::Context&)> request) {
  run([saved, text = std::string(notSaved),
       request = std::move(request)](const base::Context& ctx) {
    std::optional<base::Status> st;
    if (saved) {
      st = saved->wait(ctx);
      if (!st->ok() && !text.empty()) {
        return appPaymentResult{.saved = std::move(st), .notSaved = text};
      }
    }
    appPaymentResult r = request(ctx);
    r.saved = std::move(st);
    return r;
  });
}

void appPayment::writeThen(recoveryWriter::Write w, std::function<void(const base::Status&)> then) {
  // When this returns early, nothing is queued and then is not called, so a caller must not count
  // on the callback while a request is out.
  if (busy || !record || flow == nullptr) return;
  if (scopeChanged()) {
    err = std::string(kErrScope);
    return;
  }
  std::shared_ptr<const recoveryWriter::ticket> t = flow->recoveryWriter_->queue(std::move(w));
  afterWrite = std::move(then);
  writing = true;
  // The wait for the ticket is run as a request, which keeps the other buttons disabled until the
  // write is made. The callback runs later, from receive().
  start([t](const base::Context& ctx) { return appPaymentResult{.written = t->wait(ctx)}; },
        /*write=*/true);
}

void appPayment::clearThen(std::function<void(const base::Status&)> then) {
  // Without a record or storage the callback runs inside this call, with an error. Otherwise it
  // runs once the clear has been made.
  if (!record || flow == nullptr || !flow->posPay_) {
    then(base::Error(co::kCheckoutStorageUnavailable));
    return;
  }
  std::shared_ptr<PosPayHost> host = flow->posPay_;
  // The IDs come from the record and not from the current cashier, so the entry that is cleared is
  // the one that was saved.
  const std::string store = record->StoreID;
  const std::string actor = record->ActorID;
  writeThen([host, store,
             actor](const base::Context& ctx) { return host->ClearPosPay(ctx, store, actor); },
            std::move(then));
}

// Clears a checkout only while no session is known for it. If nothing was saved, the callback gets
// success at once; a saved record without a session is cleared on disk first; with a session the
// call is refused, as the customer may already be using it. The callback may drop this object
// before the call returns, so callers check for that.
void appPayment::clearUnexposedThen(std::function<void(const base::Status&)> then) {
  if (!persisted) {
    then(base::Status());
    return;
  }
  if (record && record->SessionID.empty() && !session && flow != nullptr && flow->posPay_) {
    clearThen(std::move(then));
    return;
  }
  then(base::Error("checkout must be resolved before clearing"));
}

// Handles the saves that no request waited for. Those still pending stay in the list; a finished
// one is taken out and either confirms that the record is on disk or shows the message stored with
// it. Runs from receive(), before a new answer is looked at.
void appPayment::checkUnconfirmed() {
  for (auto it = unconfirmed.begin(); it != unconfirmed.end();) {
    std::optional<base::Status> out = it->first->outcome();
    if (!out) {
      ++it;
      continue;
    }
    if (out->ok()) {
      confirmedSave = true;
    } else {
      if (flow != nullptr) {
        flow->logger_.Warn("scan recovery not saved", {{"error", out->error().Message()}});
      }
      err = it->second;
    }
    it = unconfirmed.erase(it);
  }
}

// Saves the record, then sends the one request its state calls for. PollShown goes out while the
// QR is up for an open session and this has not been reported yet, Status when the record has a
// session ID, and Mint when it has none. Minting first needs a capability answer, taken from the
// cache if it is fresh. Without a record, the saved one is loaded first.
void appPayment::refresh() {
  if (flow == nullptr || !flow->posPay_) return;
  if (!record) {
    // Read off the frame; the answer (receive) refreshes again.
    load();
    return;
  }
  if (scopeChanged()) {
    err = std::string(kErrScope);
    return;
  }
  // Written before the request goes; the request's task waits for it.
  std::shared_ptr<const recoveryWriter::ticket> saved = save();
  lastPoll = now();
  // Cleared before the request goes: a reconnect that happens while it is out sets the flag again
  // and brings another poll.
  watch->reconnected.store(false);
  const bool reportShown = qrReady && !shown && isStatus(session, kStatusOpen);
  const capabilityCache::Entry capability = flow->capability_->lookup(record->StoreID);
  auto held = flow->methods();
  const bool methodsNeeded = !held || held->empty();
  // The methods are fetched along with the session only when the flow holds none, so an ordinary
  // poll costs one call.
  co::PaymentService* payments = methodsNeeded ? flow->payment() : nullptr;
  co::PosPayService* svc = service();
  if (svc == nullptr) return;
  const co::PosPayRecovery rec = *record;
  const std::string sessionID = session ? session->ID : std::string();
  runAfter(saved, kErrNotSaved,
           [svc, payments, rec, sessionID, reportShown, capability](const base::Context& ctx) {
             appPaymentResult r;
             base::Result<co::PosPaySession> got = base::Error("no request");
             if (reportShown) {
               r.shown = true;
               got = svc->PollShown(ctx, rec.StoreID, sessionID);
             } else if (!rec.SessionID.empty()) {
               got = svc->Status(ctx, rec.StoreID, rec.SessionID);
             } else {
               if (!capability.found) {
                 auto cap = svc->Capability(ctx, rec.StoreID);
                 if (!cap.ok()) {
                   r.err = cap.error();
                   return r;
                 }
                 r.capability = *cap;
                 if (!cap->Enabled) return r;
               } else if (!capability.enabled) {
                 // Learnt since the checkout opened (the payment step's own look-up
                 // may answer first): nothing is minted for a store that is off.
                 r.capability = co::PosPayCapability{.Enabled = false};
                 return r;
               }
               co::Cart cart;
               // The cart is rebuilt from the saved snapshot, and the mint key comes from the same
               // record. A retry after a lost answer therefore repeats the same request, even if
               // the live cart has changed.
               cart.Restore(rec.Snapshot);
               got = svc->Mint(ctx, rec.StoreID, rec.MintKey, &cart, rec.ChannelID, "qr");
             }
             if (got.ok()) {
               r.session = std::move(*got);
               if (payments != nullptr) {
                 auto m = payments->FetchMethods(ctx);
                 // A failed fetch of the methods does not spoil the answer. The session is still
                 // delivered, and the next refresh tries again because the list is still empty.
                 if (m.ok() && *m) r.methods = **m;
               }
             } else {
               r.err = got.error();
             }
             return r;
           });
}

void appPayment::finish() {
  if (!session || !session->Paid() || flow == nullptr) return;
  co::OrderService* orders = flow->orders();
  const std::string orderID = session->OrderID.value_or("");
  run([orders, orderID](const base::Context& ctx) {
    appPaymentResult r;
    if (orders == nullptr) {
      r.err = base::Error("orders are unavailable");
      return r;
    }
    // The order look-up gets its own limit of 20 seconds within the request's context, so
    // whichever ends first stops it.
    auto limited = base::WithTimeout(ctx, kOrderLimit);
    auto got = orders->GetOrder(limited.ctx, orderID);
    limited.cancel();
    if (!got.ok()) {
      r.err = got.error();
    } else if (got->ID != orderID) {
      // An answer about another order must not close this checkout, so it is treated as a failed
      // request and can be retried.
      r.err = base::Error(co::kPosPayInvalidResponse);
    } else {
      r.detail = std::move(*got);
    }
    return r;
  });
}

bool appPayment::showTillURL(const std::string& url) {
  // Polls mostly bring the link already on screen; encoding it again would waste work and restart
  // the reveal. An empty link also counts as success, with nothing to change.
  if (url.empty() || url == qrEncodedURL) return true;
  auto img = EncodeTillQR(url);
  if (!img.ok()) return false;
  gui::ImageRef op = gui::MakeImage(*img);
  if (!op) return false;
  qr = std::move(op);
  qrReady = true;
  // Recorded only after the image was made, so a link that failed to encode is tried again with
  // the next session answer.
  qrEncodedURL = url;
  qrReveal.Reset(0);
  qrRevealPending = true;
  return true;
}

void appPayment::receive() {
  // Comes before the check for a new answer, so a late save is noticed on frames that bring none.
  checkUnconfirmed();
  std::optional<appPaymentResult> got = results->take();
  if (!got || flow == nullptr) return;
  appPaymentResult& r = *got;
  // Cleared before the answer is applied, because steps below such as finish(), complete() and
  // refresh() start the next request, and run() refuses one while busy is set.
  busy = false;
  cancelling = false;
  writing = false;
  if (r.written) {
    // The callback is taken out before it is called: it can start another write with a callback of
    // its own, or drop this object.
    if (auto then = std::exchange(afterWrite, nullptr)) then(*r.written);
    return;
  }
  if (r.loaded && !r.err) {
    adoptLoaded(*r.loaded);
    return;
  }
  if (r.saved) {
    // A save confirmed by this answer counts even if the request after it failed, so it is noted
    // before the errors below.
    if (r.saved->ok()) {
      confirmedSave = true;
    } else if (!r.notSaved.empty()) {
      flow->logger_.Warn("scan recovery not saved", {{"error", r.saved->error().Message()}});
      // Never on disk: nothing to clear when staff leave it.
      if (!confirmedSave) persisted = false;
      err = r.notSaved;
      return;
    }
  }
  if (r.shown) shown = true;
  if (r.capability) {
    const std::string store = record ? record->StoreID : std::string();
    // Stored under the record's store, the one the question was asked for.
    flow->capability_->set(store, r.capability->Enabled);
    flow->logger_.Info("scan capability", {{"enabled", r.capability->Enabled},
                                           {"reason", r.capability->Reason},
                                           {"request_failed", false}});
    // The store has scan checkout switched off. The checkout is dropped and the flow goes on
    // without it, but only if no session is known; otherwise it is kept, with a message that it is
    // saved.
    if (!r.capability->Enabled) {
      clearUnexposedThen([this](const base::Status& st) {
        if (!st.ok()) {
          err = std::string(kErrDisabledKept);
          return;
        }
        PaymentFlow* f = flow;
        closeUpdates();
        f->removeAppPay(this);
      });
      return;
    }
  }
  if (r.err) {
    flow->logger_.Warn("scan result rejected",
                       {{"error_type", errorType(*r.err)},
                        {"invalid_response", r.err->SentinelID() == &co::kPosPayInvalidResponse}});
    err = std::string(kErrRequest);
    return;
  }
  // Checked again although run() did so before sending: the cashier or store may have changed
  // while the request was out, and the answer would then be written under the wrong session.
  if (scopeChanged()) {
    err = std::string(kErrScope);
    return;
  }
  if (r.lookup) lookup = r.lookup;
  // A poll answering is no answer to a refused amount: its line stays, and
  // the rows under it stay where staff are about to press.
  if (err != kErrCollection) err.clear();
  if (r.methods) {
    {
      std::lock_guard lock(flow->stateMu_);
      // A new list is put in place and the old one is not edited, so a reader still holding the
      // earlier pointer keeps a complete list.
      flow->methods_ = std::make_shared<const std::vector<co::PaymentMethod>>(*r.methods);
    }
    rebuildMethodButtons();
  }
  if (r.session) {
    co::PosPaySession next = std::move(*r.session);
    // Answers can arrive out of order. With revision 7 held, an answer at 6 is dropped and one at
    // 7 or above is taken.
    if (session && next.Revision < session->Revision) return;
    if (record) {
      record->SessionID = next.ID;
      // The key goes only when a collection is known to have succeeded. After an error it stays,
      // and the next press sends the same collection again.
      if (r.collected) record->CollectionKey.clear();
      // No request waits for this save; its failure is said when it is made.
      if (auto t = save()) unconfirmed.emplace_back(std::move(t), std::string(kErrAdoptNotSaved));
      watchUpdates();
    }
    if (session) {
      // An answer without a link or short code does not remove the ones on screen; the earlier
      // values are carried over.
      if (next.TillURL.empty()) next.TillURL = session->TillURL;
      if (next.ShortCode.empty()) next.ShortCode = session->ShortCode;
    }
    session = std::move(next);
    if (r.collected) amount.Editor.SetText("");
    // A failed encoding keeps the image shown.
    if (!session->TillURL.empty()) showTillURL(session->TillURL);
    // Being paid is not the end yet: the order behind the session is fetched first, since the
    // confirm step is built from it.
    if (session->Paid()) finish();
  }
  if (r.detail) complete(*r.detail);
}

void appPayment::complete(const co::OrderDetail& order) {
  if (!record || flow == nullptr || !flow->posPay_) return;
  std::shared_ptr<PosPayHost> host = flow->posPay_;
  const std::string store = record->StoreID;
  const std::string actor = record->ActorID;
  // After every save queued before it; the cart is emptied there, under the
  // active cart's lock.
  writeThen([host, store,
             actor](const base::Context& ctx) { return host->CompletePosPay(ctx, store, actor); },
            [this, order](const base::Status& st) {
              // On failure the paid session and the record stay, and Refresh status leads through
              // finish() to this write again.
              if (!st.ok()) {
                err = std::string(kErrCompleteNotCleared);
                return;
              }
              completed(order);
            });
}

void appPayment::completed(const co::OrderDetail& order) {
  if (!record || flow == nullptr) return;
  PaymentFlow* f = flow;
  const co::PosPayRecovery rec = *record;
  const analytics::Facade facade = f->posPay_->Analytics();
  // Both events are keyed by the order ID, which ties them to the order and not to this screen.
  facade.TrackOnce("order_created", order.ID,
                   {{"store_id", rec.StoreID},
                    {"order_id", order.ID},
                    {"currency", order.Currency},
                    {"channel", "pos"}});
  facade.TrackOnce("checkout_paid", order.ID,
                   {{"order_id", order.ID}, {"currency", order.Currency}});
  auto result = std::make_shared<co::OrderResult>();
  result->ID = order.ID;
  result->OrderNumber = order.OrderNumber;
  result->TotalPrice = order.Total;
  result->Status = order.Status;
  result->CreatedAt = order.CreatedAt;
  auto total = base::Decimal::Parse(order.Total);
  co::PaymentState paid = co::NewPaymentState(total.ok() ? *total : base::Decimal(), {});
  // The splits are rebuilt from the payments stored on the order. A payment whose amount does not
  // parse is left out, and one without a method name is listed as "Unknown".
  paid.Splits.clear();
  for (const co::OrderPayment& p : order.Payments) {
    auto a = base::Decimal::Parse(p.Amount);
    if (!a.ok()) continue;
    const std::string name =
        p.PaymentMethod && !p.PaymentMethod->Name.empty() ? p.PaymentMethod->Name : "Unknown";
    paid.Splits.push_back(co::PaymentSplit{.MethodName = name, .Amount = *a});
  }
  {
    // The result, cart, payment and step change under one lock, so a reader holding it does not
    // see the confirm step with an earlier order's data. Reprint messages and the batch of the
    // previous order are cleared here too.
    std::lock_guard lock(f->stateMu_);
    f->orderResult_ = result;
    f->confirmedCart_ = std::make_shared<const co::CartSnapshot>(rec.Snapshot);
    f->confirmedPayment_ = std::make_shared<const co::PaymentState>(std::move(paid));
    f->placedOffline_ = false;
    f->step_ = StepConfirm;
    f->stationReprintMsg_.clear();
    f->stationReprintIsErr_ = false;
    f->stationBatch_.clear();
  }
  // Its own print, whose outcome the confirm step shows while it is this
  // order's, and the notice board once staff have moved on.
  f->startScanPrint(order, *result, rec.Snapshot.StationFired);
  closeUpdates();
  f->removeAppPay(this);
}

void appPayment::suspend() {
  if (flow == nullptr) return;
  PaymentFlow* f = flow;
  // With nothing saved and no request out there is nothing to come back to, so the checkout is
  // dropped. Otherwise it stays with the flow while the overlay is closed, and an answer arriving
  // meanwhile waits in the mailbox.
  if (!persisted && !busy) {
    closeUpdates();
    f->removeAppPay(this);
  }
  f->active_ = false;
  f->invalidate();
}

void appPayment::watchUpdates() {
  // Safe to repeat after each session answer: a session already being watched is left alone. A
  // different ID ends the old watch before the new one starts.
  if (!record || record->SessionID.empty() || record->SessionID == watchID) return;
  if (flow == nullptr || !flow->posPay_) return;
  closeUpdates();
  watchID = record->SessionID;
  // The callback runs on a bus worker, maybe after this record is gone: it
  // touches only the shared atomics, and asks for a redraw through the
  // flow's gate, which the flow closes before it goes.
  std::shared_ptr<appPaymentWatch> w = watch;
  std::shared_ptr<events::HandlerGate> gate = flow->gate_;
  gui::Frame* frame = flow->frame_;
  unwatch = flow->posPay_->WatchPosPay(watchID, [w, gate, frame](int64_t revision) {
    // A negative revision means that the connection came back. News may have been missed
    // meanwhile, so it asks for a poll instead of carrying a revision.
    if (revision < 0) {
      w->reconnected.store(true);
    } else {
      int64_t seen = w->hintRevision.load();
      // Keeps the highest revision seen, even with several callbacks at once. From 5, a hint of 8
      // raises it to 8 and a late 6 changes nothing. A failed exchange reloads seen, so the
      // comparison is made again with the current value.
      while (revision > seen && !w->hintRevision.compare_exchange_weak(seen, revision)) {
      }
    }
    gate->Run([frame] {
      if (frame != nullptr) frame->Invalidate();
    });
  });
}

void appPayment::closeUpdates() {
  // Taken out before it is called, so a second call does nothing. Clearing watchID lets the same
  // session be watched again later.
  if (auto stop = std::exchange(unwatch, nullptr)) stop();
  watchID.clear();
}

// After a poll at 0 s the answer is no at 0.5 s whatever has happened. From 1 s it is yes if the
// connection came back or a hint names a newer revision than the one held, and from 60 s it is yes
// without news. An error from a request stops the polling until it is cleared, usually by a retry.
bool appPayment::refreshDue(std::chrono::steady_clock::time_point t) const {
  // A refused amount must not stop following the customer's phone.
  if (busy || (!err.empty() && !inputRefused()) || !session || t - lastPoll < kPollAfterNews) {
    return false;
  }
  return watch->reconnected.load() || session->Revision < watch->hintRevision.load() ||
         t - lastPoll >= kPollQuiet;
}

// The screen.

void appPayment::leaveToTillPayment() {
  PaymentFlow* f = flow;
  closeUpdates();
  f->removeAppPay(this);
  // Set before the flow moves on, so that advanceToPayment() already finds it.
  f->skipCustomerQR_ = true;
  f->advanceToPayment();
}

void appPayment::collectAtTill() {
  if (!record || !session) return;
  if (scopeChanged()) {
    err = std::string(kErrScope);
    return;
  }
  // With a key already held, the fields on screen are ignored and the saved key, method and amount
  // are sent again. A retry after a lost answer is thus the same collection, not a second one.
  if (record->CollectionKey.empty()) {
    std::optional<int64_t> minor = collectionMinor(amount.Text(), session->RemainderMinor);
    if (!minor || method < 1) {
      err = std::string(kErrCollection);
      // Remembered so that layout() can clear the message as soon as the amount or the method
      // differs from what was refused.
      refusedAmount = amount.Text();
      refusedMethod = method;
      return;
    }
    // Key, method and amount are set together, and only after the amount passed, so a held key has
    // the values that belong to it.
    record->CollectionKey = base::NewUUID();
    record->CollectionMethod = method;
    record->CollectionAmount = *minor;
  }
  co::PosPayService* svc = service();
  if (svc == nullptr) return;
  // The key is on disk before the collection goes.
  std::shared_ptr<const recoveryWriter::ticket> saved = save();
  const co::PosPayRecovery rec = *record;
  const std::string sessionID = session->ID;
  runAfter(saved, kErrCollectionNotSaved, [svc, rec, sessionID](const base::Context& ctx) {
    appPaymentResult r;
    auto got = svc->Collect(ctx, rec.StoreID, sessionID, rec.CollectionKey, rec.CollectionMethod,
                            rec.CollectionAmount);
    if (got.ok()) {
      r.session = std::move(*got);
      r.collected = true;
    } else {
      r.err = got.error();
    }
    return r;
  });
}

namespace {

// A method is offered only if it is active, confirms at once, and has one of these three codes;
// the rest of the flow's methods get no button here.
bool qualifies(const co::PaymentMethod& m) {
  const std::string& code = m.Code();
  return m.IsActive && m.IsInstantConfirmation &&
         (code == "cash" || code == "card" || code == "bank_transfer");
}

}  // namespace

Dimensions appPayment::layout(Context& ctx, const gui::Theme& th) {
  // Kept alive for the frame: a click below may drop it from the flow.
  PaymentFlow* f = flow;
  if (f == nullptr) return {ctx.Constraints.Min, 0};
  std::shared_ptr<appPayment> keep = f->appPay_;
  // Answers come before clicks, so the buttons act on the newest state. Applying one can drop this
  // checkout, and then a minimum-size result is returned and nothing more is drawn.
  receive();
  if (f->appPay_.get() != this) return {ctx.Constraints.Min, 0};
  rebuildMethodButtons();
  // Handled before the step and busy checks, so staff can leave while a request is still out.
  if (back.Clicked(ctx)) {
    suspend();
    return {ctx.Constraints.Min, 0};
  }
  if (f->step() != StepAppPayment) return {ctx.Constraints.Min, 0};
  const auto frameNow = ctx.Now;
  const bool noSessionID = !record || record->SessionID.empty();
  // Read once and kept, because the same button serves two branches: returning before a session
  // exists, and moving on after one has ended.
  const bool doneClicked = done.Clicked(ctx);
  if (doneClicked && !session && noSessionID && !busy) {
    clearUnexposedThen([this](const base::Status& st) {
      if (st.ok()) {
        leaveToTillPayment();
      } else {
        err = std::string(kErrReturnNotCleared);
      }
    });
    if (f->appPay_.get() != this) return {ctx.Constraints.Min, 0};
  }
  if (retry.Clicked(ctx) && !busy) {
    // One button with three meanings: on the cancelled screen it ticks the customer QR again, for
    // a paid session it fetches the order again, and otherwise it refreshes.
    if (onCancelled) {
      err.clear();
      f->tickCustomerQR();
      if (f->appPay_.get() != this) return {ctx.Constraints.Min, 0};
    } else if (session && session->Paid()) {
      finish();
    } else {
      refresh();
      if (f->appPay_.get() != this) return {ctx.Constraints.Min, 0};
    }
  }
  const std::vector<co::PaymentMethod> all = methods();
  if (session && !busy) {
    if (check.Clicked(ctx)) {
      // The number is kept as it was looked up. The offer and the invite button apply only while
      // the field still holds this value, so an approval can't go to a number that was typed
      // afterwards.
      phoneValue = phone.Text();
      const co::PosPayRecovery rec = record.value_or(co::PosPayRecovery{});
      const std::string id = session->ID;
      const std::string value = phoneValue;
      co::PosPayService* svc = service();
      if (svc != nullptr) {
        // The request runs off the frame, so it carries copies of the record, session ID and
        // number and does not touch this object. The other requests follow the same pattern.
        run([svc, rec, id, value](const base::Context& c2) {
          appPaymentResult r;
          auto got = svc->Lookup(c2, rec.StoreID, id, value);
          if (got.ok()) {
            r.lookup = *got;
          } else {
            r.err = got.error();
          }
          return r;
        });
      }
    }
    // busy is tested again, here and below, because a click handled earlier in this frame may have
    // started a request.
    if (invite.Clicked(ctx) && lookup && phone.Text() == phoneValue && !busy) {
      const std::string store = record ? record->StoreID : std::string();
      const std::string id = session->ID;
      const std::string value = phoneValue;
      co::PosPayService* svc = service();
      if (svc != nullptr) {
        run([svc, store, id, value](const base::Context& c2) {
          appPaymentResult r;
          auto got = svc->Invite(c2, store, id, value);
          if (got.ok()) {
            r.session = std::move(*got);
          } else {
            r.err = got.error();
          }
          return r;
        });
      }
    }
    // Bounded by both lists, since buttons and methods are paired by index and the two may differ
    // in length.
    for (size_t i = 0; i < methodButtons.size() && i < all.size(); ++i) {
      if (methodButtons[i].Clicked(ctx)) method = all[i].ID;
    }
    if (err == kErrCollection && (amount.Text() != refusedAmount || method != refusedMethod)) {
      err.clear();
    }
    if (collect.Clicked(ctx) && !busy) collectAtTill();
    // Shared by cancelling and by confirming a refund: both name the store and session and bring
    // back a changed session. The call is passed in, and receive() applies the answer like a poll.
    auto sessionCall =
        [this](
            std::function<base::Result<co::PosPaySession>(co::PosPayService&, const base::Context&,
                                                          const std::string&, const std::string&)>
                call) {
          co::PosPayService* svc = service();
          if (svc == nullptr || !session) return;
          const std::string store = record ? record->StoreID : std::string();
          const std::string id = session->ID;
          run([svc, store, id, call = std::move(call)](const base::Context& c2) {
            appPaymentResult r;
            auto got = call(*svc, c2, store, id);
            if (got.ok()) {
              r.session = std::move(*got);
            } else {
              r.err = got.error();
            }
            return r;
          });
        };
    if (cancel.Clicked(ctx) && !busy && session) {
      sessionCall([](co::PosPayService& s, const base::Context& c2, const std::string& store,
                     const std::string& id) { return s.Cancel(c2, store, id, "cashier_cancel"); });
    }
    if (session) {
      for (const co::PosPayTillRefund& refund : session->TillRefunds) {
        if (refund.Status == co::kTillRefundRefunded) continue;
        auto it = refundButtons.find(refund.PaymentID);
        // Looks the button up without creating it: entries are made when layoutScreen() draws the
        // refund, so one that has not been drawn can't have been pressed.
        if (it == refundButtons.end() || !it->second.Clicked(ctx) || busy) continue;
        char* end = nullptr;
        errno = 0;
        const long long id = std::strtoll(refund.PaymentID.c_str(), &end, 10);
        // The whole string must be a number. "12" passes; "12a" stops before the end, a value too
        // large sets errno, and "+12" or " 12", which strtoll would accept, fail on the first
        // character.
        if (refund.PaymentID.empty() || end == nullptr || *end != '\0' || errno != 0 ||
            !std::isdigit(static_cast<unsigned char>(refund.PaymentID[0]))) {
          err = std::string(kErrRefundRef);
          continue;
        }
        const int64_t paymentID = id;
        sessionCall([paymentID](co::PosPayService& s, const base::Context& c2,
                                const std::string& store, const std::string& sid) {
          return s.ConfirmTillRefund(c2, store, sid, paymentID);
        });
      }
    }
  }
  if (session && !busy && doneClicked &&
      (isStatus(session, kStatusVoided) || isStatus(session, kStatusReversed)) && record) {
    // The ended session's record is cleared first, and the till payment opens only once that has
    // succeeded, so the old checkout is not found again later.
    clearThen([this](const base::Status& st) {
      if (st.ok()) leaveToTillPayment();
    });
  }
  // Sessions in these four statuses will not bring further news, so they are no longer polled; a
  // paid one is followed through finish().
  if (session && !busy && !isStatus(session, co::kPosPayStatusCompleted) &&
      !isStatus(session, co::kPosPayStatusClosed) && !isStatus(session, kStatusVoided) &&
      !isStatus(session, kStatusReversed) && refreshDue(frameNow)) {
    refresh();
    if (f->appPay_.get() != this) return {ctx.Constraints.Min, 0};
    // Replaces the time refresh() took from the flow's clock with the frame's time, which is what
    // refreshDue() is compared with. It also spaces out attempts when refresh() returned before
    // noting a time.
    lastPoll = frameNow;
  }
  // Asks for a frame every second while the screen is open, since the timed poll is decided here
  // and would otherwise wait for input.
  ctx.InvalidateAt(frameNow + std::chrono::seconds(1));
  return layoutScreen(ctx, th, all);
}

}  // namespace viza::ui::checkout

namespace viza::ui::checkout {

namespace {

using Rows = std::vector<std::function<Dimensions(Context&)>>;

Dimensions ColumnOf(Context& ctx, const Rows& rows, gui::Alignment align = gui::Alignment::kStart) {
  std::vector<gui::FlexChild> children;
  children.reserve(rows.size());
  for (const auto& r : rows) children.push_back(gui::Rigid(r));
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, align}.Layout(ctx, children);
}

// The column is made as wide as its space first; a column only as wide as its content would have
// nothing to be centred in.
Dimensions Centred(Context& ctx, gui::WidgetRef w) {
  return Wide(ctx, [&](Context& k) {
    return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, {gui::Rigid(w)});
  });
}

// A box of exactly `size`, with w laid out loosely inside it at its start.
Dimensions Box(Context& ctx, gui::Point size, gui::WidgetRef w) {
  Context k = ctx;
  k.Constraints = gui::Constraints::Exact(size);
  w(k);
  return {size, 0};
}

}  // namespace

void appPayment::ensureBrandLogo(std::string_view name) {
  // The same brand as in the last frame needs no lock and no look-up.
  if (brandLogoName == name && !name.empty()) return;
  brandLogoName = std::string(name);
  // Decoded once per brand for the process: every sale builds a new scan
  // checkout, and the artwork never changes.
  struct Logo {
    gui::ImageRef op;
    gui::Point size;
  };
  static std::mutex mu;
  static std::map<std::string, Logo, std::less<>> decoded;
  // Held during decoding as well, so two callers asking for the same brand do not both decode it.
  std::lock_guard lock(mu);
  auto it = decoded.find(name);
  if (it == decoded.end()) {
    Logo logo;
    const std::string_view png =
        name == "Zestoria" ? brand::ZestoriaLogoPNG() : brand::WideLogoPNG();
    // A logo that does not decode is not drawn.
    DecodePNG(png, logo.op, logo.size);
    // A failed decode is stored too, as a null image, so it is not tried again for later sales.
    it = decoded.emplace(std::string(name), std::move(logo)).first;
  }
  brandLogo = it->second.op;
  brandLogoSize = it->second.size;
}

Dimensions appPayment::layoutQRCode(Context& ctx, const gui::Theme& th) {
  std::string brandName;
  std::string host;
  const std::string url = session ? session->TillURL : std::string();
  // Keeps what lies between the scheme separator and the next slash, so a port stays with the
  // host. Text without either is returned as it is, and an empty link gives an empty caption.
  auto hostOf = [](std::string u) {
    if (auto scheme = u.find("://"); scheme != std::string::npos) u.erase(0, scheme + 3);
    if (auto slash = u.find('/'); slash != std::string::npos) u.resize(slash);
    return u;
  };
  if (flow != nullptr) {
    const co::CustomerBrandInfo info = brand();
    brandName = info.Brand;
    // The caption names the host the code opens: the minted link's, once there is one.
    host = !url.empty() ? hostOf(url) : info.ShopHost;
  } else {
    const std::string consumer = "https://" + std::string(co::kConsumerShopHost);
    brandName = url.starts_with(consumer) ? "Zestoria" : "Brisko";
    host = hostOf(url);
  }
  ensureBrandLogo(brandName);
  const c::Palette pal = c::PaletteFor(th);
  // Judged from the red channel of the background alone. On a dark theme the wide logo gets a
  // white plate behind it.
  const bool dark = th.Bg.R < 128;
  auto content = [&](Context& k) {
    Rows rows;
    rows.push_back([&](Context& x) {
      const int w = std::min(x.Constraints.Max.X, x.Dp(180));
      const gui::Point box{w, x.Dp(52)};
      Box(x, box, [&](Context& b) {
        if (!brandLogo || brandLogoSize.X <= 0 || brandLogoSize.Y <= 0) return Dimensions{};
        // The smaller ratio fits the logo into the box without distorting it. A 360 by 80 logo in
        // a 180 by 52 box gives 0.5 and 0.65, so it is drawn at 180 by 40, moved down by 6 to sit
        // in the middle.
        const float scale =
            std::min(float(box.X) / float(brandLogoSize.X), float(box.Y) / float(brandLogoSize.Y));
        const float lw = brandLogoSize.X * scale;
        const float lh = brandLogoSize.Y * scale;
        const float ox = (box.X - lw) / 2;
        const float oy = (box.Y - lh) / 2;
        const gui::RectF dst{{ox, oy}, {ox + lw, oy + lh}};
        if (brandLogoName != "Zestoria" && dark) {
          gui::FillShape(*b.Ops, c::White, gui::RoundedRectShape(dst, float(b.Dp(6))));
        }
        gui::DrawImage(*b.Ops, brandLogo, dst);
        return Dimensions{box, 0};
      });
      return Dimensions{{box.X, box.Y + x.Dp(16)}, 0};
    });
    rows.push_back([&](Context& x) {
      return Label(x, th, "Your profile. Your perks.", 20, c::kWeightMedium, {}, gui::kDisplayFace,
                   gui::TextAlign::kMiddle);
    });
    rows.push_back([&](Context& x) {
      return Pad(x, 8, 12, [&](Context& y) {
        return Label(y, th, "Scan with your phone to get started.", 14, c::kWeightRegular,
                     pal.TextSecondary, {}, gui::TextAlign::kMiddle);
      });
    });
    rows.push_back([&](Context& x) {
      // The code takes up to 200 dp and the white square adds 20 dp on each side as its quiet
      // zone. At one pixel per dp, a width of 220 leaves a code of 180 in a square of 220. With no
      // room left, nothing is drawn.
      const int qrSide = std::min(x.Dp(200), x.Constraints.Max.X - x.Dp(40));
      if (qrSide <= 0) return Dimensions{};
      const int side = qrSide + x.Dp(40);
      gui::FillShape(*x.Ops, c::White, gui::RectShape(gui::RectOfSize({side, side})));
      const float inset = float(x.Dp(20));
      const gui::RectF dst{{inset, inset}, {inset + qrSide, inset + qrSide}};
      if (qrReady && qr) {
        // Nearest filtering keeps the edges of the modules sharp; smoothing would blur them when
        // the image is scaled.
        gui::DrawImage(*x.Ops, qr, dst, gui::ImageFilter::kNearest);
        if (qrRevealPending) {
          // A new code appears from under a white veil. At a value of 0.25 the veil is 0.75, an
          // alpha of 191; at 1 the flag is cleared and the animation is no longer asked for.
          const float v = qrReveal.Value(x, 1, kQRReveal);
          if (v >= 1) qrRevealPending = false;
          const float veil = std::clamp(1 - v, 0.f, 1.f);
          if (veil > 0) {
            gui::Color white = c::White;
            white.A = std::uint8_t(std::lround(255 * veil));
            gui::FillShape(*x.Ops, white, gui::RectShape(dst));
          }
        }
      } else {
        Context inner = x;
        inner.Constraints = gui::Constraints::Exact({side, side});
        gui::Stack{gui::Direction::kCenter}.Layout(
            inner, {gui::Stacked([&](Context& s) {
              s.Constraints.Min = {0, 0};
              if (c::ReducedMotion()) {
                return Label(s, th, "Preparing\u2026", 14, c::kWeightRegular, gui::Rgb(0x555555));
              }
              return c::Spinner(s, th, c::Accent, 28);
            })});
      }
      return Dimensions{{side, side}, 0};
    });
    rows.push_back([&](Context& x) {
      std::string line = "Preparing QR\u2026";
      if (qrReady) {
        line = session && !session->ShortCode.empty() ? "Code " + session->ShortCode
                                                      : "Explore " + brandName;
      }
      // The row keeps a minimum height, so what is below it moves less when the preparing text
      // gives way to the code.
      const int minH = x.Sp(28);
      Dimensions d = Label(x, th, line, 16, c::kWeightMedium, {}, {}, gui::TextAlign::kMiddle);
      d.Size.Y = std::max(d.Size.Y, minH);
      return d;
    });
    rows.push_back([&](Context& x) {
      return Pad(x, 8, 0, [&](Context& y) {
        return Label(y, th, host, 14, c::kWeightRegular, pal.TextSecondary, {},
                     gui::TextAlign::kMiddle);
      });
    });
    return ColumnOf(k, rows, gui::Alignment::kMiddle);
  };
  return Centred(ctx, [&](Context& k) {
    Context x = k;
    x.Constraints.Min.X = 0;
    x.Constraints.Max.X = std::min(x.Constraints.Max.X, x.Dp(340));
    return c::Card(x, th, content);
  });
}

Dimensions appPayment::layoutRecognisedCustomer(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  // Both values fall back, to an empty name and a zero balance, so the card can be laid out
  // without a session.
  const std::string name = session && session->CustomerName ? *session->CustomerName : "";
  const int64_t rewards = session ? session->RewardsBalanceMinor : 0;
  auto content = [&](Context& k) {
    Rows rows;
    rows.push_back([&](Context& x) {
      return Label(x, th, "Customer checked in", 14, c::kWeightRegular, pal.TextSecondary);
    });
    rows.push_back([&](Context& x) {
      return Label(x, th, name, 20, c::kWeightMedium, {}, gui::kDisplayFace);
    });
    rows.push_back([&](Context& x) {
      return Label(x, th, "Rewards available: " + appPaymentMoney(rewards), 16);
    });
    rows.push_back([&](Context& x) {
      return Pad(x, 8, 16, [&](Context& y) {
        return Label(y, th,
                     "Ready to pay. Collect cash, card or transfer at the till, or let the "
                     "customer approve credit.",
                     14, c::kWeightRegular, pal.TextSecondary);
      });
    });
    rows.push_back([&](Context& x) {
      return c::PrimaryButton(x, th, continuePayment, "Continue to payment");
    });
    return ColumnOf(k, rows);
  };
  return Wide(ctx, [&](Context& k) { return c::Card(k, th, content); });
}

Dimensions appPayment::layoutScreen(Context& ctx, const gui::Theme& th,
                                    const std::vector<co::PaymentMethod>& all) {
  const c::Palette pal = c::PaletteFor(th);
  const bool online = flow->online();
  // The rows are closures that run when the list or the footer lays them out, before this method
  // returns. They may therefore refer to its locals, but text and values made for a single row are
  // copied into them.
  Rows rows;
  // The amount received and its confirm stay in view under the scrolling
  // rows: on a short window they would sit below the fold.
  Rows pinned;
  // Says where line() and button() add their row at the moment they are called. It points to the
  // footer for a short stretch below and is set back afterwards.
  Rows* into = &rows;
  auto line = [&](std::string text, std::optional<gui::Color> color = {}) {
    into->push_back([&th, text = std::move(text), color](Context& x) {
      return Pad(x, 0, 12, [&](Context& y) {
        return Wide(y,
                    [&](Context& z) { return Label(z, th, text, 16, c::kWeightRegular, color); });
      });
    });
  };
  auto amountRow = [&](std::string label, int64_t minor) {
    rows.push_back([&th, label = std::move(label), minor](Context& x) {
      return Pad(x, 0, 12,
                 [&](Context& y) { return AmountRow(y, th, label, appPaymentMoney(minor)); });
    });
  };
  enum Style { kPrimary, kSecondary, kGhost };
  auto button = [&](gui::Clickable& cl, std::string label, Style style, bool disabled = false) {
    into->push_back([&th, &cl, label = std::move(label), style, disabled, this](Context& x) {
      return Pad(x, 8, 4, [&](Context& y) {
        // busy is read when the button is drawn; the disabled argument was fixed when the row was
        // added.
        Context k = busy || disabled ? y.Disabled() : y;
        switch (style) {
          case kPrimary:
            return c::PrimaryButton(k, th, cl, label);
          case kSecondary:
            return c::SecondaryButton(k, th, cl, label);
          case kGhost:
            break;
        }
        return c::GhostButton(k, th, cl, label);
      });
    });
  };
  rows.push_back([&](Context& x) {
    return Pad(x, 0, 16, [&](Context& y) {
      return Label(y, th, "Customer payment", 20, c::kWeightMedium, {}, gui::kDisplayFace);
    });
  });
  if (!err.empty()) line(err, c::Danger);
  if (!online) line("Offline \u2014 payment is unconfirmed. Reconnect to continue.", c::Warning);
  if (session) {
    const co::PosPaySession& s = *session;
    const bool hasName = s.CustomerName && !s.CustomerName->empty();
    if (hasName) line("Customer: " + *s.CustomerName);
    amountRow("Basket total", s.AmountMinor);
    const bool open = s.Status == kStatusOpen;
    const bool attached = s.Status == kStatusAttached;
    if (open || attached) {
      if (open) {
        rows.push_back([&](Context& x) {
          return Pad(x, 0, 12, [&](Context& y) { return layoutQRCode(y, th); });
        });
        // Shown as text only until the QR is ready, because the QR card then prints the code
        // itself.
        if (!s.ShortCode.empty() && !qrReady) line("Checkout code: " + s.ShortCode);
      }
      if (!hasName) line("Waiting for customer review");
      if (open) {
        // The number is locked once an invitation exists, so the field keeps showing where the
        // request was sent.
        const bool phoneOff = busy || !s.InvitationStatus.empty();
        rows.push_back([&, phoneOff](Context& x) {
          return Pad(x, 0, 8, [&](Context& y) {
            Context k = phoneOff ? y.Disabled() : y;
            return Wide(k, [&](Context& z) { return phone.Layout(z, th); });
          });
        });
        button(check, "Check merchant Rewards", kSecondary);
        if (lookup && phone.Text() == phoneValue) {
          line("Rewards: " + appPaymentMoney(lookup->BalanceMinor) +
               " \u00b7 usable: " + appPaymentMoney(lookup->OfferMinor));
          if (s.InvitationStatus.empty()) button(invite, "Send approval request", kPrimary);
        }
        if (!s.InvitationStatus.empty()) {
          line("Request sent. Customer must review and approve on their phone.");
        }
      }
    }
    if (s.Status == kStatusAuthorizing) line("Confirming payment\u2026");
    if (attached || s.Status == kStatusCashHandoff || s.Status == kStatusAuthorized) {
      amountRow("Rewards applied", s.RewardsMinor);
      amountRow("App credit applied", s.AppCreditMinor);
      amountRow("Still to pay", s.RemainderMinor);
      if (attached)
        line("Customer checked in. They can approve credit on their phone, or pay here.");
      line("Collect payment at the till");
      line("Choose how the customer paid, then enter the amount received.", pal.TextSecondary);
      bool any = false;
      for (size_t i = 0; i < all.size() && i < methodButtons.size(); ++i) {
        // Unsuitable methods are skipped without renumbering: i still indexes the full list, which
        // is how layout() matches a press to its method.
        if (!qualifies(all[i])) continue;
        any = true;
        std::string label = all[i].Name;
        if (all[i].ID == method) label += " (selected)";
        button(methodButtons[i], label, kSecondary);
      }
      if (!any) {
        line(
            "Payment methods are unavailable. Refresh to load them before recording money "
            "received.");
      }
      const bool keyHeld = record && !record->CollectionKey.empty();
      // A held key also locks the amount, since a retry sends the saved one and an edit here would
      // have no effect.
      const bool amountOff = busy || keyHeld || !any;
      // The amount moves to the footer when there is something to confirm or retry. With no usable
      // method it stays, disabled, among the scrolling rows.
      if (keyHeld || any) into = &pinned;
      into->push_back([&, amountOff](Context& x) {
        return Pad(x, 8, 4, [&](Context& y) {
          Context k = amountOff ? y.Disabled() : y;
          return Wide(k, [&](Context& z) { return amount.Layout(z, th); });
        });
      });
      if (keyHeld) {
        button(collect, "Retry the same collection", kPrimary);
      } else if (any) {
        button(collect, "Confirm payment received", kPrimary);
      }
      // Without this, the refunds and the buttons below would end up in the footer.
      into = &rows;
    }
    if (s.Status == kStatusReversing) {
      line("Returning credit. Keep checkout open until confirmed.");
    }
    for (const co::PosPayTillRefund& refund : s.TillRefunds) {
      if (refund.Status == co::kTillRefundRefunded) continue;
      const std::string money = appPaymentMoney(refund.AmountMinor);
      line("Return " + money + " using the original till payment method.");
      // The first draw creates the button for this payment, and later frames find it again by the
      // payment ID. Keying by ID keeps a press with its refund when the list changes.
      button(refundButtons[refund.PaymentID], "Confirm " + money + " has been returned",
             kSecondary);
    }
    if (s.Status == kStatusVoided || s.Status == kStatusReversed) {
      line(
          "This scan checkout has ended. Continue at the till to take a new payment; no payment "
          "will be recorded by this button.");
      button(done, "Continue with till payment", kPrimary);
    } else if (!s.Paid()) {
      // Offered while the session has neither ended nor been paid; after payment there is nothing
      // left to cancel here.
      button(cancel, "Cancel and return credit", kGhost);
    }
  }
  rows.push_back([&](Context& x) {
    return Pad(x, 24, 8,
               [&](Context& y) { return c::SecondaryButton(y, th, back, "Save and leave"); });
  });
  button(retry, "Refresh status", kGhost);
  // Before a session exists the same button leads back, and layout() clears the saved record
  // first.
  if ((!record || record->SessionID.empty()) && !session) {
    button(done, "Return to checkout", kPrimary);
  }
  return gui::Inset::Uniform(24).Layout(ctx, [&](Context& k) {
    Context x = k;
    x.Constraints.Max.X = std::min(x.Constraints.Max.X, x.Dp(520));
    // The minimum width is lowered along with the maximum, because on a wide window it could
    // otherwise exceed the 520 dp cap.
    x.Constraints.Min.X = std::min(x.Constraints.Min.X, x.Constraints.Max.X);
    // The list's scrollbar is drawn over its rows: they keep clear of it.
    auto scrolling = [&](Context& y) {
      return list.Layout(y, int(rows.size()), [&](Context& e, int i) {
        e.Constraints.Min.X = e.Constraints.Max.X;
        return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
            e, [&](Context& z) { return rows[size_t(i)](z); });
      });
    };
    if (pinned.empty()) return scrolling(x);
    // The footer is measured first; the rows take what is left above it and
    // it follows them, at the bottom once they scroll.
    Context f = x;
    f.Constraints.Min.Y = 0;
    // The footer is laid out into a recording, which gives its size without drawing it; it is
    // replayed further down, once the height of the rows is known.
    gui::Macro rec = x.Ops->Record();
    const Dimensions fd = gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
        f, [&](Context& z) { return ColumnOf(z, pinned); });
    const gui::CallOp footer = rec.Stop();
    Context l = x;
    l.Constraints.Min.Y = 0;
    // With 800 available and a footer of 120, the rows get at most 680. If they need only 300, the
    // footer is drawn at 300. A footer taller than the window leaves the rows zero and not a
    // negative height.
    l.Constraints.Max.Y = std::max(0, x.Constraints.Max.Y - fd.Size.Y);
    const Dimensions ld = scrolling(l);
    gui::OpStack at = gui::PushOffset(*x.Ops, {0, ld.Size.Y});
    footer.Add(*x.Ops);
    at.Pop();
    return Dimensions{{std::max(ld.Size.X, fd.Size.X), ld.Size.Y + fd.Size.Y}, 0};
  });
}

}  // namespace viza::ui::checkout
