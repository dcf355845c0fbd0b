// The two replayers that report to the cloud what happened while it could
// not be reached: OfflineSync reports receipt jobs printed from a local
// source; OfflineOrderSync re-posts the sales captured offline and records
// each outcome in the offline order queue.
//
// Each works in passes: every 2 minutes on its loop task, at once when the
// link comes back (an event), and for orders when staff ask (TriggerSync).
// Passes of one replayer run one at a time, so an item is never posted by
// two passes at once nor a failure counted twice. Every pass runs under the
// replayer's lifetime context, and Stop waits for all of them.
//
// Ownership: the repositories, clients and services given must outlive the
// replayer. Thread-safety: Start and Stop are called once each from one
// thread; TriggerSync, the handlers and syncOnce may be called from any.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"

namespace viza::print {
class ReceiptJobRepo;
}  // namespace viza::print
namespace viza::connect {
class APIClient;
class Reachability;
class WSClient;
}  // namespace viza::connect
namespace viza::checkout {
class OrderService;
struct OfflineSyncResult;
namespace offline {
class Repo;
struct OfflineOrder;
}  // namespace offline
}  // namespace viza::checkout

namespace viza::offline_orders {

inline constexpr std::chrono::seconds kSyncInterval{120};
// The cloud refused this till's credential for the receipt reports (401):
// once per refusal spell, with the sentence staff see.
inline constexpr events::Topic<std::string> kTopicReceiptSyncRefused{
    "offline.receipt_sync.refused"};
inline constexpr std::string_view kReceiptSyncRefusedText =
    "The cloud no longer accepts this till's pairing, so printed receipts are not being "
    "reported. Pair this till again from the pairing screen; the receipts are kept and go once "
    "it is paired.";
inline constexpr int kMaxBatch = 100;
// Reports a receipt job gets before it is abandoned.
inline constexpr int kMaxReceiptSyncAttempts = 10;

namespace internal {
// The loop, the event and manual passes and their one-at-a-time rule, and
// the bus event that asks for a pass.
class Passes {
 public:
  Passes(std::string name, std::chrono::nanoseconds interval)
      : name_(std::move(name)), interval_(interval) {}
  ~Passes() { Stop(); }
  // Set once, before any other call.
  void SetPass(std::function<void(const base::Context&)> pass) { pass_ = std::move(pass); }
  // Subscribes handler to topic (when there is a bus) and starts the loop.
  void Start(const base::Context& ctx, events::Bus* bus, const events::Topic<std::string>& topic,
             std::function<base::Status(const base::Context&, const std::string&)> handler);
  // Runs pass once on a task of its own; nothing once stopped.
  void Kick(std::function<void(const base::Context&)> before = nullptr);
  // Unsubscribes, waits out a handler being delivered, ends every pass.
  // Gives whether it was running.
  bool Stop();
  // Runs the pass on the caller's thread, after any running one.
  void RunNow(const base::Context& ctx);

 private:
  const std::string name_;
  const std::chrono::nanoseconds interval_;
  std::mutex mu_;  // guards running_, ctx_, cancel_ and additions to wg_
  bool running_ = false;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::function<void(const base::Context&)> pass_;
  std::mutex passMu_;  // one pass at a time
  base::WaitGroup wg_;
  events::Unsubscribe unsubscribe_;
  // Closed by Stop, so a late delivery leaves the replayer alone.
  std::shared_ptr<events::HandlerGate> gate_ = std::make_shared<events::HandlerGate>();
};
}  // namespace internal

// A re-post the cloud answered "not now" (or never answered) is tried again
// within the pass this many times in all, after a wait that doubles from
// kRetryBackoff, before the pass leaves it for the next one.
inline constexpr int kTriesPerPass = 3;
inline constexpr std::chrono::seconds kRetryBackoff{1};

struct SyncOptions {
  std::chrono::nanoseconds Interval = kSyncInterval;
  std::chrono::nanoseconds RetryBackoff = kRetryBackoff;
  // Whether a staff member is signed in: the cloud takes orders only under a
  // staff session, so without one a pass posts nothing and spends no
  // attempt. Null: always.
  std::function<bool()> SignedIn;
};

class OfflineSync {
 public:
  // bus may be null (no event passes).
  OfflineSync(print::ReceiptJobRepo& jobRepo, connect::WSClient& channel, connect::APIClient& api,
              std::shared_ptr<events::Bus> bus, base::Logger logger, SyncOptions opts = {});
  ~OfflineSync();
  OfflineSync(const OfflineSync&) = delete;
  OfflineSync& operator=(const OfflineSync&) = delete;

  void Start(const base::Context& ctx);
  void Stop();
  // The handler of "connect.connection.changed"; never fails.
  base::Status onConnectionChanged(const base::Context& ctx, const std::string& state);
  // One pass on the caller's thread (after any running one).
  void syncOnce(const base::Context& ctx);

 private:
  void pass(const base::Context& ctx);

  print::ReceiptJobRepo& jobRepo_;
  connect::WSClient& channel_;
  connect::APIClient& api_;
  std::shared_ptr<events::Bus> bus_;
  base::Logger logger_;
  int maxBatch_ = kMaxBatch;
  // Said once until a report goes through again; pass task only.
  bool refusedSaid_ = false;
  internal::Passes passes_;
};

class OfflineOrderSync {
 public:
  // repo or orders null: passes do nothing. reachability and bus may be null.
  OfflineOrderSync(checkout::offline::Repo* repo, checkout::OrderService* orders,
                   std::shared_ptr<connect::Reachability> reachability,
                   std::shared_ptr<events::Bus> bus, base::Logger logger, SyncOptions opts = {});
  ~OfflineOrderSync();
  OfflineOrderSync(const OfflineOrderSync&) = delete;
  OfflineOrderSync& operator=(const OfflineOrderSync&) = delete;

  void Start(const base::Context& ctx);
  void Stop();
  // "Sync now": failed orders back to the queue, then a pass, on a task of
  // its own. Returns at once.
  void TriggerSync();
  // The handler of "connect.reachability.changed"; never fails.
  base::Status onReachabilityChanged(const base::Context& ctx, const std::string& payload);
  void syncOnce(const base::Context& ctx);

 private:
  void pass(const base::Context& ctx);
  void requeueFailed(const base::Context& ctx);
  checkout::OfflineSyncResult post(const base::Context& ctx,
                                   const checkout::offline::OfflineOrder& row);

  checkout::offline::Repo* repo_;
  checkout::OrderService* orders_;
  std::shared_ptr<connect::Reachability> reachability_;
  std::shared_ptr<events::Bus> bus_;
  base::Logger logger_;
  std::chrono::nanoseconds retryBackoff_;
  std::function<bool()> signedIn_;
  // A sign-in starts a pass at once; closed by Stop.
  std::shared_ptr<events::HandlerGate> loginGate_ = std::make_shared<events::HandlerGate>();
  events::Unsubscribe loginUnsub_;
  int maxBatch_ = kMaxBatch;
  internal::Passes passes_;
};

}  // namespace viza::offline_orders
