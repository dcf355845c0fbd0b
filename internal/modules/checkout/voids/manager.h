// VoidManager keeps this till's void records in memory, writes every change
// to the database and drives them to the cloud: restore at start, one
// background task (a sync pass every 30 s and on every wake-up), four bus
// handlers, the screens' queries, ApplyWire for whatever the cloud says,
// and the VOID slip.
//
// Ownership: made by NewVoidManager as a shared object. Bus handlers hold it
// only weakly and keep it alive while they run, since unsubscribing does not
// wait for a handler already running. Every dependency in VoidDeps must
// outlive the manager.
//
// Thread-safety: every public operation may be called from any thread. Locks
// are taken in one order: syncMu_, then persistMu_, then mu_. mu_ guards the
// maps only and is never held across a database statement, cloud call, bus
// publish or print. No dependency is called while mu_ is held, so a
// dependency may itself wait on a lock or the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/analytics/facade.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/voids/record.h"
#include "internal/modules/checkout/voids/table.h"
#include "internal/modules/print/model/receipt_payload.h"
#include "internal/modules/print/receipt_spooler.h"

namespace viza::connect {
struct APIError;
class APIClient;
}  // namespace viza::connect

namespace viza::checkout::voids {

// Published after every change the screens show. No payload.
inline constexpr events::Topic<void> kTopicVoidsChanged{"checkout.voids.changed"};

// Final refusals of the cloud, shared so that callers compare by identity.
inline constexpr base::Sentinel kAlreadyCancelled{"this order is already cancelled"};
inline constexpr base::Sentinel kVoidInProgress{"this order already has a void in progress"};
inline constexpr base::Sentinel kMarketplaceUseReject{
    "use Reject in Incoming orders for marketplace orders"};
inline constexpr base::Sentinel kPosPayBound{
    "this sale was paid in the app; reverse it from the app payment"};
inline constexpr base::Sentinel kRefundExists{
    "This sale already has a refund. Ask a manager to handle it in Vuzur."};

// Refusals of a request before anything is recorded.
inline constexpr base::Sentinel kNoStoreSelected{"no store selected"};
// A confirmation refused because the record is gone.
inline constexpr base::Sentinel kVoidGone{"this void is no longer on this till"};

// The error of a final refusal code, or nullptr for any other code.
const base::Sentinel* refusalSentinel(std::string_view code);
// The sentence stored in a record when the send queue meets the refusal.
std::string refusalSentence(std::string_view code);
// The refusal's shared error; for any other code a plain error with the
// answer's staff-readable sentence (not wrapping the APIError).
base::Error refusalError(const connect::APIError& e);
// A 400, or a 409 with a refusal code: the answer is final.
const connect::APIError* finalAPIError(const base::Error& err);
// A 404 or 410: the cloud does not know the void.
const connect::APIError* strandedVoidError(const base::Error& err);

// The cloud calls of the voids: raw JSON answers.
class VoidAPI {
 public:
  virtual ~VoidAPI() = default;
  virtual base::Status Get(const base::Context& ctx, std::string_view path, std::string* raw) = 0;
  virtual base::Status Post(const base::Context& ctx, std::string_view path, std::string_view body,
                            std::string* raw) = 0;
};

// The one call an offline void needs: a post that carries the device's
// proof. A VoidAPI may also be one of these; one that is not cannot report
// an offline void.
class deviceProvenPoster {
 public:
  virtual ~deviceProvenPoster() = default;
  virtual base::Status PostWithDeviceProof(const base::Context& ctx, std::string_view path,
                                           std::string_view body, std::string* raw) = 0;
};

// The cloud client as the voids use it, a deviceProvenPoster too. The client
// must outlive the result.
std::unique_ptr<VoidAPI> ClientVoidAPI(connect::APIClient& client);

// Submits a receipt print request; the receipt spooler meets it.
using VoidSlipPrinter = std::function<base::Result<std::vector<std::string>>(
    const base::Context&, const print::ReceiptSubmitRequest&)>;
VoidSlipPrinter SpoolerSlipPrinter(print::ReceiptSpooler& spooler);

// Each member may be absent; an absent one gives an empty or false answer.
struct VoidDeps {
  std::function<analytics::Facade()> Analytics;
  std::function<analytics::Facade()> AnalyticsRoot;
  std::function<VoidAPI*()> API;
  std::function<std::string()> StoreID;
  std::function<std::string()> StoreName;
  std::function<std::string()> Currency;
  std::function<std::string()> DeviceID;
  std::function<VoidActor()> Actor;
  std::function<bool()> Offline;
  VoidSlipPrinter Printer;
  DraftTabManager* Tabs = nullptr;
  // A sale captured offline by its idempotency key; none without an error
  // when there is no such sale. The offline orders repository meets it.
  std::function<base::Result<std::optional<offline::OfflineOrder>>(const base::Context&,
                                                                   std::string_view)>
      OfflineOrders;
  std::function<bool(const base::Context&, const VoidTarget&)> StationSent;
  // The zero time with no error when no shift is open.
  std::function<base::Result<base::Time>(const base::Context&)> ShiftOpenedAt;
  std::function<std::map<std::string, std::string>(const base::Context&,
                                                   const std::vector<std::string>&)>
      StationsFor;
};

// What a void request gives: the record (empty when nothing was recorded,
// the blocking record with kVoidInProgress) and the error for staff.
struct VoidRequestResult {
  VoidRecord Record;
  base::Status Status;
};

struct VoidManagerOptions {
  // Null: the system clock. Must outlive the manager.
  const base::Clock* Clock = nullptr;
};

// A duplicate folded into the record that stays.
struct voidFold {
  VoidRecord keep;
  std::string dupCRID;
  std::vector<VoidReturn> carried;
};

struct shiftMemo {
  base::Time OpenedAt = kZeroTime;
};

class VoidManager : public std::enable_shared_from_this<VoidManager> {
 public:
  struct Private;
  VoidManager(Private, VoidDeps deps, store::Store* db, events::Bus* bus,
              std::optional<base::Logger> logger, VoidManagerOptions opts);
  ~VoidManager();
  VoidManager(const VoidManager&) = delete;
  VoidManager& operator=(const VoidManager&) = delete;

