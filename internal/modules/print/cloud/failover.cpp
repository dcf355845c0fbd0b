/*
 * Keeps station tickets that were handed to this till after their own station did not confirm
 * them, and prints a duplicate here or lets staff dismiss them. Raise creates an item, or ties the
 * request to one already known; PrintHere submits a copy to the spooler; the outcome comes back as
 * a bus event or through settleFromSpooler and ends in finishLocked. Items and their indexes are
 * guarded by mu_. A change is copied with a sequence number under that mutex, then stored,
 * published and reported after it is released. Start restores saved items before it subscribes,
 * and Stop waits for running handlers.
 */
#include "internal/modules/print/cloud/failover.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "internal/base/textform.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/modules/print/model/utf8.h"

namespace viza::print {

namespace {

constexpr std::string_view kPending = "pending";
constexpr std::string_view kPrinting = "printing";
constexpr std::string_view kPrinted = "printed";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kDismissed = "dismissed";

// How long a settled outcome is remembered so that the same ticket is refused if raised again.
// restore uses the same span to delete old settled rows.
constexpr auto kResolvedFor = std::chrono::hours(24);
// A settled item leaves items_ after this time, but its resolved_ entry lives on for kResolvedFor,
// so a repeat is still recognised.
constexpr auto kSettledInMemory = std::chrono::minutes(10);
// Items hides a printed ticket after this time, although it stays in memory, and known to Raise,
// until kSettledInMemory has passed.
constexpr auto kPrintedListed = std::chrono::seconds(60);

// The order must match both the sixteen values bound in persist and the Scan call in restore.
// PrinterProblem has no column, so a restored item starts without it.
constexpr std::string_view kColumns =
    "id, job_id, idempotency_key, station_id, station_name, order_number, host_name, reason, "
    "mode, payload, state, error, copy_key, attempts, created_at, updated_at";

// The job id wins when both are present: job 7 with key "a" gives "job:7", and key "a" alone gives
// "local:a". The prefixes keep the two kinds of id apart in byKey_ and resolved_.
std::string ItemID(const FailoverRequest& req) {
  if (!req.JobID.empty()) return "job:" + req.JobID;
  return "local:" + req.IdempotencyKey;
}

// Gives each attempt its own spooler key, so looking up a retry cannot find the job of an earlier
// attempt. For key "a", attempt 1 yields "a-failover" and attempt 2 yields "a-failover-2".
std::string CopyKey(const FailoverItem& item, int attempt) {
  std::string key = item.IdempotencyKey.empty() ? "job-" + item.JobID + "-failover"
                                                : item.IdempotencyKey + "-failover";
  if (attempt >= 2) key += "-" + std::to_string(attempt);
  return key;
}

std::string TimeText(base::Time t) { return base::FormatRFC3339(t, base::TimeFraction::kTrimmed); }

// Text that does not parse yields a default Time instead of an error, so restore keeps the row.
base::Time ParseTime(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  return t.ok() ? *t : base::Time{};
}

// A failed item is not settled: it can be printed again, is not pruned by age and leaves no entry
// in resolved_.
bool IsSettled(std::string_view state) { return state == kPrinted || state == kDismissed; }

}  // namespace

// Lets Stop wait for handlers already running and keeps later deliveries out.
struct FailoverManager::HandlerGate {
  // Handlers hold this shared, so they may run side by side; Stop takes it exclusively and so
  // waits for them.
  std::shared_mutex mu;
  bool open = true;
};

// An unknown reason falls through to the last, general sentence, and a blank host name is replaced
// first: "no_ack" without a host reads "The station's till did not respond".
std::string FailoverReasonText(std::string_view reason, std::string_view hostName) {
  const std::string host = IsBlank(hostName) ? "The station's till" : std::string(hostName);
  if (reason == "no_ack") return host + " did not respond";
  if (reason == "no_host") return "No till is connected to this station's printer";
  if (reason == "offline") return "This till is offline, so it could not send the ticket";
  if (reason == "not_printed") return host + " did not confirm printing";
  if (reason == "relay_error") return "Could not reach Brisko to send the ticket";
  if (reason == "unconfirmed") return host + " did not confirm it in time";
  if (reason == "host_offline") return host + " is offline";
  if (reason == "print_failed") return host + " could not print it";
  if (reason == "printer_error") return host + " has a printer problem";
  return host + " did not confirm the ticket";
}

std::string FailoverItem::ReasonText() const { return FailoverReasonText(Reason, HostName); }

CancelResult ReceiptSpoolerSubmitter::CancelUnsubmitted(const base::Context& ctx,
                                                        std::string_view jobID,
                                                        std::string_view reason) {
  return spooler_.CancelUnsubmitted(ctx, jobID, reason);
}

// Turns the spooler's own not-found error into store::kNoRows, which settleFromSpooler and Dismiss
// test for. Other errors pass through unchanged, because those callers must tell "no such job"
// from "could not look".
base::Result<ReceiptJob> ReceiptSpoolerSubmitter::JobByKey(const base::Context& ctx,
                                                           std::string_view key) {
  auto job = spooler_.JobByKey(ctx, key);
  if (job.ok() || !base::Is(job.error(), kReceiptJobNotFound)) return job;
  return base::WrapWithText(store::kNoRows, job.error().Message());
}

std::string ReceiptSpoolerSubmitter::JobState(const base::Context& ctx, std::string_view jobID) {
  return spooler_.JobState(ctx, jobID);
}

base::Result<std::vector<std::string>> ReceiptSpoolerSubmitter::Submit(
    const base::Context& ctx, const ReceiptSubmitRequest& req) {
  return spooler_.Submit(ctx, req);
}

FailoverManager::FailoverManager(FailoverManagerOptions opts)
    : spooler_(opts.spooler),
      reporter_(opts.reporter),
      bus_(opts.bus),
      logger_(std::move(opts.logger)),
      clock_(opts.clock != nullptr ? *opts.clock : base::DefaultClock()),
      db_(opts.db),
      modeFn_(std::move(opts.modeFn)),
      storeName_(std::move(opts.storeName)) {
  // life_ serves work that has no caller's context: the bus handlers and restore. It stays live
  // until the destructor cancels it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  life_ = ctx;
  cancelLife_ = cancel;
}

// Stop comes first so that running handlers finish with a live context before it is cancelled. An
// earlier call to Stop does no harm, as it leaves no subscriptions and no gate behind.
FailoverManager::~FailoverManager() {
  Stop();
  cancelLife_();
}

// Raise copies the function under mu_ and calls it with the mutex released, so the function itself
// may call back into the manager.
void FailoverManager::SetModeFunc(std::function<std::string()> fn) {
  std::lock_guard lock(mu_);
  modeFn_ = std::move(fn);
}

void FailoverManager::SetStoreNameFunc(std::function<std::string()> fn) {
  std::lock_guard lock(mu_);
  storeName_ = std::move(fn);
}

// A Change carries the store that was set when it was made, so a write already on its way still
// goes to the earlier store. Saved rows are read by Start, not here.
void FailoverManager::SetStore(store::Store* db) {
  std::lock_guard lock(mu_);
  db_ = db;
}

void FailoverManager::Start() {
  // Must precede the subscriptions: it fills byLocal_, without which an outcome for a restored
  // copy would be ignored.
  restore();
  if (bus_ == nullptr) return;
  auto gate = std::make_shared<HandlerGate>();
  // Wraps a handler so that it runs under the shared gate lock and is skipped once the gate is
  // closed. A handler must not call Stop, which would wait for the lock that handler holds. The
  // bus gets an OK status whatever the handler did.
  auto guarded = [gate](auto fn) {
    return [gate, fn = std::move(fn)](const base::Context&, const auto& payload) {
      std::shared_lock lock(gate->mu);
      if (gate->open) fn(payload);
      return base::OkStatus();
    };
  };
  std::vector<events::Unsubscribe> unsubs;
  unsubs.push_back(bus_->Subscribe(
      print::kTopicJobFailover, guarded([this](const CloudFailover& cf) { onCloudFailover(cf); })));
  // A skipped job settles the item as printed, just as a printed one does.
  for (std::string_view status : {kReceiptPrinted, kReceiptSkipped}) {
    unsubs.push_back(bus_->Subscribe(
        ReceiptJobTopic(status),
        guarded([this](const ReceiptJobEvent& e) { onCopyDone(e, std::string(kPrinted)); })));
  }
  unsubs.push_back(bus_->Subscribe(
      ReceiptJobTopic(kReceiptFailed),
      guarded([this](const ReceiptJobEvent& e) { onCopyDone(e, std::string(kFailed)); })));
  unsubs.push_back(
      bus_->Subscribe(ReceiptJobTopic(kReceiptRetrying),
                      guarded([this](const ReceiptJobEvent& e) { onCopyRetrying(e); })));
  std::lock_guard lock(subMu_);
  gate_ = std::move(gate);
  for (auto& u : unsubs) unsubs_.push_back(std::move(u));
}

// Subscriptions and gate are moved out under subMu_ and then used without it, so a second call
// finds nothing to do. The wrapped handlers share ownership of the gate, so a late delivery can
// still check it after this returns.
void FailoverManager::Stop() {
  std::vector<events::Unsubscribe> unsubs;
  std::shared_ptr<HandlerGate> gate;
  {
    std::lock_guard lock(subMu_);
    unsubs.swap(unsubs_);
    gate = std::move(gate_);
  }
  for (auto& u : unsubs) u();
  if (gate != nullptr) {
    // Obtained once the handlers already inside have left; those that come later see open as false
    // and return.
    std::unique_lock lock(gate->mu);
    gate->open = false;
  }
}

// Call with mu_ held. The number fixes the order of changes while the mutex is held, because the
// writes happen after unlocking and may overtake one another.
FailoverManager::Change FailoverManager::changeLocked(const FailoverItem& item) {
  return Change{item, ++changeSeq_, db_};
}

FailoverManager::ItemPtr FailoverManager::findLocked(std::string_view id) const {
  auto it = byKey_.find(std::string(id));
  return it == byKey_.end() ? nullptr : it->second;
}

// Index entries are erased only if they still point to this very item. The argument must not refer
// to an element inside items_ or the maps, since erasing that element would leave the reference
// dangling.
void FailoverManager::removeLocked(const ItemPtr& item) {
  std::erase(items_, item);
  if (auto it = byKey_.find(item->ID); it != byKey_.end() && it->second == item) byKey_.erase(it);
  if (auto it = byLocal_.find(item->copyKey); it != byLocal_.end() && it->second == item) {
    byLocal_.erase(it);
  }
}

void FailoverManager::pruneLocked(base::Time t) {
  std::erase_if(resolved_, [&](const auto& kv) { return t - kv.second.at > kResolvedFor; });
  // Collected first, because removeLocked erases from items_ and would break a loop over it. A
  // ticket printed eleven minutes ago goes here, while its resolved_ entry stays.
  std::vector<ItemPtr> old;
  for (const ItemPtr& item : items_) {
    if (IsSettled(item->State) && t - item->UpdatedAt > kSettledInMemory) old.push_back(item);
  }
  for (const ItemPtr& item : old) removeLocked(item);
  // Drops copy keys whose item is gone or no longer printing. An item must therefore be set to
  // kPrinting in the same hold that indexes its copy.
  std::erase_if(byLocal_, [&](const auto& kv) {
    const ItemPtr& item = kv.second;
    return findLocked(item->ID) != item || item->State != kPrinting;
  });
}

// Returns true when a new item was made, even if its automatic print then failed. A repeat returns
// false, also when the request was merged into an existing item.
bool FailoverManager::Raise(const base::Context& ctx, const FailoverRequest& req) {
  const std::string id = ItemID(req);
  std::string mode = req.Mode;
  // The request's own mode goes first, then the configured function; any value other than "auto"
  // ends up as "prompt".
  if (mode.empty()) {
    std::function<std::string()> modeFn;
    {
      std::lock_guard lock(mu_);
      modeFn = modeFn_;
    }
    if (modeFn) mode = modeFn();
  }
  if (mode != "auto") mode = "prompt";

  std::unique_lock lock(mu_);
  const base::Time t = now();
  // Runs before the checks so that an outcome older than kResolvedFor no longer blocks its id.
  pruneLocked(t);
  if (byKey_.contains(id) || resolved_.contains(id)) return false;

  if (!req.IdempotencyKey.empty()) {
    // The ticket was settled under another id. If "local:a" was printed and job 7 now arrives with
    // key "a", "job:7" is recorded as printed too, and the cloud is told because the earlier entry
    // had no job. The entry is copied since it is read after unlocking.
    if (auto it = resolved_.find("idem:" + req.IdempotencyKey); it != resolved_.end()) {
      const Resolved earlier = it->second;
      resolved_[id] = Resolved{t, earlier.state, req.JobID};
      lock.unlock();
      if (!req.JobID.empty() && earlier.jobID.empty()) report(ctx, req.JobID, earlier.state, "");
      return false;
    }
    auto found = std::find_if(items_.begin(), items_.end(), [&](const ItemPtr& item) {
      return item->IdempotencyKey == req.IdempotencyKey;
    });
    if (found != items_.end()) {
      ItemPtr item = *found;
      // Adoption needs a request with a job and an item without one. In the other combinations the
      // request is a plain duplicate.
      if (req.JobID.empty() || !item->JobID.empty()) return false;
      // The cloud job adopts the ticket this till failed over on its own.
      const std::string oldID = item->ID;
      // The id changes but the object and its copyKey do not, so byLocal_ still leads a running
      // copy's outcome to this item.
      byKey_.erase(oldID);
      item->ID = id;
      item->JobID = req.JobID;
      if (item->HostName.empty()) item->HostName = req.HostName;
      byKey_[id] = item;
      const bool printed = item->State == kPrinted;
      if (printed) resolved_[id] = Resolved{t, std::string(kPrinted), req.JobID};
      // The old id gets its own number, so that writes of it made earlier are turned away after
      // the delete. The row under the new id is written with the next number.
      const uint64_t deleteSeq = ++changeSeq_;
      Change c = changeLocked(*item);
      lock.unlock();
      deletePersisted(ctx, c.db, oldID, deleteSeq);
      persist(ctx, c);
      publish(ctx, c.item);
      if (printed) report(ctx, req.JobID, std::string(kPrinted), "");
      return false;
    }
  }

  auto item = std::make_shared<FailoverItem>();
  item->JobID = req.JobID;
  item->IdempotencyKey = req.IdempotencyKey;
  item->StationID = req.StationID;
  item->StationName = req.StationName;
  item->OrderNumber = req.OrderNumber;
  item->HostName = req.HostName;
  item->Reason = req.Reason;
  item->Mode = mode;
  item->Payload = req.Payload;
  item->ID = id;
  item->State = kPending;
  item->CreatedAt = t;
  item->UpdatedAt = t;
  items_.push_back(item);
  byKey_[id] = item;
  Change c = changeLocked(*item);
  lock.unlock();

  logger_.Warn("station ticket failed over to this till", {{"job_id", req.JobID},
                                                           {"station", req.StationName},
                                                           {"order", req.OrderNumber},
                                                           {"reason", req.Reason},
                                                           {"mode", mode}});
  persist(ctx, c);
  publish(ctx, c.item);
  // Prints on the caller's thread. A failure is only logged because the item then stands as failed
  // and can be tried again.
  if (mode == "auto") {
    if (auto st = PrintHere(ctx, id); !st.ok()) {
      logger_.Warn("automatic failover print failed", {{"failover_id", id}, {"error", st.error()}});
    }
  }
  return true;
}

// Starts a copy of a pending or failed item; for an unknown id or another state it returns OK and
// does nothing. The check and the move to kPrinting share one hold, so two calls at once cannot
// both submit. OK may mean just that the copy is queued, with the outcome still to come.
base::Status FailoverManager::PrintHere(const base::Context& ctx, std::string_view idView) {
  const std::string id(idView);
  std::unique_lock lock(mu_);
  ItemPtr item = findLocked(id);
  if (item == nullptr || (item->State != kPending && item->State != kFailed)) return {};
  item->State = kPrinting;
  item->Error.clear();
  item->PrinterProblem = false;
  item->UpdatedAt = now();
  // Raised before the key is built, as the number is part of it. It is also stored, so numbering
  // carries on after a restart.
  item->attempts++;
  item->copyKey = CopyKey(*item, item->attempts);
  // Indexed before the submit, so an outcome that beats Submit's return finds it.
  byLocal_[item->copyKey] = item;
  Change c = changeLocked(*item);
  lock.unlock();
  persist(ctx, c);
  publish(ctx, c.item);

  // The submit works from the snapshot, because the live item may be renamed once the mutex is
  // released.
  const FailoverItem& snap = c.item;
  if (spooler_ == nullptr) {
    return finish(ctx, item, std::string(kFailed), "printing is not available on this till");
  }
  // Also catches a restored item whose stored payload could not be decoded.
  if (snap.Payload.line_items.empty()) {
    return finish(ctx, item, std::string(kFailed),
                  "the ticket's details were not available to reprint");
  }
  // A copy, so the banner and station name added for the duplicate stay out of the item's own
  // payload.
  ReceiptPayload p = snap.Payload;
  p.is_station_ticket = IsBlank(p.cancel_banner);
  if (p.station_name.empty()) p.station_name = snap.StationName;
  const std::string_view station = TrimSpace(p.station_name);
  // Station "Grill" gives "DUPLICATE — Grill did not confirm"; a blank name gives "DUPLICATE —
  // Station did not confirm".
  p.duplicate_banner = "DUPLICATE — " +
                       (station.empty() ? std::string("Station") : std::string(station)) +
                       " did not confirm";
  ReceiptSubmitRequest req;
  req.IdempotencyKey = snap.copyKey;
  req.StationID = snap.StationID;
  req.Copies = 1;
  req.Source = "local";
  req.Payload = std::move(p);
  auto ids = spooler_->Submit(ctx, req);
  if (!ids.ok()) return finish(ctx, item, std::string(kFailed), ids.error().Message());
  // A returned id means the spooler took the job, and its events will settle the item. An empty
  // list means nothing new was stored, so the existing job under this key has to be looked up.
  if (!ids->empty()) return {};
  return settleFromSpooler(ctx, item, snap.copyKey, true);
}

// Settles an item from what the spooler knows of its copy. justSubmitted matters when no job is
// found: right after a submit that means printed, but after a restart it means interrupted, and
// the item becomes failed so staff can try again. A job still under way leaves the item printing.
base::Status FailoverManager::settleFromSpooler(const base::Context& ctx, const ItemPtr& item,
                                                const std::string& copyKey, bool justSubmitted) {
  auto job = spooler_->JobByKey(ctx, copyKey);
  if (!job.ok()) {
    // No job after a submit that stored nothing: the key had printed. A failed
    // look-up leaves the outcome unknown, so it never counts as printed.
    if (justSubmitted && base::Is(job.error(), store::kNoRows)) {
      return finish(ctx, item, std::string(kPrinted), "");
    }
    if (justSubmitted) return finish(ctx, item, std::string(kFailed), job.error().Message());
    return finish(ctx, item, std::string(kFailed), "Interrupted before printing; try again");
  }
  const std::string status = CloudStatusForState(spooler_->JobState(ctx, job->ID));
  const std::string lastError = job->LastError.value_or("");
  if (status == "printed") return finish(ctx, item, std::string(kPrinted), "");
  if (status == "failed" || status == "cancelled") {
    return finish(ctx, item, std::string(kFailed),
                  lastError.empty() ? "the duplicate did not print" : lastError);
  }
  if (status == "retrying") markPrinterProblem(ctx, copyKey, lastError);
  return {};
}

// The item stays in kPrinting, but the flag is what lets Dismiss try to withdraw the copy. A key
// that is no longer tracked is ignored, so a late event of an old attempt changes nothing.
void FailoverManager::markPrinterProblem(const base::Context& ctx, const std::string& copyKey,
                                         const std::string& text) {
  std::unique_lock lock(mu_);
  auto it = byLocal_.find(copyKey);
  if (it == byLocal_.end() || it->second->State != kPrinting) return;
  FailoverItem& item = *it->second;
  item.PrinterProblem = true;
  item.Error = text.empty() ? "This till's printer has a problem; still retrying" : text;
  item.UpdatedAt = now();
  Change c = changeLocked(item);
  lock.unlock();
  persist(ctx, c);
  publish(ctx, c.item);
}

base::Status FailoverManager::finish(const base::Context& ctx, const ItemPtr& item,
                                     const std::string& state, const std::string& text) {
  std::unique_lock lock(mu_);
  // Looked up by identity: a cloud job may have renamed the item meanwhile.
  if (findLocked(item->ID) != item) return {};
  return finishLocked(ctx, lock, item, state, text);
}

// Enter with the lock held; it is released before the store, bus and cloud calls, so callers must
// not touch guarded state afterwards. A failure with a text comes back as an error, which is how
// PrintHere passes it on.
base::Status FailoverManager::finishLocked(const base::Context& ctx,
                                           std::unique_lock<std::mutex>& lock, const ItemPtr& item,
                                           const std::string& state, const std::string& text) {
  const base::Time t = now();
  item->State = state;
  item->Error = text;
  item->UpdatedAt = t;
  item->PrinterProblem = false;
  // With the copy key gone, a repeated event for the same copy finds no item.
  if (auto it = byLocal_.find(item->copyKey); it != byLocal_.end() && it->second == item) {
    byLocal_.erase(it);
  }
  if (IsSettled(state)) {
    // Stored under the id and under the idempotency key, so the ticket is recognised whether it
    // returns as a cloud job or as a local one.
    const Resolved entry{t, state, item->JobID};
    resolved_[item->ID] = entry;
    if (!item->IdempotencyKey.empty()) resolved_["idem:" + item->IdempotencyKey] = entry;
  }
  // A dismissed item leaves the list at once, while a printed one stays to be shown for a while.
  // The caller's pointer keeps the object alive for the snapshot below.
  if (state == kDismissed) removeLocked(item);
  Change c = changeLocked(*item);
  lock.unlock();
  persist(ctx, c);
  publish(ctx, c.item);
  // The cloud hears an error text only with a failure.
  report(ctx, c.item.JobID, state, state == kFailed ? text : std::string());
  if (state == kFailed && !text.empty()) return base::Error(text);
  return {};
}

// Reads the item under the mutex, deals with the spooler without it, then locks again and checks
// that nothing changed before finishing.
base::Status FailoverManager::Dismiss(const base::Context& ctx, std::string_view idView) {
  const std::string id(idView);
  std::string state, copyKey;
  bool problem = false;
  ItemPtr item;
  {
    std::lock_guard lock(mu_);
    item = findLocked(id);
    if (item == nullptr) return {};
    state = item->State;
    copyKey = item->copyKey;
    problem = item->PrinterProblem;
  }
  // The outcome is already recorded and reported, so the item just leaves the list.
  if (state == kPrinted) {
    std::lock_guard lock(mu_);
    if (ItemPtr cur = findLocked(id); cur != nullptr && cur->State == kPrinted) removeLocked(cur);
    return {};
  }
  if (state == kPrinting && !problem) return base::Error("the duplicate is already printing");
  // The queued copy must be withdrawn before the item is dismissed. If the spooler has no job
  // under this key there is nothing to withdraw.
  if (state == kPrinting && spooler_ != nullptr) {
    auto job = spooler_->JobByKey(ctx, copyKey);
    if (job.ok()) {
      CancelResult r = spooler_->CancelUnsubmitted(ctx, job->ID, "Failover dismissed by staff");
      // Only a job that ended as cancelled or failed cannot print any more; in any other state the
      // dismissal is refused.
      if (!r.Err.ok() ||
          (r.State != kReceiptCancelled && CloudStatusForState(r.State) != "failed")) {
        return base::Error("the duplicate is already at the printer and cannot be withdrawn");
      }
    } else if (!base::Is(job.error(), store::kNoRows)) {
      // Unknown whether the copy is still queued: dismissing could let it print.
      return job.error();
    }
  }
  std::unique_lock lock(mu_);
  if (findLocked(item->ID) != item) return {};
  // The key is compared as well as the state: an item that failed, was retried and failed again
  // has the same state but a new key, such as "a-failover-2".
  if (item->State != state || item->copyKey != copyKey) {
    // A print started or ended meanwhile: decide on the item as it is now.
    const std::string current = item->ID;
    lock.unlock();
    return Dismiss(ctx, current);
  }
  return finishLocked(ctx, lock, item, std::string(kDismissed), "");
}

// Takes a failed or printed item out of memory; pending and printing ones are left alone. Nothing
// is stored, published or reported.
void FailoverManager::Clear(std::string_view id) {
  std::lock_guard lock(mu_);
  ItemPtr item = findLocked(id);
  if (item == nullptr || item->State == kPending || item->State == kPrinting) return;
  removeLocked(item);
}

// Returns copies, so callers can read them without the mutex. A ticket printed 61 seconds ago is
// left out here, though not yet pruned.
std::vector<FailoverItem> FailoverManager::Items() {
  std::lock_guard lock(mu_);
  const base::Time t = now();
  pruneLocked(t);
  std::vector<FailoverItem> out;
  out.reserve(items_.size());
  for (const ItemPtr& item : items_) {
    if (item->State == kPrinted && t - item->UpdatedAt > kPrintedListed) continue;
    out.push_back(*item);
  }
  return out;
}

// Counts tickets that PrintHere would accept: those not yet tried and those that failed.
int FailoverManager::PendingCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(items_.begin(), items_.end(), [](const ItemPtr& item) {
    return item->State == kPending || item->State == kFailed;
  }));
}

