/*
 * Keeps an in-memory progress row per station ticket for recent sales and folds several news
 * sources into it. Callers supply rows through Track or Merge; Start subscribes to bus events,
 * which the shared State matches to rows by local key or cloud job ID. Rank functions decide
 * whether late or weaker news may replace what a row shows. Changes are made under one mutex, and
 * the affected sale keys are published after it is released, so a listener can call Rows to read
 * the new state.
 */
#include "internal/modules/print/cloud/station_board.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/modules/print/cloud/cloud_job.h"
#include "internal/modules/print/cloud/topics.h"
#include "internal/modules/print/receipt_spooler.h"

namespace viza::print {

namespace {

constexpr size_t kMaxSales = 20;
constexpr auto kRecentUpdateTTL = std::chrono::seconds(120);

// Must keep its first word: StationRow::Bad recognises a ticket waiting for staff by the prefix
// "Waiting" in Detail.
constexpr std::string_view kWaitingHere = "Waiting for you to print it here";

// How settled a state is; weaker news does not overwrite stronger.
int MergeRank(std::string_view state) {
  if (state == "failed" || state == "printed") return 3;
  if (state == "rerouted") return 2;
  if (state == "retrying" || state == "confirmed") return 1;
  return 0;
}

// Starts at 1 even for unknown states, because a row's failoverRank of 0 means no failover news
// has been applied. "failed" and "printing" share rank 2, so a ticket can move between them in
// either direction, while "printed" and "dismissed" at 3 hold against both.
int FailoverRank(std::string_view state) {
  if (state == "printed" || state == "dismissed") return 3;
  if (state == "failed" || state == "printing") return 2;
  return 1;
}

// A cloud update kept for rows that do not exist yet or have not learned their job ID; at is the
// arrival time used to expire it.
struct RecentUpdate {
  CloudJob job;
  base::Time at{};
};

// Sets state and detail; whether anything changed.
bool Show(StationRow& row, std::string_view state, std::string_view detail) {
  if (row.State == state && row.Detail == detail) return false;
  row.State = state;
  row.Detail = detail;
  return true;
}

// Returns whether the row changed. Once a row is rerouted or has had failover news, cloud job
// updates no longer touch it; only failover items or merged rows can move it on.
bool ApplyCloudUpdate(StationRow& row, const CloudJob& job) {
  if (row.State == "rerouted" || row.failoverRank > 0) return false;
  std::string_view state;
  std::string_view detail;
  // A set failover state outweighs Status: a job still "queued" but failed over becomes
  // "rerouted", not "sent".
  if (job.FailoverState.empty() || job.FailoverState == "none") {
    if (job.Status == "queued") {
      state = "sent";
    } else if (job.Status == "dispatched") {
      state = "confirmed";
    } else if (job.Status == "printed" || job.Status == "retrying" || job.Status == "failed") {
      state = job.Status;
    } else {
      // An unknown status leaves the row as it was.
      return false;
    }
  } else {
    state = "rerouted";
    detail = kWaitingHere;
  }
  if (row.State == state && row.Detail == detail) return false;
  // Equal ranks pass, so "confirmed" (1) and "retrying" (1) can replace each other, but a late
  // "queued" job, shown as "sent" (0), cannot pull a "confirmed" row back. Reroutes and failures
  // skip the test and can replace even "printed".
  if (state != "rerouted" && state != "failed" && MergeRank(state) < MergeRank(row.State)) {
    return false;
  }
  return Show(row, state, detail);
}

}  // namespace

std::string StationRow::Label() const {
  if (State == "sent") return "Sent";
  if (State == "queued") return "Queued";
  if (State == "printed") return "Submitted to printer";
  if (State == "failed") return "Failed";
  if (State == "retrying") return "Printer problem";
  if (State == "rerouted") return "Rerouted";
  if (State == "confirmed") return "Confirmed";
  return State;
}

bool StationRow::Bad() const {
  if (State == "failed" || State == "retrying") return true;
  return State == "rerouted" && Detail.starts_with("Waiting");
}

// Held by shared_ptr so that bus handlers can keep a weak reference: a handler that is already
// running keeps the state alive until it returns, and one called after the board is gone does
// nothing.
struct StationBoard::State {
  State(events::Bus* b, const base::Clock& c) : bus(b), clock(c) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    life = ctx;
    endLife = cancel;
  }

  events::Bus* const bus;
  const base::Clock& clock;
  // The board's lifetime: its news is published under it.
  base::Context life;
  base::CancelFunc endLife;

  mutable std::mutex mu;  // guards batches, order and recent
  std::unordered_map<std::string, std::vector<StationRow>> batches;
  // Sale keys in the order they were first tracked, oldest first. It holds the same keys as
  // batches, which is why Sweep can index batches without creating entries.
  std::deque<std::string> order;
  std::unordered_map<std::string, RecentUpdate> recent;

