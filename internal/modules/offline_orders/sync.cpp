/*
 * Replays stored receipt jobs and offline sales to the cloud in batches. A timer, a bus event or a
 * manual request leads to Passes::RunNow, which runs one pass at a time; the pass lists unsynced
 * rows, sends them in turn and writes each outcome back to the repository. Rows not settled stay
 * in the repository for a later pass, so no queue is held in memory. Start must come before Kick
 * has any effect, and Stop closes the event gates, cancels the shared context and then waits for
 * the tasks.
 */
#include "internal/modules/offline_orders/sync.h"

#include <fmt/format.h>

#include "internal/base/timeutil.h"
#include "internal/modules/auth/topics.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/connect/reachability.h"
#include "internal/modules/connect/topics.h"
#include "internal/modules/connect/ws_client.h"
#include "internal/modules/print/receipt_jobs.h"

namespace viza::offline_orders {

namespace internal {

void Passes::Start(const base::Context& ctx, events::Bus* bus,
                   const events::Topic<std::string>& topic,
                   std::function<base::Status(const base::Context&, const std::string&)> handler) {
  // The gate is captured by shared pointer, so a delivery that comes after this object is gone
  // still finds a closed gate and does not reach the handler, which points into the replayer.
  if (bus != nullptr && !unsubscribe_) {
    unsubscribe_ = bus->Subscribe(topic, [gate = gate_, handler = std::move(handler)](
                                             const base::Context& c, const std::string& payload) {
      return gate->Run([&] { return handler(c, payload); });
    });
  }
  std::lock_guard lock(mu_);
  // A second Start while running adds neither a loop nor a subscription.
  if (running_) return;
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  running_ = true;
  // Tasks are added under mu_ while running_ is true. Stop clears running_ under the same lock
  // before it waits, so no task can join the group once the wait has begun.
  wg_.Go(name_, [this, c] {
    // The first timed pass comes one interval after Start.
    while (c.WaitFor(interval_)) RunNow(c);
  });
}

void Passes::Kick(std::function<void(const base::Context&)> before) {
  std::lock_guard lock(mu_);
  if (!running_) return;
  // Copied under the lock, as the task runs after the lock is released.
  base::Context c = ctx_;
  wg_.Go(name_ + "-pass", [this, c, before = std::move(before)] {
    // Runs outside passMu_, so it may overlap a pass already under way. The pass that follows it
    // starts later and sees what it changed.
    if (before) before(c);
    RunNow(c);
  });
}

void Passes::RunNow(const base::Context& ctx) {
  // Kicks are not merged: three during a long pass leave three tasks waiting here, each running
  // its own pass in turn. The mutex is not recursive, so a pass must not call RunNow.
  std::lock_guard pass(passMu_);
  // Checked after the lock is taken, so a task that waited here through a Stop leaves without
  // starting a pass.
  if (ctx.Done() || !pass_) return;
  pass_(ctx);
}

bool Passes::Stop() {
  // Closed before mu_ is taken, because a handler still being delivered may be inside Kick and
  // need that lock to finish.
  gate_->Close();
  if (unsubscribe_) {
    unsubscribe_();
    unsubscribe_ = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    // A repeated Stop, such as the one from a destructor, ends here, and the caller logs nothing.
    if (!running_) return false;
    running_ = false;
    cancel_();
  }
  // Waited for without mu_, so a Kick from another thread returns at once instead of blocking
  // until the passes end. Must not be called from within a pass, which would wait for itself.
  wg_.Wait();
  return true;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Receipts

OfflineSync::OfflineSync(print::ReceiptJobRepo& jobRepo, connect::WSClient& channel,
                         connect::APIClient& api, std::shared_ptr<events::Bus> bus,
                         base::Logger logger, SyncOptions opts)
    : jobRepo_(jobRepo),
      channel_(channel),
      api_(api),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      passes_("offline-receipt-sync", opts.Interval) {
  // The callback holds this object's address, one reason the class cannot be copied. It is set
  // here so that it is in place before Start can launch the loop.
  passes_.SetPass([this](const base::Context& c) { pass(c); });
}

OfflineSync::~OfflineSync() { Stop(); }

void OfflineSync::Start(const base::Context& ctx) {
  passes_.Start(ctx, bus_.get(), connect::kTopicConnectionChanged,
                [this](const base::Context& c, const std::string& state) {
                  return onConnectionChanged(c, state);
                });
  logger_.Info("offline sync started");
}

void OfflineSync::Stop() {
  if (passes_.Stop()) logger_.Info("offline sync stopped");
}

base::Status OfflineSync::onConnectionChanged(const base::Context&, const std::string&) {
  // The channel's own state, not the event's: it may have moved on since.
  if (channel_.State() != connect::kStateConnected) return base::OkStatus();
  logger_.Info("connection restored, syncing offline receipt jobs");
  // The pass runs on a task of its own, so the bus delivery is not held up by network calls.
  passes_.Kick();
  return base::OkStatus();
}

void OfflineSync::syncOnce(const base::Context& ctx) { passes_.RunNow(ctx); }

void OfflineSync::pass(const base::Context& ctx) {
  // Timed passes come whether or not the channel is up. Leaving here keeps an outage from using up
  // the jobs' attempts.
  if (channel_.State() != connect::kStateConnected) return;
  auto jobs = jobRepo_.ListUnsynced(ctx, maxBatch_);
  if (!jobs.ok()) {
    logger_.Error("failed to list unsynced receipt jobs", {{"error", jobs.error()}});
    return;
  }
  if (jobs->empty()) return;
  logger_.Info("syncing offline receipt jobs", {{"count", jobs->size()}});
  int synced = 0;
  for (const print::ReceiptJob& job : *jobs) {
    connect::SyncReceiptJobRequest req;
    // The key is stored with the job, so a repeated report carries the same one as the first.
    req.IdempotencyKey = job.IdempotencyKey;
    req.Kind = "customer_receipt";
    req.Payload = job.Payload;
    req.PrinterID = job.PrinterID;
    req.StationID = job.StationID;
    req.PrintedAt = base::FormatRFC3339(job.UpdatedAt);
    base::Status st = api_.SyncReceiptJobDirect(ctx, req);
    if (!st.ok()) {
      // Cut short by Stop: not the cloud's failure, so no attempt is spent.
      if (ctx.Done()) return;
      // A refused credential refuses every report alike: no job is at fault,
      // so none spends an attempt, and staff hear of it once.
      if (auto* api = base::As<connect::APIError>(st.error());
          api != nullptr && api->StatusCode == 401) {
        if (!refusedSaid_) {
          // Set before publishing, so staff are told once even if refusals go on for many passes.
          // Five refused passes in a row give one error line and one event; after a report
          // succeeds, the next refusal is told again.
          refusedSaid_ = true;
          logger_.Error("receipt sync refused: the cloud does not accept this till's credential",
                        {{"error", st.error()}, {"hint", "pair this till again"}});
          if (bus_ != nullptr) {
            if (base::Status p = bus_->Publish(ctx, kTopicReceiptSyncRefused,
                                               std::string(kReceiptSyncRefusedText));
                !p.ok()) {
              logger_.Warn("receipt sync refusal not announced", {{"error", p.error()}});
            }
          }
        }
        // Ends the whole batch, since the remaining jobs would be sent with the same credential.
        // Jobs already marked synced in this pass stay so.
        return;
      }
      base::Status counted = jobRepo_.IncrementSyncAttempts(ctx, job.ID, st.error().Message());
      if (!counted.ok()) {
        logger_.Warn("failed to record receipt job sync attempt",
                     {{"job_id", job.ID}, {"error", counted.error()}});
      }
      // SyncAttempts was read before the increment above, so one is added to match. A job listed
      // with 8 gives 9 and a warning; one listed with 9 gives 10, the maximum, and the error. The
      // choice affects only the log line.
      int n = job.SyncAttempts + 1;
      if (n < kMaxReceiptSyncAttempts) {
        logger_.Warn("failed to sync receipt job",
                     {{"job_id", job.ID}, {"attempt", n}, {"error", st.error()}});
      } else {
        logger_.Error("receipt job sync abandoned after max attempts",
                      {{"job_id", job.ID}, {"attempts", n}, {"error", st.error()}});
      }
      // A failure of one job does not hold back the rest of the batch.
      continue;
    }
    // Cleared before the local mark is tried: the cloud took the report, so the credential works
    // even if the database write fails.
    refusedSaid_ = false;
    if (base::Status marked = jobRepo_.MarkSynced(ctx, job.ID); !marked.ok()) {
      logger_.Error("failed to mark receipt job as synced",
                    {{"job_id", job.ID}, {"error", marked.error()}});
      // The report did arrive but the job stays unsynced, so it may be sent again under the same
      // idempotency key. It is left out of the synced count.
      continue;
    }
    ++synced;
  }
  if (synced > 0) {
    logger_.Info("synced offline receipt jobs", {{"synced", synced}, {"total", jobs->size()}});
  }
}

// ---------------------------------------------------------------------------
// Orders

OfflineOrderSync::OfflineOrderSync(checkout::offline::Repo* repo, checkout::OrderService* orders,
                                   std::shared_ptr<connect::Reachability> reachability,
                                   std::shared_ptr<events::Bus> bus, base::Logger logger,
                                   SyncOptions opts)
    : repo_(repo),
      orders_(orders),
      reachability_(std::move(reachability)),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      retryBackoff_(opts.RetryBackoff),
      signedIn_(std::move(opts.SignedIn)),
      passes_("offline-order-sync", opts.Interval) {
  passes_.SetPass([this](const base::Context& c) { pass(c); });
}

// Stop also closes the login gate, which the destructor of passes_ knows nothing about.
OfflineOrderSync::~OfflineOrderSync() { Stop(); }

void OfflineOrderSync::Start(const base::Context& ctx) {
  passes_.Start(ctx, bus_.get(), connect::kTopicReachabilityChanged,
                [this](const base::Context& c, const std::string& payload) {
                  return onReachabilityChanged(c, payload);
                });
  // Subscribed apart from passes_, which handles a single string topic, and therefore with a gate
  // of its own. The loop is started first, so a sign-in arriving at once finds Kick ready to work.
  if (bus_ != nullptr && !loginUnsub_) {
    loginUnsub_ = bus_->Subscribe(
        auth::kTopicUserLoggedIn,
        [this, gate = loginGate_](const base::Context&, const auth::UserLoggedInPayload&) {
          return gate->Run([this] {
            passes_.Kick();
            return base::OkStatus();
          });
        });
  }
  logger_.Info("offline order sync started");
}

void OfflineOrderSync::Stop() {
  // Both ways in from the login event are shut before the passes are stopped, so no sign-in asks
  // for a pass while they wind down.
  loginGate_->Close();
  if (loginUnsub_) {
    loginUnsub_();
    loginUnsub_ = nullptr;
  }
  if (passes_.Stop()) logger_.Info("offline order sync stopped");
}

void OfflineOrderSync::TriggerSync() {
  // The requeue runs on the same task just before its pass, so that pass lists the orders put
  // back. Once stopped, Kick does nothing and the failed orders stay as they are.
  passes_.Kick([this](const base::Context& c) { requeueFailed(c); });
}

base::Status OfflineOrderSync::onReachabilityChanged(const base::Context&,
                                                     const std::string& payload) {
  // Other states are ignored here. The pass asks reachability_ again itself, as the link may have
  // dropped in the meantime.
  if (payload != "reachable") return base::OkStatus();
  logger_.Info("backend reachable, syncing offline orders");
  passes_.Kick();
  return base::OkStatus();
}

void OfflineOrderSync::syncOnce(const base::Context& ctx) { passes_.RunNow(ctx); }

void OfflineOrderSync::requeueFailed(const base::Context& ctx) {
  if (repo_ == nullptr) return;
  auto n = repo_->RequeueFailed(ctx);
  if (!n.ok()) {
    logger_.Warn("requeue failed offline orders for manual sync failed", {{"error", n.error()}});
    // The pass still follows and posts what is already queued.
    return;
  }
  if (*n == 0) return;
  logger_.Info("requeued failed offline orders for manual sync", {{"count", *n}});
  if (bus_ != nullptr) {
    // Published before the pass starts, so listeners can show the orders as queued again before
    // any has been posted.
    if (base::Status st = bus_->Publish(ctx, checkout::kTopicOfflineOrdersChanged); !st.ok()) {
      logger_.Warn("publish offline orders change failed", {{"error", st.error()}});
    }
  }
}

// The same stored body each time, so the cloud folds a post that did land
// into its first order.
checkout::OfflineSyncResult OfflineOrderSync::post(const base::Context& ctx,
                                                   const checkout::offline::OfflineOrder& row) {
  // With the defaults of three tries and one second, a sale is posted, waits 1 second, is posted
  // again, waits 2 seconds and is posted a last time: at most 3 seconds of waiting per sale. The
  // tries together cost one attempt, since the caller records the outcome once.
  std::chrono::nanoseconds wait = retryBackoff_;
  for (int tries = 1;; ++tries) {
    checkout::OfflineSyncResult r = orders_->SyncOfflineOrder(ctx, row);
    // Synced and rejected are final and returned at once; only a retry outcome goes round again.
    if (r.Outcome != checkout::OfflineSyncOutcomeRetry || tries >= kTriesPerPass) return r;
    // With the link known to be down, further waiting would only delay the rest of the batch.
    if (reachability_ != nullptr && reachability_->DefinitelyOffline()) return r;
    logger_.Warn("offline order re-post not taken yet, trying again",
                 {{"local_ref", row.LocalRef},
                  {"try", tries},
                  {"error", r.Err.has_value() ? r.Err->Message() : std::string()}});
    // False when Stop cancels the context. The retry result is returned, and the caller then sees
    // the cancelled context and leaves the row alone.
    if (!ctx.WaitFor(wait)) return r;
    wait *= 2;
  }
}

void OfflineOrderSync::pass(const base::Context& ctx) {
  // Only a certain offline state holds the pass back. With no reachability object the pass simply
  // tries.
  if (reachability_ != nullptr && reachability_->DefinitelyOffline()) return;
  if (repo_ == nullptr || orders_ == nullptr) return;
  // Posted without a staff session every sale would be refused on this
  // till and spend its attempts until it failed; it waits instead.
  if (signedIn_ && !signedIn_()) return;
  auto rows = repo_->ListUnsynced(ctx, maxBatch_);
  if (!rows.ok()) {
    logger_.Error("failed to list unsynced offline orders", {{"error", rows.error()}});
    return;
  }
  if (rows->empty()) return;
  logger_.Info("syncing offline orders", {{"count", rows->size()}});
  int synced = 0;
  int flagged = 0;
  int failed = 0;
  for (const checkout::offline::OfflineOrder& row : *rows) {
    // Recorded before anything is sent, so a row is never posted while still stored as waiting. If
    // the mark fails, the sale is left for a later pass.
    if (base::Status st = repo_->MarkSyncing(ctx, row.ID); !st.ok()) {
      logger_.Warn("failed to mark offline order syncing", {{"id", row.ID}, {"error", st.error()}});
      continue;
    }
    checkout::OfflineSyncResult r = post(ctx, row);
    std::string errText = r.Err.has_value() ? r.Err->Message() : std::string();
    if (r.Outcome == checkout::OfflineSyncOutcomeSynced) {
      // A synced outcome may come without a result. The id and number are then stored empty and no
      // stock conflict is noted.
      std::string id = r.Result ? r.Result->ID : std::string();
      std::string number = r.Result ? r.Result->OrderNumber : std::string();
      bool stock = r.Result && r.Result->StockConflictPending;
      if (base::Status st = repo_->MarkSynced(ctx, row.ID, id, number, stock); !st.ok()) {
        logger_.Error("failed to mark offline order synced",
                      {{"id", row.ID}, {"error", st.error()}});
        // The cloud has the order but the row does not say so. Posting it again sends the same
        // stored body, which the cloud folds into the first order.
        continue;
      }
      ++synced;
      if (stock) {
        logger_.Warn("offline order synced with a stock shortfall flagged for review",
                     {{"local_ref", row.LocalRef}, {"order_number", number}});
        ++flagged;
      }
    } else if (r.Outcome == checkout::OfflineSyncOutcomeRejected) {
      // A rejection is final for timed passes; requeueFailed is what puts such orders back in the
      // queue.
      if (base::Status st = repo_->MarkFailed(ctx, row.ID, errText); !st.ok()) {
        logger_.Error("failed to mark offline order failed",
                      {{"id", row.ID}, {"error", st.error()}});
      }
      logger_.Error("offline order rejected by backend — needs attention",
                    {{"local_ref", row.LocalRef}, {"error", errText}});
      ++failed;
    } else {
      // Cut short by Stop: the row stays syncing, listed again next time,
      // without spending an attempt.
      if (ctx.Done()) return;
      // Passes on the attempt count read at listing time. The loop then goes on, so one sale the
      // cloud cannot take yet does not block those behind it.
      if (base::Status st = repo_->MarkRetry(ctx, row.ID, row.Attempts, errText); !st.ok()) {
        logger_.Warn("failed to record offline order retry",
                     {{"id", row.ID}, {"error", st.error()}});
      }
    }
  }
  // When every row was only retried or skipped there is no summary and no event. Flagged sales are
  // part of synced: three synced with one short of stock, one rejected and one retried give synced
  // 3, flagged 1, failed 1, total 5.
  if (synced + failed == 0) return;
  logger_.Info(
      "offline order sync complete",
      {{"synced", synced}, {"flagged", flagged}, {"failed", failed}, {"total", rows->size()}});
  if (bus_ != nullptr) {
    // One event for the whole batch, after all rows are written, so a listener that reads the
    // queue finds the final states.
    if (base::Status st = bus_->Publish(ctx, checkout::kTopicOfflineOrdersChanged); !st.ok()) {
      logger_.Warn("publish offline orders change failed", {{"error", st.error()}});
    }
  }
}

}  // namespace viza::offline_orders
