// Station-ticket failover: tickets another till did not confirm, which this
// till prints as a duplicate marked DUPLICATE, at once ("auto") or when staff
// ask ("prompt"). Items are kept in print_failovers so a prompt survives a
// restart, and every change is published on "print.failover.changed".
//
// Thread-safety: every FailoverManager operation may be called from any
// thread; one mutex guards the items, and nothing slow runs under it. Row
// writes of the manager land in the order of the changes they record. Stop
// waits for bus handlers of the manager still running; destroy the manager
// only after Stop (the destructor calls it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/print/cloud/cloud_job.h"
#include "internal/modules/print/model/receipt_payload.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/store/store.h"

namespace viza::print {

// What a raiser hands to FailoverManager::Raise.
struct FailoverRequest {
  std::string JobID;           // empty for a ticket this till failed over itself
  std::string IdempotencyKey;  // the ticket's own key
  std::string StationID;
  std::string StationName;
  std::string OrderNumber;
  std::string HostName;
  std::string Reason;
  std::string Mode;  // "auto", "prompt"; empty: the store's setting
  ReceiptPayload Payload;
};

// One failed-over ticket.
struct FailoverItem {
  std::string JobID;
  std::string IdempotencyKey;
  std::string StationID;
  std::string StationName;
  std::string OrderNumber;
  std::string HostName;
  std::string Reason;
  std::string Mode;
  ReceiptPayload Payload;

  std::string ID;     // "job:<JobID>" or "local:<IdempotencyKey>"
  std::string State;  // "pending", "printing", "printed", "failed", "dismissed"
  std::string Error;
  base::Time CreatedAt{};
  base::Time UpdatedAt{};
  bool PrinterProblem = false;
  int attempts = 0;
  std::string copyKey;

  std::string ReasonText() const;
};

// Published with a copy of the item after each change.
inline constexpr events::Topic<FailoverItem> kTopicFailoverChanged{"print.failover.changed"};

// The staff text of a reason code; a blank host reads "The station's till".
std::string FailoverReasonText(std::string_view reason, std::string_view hostName);

// What the manager needs of the receipt queue.
class FailoverSubmitter {
 public:
  virtual ~FailoverSubmitter() = default;
  // Withdraws a job not yet handed to the print system; "cancelled" when it was.
  virtual CancelResult CancelUnsubmitted(const base::Context& ctx, std::string_view jobID,
                                         std::string_view reason) = 0;
  // No job under the key is an error that Is store::kNoRows; any other error
  // means the look-up itself failed.
  virtual base::Result<ReceiptJob> JobByKey(const base::Context& ctx, std::string_view key) = 0;
  // The job's state; "" when it cannot be read.
  virtual std::string JobState(const base::Context& ctx, std::string_view jobID) = 0;
  // The ids queued; none without an error when the key printed or is queued.
  virtual base::Result<std::vector<std::string>> Submit(const base::Context& ctx,
                                                        const ReceiptSubmitRequest& req) = 0;
};

// Tells the cloud how a failed-over cloud job ended.
class FailoverReporter {
 public:
  virtual ~FailoverReporter() = default;
  virtual base::Status SendFailoverResult(const base::Context& ctx, std::string_view jobID,
                                          std::string_view action, std::string_view errText) = 0;
};

// The receipt queue as a FailoverSubmitter.
class ReceiptSpoolerSubmitter final : public FailoverSubmitter {
 public:
  explicit ReceiptSpoolerSubmitter(ReceiptSpooler& spooler) : spooler_(spooler) {}

  CancelResult CancelUnsubmitted(const base::Context& ctx, std::string_view jobID,
                                 std::string_view reason) override;
  base::Result<ReceiptJob> JobByKey(const base::Context& ctx, std::string_view key) override;
  std::string JobState(const base::Context& ctx, std::string_view jobID) override;
  base::Result<std::vector<std::string>> Submit(const base::Context& ctx,
                                                const ReceiptSubmitRequest& req) override;