  // Restores the records, subscribes, starts the task and wakes it once.
  void Start(const base::Context& ctx);
  // Unsubscribes, cancels the task and waits for it. Safe without Start.
  void Stop();
  // A wake-up for the task; a burst collapses into one extra pass.
  void Kick();
  // Loads and repairs the records.
  base::Status Restore(const base::Context& ctx);

  // One sync pass at a time: a restore that failed at start, the VOID slips
  // still owed, then (online, somebody signed in) the queued sends, the owed
  // refund confirmations and the poll of voids that may still change.
  void SyncOnce(const base::Context& ctx);

  // Requests. The record is saved before anything is posted; the result
  // holds a copy of it as it stands after the first answer.
  VoidRequestResult RequestOrderVoid(const base::Context& ctx, std::string_view code,
                                     std::string_view note, VoidTarget target);
  VoidRequestResult RequestTabVoid(const base::Context& ctx, std::string_view code,
                                   std::string_view note, const DraftTab& tab);

  base::Result<VoidWire> postOrderVoid(const base::Context& ctx, const VoidRecord& r, bool offline);
  base::Result<VoidWire> postTabVoid(const base::Context& ctx, const VoidRecord& r);
  // What the first answer to a request means.
  VoidRequestResult afterFirstPost(const base::Context& ctx, const base::Result<VoidWire>& answer,
                                   const VoidRecord& r);
  VoidRecord adoptOther(const base::Context& ctx, const VoidWire& other, const VoidRecord& own);
  VoidTarget tabTarget(const base::Context& ctx, const DraftTab& tab);

  // The send queue.
  void sendQueued(const base::Context& ctx);
  void sendOne(const base::Context& ctx, const VoidRecord& copy, const VoidActor& who);
  int streak(std::string_view crid);
  void resetStreak(std::string_view crid);
  void strand(const base::Context& ctx, std::string_view crid, std::string_view text);
  void holdRefusedOffline(const base::Context& ctx, std::string_view crid, std::string_view text);
  void failQueued(const base::Context& ctx, std::string_view crid, std::string_view text);
  bool resolveOfflineSale(const base::Context& ctx, std::string_view crid, std::string_view key);
  void poll(const base::Context& ctx);

  // Refunds handed back at the till.
  base::Status ConfirmReturned(const base::Context& ctx, std::string_view crid,
                               std::string_view paymentID);
  base::Status sendReturned(const base::Context& ctx, std::string_view crid,
                            std::string_view storeID, std::string_view voidID,
                            const VoidReturn& ret);
  void markReturned(const base::Context& ctx, std::string_view crid, std::string_view paymentID);
  void sendOwedReturns(const base::Context& ctx);
  // Hides a settled void notice; an open one stays.
  void Dismiss(std::string_view crid);

  // Queries: deep copies, but for Records: one read-only listing shared
  // between calls until a record, the store or the staff member changes.
  SharedRecords Records();
  std::optional<VoidRecord> Record(std::string_view crid);
  std::optional<VoidRecord> ForOrder(std::string_view orderID, std::string_view orderNumber);
  // False while no restore has succeeded: a sale voided earlier would
  // otherwise look unvoided.
  bool CanVoid(std::string_view orderID, std::string_view orderNumber, std::string_view offlineKey);
  std::optional<VoidRecord> TabVoid(std::string_view tabID);
  bool TabPending(std::string_view tabID);
  bool HasOpen();
  VoidPolicyResult EvaluatePolicy(const base::Context& ctx, const VoidTarget& target);

