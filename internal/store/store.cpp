#include "internal/store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/frame_mark.h"
#include "internal/base/log.h"
#include "internal/base/textform.h"
#include "internal/base/timeutil.h"
#include "internal/platform/appid/appid.h"

namespace viza::store {

namespace fs = std::filesystem;

namespace {

base::Error SQLiteErr(sqlite3* db, int rc) {
  SQLiteError e;
  e.Code = rc & 0xFF;
  e.ExtendedCode = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.Message = msg != nullptr ? msg : sqlite3_errstr(rc);
  return base::Error::Typed(std::move(e));
}

const base::ContextKey<bool> kNoWaitingKey{"store.no_waiting"};

// The one connection: whoever holds it may run statements. Waiting for it
// ends with the waiter's context.
class ConnLock {
 public:
  base::Status Acquire(const base::Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (!busy_) {
        busy_ = true;
        return {};
      }
    }
    if (ctx.Value(kNoWaitingKey) != nullptr) return kConnectionBusy;
    // Registered without mu_: the callback runs at once for an ended context
    // and takes mu_ itself. Declared before the lock, so it is dropped after
    // the lock is released and never waits on a callback blocked on mu_.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
    if (busy_) return ctx.Err();
    busy_ = true;
    return {};
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// Commits share syncs of the log: a commit is written without a sync of its
// own while the connection is held, and its caller then waits, without the
// connection, for a sync of the log begun after its commit. One sync covers
// every commit written before it began, so commits made while another's
// sync runs need one more between them, not one each, and the next commit
// need not wait for a sync to take the connection. The log is appended in
// order and read back only as far as its frames are whole, so a power cut
// keeps a prefix of the commits, as with a sync inside each commit.
class WALSync {
 public:
  ~WALSync() {
    StopLater();
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens the log of the database at path; false leaves commits to sync
  // inside SQLite.
  bool Open(const std::string& path) {
    const std::string wal = path + "-wal";
    int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat opened, named;
    if (::fstat(fd, &opened) != 0 || ::stat(wal.c_str(), &named) != 0 ||
        opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }
  // Whether commits may leave their sync to Wait.
  bool Usable() {
    std::lock_guard lock(mu_);
    return fd_ >= 0 && !failed_;
  }
  // Called while the connection is held, right after a commit that wrote.
  uint64_t Written() {
    std::lock_guard lock(mu_);
    return ++written_;
  }
  // Written, for a commit whose sync the log's own thread makes: done runs
  // there once a sync begun after the commit has ended (or failed).
  uint64_t WrittenLater(std::function<void(base::Status)> done) {
    std::lock_guard lock(mu_);
    const uint64_t seq = ++written_;
    later_.push_back(Later{seq, std::move(done)});
    if (!thread_.joinable()) thread_ = std::thread([this] { runLater(); });
    cv_.notify_all();
    return seq;
  }
  // Returns once a sync begun after commit `seq` was written has ended.
  base::Status Wait(uint64_t seq) {
    std::unique_lock lock(mu_);
    return waitLocked(lock, seq);
  }
  // Makes the syncs still asked of the log's thread, runs their callbacks
  // and ends the thread (the next WrittenLater starts another). Called
  // while no commit can reach WrittenLater.
  void StopLater() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  uint64_t Syncs() {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  struct Later {
    uint64_t seq;
    std::function<void(base::Status)> done;
  };
  base::Status waitLocked(std::unique_lock<std::mutex>& lock, uint64_t seq) {
    for (;;) {
      if (durable_ >= seq) return {};
      if (failed_) return base::Error("sync database log: " + *failed_);
      // A sync under way that began after this commit covers it.
      if (covered(seq)) {
        cv_.wait(lock);
        continue;
      }
      const uint64_t target = written_;
      running_.push_back(target);
      lock.unlock();
      const int rc = ::fdatasync(fd_);
      const int err = errno;
      lock.lock();
      running_.erase(std::find(running_.begin(), running_.end(), target));
      ++syncs_;
      if (rc == 0) {
        durable_ = std::max(durable_, target);
      } else {
        // A failed sync may have dropped the pages it could not write, so a
        // later one proves nothing: from here on SQLite syncs each commit.
        failed_ = std::string(std::strerror(err));
      }
      cv_.notify_all();
    }
  }
  bool covered(uint64_t seq) const {
    return std::any_of(running_.begin(), running_.end(), [&](uint64_t t) { return t >= seq; });
  }
  void runLater() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !later_.empty(); });
      if (later_.empty()) return;
      // One sync for every commit asked so far; it starts at once, so it
      // runs beside the caller's next work.
      const uint64_t want = later_.back().seq;
      const base::Status synced = waitLocked(lock, want);
      std::vector<Later> ready;
      while (!later_.empty() && later_.front().seq <= want) {
        ready.push_back(std::move(later_.front()));
        later_.pop_front();
      }
      const uint64_t durable = durable_;
      lock.unlock();
      for (Later& l : ready) l.done(l.seq <= durable ? base::Status() : synced);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  uint64_t written_ = 0;
  uint64_t durable_ = 0;
  uint64_t syncs_ = 0;
  // The last commit each sync under way covers.
  std::vector<uint64_t> running_;
  std::optional<std::string> failed_;
  // Commits waiting for the log's thread to sync them, oldest first.
  std::deque<Later> later_;
  bool stopping_ = false;
  std::thread thread_;
};

// Interrupts the running statement when the context ends. Reset before the
// connection is released, so it never reaches someone else's statement.
class Interrupter {
 public:
  Interrupter(sqlite3* db, const base::Context& ctx)
      : reg_(ctx.OnDone([db] { sqlite3_interrupt(db); })) {}