void FailoverManager::onCloudFailover(const CloudFailover& cf) {
  FailoverRequest req;
  req.JobID = cf.Job.ID;
  req.IdempotencyKey = cf.Job.IdempotencyKey;
  req.StationID = cf.Job.StationID;
  req.StationName = cf.Job.StationName;
  req.OrderNumber = cf.Job.OrderNumber;
  req.Reason = cf.Reason;
  req.Mode = cf.Mode;
  std::function<std::string()> storeName;
  {
    std::lock_guard lock(mu_);
    storeName = storeName_;
  }
  // A job without a usable payload is still raised, so staff see it; trying to print it then fails
  // with a text saying the details are missing.
  auto p = CloudJobReceipt(cf.Job, storeName ? storeName() : std::string());
  if (!p.ok()) {
    logger_.Warn("failover job carries no printable payload",
                 {{"job_id", cf.Job.ID}, {"error", p.error()}});
  } else {
    req.Payload = std::move(p).value();
    if (req.StationName.empty()) req.StationName = req.Payload.station_name;
    // The job's own order number is preferred, then the payload's order number, then its order id.
    if (req.OrderNumber.empty()) {
      if (!IsBlank(req.Payload.order_number)) {
        req.OrderNumber = req.Payload.order_number;
      } else if (!IsBlank(req.Payload.order_id)) {
        req.OrderNumber = req.Payload.order_id;
      }
    }
  }
  Raise(life_, req);
}

