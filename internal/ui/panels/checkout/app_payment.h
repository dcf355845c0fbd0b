// The scan checkout: the customer pays the basket on the till from their
// phone. One appPayment is held by the payment overlay at a time; it keeps
// the pay session the cloud last answered, the recovery record saved before
// every request, and the screen of the overlay's StepAppPayment.
//
// One request at a time, each a run of the checkout's action (its subject
// the checkout): `busy` is set on the frame as it starts; the work runs on
// copies, and its answer (or, past the deadline, a request error) is put on
// the frame into a queue of one, which `receive` takes while the overlay is
// open. A result that arrives while the overlay is closed waits there. An
// answer for a checkout the flow no longer holds is not applied: a failure
// reaches the notice board and the log.
//
// Thread-safety: everything belongs to the frame task except the result
// queue and the watch state (hintRevision, reconnected), which the realtime
// callback writes atomically from a bus worker. capabilityCache has its own
// lock and may be used anywhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/image/image.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/order_history.h"
#include "internal/modules/checkout/pos_pay.h"
#include "internal/modules/checkout/tender.h"
#include "internal/ui/components/motion.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/theme.h"

namespace viza::checkout {
class Module;
}  // namespace viza::checkout

namespace viza::ui::checkout {

class PaymentFlow;

// What the scan checkout needs of the checkout module (the module meets it;
// tests hand in their own over the same parts). Calls may block on the
// local database; the service's calls on the network.
class PosPayHost {
 public:
  virtual ~PosPayHost() = default;
  // Null: the scan checkout is not offered.
  virtual ::viza::checkout::PosPayService* PosPay() const = 0;
  virtual base::Status SavePosPay(const base::Context& ctx,
                                  const ::viza::checkout::PosPayRecovery* record) = 0;
  virtual base::Result<std::optional<::viza::checkout::PosPayRecovery>> LoadPosPay(
      const base::Context& ctx) = 0;
  virtual base::Status ClearPosPay(const base::Context& ctx, std::string_view storeID,
                                   std::string_view actorID) = 0;
  virtual base::Status CompletePosPay(const base::Context& ctx, std::string_view storeID,
                                      std::string_view actorID) = 0;
  virtual std::string PosPayActorID() const = 0;
  // update runs on a bus worker; the result ends the watch.
  virtual std::function<void()> WatchPosPay(const std::string& sessionID,
                                            std::function<void(int64_t)> update) = 0;
  virtual ::viza::checkout::CustomerBrandInfo CustomerBrand() const = 0;
  virtual analytics::Facade Analytics() const = 0;
};

// The host over a checkout module (read at every call; null module: none).
std::shared_ptr<PosPayHost> ModulePosPayHost(std::shared_ptr<::viza::checkout::Module> module);

// Whether the scan checkout is offered in one store, remembered 600 s.
class capabilityCache {
 public:
  using NowFunc = std::function<std::chrono::steady_clock::time_point()>;
  // Empty now: the steady clock.
  explicit capabilityCache(NowFunc now = {}) : now_(std::move(now)) {}
  struct Entry {
    bool enabled = false;
    bool found = false;
  };
  Entry lookup(std::string_view storeID) const;
  void set(std::string_view storeID, bool enabled);

 private:
  std::chrono::steady_clock::time_point now() const;

  NowFunc now_;
  mutable std::mutex mu_;
  std::string storeID_;
  bool enabled_ = false;
  std::chrono::steady_clock::time_point at_{};
};

// The one writer of the recovery row. The frame keeps the record in memory
// and queues each write (save, clear, completion) in the order the record
// changed; one task makes them in that order, so an older copy never lands
// after a newer one. A request that must not reach the cloud before a write
// waits for that write's ticket in its own task.
class recoveryWriter {
 public:
  class ticket {
   public:
    // The write's outcome; the context's error when it ends first.
    base::Status wait(const base::Context& ctx) const;
    // None while the write is queued.
    std::optional<base::Status> outcome() const;

   private:
    friend class recoveryWriter;
    mutable std::mutex mu_;
    std::optional<base::Status> st_;
    base::Signal done_;
  };
  using Write = std::function<base::Status(const base::Context&)>;

  // wrote runs on the writer's task after each write (a redraw).
  explicit recoveryWriter(std::function<void()> wrote = {}) : wrote_(std::move(wrote)) {}
  ~recoveryWriter();
  recoveryWriter(const recoveryWriter&) = delete;
  recoveryWriter& operator=(const recoveryWriter&) = delete;

