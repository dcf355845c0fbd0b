// A store for tests that fails chosen statements, the way a fault-injecting
// file system fails chosen writes: a rule matches statements by a piece of
// their SQL text, lets a number of matches through, then fails the next ones
// with a given error before they reach SQLite. Every other statement runs on
// the real store underneath, inside transactions too. It also counts what it
// runs, so a test can pin how many statements and commits an operation costs.
//
// Thread-safety: rules may be added, cleared and counted from any thread
// while the store is in use; the store underneath keeps its own contract.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace viza::testing {

inline constexpr base::Sentinel kInjectedFault{"injected fault"};

class FaultStore : public store::Store {
 public:
  // inner outlives this store.
  explicit FaultStore(store::Store& inner) : inner_(inner) {}

  // Statements whose SQL contains match fail with err: after `skip` matches
  // have passed, the next `times` of them (every one when times < 0). A
  // failing "COMMIT" rolls the transaction back, as a real one would.
  void FailWhen(std::string match, int times = -1, int skip = 0, base::Error err = kInjectedFault);
  // Removes every rule.
  void Heal();

  struct Counts {
    int64_t reads = 0;     // queries
    int64_t writes = 0;    // Exec outside a transaction: each one commits
    int64_t txs = 0;       // transactions begun: each one commits or rolls back
    int64_t deferred = 0;  // of txs, those begun by TxDeferred: no sync of their own
    int64_t later = 0;     // of txs, those begun by TxSyncLater: synced after they return
    int64_t txStatements = 0;
    int64_t failed = 0;  // statements failed by a rule
    int64_t Commits() const { return writes + txs; }
    int64_t Statements() const { return reads + writes + txStatements; }
  };
  Counts Seen() const;
  void ResetCounts();
  // How many statements containing the text were run or failed.
  int64_t Matching(std::string_view text) const;

  // A rule matching kLaterSync fails the sync a TxSyncLater reports (the
  // commit stands, as after a failed fdatasync).
  static constexpr std::string_view kLaterSync = "(sync of the log)";
  // From here on, a TxSyncLater's sync is reported, and WaitSynced returns,
  // only after ReleaseSyncs: a test holds a caller at "not yet on disk".
  void HoldSyncs();
  // Reports the held syncs on this thread and lets WaitSynced's callers go.
  void ReleaseSyncs();
  // Syncs held back, and callers of WaitSynced waiting for the release.
  int HeldSyncs() const;
  int SyncWaiters() const;

  base::Result<store::ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                           store::Args args) override;
  base::Result<store::Rows> QueryArgs(const base::Context& ctx, std::string_view sql,
                                      store::Args args) override;
  store::Row QueryRowArgs(const base::Context& ctx, std::string_view sql,
                          store::Args args) override;
  base::Status Close() override { return inner_.Close(); }
  sqlite3* DB() override { return inner_.DB(); }
  base::Status Tx(const base::Context& ctx, const store::TxFunc& fn) override;
  base::Status TxDeferred(const base::Context& ctx, const store::TxFunc& fn) override;
  base::Result<store::SyncTicket> TxSyncLater(const base::Context& ctx, const store::TxFunc& fn,
                                              std::function<void(base::Status)> synced) override;
  base::Status WaitSynced(store::SyncTicket t) override;
  const std::atomic<uint64_t>* RowChanges(std::string_view table) override {
    return inner_.RowChanges(table);
  }

 private:
  class TxWrap;
  struct Rule {
    std::string match;
    base::Error err;
    int times;
    int skip;
  };
  enum class Kind { kRead, kWrite, kTxStatement, kCommit };
  base::Status runTx(const base::Context& ctx, const store::TxFunc& fn, bool deferred);
  // fn through the rules, its COMMIT included.
  store::TxFunc wrap(const store::TxFunc& fn);
  // The rule's error when the statement is to fail; counts it either way.
  std::optional<base::Error> check(std::string_view sql, Kind kind);

  store::Store& inner_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> seen_;
  Counts counts_;
  std::condition_variable released_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  int waiters_ = 0;
};

}  // namespace viza::testing
