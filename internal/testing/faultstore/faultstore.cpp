/*
 * Puts a rule check in front of a real store. Statements outside a transaction go straight through
 * check; those inside one reach it through a TxWrap that wrap hands to the caller's function, and
 * the commit and the later sync are checked as pseudo-statements of their own. A match returns the
 * rule's error and the inner store never sees the statement. One mutex guards the rules, the
 * counters, the statement log and the held syncs, and it is released before the inner store or a
 * callback runs, because both can come back into check.
 */
#include "internal/testing/faultstore/faultstore.h"

namespace viza::testing {

// The handle a transaction body sees in place of the real one. It lives on the stack of the lambda
// made by wrap, so the body must not keep it after returning.
class FaultStore::TxWrap : public store::TxHandle {
 public:
  TxWrap(FaultStore& fs, store::TxHandle& inner) : fs_(fs), inner_(inner) {}

  base::Result<store::ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                           store::Args args) override {
    if (auto err = fs_.check(sql, Kind::kTxStatement)) return *err;
    return inner_.ExecArgs(ctx, sql, args);
  }
  base::Result<store::Rows> QueryArgs(const base::Context& ctx, std::string_view sql,
                                      store::Args args) override {
    if (auto err = fs_.check(sql, Kind::kTxStatement)) return *err;
    return inner_.QueryArgs(ctx, sql, args);
  }
  store::Row QueryRowArgs(const base::Context& ctx, std::string_view sql,
                          store::Args args) override {
    // A Row has no Result around it, so the injected error travels inside the Row itself.
    if (auto err = fs_.check(sql, Kind::kTxStatement)) return store::Row(*err);
    return inner_.QueryRowArgs(ctx, sql, args);
  }
  base::Status ExecScript(const base::Context& ctx, std::string_view sql) override {
    // A script is checked as one text: it counts as one statement however many it holds, and a
    // rule matches if its piece occurs anywhere in it.
    if (auto err = fs_.check(sql, Kind::kTxStatement)) return *err;
    return inner_.ExecScript(ctx, sql);
  }

 private:
  FaultStore& fs_;
  store::TxHandle& inner_;
};

void FaultStore::FailWhen(std::string match, int times, int skip, base::Error err) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(match), std::move(err), times, skip});
}

void FaultStore::Heal() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

FaultStore::Counts FaultStore::Seen() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void FaultStore::ResetCounts() {
  std::lock_guard lock(mu_);
  counts_ = {};
  // The log behind Matching goes together with the counters; the rules stay, with whatever skip
  // and times they have left.
  seen_.clear();
}

int64_t FaultStore::Matching(std::string_view text) const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& s : seen_) n += s.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::optional<base::Error> FaultStore::check(std::string_view sql, Kind kind) {
  std::lock_guard lock(mu_);
  // Logged before the rules are tried, so Matching also finds failed statements, as well as
  // "COMMIT" and kLaterSync.
  seen_.emplace_back(sql);
  switch (kind) {
    case Kind::kRead:
      ++counts_.reads;
      break;
    case Kind::kWrite:
      ++counts_.writes;
      break;
    case Kind::kTxStatement:
      ++counts_.txStatements;
      break;
    case Kind::kCommit:
      break;
  }
  // Rules are tried in the order added and the first that fires ends the search, leaving later
  // ones untouched. With times 2 and skip 1, the first match passes (skip becomes 0), the second
  // and third fail (times goes 2, 1, 0) and the fourth passes. A negative times is not counted
  // down, so that rule fires until Heal.
  for (Rule& r : rules_) {
    if (sql.find(r.match) == std::string_view::npos) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    if (r.times == 0) continue;
    if (r.times > 0) --r.times;
    ++counts_.failed;
    return r.err;
  }
  return std::nullopt;
}

base::Result<store::ExecResult> FaultStore::ExecArgs(const base::Context& ctx, std::string_view sql,
                                                     store::Args args) {
  if (auto err = check(sql, Kind::kWrite)) return *err;
  return inner_.ExecArgs(ctx, sql, args);
}

base::Result<store::Rows> FaultStore::QueryArgs(const base::Context& ctx, std::string_view sql,
                                                store::Args args) {
  if (auto err = check(sql, Kind::kRead)) return *err;
  return inner_.QueryArgs(ctx, sql, args);
}

store::Row FaultStore::QueryRowArgs(const base::Context& ctx, std::string_view sql,
                                    store::Args args) {
  if (auto err = check(sql, Kind::kRead)) return store::Row(*err);
  return inner_.QueryRowArgs(ctx, sql, args);
}

base::Status FaultStore::Tx(const base::Context& ctx, const store::TxFunc& fn) {
  return runTx(ctx, fn, false);
}

base::Status FaultStore::TxDeferred(const base::Context& ctx, const store::TxFunc& fn) {
  return runTx(ctx, fn, true);
}

base::Status FaultStore::runTx(const base::Context& ctx, const store::TxFunc& fn, bool deferred) {
  {
    // The lock covers the counters only: the statements in fn lock mu_ again in check, and holding
    // it across the transaction would deadlock.
    std::lock_guard lock(mu_);
    ++counts_.txs;
    if (deferred) ++counts_.deferred;
  }
  return deferred ? inner_.TxDeferred(ctx, wrap(fn)) : inner_.Tx(ctx, wrap(fn));
}

store::TxFunc FaultStore::wrap(const store::TxFunc& fn) {
  // Holds fn by reference, so the wrapped function must not outlive the call it was made for.
  return [this, &fn](store::TxHandle& tx) -> base::Status {
    TxWrap wrapped(*this, tx);
    // An error from fn leaves here first, so a transaction that fails by itself uses up no
    // "COMMIT" rule.
    BASE_TRY(fn(wrapped));
    // The commit itself can be made to fail; returning the error rolls back.
    if (auto err = check("COMMIT", Kind::kCommit)) return *err;
    return {};
  };
}

base::Result<store::SyncTicket> FaultStore::TxSyncLater(const base::Context& ctx,
                                                        const store::TxFunc& fn,
                                                        std::function<void(base::Status)> synced) {
  {
    std::lock_guard lock(mu_);
    ++counts_.txs;
    ++counts_.later;
  }
  return inner_.TxSyncLater(ctx, wrap(fn), [this, synced = std::move(synced)](base::Status st) {
    // check locks mu_ itself and so has to come before the block below. A real sync error is kept
    // over an injected one, though the rule is used up either way.
    if (auto err = check(kLaterSync, Kind::kCommit); err && st.ok()) st = *err;
    {
      std::lock_guard lock(mu_);
      if (holding_) {
        held_.push_back([synced, st] {
          if (synced) synced(st);
        });
        return;
      }
    }
    if (synced) synced(st);
  });
}

base::Status FaultStore::WaitSynced(store::SyncTicket t) {
  {
    std::unique_lock lock(mu_);
    ++waiters_;
    // The predicate is tested again on each wake-up, so a caller stays here if HoldSyncs is called
    // again before it gets to run.
    released_.wait(lock, [&] { return !holding_; });
    --waiters_;
  }
  return inner_.WaitSynced(t);
}

void FaultStore::HoldSyncs() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void FaultStore::ReleaseSyncs() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    holding_ = false;
    // Taken out under the lock but run after it, so a callback may use this store again without
    // deadlocking.
    held.swap(held_);
  }
  released_.notify_all();
  for (auto& report : held) report();
}

int FaultStore::HeldSyncs() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

int FaultStore::SyncWaiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

}  // namespace viza::testing