 private:
  base::DoneRegistration reg_;
};

Value ColumnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
      Blob b;
      b.bytes.assign(p, p + sqlite3_column_bytes(st, i));
      return Value(std::move(b));
    }
    default:
      return Value();
  }
}

}  // namespace

bool IsUniqueViolation(const base::Error& err, std::string_view tableColumn) {
  const SQLiteError* e = base::As<SQLiteError>(err);
  if (e == nullptr || e->ExtendedCode != SQLITE_CONSTRAINT_UNIQUE) return false;
  // "UNIQUE constraint failed: t.a, t.b" names every column of the index.
  std::string_view msg = e->Message;
  size_t colon = msg.find(": ");
  if (colon == std::string_view::npos) return false;
  std::string_view cols = msg.substr(colon + 2);
  while (!cols.empty()) {
    size_t comma = cols.find(", ");
    std::string_view one = cols.substr(0, comma);
    if (one == tableColumn) return true;
    if (comma == std::string_view::npos) break;
    cols = cols.substr(comma + 2);
  }
  return false;
}

// ---- scanning ------------------------------------------------------------

namespace {
base::Error NullInto(const char* type) {
  return base::Error(std::string("converting NULL to ") + type + " is unsupported");
}
}  // namespace

base::Status ScanValue(const Value& v, int64_t& out) {
  const auto& s = v.storage();
  if (auto* i = std::get_if<int64_t>(&s)) {
    out = *i;
    return {};
  }
  if (auto* d = std::get_if<double>(&s)) {
    if (*d == static_cast<double>(static_cast<int64_t>(*d))) {
      out = static_cast<int64_t>(*d);
      return {};
    }
    return base::Error("converting real " + base::FormatReal(*d) + " to int64: not a whole number");
  }
  if (auto* t = std::get_if<std::string>(&s)) {
    auto parsed = base::ParseInt(*t);
    if (!parsed.ok()) return base::Wrap(parsed.error(), "converting text to int64");
    out = *parsed;
    return {};
  }
  if (v.IsNull()) return NullInto("int64");
  return base::Error("converting blob to int64 is unsupported");
}

base::Status ScanValue(const Value& v, int& out) {
  int64_t wide = 0;
  BASE_TRY(ScanValue(v, wide));
  if (wide < INT32_MIN || wide > INT32_MAX) return base::Error("value out of range for int");
  out = static_cast<int>(wide);
  return {};
}

base::Status ScanValue(const Value& v, double& out) {
  const auto& s = v.storage();
  if (auto* d = std::get_if<double>(&s)) {
    out = *d;
    return {};
  }
  if (auto* i = std::get_if<int64_t>(&s)) {
    out = static_cast<double>(*i);
    return {};
  }
  if (auto* t = std::get_if<std::string>(&s)) {
    auto parsed = base::ParseReal(*t);
    if (!parsed.ok()) return base::Wrap(parsed.error(), "converting text to real");
    out = *parsed;
    return {};
  }
  if (v.IsNull()) return NullInto("real");
  return base::Error("converting blob to real is unsupported");
}

base::Status ScanValue(const Value& v, bool& out) {
  const auto& s = v.storage();
  if (auto* i = std::get_if<int64_t>(&s)) {
    if (*i != 0 && *i != 1)
      return base::Error("converting integer " + std::to_string(*i) + " to bool");
    out = *i == 1;
    return {};
  }
  if (auto* t = std::get_if<std::string>(&s)) {
    auto parsed = base::ParseBool(*t);
    if (!parsed.ok()) return base::Wrap(parsed.error(), "converting text to bool");
    out = *parsed;
    return {};
  }
  if (v.IsNull()) return NullInto("bool");
  return base::Error("converting value to bool is unsupported");
}

