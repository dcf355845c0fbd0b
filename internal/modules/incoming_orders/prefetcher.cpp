/*
 * Fills the list cache in passes: one at the start, one per period, and one for a trigger that
 * comes late enough after the last pass. Run decides when and warm does the work, resolving the
 * store, then listing the first page for each filter and saving it. The time a pass ended, kept
 * under the mutex, is what the trigger gap is measured from.
 */
#include "internal/modules/incoming_orders/prefetcher.h"

namespace viza::incoming_orders {

namespace {
constexpr auto kPassTimeout = std::chrono::seconds(20);
}  // namespace

Prefetcher::Prefetcher(entryLister* service, Cache* cache, StoreIDFunc storeID, base::Logger logger,
                       std::vector<std::string> filters, int pageSize, PrefetcherOptions options)
    : service_(service),
      cache_(cache),
      storeID_(std::move(storeID)),
      logger_(std::move(logger)),
      filters_(std::move(filters)),
      pageSize_(pageSize),
      opts_(std::move(options)),
      clock_(opts_.Clock != nullptr ? opts_.Clock : &base::DefaultClock()) {}

void Prefetcher::Trigger() { trigger_.Notify(); }

void Prefetcher::Run(const base::Context& ctx) {
  if (service_ == nullptr || cache_ == nullptr || !storeID_) return;
  warm(ctx);
  auto next = std::chrono::steady_clock::now() + kPrefetchEvery;
  while (!ctx.Done()) {
    const auto left = std::max<std::chrono::nanoseconds>(next - std::chrono::steady_clock::now(),
                                                         std::chrono::nanoseconds(0));
    const bool triggered =
        opts_.Wait ? opts_.Wait(ctx, trigger_, left) : trigger_.WaitFor(ctx, left);
    if (ctx.Done()) return;
    if (!triggered) {
      // Skips periods that have already gone by, so a long stall yields one pass: with next at
      // 10:05 and now at 10:16, next becomes 10:20.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += kPrefetchEvery;
      warm(ctx);
      continue;
    }
    base::Time last;
    {
      std::lock_guard lock(mu_);
      last = lastRun_;
    }
    // Dropped, not postponed: a later trigger or tick has to bring the list up to date.
    if (clock_->Now() - last < kPrefetchMinGap) continue;
    warm(ctx);
  }
}

void Prefetcher::warm(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (inFlight_) return;
    inFlight_ = true;
  }
  // Its destructor runs on each way out, so a pass that failed still clears inFlight_ and restarts
  // the gap.
  struct Finish {
    Prefetcher* p;
    ~Finish() {
      std::lock_guard lock(p->mu_);
      p->inFlight_ = false;
      p->lastRun_ = p->clock_->Now();
    }
  } finish{this};

  auto pass = base::WithTimeout(ctx, kPassTimeout);
  auto store = storeID_(pass.ctx);
  if (!store.ok()) {
    pass.cancel();
    return;
  }
  for (const std::string& filter : filters_) {
    if (pass.ctx.Done()) break;
    auto page = service_->ListIncomingOrders(pass.ctx, *store, filter, "", 1, pageSize_);
    if (!page.ok()) {
      logger_.Debug("incoming orders prefetch failed",
                    {{"status_filter", filter}, {"error", page.error()}});
      // A failed list ends the pass, while a failed save below costs only that filter.
      break;
    }
    if (base::Status st = cache_->Save(pass.ctx, *store, filter, page->Results, page->Count);
        !st.ok()) {
      logger_.Warn("incoming orders cache write failed",
                   {{"status_filter", filter}, {"error", st.error()}});
    }
  }
  pass.cancel();
}

}  // namespace viza::incoming_orders