void FailoverManager::onCopyDone(const ReceiptJobEvent& e, const std::string& state) {
  std::unique_lock lock(mu_);
  // Events arrive for other receipts too; a key that is not in byLocal_ is not a failover copy in
  // progress.
  auto it = byLocal_.find(e.IdempotencyKey);
  if (it == byLocal_.end()) return;
  // Copied before the erase, which destroys the map's own pointer.
  ItemPtr item = it->second;
  byLocal_.erase(it);
  // In the same hold, so a renamed item still gets its outcome.
  if (findLocked(item->ID) != item) return;
  // A failed copy's error is the item's own outcome, already stored and
  // reported; nobody waits for it here.
  if (auto st = finishLocked(life_, lock, item, state, e.Error); !st.ok()) {
    logger_.Debug("failover copy ended", {{"id", item->ID}, {"error", st.error()}});
  }
}

void FailoverManager::onCopyRetrying(const ReceiptJobEvent& e) {
  markPrinterProblem(life_, e.IdempotencyKey, e.Error);
}

// Call without mu_. writeMu_ puts the writes in a row and written_ holds the highest number seen
// per id: if change 6 lands before change 5, change 5 finds 6 and returns. A failed write is
// logged and leaves the state in memory as it is.
void FailoverManager::persist(const base::Context& ctx, const Change& c) {
  if (c.db == nullptr) return;
  auto payload = MarshalReceiptPayload(c.item.Payload);
  if (!payload.ok()) {
    logger_.Warn("persist failover: encode payload", {{"error", payload.error()}});
    return;
  }
  const FailoverItem& it = c.item;
  std::lock_guard lock(writeMu_);
  uint64_t& last = written_[it.ID];
  // A later change of this row has landed already.
  if (last >= c.seq) return;
  last = c.seq;
  // The update part names the columns that can change after creation. Payload, mode, reason and
  // creation time keep their first stored values.
  auto r = c.db->Exec(ctx,
                      fmt::format("INSERT INTO print_failovers ({}) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                  "ON CONFLICT(id) DO UPDATE SET job_id = excluded.job_id, "
                                  "host_name = excluded.host_name, state = excluded.state, "
                                  "error = excluded.error, copy_key = excluded.copy_key, "
                                  "attempts = excluded.attempts, updated_at = excluded.updated_at",
                                  kColumns),
                      it.ID, it.JobID, it.IdempotencyKey, it.StationID, it.StationName,
                      it.OrderNumber, it.HostName, it.Reason, it.Mode, *payload, it.State, it.Error,
                      it.copyKey, it.attempts, TimeText(it.CreatedAt), TimeText(it.UpdatedAt));
  if (!r.ok()) logger_.Warn("persist failover", {{"failover_id", it.ID}, {"error", r.error()}});
}

