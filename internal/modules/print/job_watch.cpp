#include "internal/modules/print/job_watch.h"

#include <utility>

namespace viza::print {

namespace {

// How settled a state is within one pass of the job.
int Rank(std::string_view s) {
  if (s == kReceiptQueued) return 0;
  if (s == kReceiptRendering) return 1;
  if (s == kReceiptPrinting) return 2;
  if (s == kReceiptRetrying || s == kReceiptHeld) return 3;
  return 4;
}

// The pass an event belongs to. Attempts counts the failed passes, so a
// failure belongs to the pass it ends and anything else to the next one: a
// job queued again after a failure starts a new pass.
int Pass(const ReceiptJobEvent& e) {
  const bool endsPass =
      e.Status == kReceiptRetrying || e.Status == kReceiptFailed || e.Status == kReceiptUnconfirmed;
  return endsPass ? e.Attempts : e.Attempts + 1;
}

}  // namespace

// The queue's publication order when both carry it: a deferral by the
// ledger counts no attempt, so a pass alone cannot tell it from a stale
// failure.
bool ReceiptJobWatch::Newer(const Seen& next, const Seen& old) {
  if (next.seq > 0 && old.seq > 0) return next.seq > old.seq;
  return std::pair(next.pass, next.rank) >= std::pair(old.pass, old.rank);
}

ReceiptJobWatch::ReceiptJobWatch(events::Bus* bus, std::function<void()> onChange)
    : onChange_(std::move(onChange)) {
  if (bus == nullptr) return;
  std::lock_guard lock(unsubMu_);
  for (std::string_view status :
       {kReceiptQueued, kReceiptRendering, kReceiptPrinting, kReceiptPrinted, kReceiptRetrying,
        kReceiptFailed, kReceiptSkipped, kReceiptCancelled}) {
    unsubs_.push_back(
        bus->Subscribe(ReceiptJobTopic(status),
                       [this, gate = gate_](const base::Context&, const ReceiptJobEvent& e) {
                         gate->Run([&] { Observe(e); });
                         return base::OkStatus();
                       }));
  }
}

ReceiptJobWatch::~ReceiptJobWatch() { Stop(); }

void ReceiptJobWatch::Stop() {
  std::vector<events::Unsubscribe> unsubs;
  {
    std::lock_guard lock(unsubMu_);
    unsubs = std::exchange(unsubs_, {});
  }
  for (auto& u : unsubs) {
    if (u) u();
  }
  gate_->Close();
}

void ReceiptJobWatch::Observe(const ReceiptJobEvent& e) {
  if (e.JobID.empty()) return;
  Seen next{e.Status, e.Error, Pass(e), Rank(e.Status), e.Seq};
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(e.JobID);
    if (it == jobs_.end()) {
      jobs_.emplace(e.JobID, std::move(next));
      order_.push_back(e.JobID);
      if (order_.size() > kWatchedJobs) {
        jobs_.erase(order_.front());
        order_.pop_front();
      }
    } else {
      Seen& old = it->second;
      if (!Newer(next, old)) return;
      old = std::move(next);
    }
  }
  if (onChange_) onChange_();
}

JobProgress ReceiptJobWatch::Progress(std::span<const std::string> jobIDs) const {
  JobProgress p;
  std::string waitingWhy;
  std::lock_guard lock(mu_);
  for (const std::string& id : jobIDs) {
    ++p.Total;
    auto it = jobs_.find(id);
    const std::string_view s = it == jobs_.end() ? kReceiptQueued : it->second.status;
    if (s == kReceiptPrinted || s == kReceiptSkipped || s == kReceiptSynced) {
      ++p.Printed;
    } else if (s == kReceiptFailed || s == kReceiptUnconfirmed) {
      ++p.Failed;
      if (p.Error.empty()) p.Error = it->second.error;
    } else if (s == kReceiptRetrying || s == kReceiptHeld) {
      ++p.Waiting;
      if (waitingWhy.empty()) waitingWhy = it->second.error;
    } else if (s == kReceiptCancelled) {
      ++p.Cancelled;
    } else if (s == kReceiptRendering || s == kReceiptPrinting) {
      ++p.Printing;
    } else {
      ++p.Queued;
    }
  }
  if (p.Error.empty()) p.Error = std::move(waitingWhy);
  return p;
}

}  // namespace viza::print
