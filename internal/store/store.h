// The one SQLite database of the process.
//
// Every statement runs on a single connection. A statement, an open cursor and
// a transaction each hold that connection for their whole life; other callers
// wait for it until their context ends. Inside a transaction every statement
// goes through the Tx handle, never through the store.
//
// Thread-safety: SQLiteStore may be used from any thread. Rows and Tx handles
// belong to the thread that made them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace viza::store {

// QueryRow found no row.
inline constexpr base::Sentinel kNoRows{"sql: no rows in result set"};
// Open found the database file not writable by its user.
inline constexpr base::Sentinel kReadOnlyDatabase{"database is read-only"};
// A call under NoWaiting found the connection held by another caller.
inline constexpr base::Sentinel kConnectionBusy{"sql: connection held by another caller"};

// ctx, under which the store's calls fail with kConnectionBusy instead of
// waiting for a connection that another caller holds (for callers that must
// not wait, such as a handler on an I/O thread).
base::Context NoWaiting(const base::Context& ctx);

// A failure reported by SQLite, with its result codes.
struct SQLiteError {
  int Code = 0;          // primary result code, e.g. SQLITE_CONSTRAINT
  int ExtendedCode = 0;  // e.g. SQLITE_CONSTRAINT_UNIQUE
  std::string Message;
  std::string Error() const { return Message; }
};

// Whether err is a UNIQUE constraint failure naming the given "table.column".
bool IsUniqueViolation(const base::Error& err, std::string_view tableColumn);

struct Blob {
  std::vector<uint8_t> bytes;
};

// One bound parameter or one column value.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}             // NOLINT
  Value(std::nullopt_t) : v_(nullptr) {}             // NOLINT
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}          // NOLINT
  Value(int i) : v_(int64_t{i}) {}                   // NOLINT
  Value(long i) : v_(int64_t{i}) {}                  // NOLINT
  Value(long long i) : v_(int64_t{i}) {}             // NOLINT
  Value(unsigned i) : v_(int64_t{i}) {}              // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Blob b) : v_(std::move(b)) {}                // NOLINT
  template <class T>
  Value(const std::optional<T>& o) : v_(nullptr) {  // NOLINT
    if (o) *this = Value(*o);
  }

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

using Args = std::span<const Value>;

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

// Typed reading of one column into a destination. Conversions follow the
// column's stored type; NULL goes only into an optional.
base::Status ScanValue(const Value& v, int64_t& out);
base::Status ScanValue(const Value& v, int& out);
base::Status ScanValue(const Value& v, double& out);
base::Status ScanValue(const Value& v, bool& out);
base::Status ScanValue(const Value& v, std::string& out);
base::Status ScanValue(const Value& v, Blob& out);
base::Status ScanValue(const Value& v, Value& out);
template <class T>
base::Status ScanValue(const Value& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  T tmp{};
  BASE_TRY(ScanValue(v, tmp));
  out = std::move(tmp);
  return {};
}

namespace internal {
template <class... T>
base::Status ScanAll(const std::vector<Value>& row, T&... outs) {
  if (row.size() < sizeof...(T)) {
    return base::Error("sql: expected " + std::to_string(sizeof...(T)) +
                       " destination arguments, got " + std::to_string(row.size()) + " columns");
  }
  size_t i = 0;
  base::Status st;
  // Stops at the first failing column.
  (void)((st = ScanValue(row[i], outs), ++i, st.ok()) && ...);
  if (!st.ok()) return base::Wrap(st.error(), "sql: scan column " + std::to_string(i - 1));
  return {};
}
}  // namespace internal

// The single-row result of QueryRow. An error of the query, or kNoRows, is
// reported by Scan.
class Row {
 public:
  Row(base::Error err) : err_(std::move(err)) {}  // NOLINT
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  template <class... T>
  base::Status Scan(T&... outs) const {
    if (err_) return *err_;
    return internal::ScanAll(values_, outs...);
  }
  base::Status Err() const { return err_ ? base::Status(*err_) : base::Status(); }

 private:
  std::optional<base::Error> err_;
  std::vector<Value> values_;
};

// A cursor over result rows. It holds the connection until it has been read
// to the end or closed (or destroyed).
class Rows {
 public:
  struct Impl;
  Rows() = default;
  explicit Rows(std::unique_ptr<Impl> impl);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row; false at the end or on an error (see Err).
  bool Next();
  base::Status Err() const;
  void Close();