void FailoverManager::deletePersisted(const base::Context& ctx, store::Store* db,
                                      const std::string& id, uint64_t seq) {
  if (db == nullptr) return;
  std::lock_guard lock(writeMu_);
  // Earlier writes of the old id still in flight must not bring the row back.
  uint64_t& last = written_[id];
  // If the delete has number 8, a late write of the old id with number 5 is dropped by persist.
  // The maximum keeps the mark from moving backwards.
  last = std::max(last, seq);
  auto r = db->Exec(ctx, "DELETE FROM print_failovers WHERE id = ?", id);
  if (!r.ok()) {
    logger_.Warn("delete persisted failover", {{"failover_id", id}, {"error", r.error()}});
  }
}

void FailoverManager::publish(const base::Context& ctx, const FailoverItem& item) {
  if (bus_ == nullptr) return;
  // A refused change is logged and counted by the bus; the row and the
  // manager's own state are right, only followers miss this step.
  if (!bus_->Publish(ctx, kTopicFailoverChanged, item).ok()) return;
}

void FailoverManager::report(const base::Context& ctx, const std::string& jobID,
                             const std::string& action, const std::string& text) {
  // A ticket this till failed over on its own has no cloud job, so there is nothing to report.
  if (jobID.empty() || reporter_ == nullptr) return;
  if (auto st = reporter_->SendFailoverResult(ctx, jobID, action, text); !st.ok()) {
    logger_.Warn("report failover result",
                 {{"job_id", jobID}, {"action", action}, {"error", st.error()}});
  }
}