  void Publish(const std::vector<std::string>& saleKeys) const {
    if (bus == nullptr) return;
    for (const std::string& key : saleKeys) {
      // A full queue drops the news (the bus logs and counts it); the next
      // change redraws the sale.
      if (!bus->Publish(life, kTopicStationBoardChanged, key).ok()) continue;
    }
  }

  // Caller holds mu.
  void ApplyRemembered(StationRow& row) {
    if (!row.Remote || row.CloudJobID.empty()) return;
    auto it = recent.find(row.CloudJobID);
    if (it != recent.end()) ApplyCloudUpdate(row, it->second.job);
  }

  // Caller holds mu.
  void MergeInto(std::vector<StationRow>& sale, const std::vector<StationRow>& rows) {
    for (const StationRow& in : rows) {
      size_t i = 0;
      while (i < sale.size() && sale[i].StationID != in.StationID) ++i;
      // A station not seen before in this sale is appended, so existing rows keep their positions.
      if (i == sale.size()) {
        sale.push_back(in);
        ApplyRemembered(sale.back());
        continue;
      }
      StationRow& row = sale[i];
      if (row.Remote == in.Remote) {
        // Empty incoming fields mean "not known" here and do not erase an ID, host or key learned
        // earlier.
        if (!in.CloudJobID.empty()) row.CloudJobID = in.CloudJobID;
        if (!in.HostName.empty()) row.HostName = in.HostName;
        if (!in.LocalKey.empty()) row.LocalKey = in.LocalKey;
        // Failover news outranks merged rows. Without it, a stale "sent" (0) cannot replace
        // "printed" (3), while "printed" can replace "failed" because both rank 3.
        if (row.failoverRank == 0 && MergeRank(in.State) >= MergeRank(row.State)) {
          row.State = in.State;
          row.Detail = in.Detail;
        }
      } else {
        // The ticket switched between local and relayed, so the old keys and state no longer apply
        // and the row is replaced whole. The failover rank survives: a row at 3 still ignores a
        // late "pending" item at 1.
        const int rank = row.failoverRank;
        row = in;
        row.failoverRank = rank;
      }
      ApplyRemembered(row);
    }
  }

  // Runs change over every followed row; returns the sale key of each row
  // that changed, once per row. Caller holds mu.
  template <class Fn>
  std::vector<std::string> Sweep(Fn&& change) {
    std::vector<std::string> changed;
    for (const std::string& key : order) {
      for (StationRow& row : batches[key]) {
        // A sale with two changed rows is listed, and so published, twice.
        if (change(row)) changed.push_back(key);
      }
    }
    return changed;
  }

  void OnReceiptEvent(const ReceiptJobEvent& e, std::string_view newState) {
    if (e.IdempotencyKey.empty()) return;
    // Clears any earlier error text once the ticket has printed.
    const std::string detail = newState == "printed" ? std::string() : e.Error;
    std::vector<std::string> changed;
    {
      std::lock_guard lock(mu);
      changed = Sweep([&](StationRow& row) {
        if (row.Remote || row.LocalKey != e.IdempotencyKey) return false;
        // A local ticket that printed stays printed.
        if (row.State == "printed" && newState != "printed") return false;
        return Show(row, newState, detail);
      });
    }
    Publish(changed);
  }

  void OnCloudUpdate(const CloudJob& job) {
    if (job.ID.empty()) return;
    std::vector<std::string> changed;
    {
      std::lock_guard lock(mu);
      const base::Time now = clock.Now();
      // Expiry runs when an update arrives, not on a timer. An entry aged 121 seconds is dropped;
      // one aged exactly 120 stays.
      std::erase_if(recent, [&](const auto& kv) { return now - kv.second.at > kRecentUpdateTTL; });
      recent[job.ID] = RecentUpdate{job, now};
      changed = Sweep([&](StationRow& row) {
        if (!row.Remote || row.CloudJobID != job.ID) return false;
        return ApplyCloudUpdate(row, job);
      });
    }
    Publish(changed);
  }