  size_t Columns() const;
  Value Column(size_t i) const;
  template <class... T>
  base::Status Scan(T&... outs) const {
    const size_t columns = Columns();
    if (columns < sizeof...(T)) {
      return base::Error("sql: expected " + std::to_string(sizeof...(T)) +
                         " destination arguments, got " + std::to_string(columns) + " columns");
    }
    size_t i = 0;
    base::Status st;
    // Stops at the first failing column.
    (void)((st = scanColumn(i, outs), ++i, st.ok()) && ...);
    if (!st.ok()) return base::Wrap(st.error(), "sql: scan column " + std::to_string(i - 1));
    return {};
  }

 private:
  // Text and integers are read straight from the statement (a page of
  // results reads thousands of columns); anything else goes through Value
  // with the same conversions.
  base::Status scanColumn(size_t i, std::string& out) const;
  base::Status scanColumn(size_t i, int64_t& out) const;
  base::Status scanColumn(size_t i, std::optional<std::string>& out) const;
  base::Status scanColumn(size_t i, std::optional<int64_t>& out) const;
  template <class T>
  base::Status scanColumn(size_t i, T& out) const {
    return ScanValue(Column(i), out);
  }
  template <class T>
  base::Status scanColumn(size_t i, std::optional<T>& out) const {
    if (columnIsNull(i)) {
      out.reset();
      return {};
    }
    T tmp{};
    BASE_TRY(scanColumn(i, tmp));
    out = std::move(tmp);
    return {};
  }
  bool columnIsNull(size_t i) const;

  std::unique_ptr<Impl> impl_;
};

// Runs statements. Met by the store (which takes the connection per call) and
// by a transaction handle (which already holds it).
class Querier {
 public:
  virtual ~Querier() = default;

  virtual base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                            Args args) = 0;
  virtual base::Result<Rows> QueryArgs(const base::Context& ctx, std::string_view sql,
                                       Args args) = 0;
  virtual Row QueryRowArgs(const base::Context& ctx, std::string_view sql, Args args) = 0;

  template <class... A>
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, A&&... args) {
    const Value values[] = {Value(std::forward<A>(args))..., Value()};
    return ExecArgs(ctx, sql, Args(values, sizeof...(A)));
  }
  template <class... A>
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, A&&... args) {
    const Value values[] = {Value(std::forward<A>(args))..., Value()};
    return QueryArgs(ctx, sql, Args(values, sizeof...(A)));
  }
  template <class... A>
  Row QueryRow(const base::Context& ctx, std::string_view sql, A&&... args) {
    const Value values[] = {Value(std::forward<A>(args))..., Value()};
    return QueryRowArgs(ctx, sql, Args(values, sizeof...(A)));
  }
};

// A transaction in progress; valid only inside the function given to Tx.
class TxHandle : public Querier {
 public:
  // Runs a script of several statements (no parameters).
  virtual base::Status ExecScript(const base::Context& ctx, std::string_view sql) = 0;
};

using TxFunc = std::function<base::Status(TxHandle&)>;

// A commit whose disk sync may still be under way (Store::TxSyncLater); the
// empty ticket is one already on disk.
struct SyncTicket {
  uint64_t seq = 0;
};