// Settled rows go to resolved_ to refuse repeats, and the others become live items again. Copies
// that were printing are then checked against the spooler, as they may have ended while the
// program was not running.
void FailoverManager::restore() {
  store::Store* db;
  {
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (db == nullptr) return;
  const base::Context& ctx = life_;
  const std::string cutoff = TimeText(now() - kResolvedFor);
  // Just settled rows expire; pending, printing and failed ones are kept whatever their age.
  if (auto r = db->Exec(ctx,
                        "DELETE FROM print_failovers WHERE state IN ('printed', 'dismissed') "
                        "AND updated_at < ?",
                        cutoff);
      !r.ok()) {
    logger_.Warn("prune persisted failovers", {{"error", r.error()}});
  }

  // Read to the end before taking the mutex: the cursor holds the connection.
  std::vector<FailoverItem> rows;
  {
    auto q =
        db->Query(ctx, fmt::format("SELECT {} FROM print_failovers ORDER BY created_at", kColumns));
    if (!q.ok()) {
      logger_.Warn("restore failovers", {{"error", q.error()}});
      return;
    }
    while (q->Next()) {
      FailoverItem it;
      std::string payload, createdAt, updatedAt;
      base::Status st = q->Scan(it.ID, it.JobID, it.IdempotencyKey, it.StationID, it.StationName,
                                it.OrderNumber, it.HostName, it.Reason, it.Mode, payload, it.State,
                                it.Error, it.copyKey, it.attempts, createdAt, updatedAt);
      if (!st.ok()) {
        logger_.Warn("restore failover row", {{"error", st.error()}});
        continue;
      }
      // An undecodable payload stays empty and the item is still restored, so it can be seen and
      // dismissed.
      if (auto p = UnmarshalReceiptPayload(payload); p.ok()) it.Payload = std::move(p).value();
      it.CreatedAt = ParseTime(createdAt);
      it.UpdatedAt = ParseTime(updatedAt);
      rows.push_back(std::move(it));
    }
    // The cursor ended early, so the rows read so far are dropped rather than restoring part of
    // the list.
    if (auto st = q->Err(); !st.ok()) {
      logger_.Warn("restore failovers", {{"error", st.error()}});
      return;
    }
  }

  std::vector<std::pair<ItemPtr, std::string>> printing;
  int count = 0;
  {
    std::lock_guard lock(mu_);
    for (FailoverItem& row : rows) {
      if (IsSettled(row.State)) {
        // Keeps the time of settling, so a restart does not start the 24 hours afresh.
        const Resolved entry{row.UpdatedAt, row.State, row.JobID};
        resolved_[row.ID] = entry;
        if (!row.IdempotencyKey.empty()) resolved_["idem:" + row.IdempotencyKey] = entry;
        continue;
      }
      // Guards against a second copy of an item that is already in memory, for instance when Start
      // runs again.
      if (byKey_.contains(row.ID)) continue;
      auto item = std::make_shared<FailoverItem>(std::move(row));
      items_.push_back(item);
      byKey_[item->ID] = item;
      ++count;
      if (item->State == kPrinting && !item->copyKey.empty()) {
        byLocal_[item->copyKey] = item;
        printing.emplace_back(item, item->copyKey);
      }
    }
  }
  if (count > 0) logger_.Info("restored station ticket failovers", {{"count", count}});
  if (spooler_ == nullptr) return;
  // Runs with mu_ released, because finish and markPrinterProblem lock it themselves and a
  // std::mutex cannot be locked twice by one thread.
  for (const auto& [item, copyKey] : printing) {
    if (auto st = settleFromSpooler(ctx, item, copyKey, false); !st.ok()) {
      logger_.Warn("could not settle restored failover", {{"id", item->ID}, {"error", st.error()}});
    }
  }
}

}  // namespace viza::print