  std::shared_ptr<const ticket> queue(Write w);
  // Blocks until every write queued so far is made.
  void waitWritten();

 private:
  void writeAll();

  std::function<void()> wrote_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<std::pair<Write, std::shared_ptr<ticket>>> writes_;
  bool writing_ = false;
  base::WaitGroup task_;
};

// A read of the saved record queued on the writer: made after every write
// queued before it, so it never sees the row older than the frame left it.
class recoveryLoad {
 public:
  using Got = base::Result<std::optional<::viza::checkout::PosPayRecovery>>;
  // Queues the read of host's record for the signed-in cashier and store.
  static std::shared_ptr<recoveryLoad> queue(recoveryWriter& writer,
                                             std::shared_ptr<PosPayHost> host);
  // The read has been made.
  bool ready() const { return done_->outcome().has_value(); }
  // Blocks until it is made (from a task); false when the context ends
  // first.
  bool wait(const base::Context& ctx) const { return done_->wait(ctx).ok() || ready(); }
  // What was read; only once ready.
  Got got() const;

 private:
  std::shared_ptr<const recoveryWriter::ticket> done_;
  // Written by the writer before done_ is raised.
  std::shared_ptr<std::optional<Got>> got_;
};

// The outcome of one request.
struct appPaymentResult {
  std::optional<std::vector<::viza::checkout::PaymentMethod>> methods;
  std::optional<::viza::checkout::PosPaySession> session;
  std::optional<::viza::checkout::PosPayCapability> capability;
  std::optional<::viza::checkout::PosPayLookup> lookup;
  std::optional<::viza::checkout::OrderDetail> detail;
  std::optional<base::Error> err;
  bool collected = false;
  bool shown = false;
  // The outcome of the save the request waited for; when it failed nothing
  // was sent and notSaved is the line to show.
  std::optional<base::Status> saved;
  std::string notSaved;
  // The outcome of a clear or completion the frame waited for (afterWrite).
  std::optional<base::Status> written;
  // The saved record read for a checkout that held none.
  std::shared_ptr<const recoveryLoad> loaded;
};

// A queue of one; never waits.
class appPaymentResults {
 public:
  // False when one is already waiting (it is kept).
  bool put(appPaymentResult r);
  std::optional<appPaymentResult> take();

 private:
  std::mutex mu_;
  std::optional<appPaymentResult> slot_;
};

// Money text of minor units, always in naira.
std::string appPaymentMoney(int64_t minor);

// Reads a typed collection amount into minor units: a positive whole number
// of minor units no larger than remainder; none otherwise.
std::optional<int64_t> collectionMinor(std::string_view text, int64_t remainder);

// A till address as a QR code: level H, automatic mode, black on white,
// 320 × 320 pixels without smoothing.
base::Result<base::Image> EncodeTillQR(std::string_view url);

// What the realtime callback may touch: shared atomics only.
struct appPaymentWatch {
  std::atomic<int64_t> hintRevision{0};
  std::atomic<bool> reconnected{false};
};

class appPayment {
 public:
  // flow null: the display-only QR.
  appPayment(PaymentFlow* flow, std::optional<::viza::checkout::PosPayRecovery> record);
  ~appPayment();
  appPayment(const appPayment&) = delete;
  appPayment& operator=(const appPayment&) = delete;

  PaymentFlow* flow;
  // The action's subject: this checkout.
  const std::string id;
  std::optional<::viza::checkout::PosPayRecovery> record;
  std::optional<::viza::checkout::PosPaySession> session;
  std::shared_ptr<appPaymentResults> results = std::make_shared<appPaymentResults>();
  bool busy = false;
  std::string err;
  std::chrono::steady_clock::time_point lastPoll{};
  std::optional<::viza::checkout::PosPayLookup> lookup;
  components::TextField phone;
  components::TextField amount;
  std::string phoneValue;
  int64_t method = 0;
  // The amount and method a refused collection was typed with: the refusal
  // stands until one of them changes, whatever the session's polls answer.
  std::string refusedAmount;
  int64_t refusedMethod = 0;
  std::vector<gui::Clickable> methodButtons;
  std::map<std::string, gui::Clickable> refundButtons;
  gui::Clickable check, invite, collect, cancel, retry, done;
  gui::ImageRef qr;
  bool qrReady = false;
  std::string qrEncodedURL;
  components::Tween qrReveal;
  bool qrRevealPending = false;
  gui::ImageRef brandLogo;
  gui::Point brandLogoSize;
  std::string brandLogoName;
  gui::List list;
  bool shown = false;
  bool persisted = true;
  bool hidden = false;
  bool ordinarySubmit = false;
  bool recoverOptional = false;
  std::shared_ptr<appPaymentWatch> watch = std::make_shared<appPaymentWatch>();
  std::string watchID;
  std::function<void()> unwatch;
  gui::Clickable back;
  gui::Clickable continuePayment;
  gui::Clickable retryQR;
  std::function<void()> onCancelled;
  bool cancelling = false;
  // What to do on the frame once the queued clear or completion is made;
  // writing while it is queued.
  std::function<void(const base::Status&)> afterWrite;
  bool writing = false;
  // The last save queued, and whether one of this checkout's saves is known
  // to have been made.
  std::shared_ptr<const recoveryWriter::ticket> lastSave;
  bool confirmedSave = false;
  // Saves no request waits for (the session adopted from an answer): their
  // failure is shown with its line when the writer has made them.
  std::vector<std::pair<std::shared_ptr<const recoveryWriter::ticket>, std::string>> unconfirmed;