base::Status ScanValue(const Value& v, std::string& out) {
  const auto& s = v.storage();
  if (auto* t = std::get_if<std::string>(&s)) {
    out = *t;
  } else if (auto* i = std::get_if<int64_t>(&s)) {
    out = std::to_string(*i);
  } else if (auto* d = std::get_if<double>(&s)) {
    out = base::FormatReal(*d);
  } else if (auto* b = std::get_if<Blob>(&s)) {
    out.assign(b->bytes.begin(), b->bytes.end());
  } else {
    return NullInto("string");
  }
  return {};
}

base::Status ScanValue(const Value& v, Blob& out) {
  const auto& s = v.storage();
  if (auto* b = std::get_if<Blob>(&s)) {
    out = *b;
  } else if (auto* t = std::get_if<std::string>(&s)) {
    out.bytes.assign(t->begin(), t->end());
  } else if (v.IsNull()) {
    out.bytes.clear();
  } else {
    return base::Error("converting number to blob is unsupported");
  }
  return {};
}

base::Status ScanValue(const Value& v, Value& out) {
  out = v;
  return {};
}

base::Context NoWaiting(const base::Context& ctx) { return WithValue(ctx, kNoWaitingKey, true); }

// ---- connection ------------------------------------------------------------

struct SQLiteStore::Impl {
  sqlite3* db = nullptr;
  std::string path;
  // The connection's own sync level, as a PRAGMA synchronous value.
  std::string syncLevel = "2";
  ConnLock conn;
  WALSync walSync;
  // Prepared statements by text; only touched while holding conn.
  std::map<std::string, sqlite3_stmt*, std::less<>> cache;
  std::set<sqlite3_stmt*> inUse;
  // The tables whose row changes are counted. The hook runs on the
  // connection's holder; watches may be added from any thread.
  struct Watch {
    std::string table;
    std::atomic<uint64_t> changes{0};
  };
  std::mutex watchMu;
  std::list<Watch> watches;  // never shrinks: callers keep pointers

  ~Impl() { CloseDB(); }

  static void OnRowChange(void* arg, int op, const char*, const char* table, sqlite3_int64) {
    if (op == SQLITE_UPDATE) return;
    auto* self = static_cast<Impl*>(arg);
    std::lock_guard lk(self->watchMu);
    for (Watch& w : self->watches) {
      if (w.table == table) w.changes.fetch_add(1, std::memory_order_release);
    }
  }

  void MoveAllWatches() {
    std::lock_guard lk(watchMu);
    for (Watch& w : watches) w.changes.fetch_add(1, std::memory_order_release);
  }

  void CloseDB() {
    for (auto& [_, st] : cache) sqlite3_finalize(st);
    cache.clear();
    if (db != nullptr) {
      sqlite3_close_v2(db);
      db = nullptr;
    }
  }

