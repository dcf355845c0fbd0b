#include "internal/modules/print/spool_queue.h"

namespace viza::print::internal {

void SpoolQueue::Start(const base::Context& ctx, int workers, std::chrono::nanoseconds tick,
                       std::string name,
                       std::function<void(const base::Context&, const std::string&)> process,
                       std::function<void(const base::Context&)> retryPass,
                       std::function<bool(const base::Context&)> refill) {
  auto [qctx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  for (int i = 0; i < workers; ++i) {
    tasks_.push_back(base::Spawn(name + ".worker", [this, qctx, process] {
      while (auto id = ch_.Receive(qctx)) {
        process(qctx, *id);
        done(*id);
      }
    }));
  }
  tasks_.push_back(base::Spawn(name + ".retryLoop", [this, qctx, tick, retryPass, refill] {
    auto lastPass = std::chrono::steady_clock::now();
    base::RunTicker(qctx, tick, &wake_, [&] {
      bool refillOnly = false;
      {
        std::lock_guard lock(mu_);
        refillOnly = refill_ && !kicked_;
        refill_ = kicked_ = false;
      }
      // A refill during a long drain is cheap; the full pass still runs at
      // least once a tick, whatever wake-ups come between.
      const auto now = std::chrono::steady_clock::now();
      if (refillOnly && now - lastPass < tick && refill(qctx)) return;
      lastPass = now;
      retryPass(qctx);
    });
  }));
}

void SpoolQueue::Stop() {
  if (cancel_) cancel_();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  // Whatever is left in the channel stays waiting in the table.
  while (auto id = ch_.TryReceive()) done(*id);
}

SpoolQueue::Enqueued SpoolQueue::Enqueue(const std::string& id) {
  std::lock_guard lock(mu_);
  if (queued_.contains(id)) return Enqueued::kAlready;
  queued_.insert(id);
  if (!ch_.TrySend(id)) {
    queued_.erase(id);
    overflowed_ = true;
    if (queued_.empty()) idle_.notify_all();
    return Enqueued::kFull;
  }
  return Enqueued::kAdded;
}

void SpoolQueue::done(const std::string& id) {
  bool refill = false;
  {
    std::lock_guard lock(mu_);
    queued_.erase(id);
    // Jobs left in the table by a full channel are fetched once it is half
    // empty, not only at the next tick: the workers keep work in hand while
    // the retry task reads the next ones.
    if (overflowed_ && ch_.Size() * 2 <= ch_.Capacity()) {
      overflowed_ = false;
      refill_ = true;
      refill = true;
    }
    if (queued_.empty()) idle_.notify_all();
  }
  if (refill) wake_.Notify();
}

void SpoolQueue::Kick() {
  {
    std::lock_guard lock(mu_);
    kicked_ = true;
  }
  wake_.Notify();
}

bool SpoolQueue::WaitIdle(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, d, [&] { return queued_.empty(); });
}

}  // namespace viza::print::internal