class Store : public Querier {
 public:
  virtual base::Status Close() = 0;
  // The raw handle; use it only inside Tx, which holds the connection. The
  // connection runs without SQLite's own mutex: the store's lock is all
  // that keeps two threads off it.
  virtual sqlite3* DB() = 0;
  // Returns once its commit is on disk. Commits from several threads share
  // syncs of the log, so another caller may read a commit before its Tx
  // returns.
  virtual base::Status Tx(const base::Context& ctx, const TxFunc& fn) = 0;
  // A transaction committed without a disk sync of its own: written in
  // order, and made durable by the next commit that syncs. A power cut may
  // lose it (never an earlier synced commit, never out of order); a killed
  // process does not. Only for states whose loss the recovery at start
  // settles.
  virtual base::Status TxDeferred(const base::Context& ctx, const TxFunc& fn) = 0;
  // A transaction that returns once committed, its disk sync begun on a
  // thread of the store's: synced (when set) runs on that thread once the
  // commit is on disk, or with the error of a failed sync, and WaitSynced
  // returns then too (syncing at once rather than waiting for that thread).
  // Until then a power cut may lose the commit, so nothing outside the store
  // may act on it (print, announce, answer). synced runs at most once, never
  // when the transaction fails, and before Close returns; it must not wait
  // for the store. Stores that cannot sync later sync inside the call.
  virtual base::Result<SyncTicket> TxSyncLater(const base::Context& ctx, const TxFunc& fn,
                                               std::function<void(base::Status)> synced) {
    BASE_TRY(Tx(ctx, fn));
    if (synced) synced({});
    return SyncTicket{};
  }
  virtual base::Status WaitSynced(SyncTicket /*t*/) { return {}; }
  // A count that moves with every row inserted into or deleted from the
  // table through this store, committed or not (updates leave it), and when
  // the store closes: for callers that keep what they derived from the rows.
  // SQLite does not report a DELETE without WHERE on a table that no foreign
  // key or trigger involves (it empties the table whole), nor WITHOUT ROWID
  // tables. Lives as long as the store; nullptr when the store cannot tell.
  virtual const std::atomic<uint64_t>* RowChanges(std::string_view /*table*/) { return nullptr; }
};

class SQLiteStore : public Store {
 public:
  ~SQLiteStore() override;

  base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                    Args args) override;
  base::Result<Rows> QueryArgs(const base::Context& ctx, std::string_view sql, Args args) override;
  Row QueryRowArgs(const base::Context& ctx, std::string_view sql, Args args) override;
  base::Status Close() override;
  sqlite3* DB() override;
  base::Status Tx(const base::Context& ctx, const TxFunc& fn) override;
  base::Status TxDeferred(const base::Context& ctx, const TxFunc& fn) override;
  base::Result<SyncTicket> TxSyncLater(const base::Context& ctx, const TxFunc& fn,
                                       std::function<void(base::Status)> synced) override;
  base::Status WaitSynced(SyncTicket t) override;
  const std::atomic<uint64_t>* RowChanges(std::string_view table) override;

  // Syncs of the write-ahead log made for synced transactions, each of
  // which covers every commit written before it began (SQLite's own syncs,
  // for other statements and at checkpoints, are not counted).
  uint64_t SharedLogSyncs() const;

  // Deletes finished label jobs, printed keys and event rows older than the
  // retention (30 days when zero or negative).
  base::Status PruneOldData(const base::Context& ctx, std::chrono::hours retention);

  const std::string& Path() const;

  struct Impl;
  explicit SQLiteStore(std::unique_ptr<Impl> impl);

 private:
  // written: the commit's ticket when its sync is left to the caller (or,
  // with later, to the log's thread, which then runs *later).
  base::Status runTx(const base::Context& ctx, const TxFunc& fn, bool deferred,
                     std::function<void(base::Status)>* later, SyncTicket& written);

  std::unique_ptr<Impl> impl_;
};

// <DataDir>/viza.db.
std::string DefaultDBPath();
// DefaultDBPath() for an empty directory, else <dataDir>/viza.db.
std::string ResolveDBPath(std::string_view dataDir);

// Opens (creating when needed) the database with WAL, a 5 s busy time-out and
// foreign keys on, recovering the write-ahead log once when it will not open.
base::Result<std::unique_ptr<SQLiteStore>> Open(const std::string& path);

// A second, read-only connection to an open database (path as given to
// Open): in WAL its reads see the last commit and never wait for the other
// connection's transaction. For the few readers that must not wait for a
// long write; it never writes, and needs no migrations of its own.
base::Result<std::unique_ptr<SQLiteStore>> OpenReader(const std::string& path);

struct MigrationFile {
  std::string name;
  std::string_view sql;
};

// Applies the files that are not yet recorded in _migrations, in byte order of
// their names, each in its own transaction.
base::Status RunMigrationsFS(const base::Context& ctx, Store& store,
                             std::vector<MigrationFile> files);
// RunMigrationsFS with the migrations compiled into the program.
base::Status RunMigrations(const base::Context& ctx, Store& store);
// The compiled-in migrations.
std::vector<MigrationFile> EmbeddedMigrations();

}  // namespace viza::store