  // The text after a statement may hold blanks, semicolons and comments only.
  base::Status OnlyComments(std::string_view rest) {
    while (!rest.empty()) {
      sqlite3_stmt* next = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &next, &tail);
      if (next != nullptr) {
        sqlite3_finalize(next);
        return base::Error("sql: more than one statement in one call");
      }
      if (rc != SQLITE_OK) return SQLiteErr(db, rc);
      if (tail == nullptr || tail == rest.data()) break;
      rest.remove_prefix(tail - rest.data());
    }
    return {};
  }

  // A statement ready to bind; the caller holds conn. An uncached statement is
  // made when the cached one is still in use by an open cursor.
  base::Result<sqlite3_stmt*> Prepare(std::string_view sql, bool* cached) {
    if (db == nullptr) return base::Error("sql: database is closed");
    if (auto it = cache.find(sql); it != cache.end() && !inUse.contains(it->second)) {
      *cached = true;
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) return SQLiteErr(db, rc);
    if (st == nullptr) return base::Error("sql: empty statement");
    // Only the first statement would run; the rest would be dropped unseen.
    if (base::Status rest = OnlyComments(sql.substr(tail - sql.data())); !rest.ok()) {
      sqlite3_finalize(st);
      return rest.error();
    }
    if (!cache.contains(sql)) {
      cache.emplace(std::string(sql), st);
      *cached = true;
    } else {
      *cached = false;
    }
    return st;
  }

  void Done(sqlite3_stmt* st, bool cached) {
    inUse.erase(st);
    if (cached) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    } else {
      sqlite3_finalize(st);
    }
  }

  base::Status Bind(sqlite3_stmt* st, Args args) {
    int want = sqlite3_bind_parameter_count(st);
    if (static_cast<int>(args.size()) != want) {
      return base::Error("sql: expected " + std::to_string(want) + " arguments, got " +
                         std::to_string(args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      const auto& s = args[i].storage();
      int rc;
      if (auto* n = std::get_if<int64_t>(&s)) {
        rc = sqlite3_bind_int64(st, idx, *n);
      } else if (auto* d = std::get_if<double>(&s)) {
        rc = sqlite3_bind_double(st, idx, *d);
      } else if (auto* t = std::get_if<std::string>(&s)) {
        rc = sqlite3_bind_text64(st, idx, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (auto* b = std::get_if<Blob>(&s)) {
        rc = sqlite3_bind_blob64(st, idx, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(st, idx);
      }
      if (rc != SQLITE_OK) return SQLiteErr(db, rc);
    }
    return {};
  }

  // The caller holds conn.
  base::Result<ExecResult> ExecLocked(const base::Context& ctx, std::string_view sql, Args args) {
    BASE_TRY(ctx.Err());
    bool cached = false;
    BASE_ASSIGN_OR_RETURN(sqlite3_stmt * st, Prepare(sql, &cached));
    inUse.insert(st);
    base::Status bound = Bind(st, args);
    if (!bound.ok()) {
      Done(st, cached);
      return bound.error();
    }
    Interrupter interrupt(db, ctx);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    base::Result<ExecResult> result = ExecResult{};
    if (rc != SQLITE_DONE) {
      result = StepError(ctx, rc);
    } else {
      result = ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
    }
    Done(st, cached);
    return result;
  }

  base::Error StepError(const base::Context& ctx, int rc) {
    if (rc == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err().error();
    return SQLiteErr(db, rc);
  }

  Row QueryRowLocked(const base::Context& ctx, std::string_view sql, Args args) {
    if (base::Status st = ctx.Err(); !st.ok()) return Row(st.error());
    bool cached = false;
    auto prepared = Prepare(sql, &cached);
    if (!prepared.ok()) return Row(prepared.error());
    sqlite3_stmt* st = *prepared;
    inUse.insert(st);
    if (base::Status bound = Bind(st, args); !bound.ok()) {
      Done(st, cached);
      return Row(bound.error());
    }
    Interrupter interrupt(db, ctx);
    int rc = sqlite3_step(st);
    Row row = Row(base::Error(kNoRows));
    if (rc == SQLITE_ROW) {
      std::vector<Value> values;
      int n = sqlite3_column_count(st);
      values.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) values.push_back(ColumnValue(st, i));
      row = Row(std::move(values));
    } else if (rc != SQLITE_DONE) {
      row = Row(StepError(ctx, rc));
    }
    Done(st, cached);
    return row;
  }

  base::Result<Rows> QueryLocked(const base::Context& ctx, std::string_view sql, Args args,
                                 std::function<void()> release);
};

struct Rows::Impl {
  SQLiteStore::Impl* store = nullptr;
  sqlite3_stmt* st = nullptr;
  bool cached = false;
  base::Context ctx;
  std::optional<base::Error> err;
  bool finished = false;
  std::function<void()> release;  // gives the connection back, when held for us

  void Finish() {
    if (finished) return;
    finished = true;
    store->Done(st, cached);
    if (release) release();
  }
  ~Impl() { Finish(); }
};

base::Result<Rows> SQLiteStore::Impl::QueryLocked(const base::Context& ctx, std::string_view sql,
                                                  Args args, std::function<void()> release) {
  auto fail = [&](base::Error e) -> base::Result<Rows> {
    if (release) release();
    return e;
  };
  if (base::Status st = ctx.Err(); !st.ok()) return fail(st.error());
  bool cached = false;
  auto prepared = Prepare(sql, &cached);
  if (!prepared.ok()) return fail(prepared.error());
  sqlite3_stmt* st = *prepared;
  inUse.insert(st);
  if (base::Status bound = Bind(st, args); !bound.ok()) {
    Done(st, cached);
    return fail(bound.error());
  }
  auto impl = std::make_unique<Rows::Impl>();
  impl->store = this;
  impl->st = st;
  impl->cached = cached;
  impl->ctx = ctx;
  impl->release = std::move(release);
  return Rows(std::move(impl));
}

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (!impl_ || impl_->finished) return false;
  int rc;
  {
    Interrupter interrupt(impl_->store->db, impl_->ctx);
    rc = sqlite3_step(impl_->st);
  }
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) impl_->err = impl_->store->StepError(impl_->ctx, rc);
  impl_->Finish();
  return false;
}

base::Status Rows::Err() const {
  if (impl_ && impl_->err) return *impl_->err;
  return {};
}

void Rows::Close() {
  if (impl_) impl_->Finish();
}

size_t Rows::Columns() const {
  if (!impl_ || impl_->finished) return 0;
  return static_cast<size_t>(sqlite3_column_count(impl_->st));
}

Value Rows::Column(size_t i) const {
  if (!impl_ || impl_->finished) return Value();
  return ColumnValue(impl_->st, static_cast<int>(i));
}

bool Rows::columnIsNull(size_t i) const {
  if (!impl_ || impl_->finished) return true;
  return sqlite3_column_type(impl_->st, static_cast<int>(i)) == SQLITE_NULL;
}

base::Status Rows::scanColumn(size_t i, std::string& out) const {
  if (impl_ && !impl_->finished) {
    sqlite3_stmt* st = impl_->st;
    const int c = static_cast<int>(i);
    if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      if (p == nullptr) {
        out.clear();
      } else {
        out.assign(p, static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      return {};
    }
  }
  return ScanValue(Column(i), out);
}

base::Status Rows::scanColumn(size_t i, std::optional<std::string>& out) const {
  if (impl_ && !impl_->finished) {
    sqlite3_stmt* st = impl_->st;
    const int c = static_cast<int>(i);
    const int type = sqlite3_column_type(st, c);
    if (type == SQLITE_NULL) {
      out.reset();
      return {};
    }
    if (type == SQLITE_TEXT) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      if (p == nullptr) {
        out.emplace();
      } else {
        out.emplace(p, static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      return {};
    }
  }
  return ScanValue(Column(i), out);
}

base::Status Rows::scanColumn(size_t i, std::optional<int64_t>& out) const {
  if (impl_ && !impl_->finished) {
    sqlite3_stmt* st = impl_->st;
    const int c = static_cast<int>(i);
    const int type = sqlite3_column_type(st, c);
    if (type == SQLITE_NULL) {
      out.reset();
      return {};
    }
    if (type == SQLITE_INTEGER) {
      out = sqlite3_column_int64(st, c);
      return {};
    }
  }
  return ScanValue(Column(i), out);
}

base::Status Rows::scanColumn(size_t i, int64_t& out) const {
  if (impl_ && !impl_->finished) {
    sqlite3_stmt* st = impl_->st;
    const int c = static_cast<int>(i);
    if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
      out = sqlite3_column_int64(st, c);
      return {};
    }
  }
  return ScanValue(Column(i), out);
}

// ---- the store -------------------------------------------------------------

namespace {

class TxHandleImpl : public TxHandle {
 public:
  explicit TxHandleImpl(SQLiteStore::Impl* s) : s_(s) {}

  base::Result<ExecResult> ExecArgs(const base::Context& ctx, std::string_view sql,
                                    Args args) override {
    return s_->ExecLocked(ctx, sql, args);
  }
  base::Result<Rows> QueryArgs(const base::Context& ctx, std::string_view sql, Args args) override {
    return s_->QueryLocked(ctx, sql, args, nullptr);
  }
  Row QueryRowArgs(const base::Context& ctx, std::string_view sql, Args args) override {
    return s_->QueryRowLocked(ctx, sql, args);
  }
  base::Status ExecScript(const base::Context& ctx, std::string_view sql) override {
    BASE_TRY(ctx.Err());
    std::string text(sql);
    char* msg = nullptr;
    int rc;
    {
      Interrupter interrupt(s_->db, ctx);
      rc = sqlite3_exec(s_->db, text.c_str(), nullptr, nullptr, &msg);
    }
    if (rc != SQLITE_OK) {
      sqlite3_free(msg);
      return s_->StepError(ctx, rc);
    }
    return {};
  }

 private:
  SQLiteStore::Impl* s_;
};

base::Status SetSyncLevel(sqlite3* db, std::string_view level) {
  const std::string sql = "PRAGMA synchronous = " + std::string(level);
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SQLiteErr(db, rc);
  return {};
}

// Puts the connection's sync level back at the end of the scope.
class SyncLevel {
 public:
  SyncLevel(sqlite3* db, std::string level) : db_(db), level_(std::move(level)) {}
  ~SyncLevel() {
    if (base::Status st = SetSyncLevel(db_, level_); !st.ok()) {
      base::DefaultLogger().Error("sqlite sync level not restored", {{"error", st.error()}});
    }
  }
  SyncLevel(const SyncLevel&) = delete;
  SyncLevel& operator=(const SyncLevel&) = delete;

 private:
  sqlite3* db_;
  std::string level_;
};

// Holds the connection for the scope.
class ConnGuard {
 public:
  explicit ConnGuard(ConnLock& l) : l_(&l) {}
  ~ConnGuard() {
    if (l_) l_->Release();
  }
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;

 private:
  ConnLock* l_;
};

}  // namespace

SQLiteStore::SQLiteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SQLiteStore::~SQLiteStore() = default;

const std::string& SQLiteStore::Path() const { return impl_->path; }

base::Result<ExecResult> SQLiteStore::ExecArgs(const base::Context& ctx, std::string_view sql,
                                               Args args) {
  base::NoteFrameBlocking(sql);
  BASE_TRY(impl_->conn.Acquire(ctx));
  ConnGuard guard(impl_->conn);
  return impl_->ExecLocked(ctx, sql, args);
}

base::Result<Rows> SQLiteStore::QueryArgs(const base::Context& ctx, std::string_view sql,
                                          Args args) {
  base::NoteFrameBlocking(sql);
  BASE_TRY(impl_->conn.Acquire(ctx));
  Impl* impl = impl_.get();
  return impl_->QueryLocked(ctx, sql, args, [impl] { impl->conn.Release(); });
}

Row SQLiteStore::QueryRowArgs(const base::Context& ctx, std::string_view sql, Args args) {
  base::NoteFrameBlocking(sql);
  if (base::Status st = impl_->conn.Acquire(ctx); !st.ok()) return Row(st.error());
  ConnGuard guard(impl_->conn);
  return impl_->QueryRowLocked(ctx, sql, args);
}

base::Status SQLiteStore::Close() {
  BASE_TRY(impl_->conn.Acquire(base::Background()));
  ConnGuard guard(impl_->conn);
  if (impl_->db == nullptr) return {};
  // Commits still waiting for the log's thread are synced before SQLite
  // checkpoints and removes the log.
  impl_->walSync.StopLater();
  for (auto& [_, st] : impl_->cache) sqlite3_finalize(st);
  impl_->cache.clear();
  int rc = sqlite3_close(impl_->db);
  if (rc != SQLITE_OK) return SQLiteErr(impl_->db, rc);
  impl_->db = nullptr;
  // What was derived from the rows can no longer be read again.
  impl_->MoveAllWatches();
  return {};
}

sqlite3* SQLiteStore::DB() { return impl_->db; }

const std::atomic<uint64_t>* SQLiteStore::RowChanges(std::string_view table) {
  std::lock_guard lk(impl_->watchMu);
  for (Impl::Watch& w : impl_->watches) {
    if (w.table == table) return &w.changes;
  }
  Impl::Watch& w = impl_->watches.emplace_back();
  w.table = std::string(table);
  return &w.changes;
}

base::Status SQLiteStore::Tx(const base::Context& ctx, const TxFunc& fn) {
  SyncTicket written;
  BASE_TRY(runTx(ctx, fn, false, nullptr, written));
  if (written.seq == 0) return {};
  return impl_->walSync.Wait(written.seq);
}

base::Status SQLiteStore::TxDeferred(const base::Context& ctx, const TxFunc& fn) {
  SyncTicket written;
  return runTx(ctx, fn, true, nullptr, written);
}

base::Result<SyncTicket> SQLiteStore::TxSyncLater(const base::Context& ctx, const TxFunc& fn,
                                                  std::function<void(base::Status)> synced) {
  if (!synced) synced = [](base::Status) {};
  SyncTicket written;
  BASE_TRY(runTx(ctx, fn, false, &synced, written));
  // Synced inside SQLite, or nothing to sync: done already.
  if (written.seq == 0 && synced) synced({});
  return written;
}

base::Status SQLiteStore::WaitSynced(SyncTicket t) {
  if (t.seq == 0) return {};
  return impl_->walSync.Wait(t.seq);
}

base::Status SQLiteStore::runTx(const base::Context& ctx, const TxFunc& fn, bool deferred,
                                std::function<void(base::Status)>* later, SyncTicket& written) {
  base::NoteFrameBlocking("BEGIN (a transaction)");
  // A commit at FULL leaves its sync to the log's shared one; other levels
  // keep SQLite's own.
  const bool shared = !deferred && impl_->syncLevel == "2" && impl_->walSync.Usable();
  base::Status result = [&]() -> base::Status {
    BASE_TRY(impl_->conn.Acquire(ctx));
    ConnGuard guard(impl_->conn);
    // The sync level is the connection's and cannot change inside a
    // transaction; it is lowered for this one commit while the connection
    // is held, so no other commit runs under it.
    std::optional<SyncLevel> relaxed;
    if (deferred || shared) {
      BASE_TRY_WRAP(SetSyncLevel(impl_->db, "NORMAL"), "relax sync");
      relaxed.emplace(impl_->db, impl_->syncLevel);
    }
    TxHandleImpl tx(impl_.get());
    if (auto begun = tx.Exec(ctx, "BEGIN"); !begun.ok()) {
      return base::Wrap(begun.error(), "begin tx");
    }

    base::Status ran;
    try {
      ran = fn(tx);
    } catch (...) {
      (void)tx.Exec(base::Background(), "ROLLBACK");
      throw;
    }
    if (!ran.ok()) {
      // Roll back even when the caller's context has ended.
      auto rb = tx.Exec(base::Background(), "ROLLBACK");
      if (!rb.ok()) {
        return base::WrapWithText(ran.error(), "rollback failed: " + rb.error().Message() +
                                                   " (original error: " + ran.error().Message() +
                                                   ")");
      }
      return ran;
    }
    // A transaction that only read has nothing to make durable.
    const bool wrote = sqlite3_txn_state(impl_->db, nullptr) == SQLITE_TXN_WRITE;
    if (auto committed = tx.Exec(base::Background(), "COMMIT"); !committed.ok()) {
      (void)tx.Exec(base::Background(), "ROLLBACK");
      return committed.error();
    }
    if (shared && wrote) {
      written.seq = later != nullptr ? impl_->walSync.WrittenLater(std::move(*later))
                                     : impl_->walSync.Written();
    }
    return {};
  }();
  return result;
}

uint64_t SQLiteStore::SharedLogSyncs() const { return impl_->walSync.Syncs(); }

base::Status SQLiteStore::PruneOldData(const base::Context& ctx, std::chrono::hours retention) {
  if (retention <= std::chrono::hours(0)) retention = std::chrono::hours(24 * 30);
  std::string cutoff = base::FormatSQLiteTime(std::chrono::system_clock::now() - retention);
  struct Step {
    const char* sql;
    const char* what;
    const char* logged;
  } steps[] = {
      {"DELETE FROM events_log WHERE created_at < ?", "prune events_log", "pruned events_log"},
      {"DELETE FROM print_jobs WHERE status IN ('printed', 'failed', 'skipped') AND created_at < ?",
       "prune print_jobs", "pruned print_jobs"},
      {"DELETE FROM printed_keys WHERE printed_at < ?", "prune printed_keys",
       "pruned printed_keys"},
  };
  for (const Step& s : steps) {
    ExecResult r = BASE_TRY_WRAP(Exec(ctx, s.sql, cutoff), s.what);
    if (r.RowsAffected > 0) {
      base::DefaultLogger().Info(s.logged, {{"deleted", r.RowsAffected}});
    }
  }
  return {};
}

// ---- opening ---------------------------------------------------------------

std::string DefaultDBPath() { return (fs::path(platform::appid::DataDir()) / "viza.db").string(); }

std::string ResolveDBPath(std::string_view dataDir) {
  if (dataDir.empty()) return DefaultDBPath();
  return (fs::path(dataDir) / "viza.db").string();
}

namespace {

// The database holds the store's sales and customers: only its user reads it.
// A new file is made 0600 before SQLite opens it (its -wal and -shm files take
// the database's mode); an older one readable by others is narrowed.
void MakeFilesPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string p = path + suffix;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0) {
      ::chmod(p.c_str(), st.st_mode & 0700);
    }
  }
}

// SQLite gives an empty side file the database's mode: made while the
// database was read-only, it would keep the store read-only once the
// database is fixed. Called once the connection has opened them.
void MakeSideFilesWritable(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string p = path + suffix;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0777) != 0600) {
      ::chmod(p.c_str(), 0600);
    }
  }
}