  void run(std::function<appPaymentResult(const base::Context&)> request);
  // A request's work is running (busy stays until receive takes its result).
  bool requestRunning() const { return action_ && action_->Busy(); }
  // Stops the request action and waits for its work (the flow's Stop).
  void stopRequests();
  // Reads the saved record as this checkout's one request (it holds none):
  // receive adopts it, or drops the checkout when the row is gone.
  void load();
  // Queues a save of the record as it is now (a failure is logged as
  // failLog when given); null without a record or host.
  std::shared_ptr<const recoveryWriter::ticket> save(std::string_view failLog = {});
  // Runs request once the save has been made; when it failed nothing is
  // sent and `err` becomes notSaved (empty: the request goes anyway).
  void runAfter(std::shared_ptr<const recoveryWriter::ticket> saved, std::string_view notSaved,
                std::function<appPaymentResult(const base::Context&)> request);
  // Queues w and, as one request, waits for it; then runs on the frame.
  void writeThen(recoveryWriter::Write w, std::function<void(const base::Status&)> then);
  // Forgets a checkout the cloud never saw: nothing to delete when it was
  // never saved; refused ("checkout must be resolved before clearing") once
  // a pay session is known. Then runs then.
  void clearUnexposedThen(std::function<void(const base::Status&)> then);
  // Deletes the saved record, then runs then.
  void clearThen(std::function<void(const base::Status&)> then);
  void refresh();
  void finish();
  void receive();
  gui::Dimensions layout(gui::Context& ctx, const gui::Theme& th);
  void suspend();
  void watchUpdates();
  bool refreshDue(std::chrono::steady_clock::time_point now) const;
  void closeUpdates();

  // Money may already have moved.
  bool hasPaymentActivity() const;
  // The customer has not engaged with it.
  bool untouched() const;
  // The error line refuses what the cashier typed or chose; nothing was sent.
  bool inputRefused() const;
  bool customerRecognised() const;
  // Encodes the address when it differs from the one shown; false when the
  // encoding failed (the old image stays).
  bool showTillURL(const std::string& url);

  gui::Dimensions layoutQRCode(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutRecognisedCustomer(gui::Context& ctx, const gui::Theme& th);

 private:
  // Starts request as the action's run; busy until receive takes its
  // result. A write's deadline answers as the write's failure.
  void start(std::function<appPaymentResult(const base::Context&)> request, bool write = false);
  void adoptLoaded(const recoveryLoad& load);
  gui::Dimensions layoutScreen(gui::Context& ctx, const gui::Theme& th,
                               const std::vector<::viza::checkout::PaymentMethod>& all);
  void complete(const ::viza::checkout::OrderDetail& order);
  void completed(const ::viza::checkout::OrderDetail& order);
  void checkUnconfirmed();
  void collectAtTill();
  void leaveToTillPayment();
  void rebuildMethodButtons();
  bool scopeChanged() const;
  void ensureBrandLogo(std::string_view brand);
  // Names and the host as the flow sees them; safe without a flow.
  ::viza::checkout::PosPayService* service() const;
  std::string storeID() const;
  std::string actorID() const;
  ::viza::checkout::CustomerBrandInfo brand() const;
  std::vector<::viza::checkout::PaymentMethod> methods() const;
  std::chrono::steady_clock::time_point now() const;

  // Null without a flow (the display-only QR). Shared with the flow's
  // list, so that its Stop reaches it from any thread.
  std::shared_ptr<gui::Action<appPaymentResult>> action_;
};

}  // namespace viza::ui::checkout