 private:
  ReceiptSpooler& spooler_;
};

struct FailoverManagerOptions {
  FailoverSubmitter* spooler = nullptr;  // null: nothing can be printed here
  FailoverReporter* reporter = nullptr;  // null: nothing is reported
  events::Bus* bus = nullptr;            // null: nothing published or subscribed
  store::Store* db = nullptr;            // null: nothing persisted or restored
  base::Logger logger;
  std::function<std::string()> modeFn;     // the store's failover mode
  std::function<std::string()> storeName;  // the signed-in store's name
  const base::Clock* clock = nullptr;      // null: the system clock
};

class FailoverManager {
 public:
  explicit FailoverManager(FailoverManagerOptions opts);
  ~FailoverManager();
  FailoverManager(const FailoverManager&) = delete;
  FailoverManager& operator=(const FailoverManager&) = delete;

  // Restores from the table, then subscribes.
  void Start();
  // Unsubscribes, waiting for handlers already running.
  void Stop();

  // Raise, PrintHere and Dismiss write, submit and report under ctx.
  // True when a new item was created.
  bool Raise(const base::Context& ctx, const FailoverRequest& req);
  // Prints a duplicate of a "pending" or "failed" item.
  base::Status PrintHere(const base::Context& ctx, std::string_view id);
  base::Status Dismiss(const base::Context& ctx, std::string_view id);
  // Removes a settled or failed item from memory.
  void Clear(std::string_view id);
  std::vector<FailoverItem> Items();
  // Items that are "pending" or "failed".
  int PendingCount();

  void SetModeFunc(std::function<std::string()> fn);
  void SetStoreNameFunc(std::function<std::string()> fn);
  void SetStore(store::Store* db);

 private:
  struct Resolved {
    base::Time at{};
    std::string state;
    std::string jobID;
  };
  // A copy of an item for the table, with its place in the order of changes.
  struct Change {
    FailoverItem item;
    uint64_t seq = 0;
    store::Store* db = nullptr;
  };
  struct HandlerGate;
  using ItemPtr = std::shared_ptr<FailoverItem>;

  base::Time now() const { return clock_.Now(); }
  Change changeLocked(const FailoverItem& item);
  void pruneLocked(base::Time now);
  void removeLocked(const ItemPtr& item);
  ItemPtr findLocked(std::string_view id) const;

  // Does nothing when the item has left memory.
  base::Status finish(const base::Context& ctx, const ItemPtr& item, const std::string& state,
                      const std::string& text);
  // The item is in memory under its id; releases the lock.
  base::Status finishLocked(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                            const ItemPtr& item, const std::string& state, const std::string& text);
  base::Status settleFromSpooler(const base::Context& ctx, const ItemPtr& item,
                                 const std::string& copyKey, bool justSubmitted);
  void markPrinterProblem(const base::Context& ctx, const std::string& copyKey,
                          const std::string& text);
  void restore();

  void onCloudFailover(const CloudFailover& cf);
  void onCopyDone(const ReceiptJobEvent& e, const std::string& state);
  void onCopyRetrying(const ReceiptJobEvent& e);

  void persist(const base::Context& ctx, const Change& c);
  void deletePersisted(const base::Context& ctx, store::Store* db, const std::string& id,
                       uint64_t seq);
  void publish(const base::Context& ctx, const FailoverItem& item);
  void report(const base::Context& ctx, const std::string& jobID, const std::string& action,
              const std::string& text);

  FailoverSubmitter* spooler_;
  FailoverReporter* reporter_;
  events::Bus* bus_;
  base::Logger logger_;
  const base::Clock& clock_;

  std::mutex mu_;
  store::Store* db_;
  std::function<std::string()> modeFn_;
  std::function<std::string()> storeName_;
  std::vector<ItemPtr> items_;
  std::unordered_map<std::string, ItemPtr> byKey_;
  std::unordered_map<std::string, ItemPtr> byLocal_;
  std::unordered_map<std::string, Resolved> resolved_;
  uint64_t changeSeq_ = 0;

  // Orders row writes: a write older than the last one of its row is dropped.
  std::mutex writeMu_;
  std::unordered_map<std::string, uint64_t> written_;

  // The manager's own work (bus events, restoring) runs under this; it ends
  // with the manager.
  base::Context life_;
  base::CancelFunc cancelLife_;

  std::mutex subMu_;
  std::shared_ptr<HandlerGate> gate_;
  std::vector<events::Unsubscribe> unsubs_;
};

}  // namespace viza::print