// Without SQLite's own per-call mutex: ConnLock already gives the connection
// and its statements to one holder at a time, and sqlite3_interrupt, the one
// call made from another thread, takes no mutex in any mode.
base::Result<sqlite3*> OpenHandle(const std::string& path) {
  // SQLite's allocation counters take a process-wide mutex on every malloc
  // and free; nothing here reads them.
  // Refused (and harmless) once SQLite has started; the first open comes first.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = SQLiteErr(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Applies the per-connection settings; a failure here is the failed ping.
base::Status Ping(sqlite3* db) {
  static constexpr const char* kSettings =
      "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; "
      // 32 MiB of pages: a large catalogue's indexes stay in memory instead
      // of being read back from the file at every lookup and commit.
      "PRAGMA cache_size = -32768; "
      "SELECT count(*) FROM sqlite_master;";
  char* msg = nullptr;
  int rc = sqlite3_exec(db, kSettings, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    base::Error err = SQLiteErr(db, rc);
    sqlite3_free(msg);
    return err;
  }
  return {};
}

// PRAGMA synchronous as its number; FULL when it cannot be read.
std::string ReadSyncLevel(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  std::string level = "2";
  if (sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    level = std::to_string(sqlite3_column_int(st, 0));
  }
  sqlite3_finalize(st);
  return level;
}

// The shared-memory index is rebuilt from the write-ahead log when missing,
// so moving it aside keeps every committed transaction. The log itself is kept.
void RecoverWAL(const std::string& path) {
  std::error_code ec;
  std::string shm = path + "-shm";
  if (fs::exists(shm, ec)) fs::rename(shm, shm + ".broken", ec);
}

}  // namespace