  // Whatever the cloud says about a void enters the records here.
  void ApplyWire(bool adopt, const VoidWire& wire);
  // Ties a cloud void to the record that asked for it, then applies it.
  void bindWire(std::string_view crid, const VoidWire& wire);

  // The slip payload of a record, without side effects.
  print::ReceiptPayload SlipPayload(const VoidRecord& r);
  void printSlip(const base::Context& ctx, std::string_view crid);
  void retrySlips(const base::Context& ctx);

  // Shared record operations.
  bool claim(std::string_view crid);
  void release(std::string_view crid);
  std::vector<VoidRecord> withPhase(const std::vector<std::string_view>& phases);
  void drop(const base::Context& ctx, std::string_view crid);
  void persist(const base::Context& ctx, VoidRecord copy);
  void markAttempt(const base::Context& ctx, std::string_view crid);
  void trackVoid(const VoidRecord& copy);
  VoidPolicyResult evaluate(const base::Context& ctx, bool strict, const VoidTarget& target);
  std::optional<base::Time> shiftOpenedAt(const base::Context& ctx, const VoidActor& actor);
  std::optional<std::string> deviceID();

  // For tests: the flags and streaks of the sync pass.
  bool forcePollForTesting();
  void setStreaksForTesting(std::string_view crid, int retry, int gone);
  size_t streaksForTesting();

 private:
  friend std::shared_ptr<VoidManager> NewVoidManager(VoidDeps, store::Store*, events::Bus*,
                                                     std::optional<base::Logger>,
                                                     VoidManagerOptions);

  base::Time now() const;
  VoidActor actor();
  std::string storeID();
  VoidAPI* api();
  bool offline();
  void changed();

  void onVoidUpdated(const std::string& raw);
  void onReconnect();
  void subscribe();
  void loop(const base::Context& ctx);

  // With mu_ held.
  const VoidRecord* latestForSaleLocked(std::string_view orderID, std::string_view orderNumber,
                                        std::string_view offlineKey);
  // What adopting a void reads of the dependencies, read before mu_ is
  // taken so that no dependency runs under it.
  struct adoptFacts {
    std::optional<std::string> deviceID;
    std::string storeID;
    std::vector<DraftTab> tabs;
  };
  adoptFacts adoptFactsFor(const VoidWire& w);
  std::string adoptLocked(const VoidWire& w, const adoptFacts& facts);
  // The record of the cloud void w by its id, or null. A cloud that
  // forgot its voids (a restart) numbers them again, so a record of another
  // order (or tab) under the same void id is another void.
  const VoidRecord* byVoidLocked(const VoidWire& w);
  // "adopted-" + the void id, made unique when a record of another sale
  // already holds it.
  std::string adoptedKeyLocked(const VoidWire& w);
  std::vector<VoidReturn> reconcileReturnsLocked(VoidRecord& r);
  voidFold foldLocked(VoidRecord& keep, VoidRecord& dup);
  bool slipDueLocked(const VoidRecord& r) const;
  void finishFold(const base::Context& ctx, const voidFold& fold);
  print::ReceiptPayload slipPayload(const VoidRecord& r);

  VoidDeps deps_;
  voidRepo repo_;
  events::Bus* bus_;
  base::Logger logger_;
  const base::Clock* clock_;

  std::mutex mu_;
  voidTable records_;
  std::map<std::string, std::string, std::less<>> byVoid_;
  std::set<std::string, std::less<>> inflight_;
  bool forcePoll_ = false;
  std::map<std::string, shiftMemo, std::less<>> shifts_;
  std::map<std::string, int, std::less<>> retryStreak_;
  std::map<std::string, int, std::less<>> goneStreak_;

  bool restored_ = false;  // a restore has loaded the table

  // The store and staff member the table's kept listing was made for: the
  // screens ask on every frame.
  struct recordsListing {
    bool made = false;
    std::string store;
    VoidActor who;
  };
  recordsListing listed_;

  std::mutex persistMu_;
  std::mutex syncMu_;
  base::Wake kick_;

  std::mutex lifeMu_;  // Start and Stop
  std::optional<base::CancelFunc> cancel_;
  base::WaitGroup wg_;
  std::vector<events::Unsubscribe> unsubs_;
};

std::shared_ptr<VoidManager> NewVoidManager(VoidDeps deps, store::Store* db, events::Bus* bus,
                                            std::optional<base::Logger> logger,
                                            VoidManagerOptions opts = {});

// The sentence a queued void keeps for a final refusal.
std::string plainRefusal(const connect::APIError& e);
// The wait before an offline void is sent again after n failures in a row.
std::chrono::seconds offlineRetryDelay(int n);
// An offline void the cloud refused, held for a while before the next try.
bool offlineRefused(const VoidRecord& r);

// The refund lines of the slip: one per method, totals to two places.
std::vector<std::string> slipReturnLines(std::string_view currency, const VoidRecord& r);

}  // namespace viza::checkout::voids