  void OnFailover(const FailoverItem& item) {
    const int rank = FailoverRank(item.State);
    // A state not handled below shows as "rerouted" with no detail.
    std::string_view state = "rerouted";
    std::string_view detail;
    if (item.State == "pending") {
      detail = kWaitingHere;
    } else if (item.State == "printing" && item.PrinterProblem) {
      state = "retrying";
      detail = "Duplicate stuck: this till's printer has a problem";
    } else if (item.State == "printing") {
      detail = "Printing a duplicate here";
    } else if (item.State == "printed") {
      detail = "Duplicate submitted here";
    } else if (item.State == "failed") {
      state = "failed";
      detail = "Duplicate did not print here either";
    } else if (item.State == "dismissed") {
      state = "failed";
      detail = "Dismissed — not printed";
    }
    std::vector<std::string> changed;
    {
      std::lock_guard lock(mu);
      changed = Sweep([&](StationRow& row) {
        // Either match is enough. The key match is limited to remote rows, since a local row's
        // ticket is followed through receipt events instead.
        const bool byJob = !item.JobID.empty() && row.CloudJobID == item.JobID;
        const bool byKey =
            row.Remote && !item.IdempotencyKey.empty() && row.LocalKey == item.IdempotencyKey;
        if (!byJob && !byKey) return false;
        if (row.failoverRank > rank) return false;
        // Recorded even when the visible text stays the same, so later, lower-ranked items are
        // still refused.
        row.failoverRank = rank;
        return Show(row, state, detail);
      });
    }
    Publish(changed);
  }
};

StationBoard::StationBoard(events::Bus* bus, const base::Clock& clock)
    : state_(std::make_shared<State>(bus, clock)) {}

// Unsubscribes before ending the context that publishing uses.
StationBoard::~StationBoard() {
  Stop();
  state_->endLife();
}

void StationBoard::Start() {
  std::lock_guard lock(unsubsMu_);
  // A second Start without a Stop between them would otherwise subscribe twice; after Stop the
  // list is empty and Start works again.
  if (state_->bus == nullptr || !unsubs_.empty()) return;
  std::weak_ptr<State> weak = state_;
  auto receipt = [&](std::string_view status, std::string_view newState) {
    // The handler outlives this call but holds newState only as a view, so the names passed below
    // must be string literals or otherwise live as long.
    unsubs_.push_back(state_->bus->Subscribe(
        ReceiptJobTopic(status),
        [weak, newState](const base::Context&, const ReceiptJobEvent& e) -> base::Status {
          if (auto s = weak.lock()) s->OnReceiptEvent(e, newState);
          return {};
        }));
  };
  receipt(kReceiptPrinted, "printed");
  // A skipped receipt counts as done and shows the same as a printed one.
  receipt(kReceiptSkipped, "printed");
  receipt(kReceiptFailed, "failed");
  receipt(kReceiptRetrying, "retrying");
  unsubs_.push_back(state_->bus->Subscribe(
      print::kTopicJobUpdate, [weak](const base::Context&, const CloudJob& job) -> base::Status {
        if (auto s = weak.lock()) s->OnCloudUpdate(job);
        return {};
      }));
  unsubs_.push_back(state_->bus->Subscribe(
      kTopicFailoverChanged,
      [weak](const base::Context&, const FailoverItem& item) -> base::Status {
        if (auto s = weak.lock()) s->OnFailover(item);
        return {};
      }));
}

void StationBoard::Stop() {
  std::vector<events::Unsubscribe> unsubs;
  {
    std::lock_guard lock(unsubsMu_);
    // Taking the list out under the lock lets the unsubscribe functions run without it, and makes
    // a repeated Stop harmless.
    unsubs.swap(unsubs_);
  }
  for (auto& unsub : unsubs) {
    if (unsub) unsub();
  }
}

void StationBoard::Track(const std::string& saleKey, const std::vector<StationRow>& rows) {
  if (saleKey.empty()) return;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->batches.find(saleKey);
    if (it != state_->batches.end()) {
      state_->MergeInto(it->second, rows);
    } else {
      state_->order.push_back(saleKey);
      // Tracking a 21st sale drops the one first tracked longest ago; merging into a followed sale
      // does not renew its place. The erase comes before pop_front because it still needs the
      // front key.
      if (state_->order.size() > kMaxSales) {
        state_->batches.erase(state_->order.front());
        state_->order.pop_front();
      }
      std::vector<StationRow>& sale = state_->batches[saleKey];
      for (const StationRow& row : rows) {
        sale.push_back(row);
        state_->ApplyRemembered(sale.back());
      }
    }
  }
  state_->Publish({saleKey});
}

void StationBoard::Merge(const std::string& saleKey, const std::vector<StationRow>& rows) {
  bool followed = false;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->batches.find(saleKey);
    if (it != state_->batches.end()) {
      state_->MergeInto(it->second, rows);
      followed = true;
    }
  }
  if (followed) {
    state_->Publish({saleKey});
  } else {
    // The lock has been released by now, so Track looks the sale up again and merges if another
    // thread added it meanwhile. An empty key also ends up here and is ignored.
    Track(saleKey, rows);
  }
}

std::vector<StationRow> StationBoard::Rows(const std::string& saleKey) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->batches.find(saleKey);
  if (it == state_->batches.end()) return {};
  return it->second;
}

void StationBoard::ApplyFailover(const FailoverItem& item) { state_->OnFailover(item); }

}  // namespace viza::print