base::Result<std::unique_ptr<SQLiteStore>> Open(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    bool created = fs::create_directories(dir, ec);
    if (ec) return base::Wrap(base::Error(ec.message()), "create db directory");
    if (created) ::chmod(dir.c_str(), 0700);
  }
  MakeFilesPrivate(path);
  sqlite3* db = BASE_TRY_WRAP(OpenHandle(path), "open sqlite");
  // SQLite falls back to read-only without a word; every sale would then fail
  // at its first write, so the start says why instead.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return base::WrapWithText(base::Error(kReadOnlyDatabase),
                              std::string(kReadOnlyDatabase.text) + ": " + path +
                                  " (its user needs write permission on it and its folder)");
  }
  if (base::Status ping = Ping(db); !ping.ok()) {
    sqlite3_close_v2(db);
    base::DefaultLogger().Warn("sqlite ping failed, attempting WAL recovery",
                               {{"error", ping.error()}, {"path", path}});
    RecoverWAL(path);
    db = BASE_TRY_WRAP(OpenHandle(path), "open sqlite after WAL recovery");
    if (base::Status again = Ping(db); !again.ok()) {
      sqlite3_close_v2(db);
      return base::Wrap(again.error(), "ping sqlite after WAL recovery");
    }
    base::DefaultLogger().Info("sqlite WAL recovery succeeded", {{"path", path}});
  }
  MakeSideFilesWritable(path);
  auto impl = std::make_unique<SQLiteStore::Impl>();
  impl->db = db;
  impl->path = path;
  impl->syncLevel = ReadSyncLevel(db);
  impl->walSync.Open(path);
  sqlite3_update_hook(db, &SQLiteStore::Impl::OnRowChange, impl.get());
  return std::make_unique<SQLiteStore>(std::move(impl));
}

