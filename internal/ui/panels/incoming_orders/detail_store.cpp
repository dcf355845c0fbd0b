/*
 * Keeps the state of one open order behind a shared mutex: readers take a copy or a yes or no, and
 * changes run as small functions under the exclusive lock. Starting a load names the open order,
 * and later answers are compared with that name inside the same lock, so the order cannot change
 * between the check and the write.
 */
#include "internal/ui/panels/incoming_orders/detail_store.h"

#include <mutex>
#include <utility>

namespace viza::ui::incoming_screen {

using ::viza::incoming_orders::IncomingOrderDetail;
using ::viza::incoming_orders::TimelineEvent;

// The copy is made before the lock is released, so the caller reads it without locking; the detail
// itself is shared through its pointer.
detailState detailStore::snapshot() const {
  std::shared_lock lock(mu_);
  return st_;
}

// fn must not call back into this store: the mutex is not recursive, and a nested lock on the same
// thread can deadlock.
void detailStore::mutate(const std::function<void(detailState&)>& fn) {
  std::unique_lock lock(mu_);
  fn(st_);
}

void detailStore::beginLoad(std::string_view id) {
  mutate([id](detailState& s) {
    s.open = true;
    s.loading = true;
    s.entryID = std::string(id);
    s.err.clear();
    // The reload that follows a successful action keeps its confirmation on
    // screen; another order, or a failure's text, starts clean.
    if (s.actionErr || s.actionFor != id) {
      s.actionMsg.clear();
      s.actionFor.clear();
      s.actionJobs.clear();
    }
    if (s.detail && s.detail->ID != id) {
      s.detail.reset();
      s.timeline.clear();
    }
  });
}

void detailStore::finishLoad(std::string_view id, std::shared_ptr<const IncomingOrderDetail> d) {
  mutate([&](detailState& s) {
    if (s.entryID != id) return;
    s.loading = false;
    s.err.clear();
    s.detail = std::move(d);
  });
}

void detailStore::failLoad(std::string_view id, std::string message) {
  mutate([&](detailState& s) {
    if (s.entryID != id) return;
    s.loading = false;
    s.err = std::move(message);
    // A failed reload also drops the detail that beginLoad had kept.
    s.detail.reset();
    s.timeline.clear();
  });
}

void detailStore::setTimeline(std::string_view id, std::vector<TimelineEvent> events) {
  mutate([&](detailState& s) {
    if (s.entryID != id) return;
    s.timeline = std::move(events);
  });
}

bool detailStore::setActionResult(std::string_view id, std::string message, bool isError,
                                  std::vector<std::string> jobs) {
  // mutate returns nothing, so the lambda reports through this flag, which stays false on the
  // early return.
  bool kept = false;
  mutate([&](detailState& s) {
    // An outcome about another order than the open one would mislead.
    if (!s.open || s.entryID != id) return;
    s.actionMsg = std::move(message);
    s.actionErr = isError;
    s.actionFor = std::string(id);
    s.actionJobs = std::move(jobs);
    kept = true;
  });
  return kept;
}

void detailStore::close() {
  mutate([](detailState& s) { s = detailState{}; });
}

bool detailStore::isOpen(std::string_view id) const {
  std::shared_lock lock(mu_);
  return st_.open && st_.entryID == id;
}

}  // namespace viza::ui::incoming_screen