base::Result<std::unique_ptr<SQLiteStore>> OpenReader(const std::string& path) {
  sqlite3* db = BASE_TRY_WRAP(OpenHandle(path), "open sqlite reader");
  if (base::Status ping = Ping(db); !ping.ok()) {
    sqlite3_close_v2(db);
    return base::Wrap(ping.error(), "open sqlite reader");
  }
  if (int rc = sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    base::Error err = SQLiteErr(db, rc);
    sqlite3_close_v2(db);
    return base::Wrap(err, "open sqlite reader");
  }
  auto impl = std::make_unique<SQLiteStore::Impl>();
  impl->db = db;
  impl->path = path;
  impl->syncLevel = ReadSyncLevel(db);
  return std::make_unique<SQLiteStore>(std::move(impl));
}

// ---- migrations ------------------------------------------------------------

base::Status RunMigrationsFS(const base::Context& ctx, Store& store,
                             std::vector<MigrationFile> files) {
  if (auto r =
          store.Exec(ctx,
                     "CREATE TABLE IF NOT EXISTS _migrations (id INTEGER PRIMARY KEY, name TEXT "
                     "NOT NULL UNIQUE, applied_at DATETIME DEFAULT (datetime('now')))");
      !r.ok()) {
    return base::Wrap(r.error(), "create _migrations table");
  }
  std::erase_if(files, [](const MigrationFile& f) {
    return f.name.size() < 4 || f.name.compare(f.name.size() - 4, 4, ".sql") != 0;
  });
  std::sort(files.begin(), files.end(),
            [](const MigrationFile& a, const MigrationFile& b) { return a.name < b.name; });

  std::set<std::string> applied;
  {
    auto rows = store.Query(ctx, "SELECT name FROM _migrations");
    if (!rows.ok()) return base::Wrap(rows.error(), "query applied migrations");
    while (rows->Next()) {
      std::string name;
      if (base::Status st = rows->Scan(name); !st.ok())
        return base::Wrap(st.error(), "scan migration name");
      applied.insert(std::move(name));
    }
    if (base::Status st = rows->Err(); !st.ok())
      return base::Wrap(st.error(), "iterate migrations");
  }

  for (const MigrationFile& f : files) {
    if (applied.contains(f.name)) continue;
    base::DefaultLogger().Info("applying migration", {{"name", f.name}});
    base::Status failure;
    std::string step;
    base::Status st = store.Tx(ctx, [&](TxHandle& tx) -> base::Status {
      if (base::Status run = tx.ExecScript(ctx, f.sql); !run.ok()) {
        step = "execute migration ";
        return run;
      }
      if (auto rec = tx.Exec(ctx, "INSERT INTO _migrations (name) VALUES (?)", f.name); !rec.ok()) {
        step = "record migration ";
        return rec.error();
      }
      return {};
    });
    if (!st.ok()) {
      if (step.empty()) {
        // Beginning or committing failed.
        bool begin = st.error().Message().rfind("begin tx", 0) == 0;
        return base::Wrap(begin ? *st.error().Cause() : st.error(),
                          (begin ? "begin tx for migration " : "commit migration ") + f.name);
      }
      return base::Wrap(st.error(), step + f.name);
    }
    base::DefaultLogger().Info("migration applied", {{"name", f.name}});
  }
  return {};
}

base::Status RunMigrations(const base::Context& ctx, Store& store) {
  return RunMigrationsFS(ctx, store, EmbeddedMigrations());
}

}  // namespace viza::store
