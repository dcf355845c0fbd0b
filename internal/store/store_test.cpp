/*
 * Checks the store against real SQLite files in the temporary directory. The fixture opens a new
 * database for each of its tests and closes it afterwards; path resolution and log recovery are
 * tested outside it. Tests of durability close the fixture's store and reopen the same file
 * through a file system layer that counts SQLite's own disk syncs, so that these can be told from
 * the syncs the store makes of the log. Since a cursor or transaction holds the one connection, a
 * test has to finish with it before the same thread calls the store again.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/frame_mark.h"
#include "internal/base/matchers.h"
#include "internal/base/timeutil.h"
#include "internal/testing/eventually.h"

namespace viza::store {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::HasErrorText;
using base::testing::IsOk;

// Owns one database per test. A test may close db_ and move a newly opened store into it, or reset
// it to null. Several tests end by closing the store themselves, after which TearDown closes it a
// second time, so Close has to succeed on a store that is already closed.
class StoreTest : public ::testing::Test {
 protected:
  // Process id and test name make the directory unique, so test processes running side by side do
  // not open each other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("viza-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id and test name may have left; an old
    // database would bring its tables along.
    fs::remove_all(dir_);
    // Neither the directory nor "sub" exists at this point, so each fixture test also relies on
    // Open to create the missing folders.
    auto opened = Open((dir_ / "sub" / "viza.db").string());
    ASSERT_THAT(opened, IsOk());
    db_ = std::move(opened).value();
  }
  void TearDown() override {
    // db_ is null when Open failed in SetUp, since gtest runs TearDown even then, or when the test
    // reset it.
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    fs::remove_all(dir_);
  }

  // The argument is pasted into the SQL behind FROM, so callers may add a condition, as in
  // Count("t WHERE who > 0"). The count starts at -1, which keeps a failed query from looking like
  // an empty table.
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    EXPECT_THAT(db_->QueryRow(ctx_, "SELECT count(*) FROM " + table).Scan(n), IsOk());
    return n;
  }

  // Names of the recorded migrations in the order of their id. The cursor is read to its end,
  // which gives the connection back before the caller's next statement.
  std::vector<std::string> Applied() {
    std::vector<std::string> names;
    auto rows = db_->Query(ctx_, "SELECT name FROM _migrations ORDER BY id");
    EXPECT_THAT(rows, IsOk());
    while (rows->Next()) {
      std::string n;
      EXPECT_THAT(rows->Scan(n), IsOk());
      names.push_back(n);
    }
    EXPECT_THAT(rows->Err(), IsOk());
    return names;
  }

  fs::path dir_;
  // Used where a call is meant to wait as long as it takes; tests that need a deadline or a cancel
  // derive their own context from it.
  base::Context ctx_ = base::Background();
  std::unique_ptr<SQLiteStore> db_;
};

// foreign_keys and busy_timeout belong to a connection, not to the file, so they are read back
// through the store itself; a second connection would show its own values. The time-out is in
// milliseconds, so 5000 is 5 s.
TEST_F(StoreTest, OpenAppliesConnectionSettings) {
  std::string mode;
  int64_t fk = 0, busy = 0;
  ASSERT_THAT(db_->QueryRow(ctx_, "PRAGMA journal_mode").Scan(mode), IsOk());
  ASSERT_THAT(db_->QueryRow(ctx_, "PRAGMA foreign_keys").Scan(fk), IsOk());
  ASSERT_THAT(db_->QueryRow(ctx_, "PRAGMA busy_timeout").Scan(busy), IsOk());
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(busy, 5000);
}

// The store holds sales and customers: nobody but its user may read it,
// whatever the process's umask, and an older open database is closed up.
TEST_F(StoreTest, TheDatabaseIsItsUsersOnly) {
  // Permission bits of the database and its two side files. A file that does not exist is left
  // out, so comparing with the list of three below also fails when a side file is missing.
  auto modes = [&](const std::string& path) {
    std::vector<std::pair<std::string, unsigned>> got;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st;
      // The mask drops the file type, which st_mode carries in its upper bits.
      if (::stat((path + suffix).c_str(), &st) == 0) got.emplace_back(suffix, st.st_mode & 0777);
    }
    return got;
  };
  const std::vector<std::pair<std::string, unsigned>> privateFiles = {
      {"", 0600}, {"-wal", 0600}, {"-shm", 0600}};
  std::string path = (dir_ / "sub" / "viza.db").string();
  // A write makes sure that the log and its index exist before their modes are read.
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (v TEXT)"), IsOk());
  EXPECT_EQ(modes(path), privateFiles);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Left open by an older build: the files are narrowed when opened again.
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0644);
  // db_ is still open, so the widened side files are in use and it falls to this second Open to
  // narrow them, not to a fresh creation.
  auto again = Open(path);
  ASSERT_THAT(again, IsOk());
  // The insert shows that the narrowed files still work for writing through the second connection.
  ASSERT_THAT((*again)->Exec(ctx_, "INSERT INTO t VALUES ('x')"), IsOk());
  EXPECT_EQ(modes(path), privateFiles);
  EXPECT_THAT((*again)->Close(), IsOk());
}

// Side files made while the database was read-only must not stay read-only
// once its user has fixed it.
TEST_F(StoreTest, SideFilesOfAReadOnlyDatabaseAreWritableByItsUser) {
  std::string path = (dir_ / "sub" / "viza.db").string();
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (v TEXT)"), IsOk());
  ASSERT_THAT(db_->Close(), IsOk());
  db_.reset();
  // Side files have to be made anew by the Open below. fs::remove returns false for a missing
  // file, so it does not matter whether the close already took them away.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(path + suffix);
  // SQLite gives new side files the mode of the database file. With 0400 here they would come out
  // read-only too, unless the store sees to their mode.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  // Root passes the permission check on a 0400 file. For another user Open refuses the file, which
  // is the case of the next test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can open the read-only file for writing";

  auto opened = Open(path);
  ASSERT_THAT(opened, IsOk());
  ASSERT_THAT((*opened)->Exec(ctx_, "INSERT INTO t VALUES ('x')"), IsOk());
  for (const char* suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st;
    ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0);
    // 0600, not the 0400 that the database file still had when it was opened.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_THAT((*opened)->Close(), IsOk());
}

// A database its user cannot write is refused at open with the reason,
// instead of a start that fails at every later write.
TEST_F(StoreTest, AReadOnlyDatabaseIsRefusedWithTheReason) {
  // Changing a file's owner and then taking on another user id both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  std::string path = (dir_ / "sub" / "viza.db").string();
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (v TEXT)"), IsOk());
  ASSERT_THAT(db_->Close(), IsOk());
  db_.reset();
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(path + suffix);
  // The folder and the file go to the user the child will become, which leaves the file's mode
  // 0400 as the thing that stops it from writing.
  ASSERT_EQ(::chown((dir_ / "sub").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The user is changed in a child because a process that gives up root with setuid cannot take it
  // back, and the tests after this one still need the old rights.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which skips destructors and exit handlers; TearDown in the
  // child would otherwise remove the directory the parent is still using.
  if (pid == 0) {
    ::close(out[0]);
    // Sent when the ids cannot be changed, so the parent's comparison fails with a readable
    // reason.
    std::string got = "could not become another user";
    // The group goes first: once the user id is no longer root's, setgid would be refused.
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      auto ro = Open(path);
      // One string carries both findings: the message, and a "|sentinel" suffix when the error is
      // recognised as kReadOnlyDatabase. An unexpected success arrives as "opened".
      got = ro.ok() ? "opened"
                    : ro.error().Message() +
                          (base::Is(ro.error(), kReadOnlyDatabase) ? "|sentinel" : "");
    }
    // A failed write shows in the parent as an empty answer, which fails there.
    (void)!::write(out[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // read returns 0 once no write end is open. The parent has just closed its copy and the child's
  // goes when it exits; with the parent's still open this loop would never end.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  // Collects the child so that it does not stay behind as a zombie; the verdict comes from the
  // text, not from the exit status.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got, "database is read-only: " + path +
                     " (its user needs write permission on it and its folder)|sentinel");
}

TEST_F(StoreTest, ExecQueryAndScanConversions) {
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (a INTEGER, b TEXT, c REAL, d BLOB)"), IsOk());
  // The four values are bound by position, and nullptr binds NULL to column d.
  auto r = db_->Exec(ctx_, "INSERT INTO t (a, b, c, d) VALUES (?, ?, ?, ?)", 7, "x", 1.5, nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->RowsAffected, 1);
  // The first row of a new table gets rowid 1.
  EXPECT_EQ(r->LastInsertID, 1);

  int64_t a = 0;
  std::string b, aText;
  double c = 0;
  // Starts with a value so that the empty optional further down proves Scan cleared it, rather
  // than left it alone.
  std::optional<std::string> d = "set";
  // Column a is read twice, once as an integer and once as text, which turns the stored 7 into
  // "7".
  ASSERT_THAT(db_->QueryRow(ctx_, "SELECT a, b, c, d, a FROM t").Scan(a, b, c, d, aText), IsOk());
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, "x");
  EXPECT_EQ(c, 1.5);
  EXPECT_FALSE(d.has_value());
  EXPECT_EQ(aText, "7");

  std::string notNullable;
  EXPECT_THAT(db_->QueryRow(ctx_, "SELECT d FROM t").Scan(notNullable),
              HasErrorText("sql: scan column 0: converting NULL to string is unsupported"))
      << "NULL goes only into an optional";
  EXPECT_THAT(db_->QueryRow(ctx_, "SELECT a FROM t WHERE a = ?", 99).Scan(a), ErrorIs(kNoRows));
  // QueryRow has no status of its own: a statement that does not compile is carried in the Row and
  // comes out at Scan, the same way as kNoRows in the check before.
  EXPECT_THAT(db_->QueryRow(ctx_, "SELECT nope FROM t").Scan(a),
              HasErrorText("no such column: nope"));
  // With no values after the SQL, Exec passes an empty span, which is one short of the single
  // placeholder.
  EXPECT_THAT(db_->Exec(ctx_, "INSERT INTO t (a) VALUES (?)"),
              HasErrorText("sql: expected 1 arguments, got 0"));
}

// A cursor reads text and integers straight from the statement; every
// stored type into every destination gives what a single row's values give,
// the errors included.
TEST_F(StoreTest, CursorScanConvertsAsASingleRowDoes) {
  // Column x has no declared type, so SQLite stores each value as the type it was bound with. A
  // TEXT or INTEGER column would convert on insert: "17" would become a number in an INTEGER one.
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE v (k INTEGER PRIMARY KEY, x)"), IsOk());
  // Covers the stored types and their awkward members: a real with and without a fraction, text
  // that looks like a number or a bool, empty text, a blob with a zero byte inside, and NULL.
  const Value stored[] = {Value(int64_t{42}),
                          Value(int64_t{1}),
                          Value(2.0),
                          Value(2.5),
                          Value("17"),
                          Value("true"),
                          Value("text"),
                          Value(""),
                          Value(Blob{{'b', 0, 'c'}}),
                          Value()};
  for (size_t k = 0; k < std::size(stored); ++k) {
    ASSERT_THAT(
        db_->Exec(ctx_, "INSERT INTO v (k, x) VALUES (?, ?)", static_cast<int64_t>(k), stored[k]),
        IsOk());
  }
  // What one destination type read, as text, or the error.
  auto show = [](const base::Status& st, auto&& value) -> std::string {
    // An error becomes text as well, so the two ways of reading are compared on their messages and
    // not just on having failed. The value is not looked at then.
    if (!st.ok()) return "error: " + st.error().Message();
    return value();
  };
  auto viaRow = [&](size_t k, auto& out) {
    return db_->QueryRow(ctx_, "SELECT x FROM v WHERE k = ?", static_cast<int64_t>(k)).Scan(out);
  };
  // The cursor is a local and is destroyed on return, which frees the connection after a single
  // row. If it stayed open, the next query of this thread would wait for itself.
  auto viaRows = [&](size_t k, auto& out) {
    auto rows = db_->Query(ctx_, "SELECT x FROM v WHERE k = ?", static_cast<int64_t>(k));
    EXPECT_THAT(rows, IsOk());
    EXPECT_TRUE(rows->Next());
    return rows->Scan(out);
  };
  for (size_t k = 0; k < std::size(stored); ++k) {
    SCOPED_TRACE("stored value " + std::to_string(k));
    // Reads one stored value through QueryRow and through a cursor, starting both destinations
    // from the same value. For stored "text" into an int64_t, both must give the same error; for
    // stored 42 into a string, both must give '42'.
    auto both = [&](auto zero, auto text) {
      auto a = zero, b = zero;
      const base::Status sa = viaRow(k, a), sb = viaRows(k, b);
      // The single-row result is the expected side, since it converts through ScanValue; the
      // cursor has shortcuts of its own for text and integers.
      EXPECT_EQ(show(sb, [&] { return text(b); }), show(sa, [&] { return text(a); }));
    };
    auto str = [](const std::string& s) { return "'" + s + "'"; };
    both(std::string("unset"), str);
    both(int64_t{-1}, [](int64_t v) { return std::to_string(v); });
    // int, double, bool and Blob have no shortcut in the cursor and go through Value; they are
    // here so that giving them one later is covered too.
    both(0, [](int v) { return std::to_string(v); });
    both(0.0, [](double v) { return std::to_string(v); });
    both(false, [](bool v) { return std::string(v ? "true" : "false"); });
    both(std::optional<std::string>("unset"),
         [&](const std::optional<std::string>& v) { return v ? str(*v) : "null"; });
    both(std::optional<int64_t>(-1), [](const std::optional<int64_t>& v) {
      return v ? std::to_string(*v) : std::string("null");
    });
    both(Blob{}, [](const Blob& v) { return std::string(v.bytes.begin(), v.bytes.end()); });
  }
  // Fewer columns than destinations fails alike.
  auto rows = db_->Query(ctx_, "SELECT x FROM v WHERE k = 0");
  ASSERT_THAT(rows, IsOk());
  ASSERT_TRUE(rows->Next());
  int64_t one = 0, two = 0;
  // The column count is compared before a value is read, so neither destination is written.
  EXPECT_THAT(rows->Scan(one, two),
              HasErrorText("sql: expected 2 destination arguments, got 1 columns"));
}

// A text with a second statement is refused whole: none of it runs.
TEST_F(StoreTest, ATextWithSeveralStatementsIsRefused) {
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (v TEXT)"), IsOk());
  // The second statement may follow the semicolon directly or hide behind a comment, so looking
  // for text after the semicolon is not enough to tell these from the accepted ones.
  const std::vector<std::string> refused = {
      "INSERT INTO t VALUES ('a'); INSERT INTO t VALUES ('b')",
      "INSERT INTO t VALUES ('a');DELETE FROM t",
      "INSERT INTO t VALUES ('a'); -- note\n DELETE FROM t;",
      "INSERT INTO t VALUES ('a'); /* note */ SELECT 1",
  };
  for (const std::string& sql : refused) {
    SCOPED_TRACE(sql);
    EXPECT_THAT(db_->Exec(ctx_, sql), HasErrorText("sql: more than one statement in one call"));
    EXPECT_THAT(db_->Query(ctx_, sql), HasErrorText("sql: more than one statement in one call"));
    // Checked after both calls: a store that ran the first statement and only then noticed the
    // second would leave one row.
    EXPECT_EQ(Count("t"), 0);
  }
  // After the first statement these hold just semicolons, blanks or comments, which make up no
  // further statement.
  const std::vector<std::string> accepted = {
      "INSERT INTO t VALUES ('a')",
      "INSERT INTO t VALUES ('a');",
      "INSERT INTO t VALUES ('a'); ;  \n",
      "INSERT INTO t VALUES ('a'); -- why\n",
      "INSERT INTO t VALUES ('a') /* why */ ;",
  };
  int64_t want = 0;
  for (const std::string& sql : accepted) {
    SCOPED_TRACE(sql);
    EXPECT_THAT(db_->Exec(ctx_, sql), IsOk());
    // Each text has to insert exactly once, so the count goes from 1 to 5 over the five texts.
    EXPECT_EQ(Count("t"), ++want);
  }
}

TEST_F(StoreTest, UniqueViolationNamesItsColumn) {
  // The text primary key is enforced as unique too and fails with the same wording as the index,
  // so only the column in the message tells the two apart.
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE j (id TEXT PRIMARY KEY, k TEXT)"), IsOk());
  ASSERT_THAT(db_->Exec(ctx_, "CREATE UNIQUE INDEX j_k ON j (k)"), IsOk());
  ASSERT_THAT(db_->Exec(ctx_, "INSERT INTO j VALUES ('1', 'key')"), IsOk());
  // A new id with a used k, so that j.k is the only column that can clash. The insert further down
  // does the reverse.
  auto dupKey = db_->Exec(ctx_, "INSERT INTO j VALUES ('2', 'key')");
  ASSERT_THAT(dupKey, HasErrorText("UNIQUE constraint failed: j.k"));
  EXPECT_TRUE(IsUniqueViolation(dupKey.error(), "j.k"));
  EXPECT_FALSE(IsUniqueViolation(dupKey.error(), "j.id"));
  auto dupID = db_->Exec(ctx_, "INSERT INTO j VALUES ('1', 'other')");
  ASSERT_THAT(dupID, HasErrorText("UNIQUE constraint failed: j.id"));
  EXPECT_FALSE(IsUniqueViolation(dupID.error(), "j.k"));
}

TEST_F(StoreTest, TxCommitsOrRollsBackWithTheSameError) {
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (a INTEGER)"), IsOk());
  ASSERT_THAT(db_->Tx(ctx_,
                      [&](TxHandle& tx) -> base::Status {
                        BASE_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (1)"));
                        return {};
                      }),
              IsOk());
  EXPECT_EQ(Count("t"), 1);

  static constexpr base::Sentinel kBoom{"boom"};
  // The rollback must hand back the function's own error: ErrorIs finds the sentinel, and the text
  // is still plain "boom" with nothing put in front.
  base::Status failed = db_->Tx(ctx_, [&](TxHandle& tx) -> base::Status {
    BASE_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (2)"));
    return kBoom;
  });
  EXPECT_THAT(failed, ErrorIs(kBoom));
  EXPECT_THAT(failed, HasErrorText("boom"));
  EXPECT_EQ(Count("t"), 1);

  // The exception has to reach the caller after the rollback. The Count that follows also depends
  // on the connection having been given back; with it still held, that call would wait without
  // end.
  EXPECT_THROW((void)db_->Tx(ctx_,
                             [&](TxHandle& tx) -> base::Status {
                               (void)tx.Exec(ctx_, "INSERT INTO t VALUES (3)");
                               throw std::runtime_error("escaped");
                             }),
               std::runtime_error);
  EXPECT_EQ(Count("t"), 1) << "an escaping exception rolls back";
}

// The default file system of SQLite with its disk syncs counted, made the
// default for the life of the object.
class SyncCounter {
 public:
  // Copies the default file system and replaces only its name, file size, data pointer and xOpen;
  // its other entries stay the real functions. It affects databases opened from now on, so it has
  // to exist before Open and outlive the store opened under it.
  SyncCounter() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "viza-sync-counter";
    // SQLite allocates this many bytes for each open file. They hold the wrapper's File first and
    // the real file system's own file object right behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    // Lets the static open function find its counter. The real pointer in this field is lost only
    // in the copy, and open hands real_ itself to the real xOpen.
    vfs_.pAppData = this;
    vfs_.xOpen = &SyncCounter::open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncCounter() {
    // Registering the real file system again with 1 makes it the default once more. A connection
    // still open here would go on using vfs_ after it is gone, which is why the tests close their
    // store first.
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  int Syncs() const { return syncs_.load(); }

 private:
  // base has to come first: SQLite knows only the sqlite3_file pointer, and the casts back to File
  // rest on both having the same address.
  struct File {
    sqlite3_file base;
    SyncCounter* owner;
    // The real file object begins directly after this struct, in the space that szOsFile reserved
    // for it.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
    auto* self = static_cast<SyncCounter*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->owner = self;
    // The real function gets its own file system and its own part of the memory, so it works as if
    // it had been called directly.
    int rc = self->real_->xOpen(self->real_, name, file->real(), flags, out);
    // SQLite takes a null pMethods to mean that there is nothing to close, so the wrapper's table
    // is set only when there is a real file to pass calls on to.
    file->base.pMethods =
        rc == SQLITE_OK && file->real()->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }
  // The one entry that does more than forward. It counts the request before passing it on, so a
  // sync that fails is counted as well.
  static int sync(sqlite3_file* f, int flags) {
    ++reinterpret_cast<File*>(f)->owner->syncs_;
    return R(f)->pMethods->xSync(R(f), flags);
  }
  // The leading 3 is the version of the interface and tells SQLite that the shared-memory and
  // memory-mapping entries at the end are filled in. WAL needs the shared-memory ones for its
  // index. Each call goes to the same entry of the real file, so the real file system has to offer
  // them too.
  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return R(f)->pMethods->xRead(R(f), b, n, o);
      },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return R(f)->pMethods->xWrite(R(f), b, n, o);
      },
      [](sqlite3_file* f, sqlite3_int64 n) { return R(f)->pMethods->xTruncate(R(f), n); },
      &SyncCounter::sync,
      [](sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); },
      [](sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); },
      [](sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); },
      [](sqlite3_file* f, int* r) { return R(f)->pMethods->xCheckReservedLock(R(f), r); },
      [](sqlite3_file* f, int op, void* a) { return R(f)->pMethods->xFileControl(R(f), op, a); },
      [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); },
      [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); },
      [](sqlite3_file* f, int p, int sz, int e, void volatile** out) {
        return R(f)->pMethods->xShmMap(R(f), p, sz, e, out);
      },
      [](sqlite3_file* f, int o, int n, int fl) {
        return R(f)->pMethods->xShmLock(R(f), o, n, fl);
      },
      [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); },
      [](sqlite3_file* f, int d) { return R(f)->pMethods->xShmUnmap(R(f), d); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return R(f)->pMethods->xFetch(R(f), o, n, p);
      },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return R(f)->pMethods->xUnfetch(R(f), o, p);
      },
  };

  sqlite3_vfs* real_ = nullptr;
  // SQLite keeps the address of this struct while it is registered, so the object must stay where
  // it is.
  sqlite3_vfs vfs_{};
  // Atomic because the thread that syncs need not be the one that reads the count.
  std::atomic<int> syncs_{0};
};

// A deferred commit writes without a disk sync and keeps its rows across a
// reopen; the next ordinary commit syncs again, and the connection's level
// is back whether the deferred one committed or rolled back.
TEST_F(StoreTest, DeferredTxCommitsWithoutItsOwnSync) {
  // Closed before the counter is made: files opened through the real file system would never reach
  // the counting sync.
  ASSERT_THAT(db_->Close(), IsOk());
  SyncCounter counter;
  auto opened = Open((dir_ / "sub" / "viza.db").string());
  ASSERT_THAT(opened, IsOk());
  db_ = std::move(opened).value();
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (a INTEGER)"), IsOk());
  // Takes either the store or a transaction handle. Inside a transaction it must be the handle,
  // because the store would wait for the connection that the transaction holds.
  auto level = [&](Querier& q) {
    int64_t v = -1;
    EXPECT_THAT(q.QueryRow(ctx_, "PRAGMA synchronous").Scan(v), IsOk());
    return v;
  };
  // The level Open chose is remembered, not spelled out, so the test asks only that it comes back.
  const int64_t own = level(*db_);

  int before = counter.Syncs();
  int64_t inside = -1;
  ASSERT_THAT(db_->TxDeferred(ctx_,
                              [&](TxHandle& tx) -> base::Status {
                                inside = level(tx);
                                BASE_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (1)"));
                                return {};
                              }),
              IsOk());
  EXPECT_EQ(counter.Syncs(), before) << "deferred commit";
  EXPECT_EQ(inside, 1) << "NORMAL while it commits";
  EXPECT_EQ(level(*db_), own);

  before = counter.Syncs();
  ASSERT_THAT(db_->Exec(ctx_, "INSERT INTO t VALUES (2)"), IsOk());
  // Greater rather than exactly one more, because how many syncs SQLite makes for a commit is its
  // own affair.
  EXPECT_GT(counter.Syncs(), before) << "an ordinary commit syncs";

  static constexpr base::Sentinel kBoom{"boom"};
  EXPECT_THAT(db_->TxDeferred(ctx_,
                              [&](TxHandle& tx) -> base::Status {
                                BASE_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (3)"));
                                return kBoom;
                              }),
              ErrorIs(kBoom));
  EXPECT_EQ(level(*db_), own) << "after a rollback";

  ASSERT_THAT(db_->Close(), IsOk());
  opened = Open((dir_ / "sub" / "viza.db").string());
  ASSERT_THAT(opened, IsOk());
  db_ = std::move(opened).value();
  // Rows 1 and 2: the deferred one and the ordinary one. Row 3 was rolled back.
  EXPECT_EQ(Count("t"), 2);
  // Closed before the counting file system goes.
  EXPECT_THAT(db_->Close(), IsOk());
}

// A synced transaction commits without SQLite's sync and returns after a
// sync of the log of its own or shared with others; one that wrote nothing
// or was rolled back syncs nothing.
TEST_F(StoreTest, SyncedTxWaitsForASharedSyncOfTheLog) {
  ASSERT_THAT(db_->Close(), IsOk());
  SyncCounter counter;
  auto opened = Open((dir_ / "sub" / "viza.db").string());
  ASSERT_THAT(opened, IsOk());
  db_ = std::move(opened).value();
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (who INTEGER, n INTEGER)"), IsOk());

  const struct {
    const char* name;
    std::function<base::Status()> run;
    // How far SharedLogSyncs should move for this case. Only a transaction that wrote something,
    // committed and was not deferred needs the log synced.
    uint64_t sharedSyncs;
  } cases[] = {
      {"a write",
       [&] {
         return db_->Tx(ctx_, [&](TxHandle& tx) -> base::Status {
           BASE_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (0, 0)"));
           return {};
         });
       },
       1},
      {"a read only",
       [&] {
         return db_->Tx(ctx_, [&](TxHandle& tx) -> base::Status {
           int64_t n = 0;
           return tx.QueryRow(ctx_, "SELECT count(*) FROM t").Scan(n);
         });
       },
       0},
      {"a rollback",
       [&] {
         (void)db_->Tx(ctx_, [&](TxHandle& tx) -> base::Status {
           BASE_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (0, 1)"));
           return base::Error("rolled back");
         });
         // The failure is the point of this case, so it is dropped and success returned to satisfy
         // the common check on run.
         return base::Status();
       },
       0},
      {"a deferred write",
       [&] {
         return db_->TxDeferred(ctx_, [&](TxHandle& tx) -> base::Status {
           BASE_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (0, 2)"));
           return {};
         });
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t shared = db_->SharedLogSyncs();
    const int own = counter.Syncs();
    ASSERT_THAT(c.run(), IsOk());
    // An exact difference is possible because no other thread commits yet; below, only bounds can
    // be given.
    EXPECT_EQ(db_->SharedLogSyncs() - shared, c.sharedSyncs);
    // The store's sync of the log does not pass through the counted xSync, so this count stands
    // still even for the plain write. If it moved, the commit would be paying for a sync of
    // SQLite's own.
    EXPECT_EQ(counter.Syncs(), own) << "SQLite synced inside the commit";
  }

  // Committers on several threads: no commit without a sync after it, and
  // no more syncs than commits.
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  const uint64_t before = db_->SharedLogSyncs();
  std::vector<std::thread> threads;
  for (int who = 1; who <= kThreads; ++who) {
    // who is copied, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, who] {
      for (int i = 0; i < kRounds; ++i) {
        // Read before the transaction starts. A sync that covers this commit can only finish
        // later, so the count must have risen by the time Tx returns, whichever thread's commit
        // set that sync off.
        const uint64_t ended = db_->SharedLogSyncs();
        EXPECT_THAT(db_->Tx(ctx_,
                            [&](TxHandle& tx) -> base::Status {
                              BASE_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (?, ?)", who, i));
                              return {};
                            }),
                    IsOk());
        EXPECT_GT(db_->SharedLogSyncs(), ended);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const uint64_t syncs = db_->SharedLogSyncs() - before;
  EXPECT_GE(syncs, 1u);
  // At most one sync per commit, 6 * 20 = 120. Fewer means that commits shared one; how many do so
  // depends on timing, so the test asks for no particular number.
  EXPECT_LE(syncs, uint64_t(kThreads * kRounds));

  ASSERT_THAT(db_->Close(), IsOk());
  opened = Open((dir_ / "sub" / "viza.db").string());
  ASSERT_THAT(opened, IsOk());
  db_ = std::move(opened).value();
  EXPECT_EQ(Count("t WHERE who > 0"), kThreads * kRounds);
  // (0, 0) and the deferred (0, 2) are there; (0, 1) was rolled back.
  EXPECT_EQ(Count("t WHERE who = 0"), 2);
  EXPECT_THAT(db_->Close(), IsOk());
}

// A commit whose sync is left to the store's thread: the call returns once
// committed; its callback runs once, on that thread, after a sync that ended
// after the commit (SQLite syncs nothing itself); WaitSynced returns once it
// is on disk; Close reports every sync still waiting; a transaction that
// failed is never reported.
TEST_F(StoreTest, CommitsSyncedLaterReportTheirSyncOnce) {
  ASSERT_THAT(db_->Close(), IsOk());
  SyncCounter counter;
  auto opened = Open((dir_ / "sub" / "viza.db").string());
  ASSERT_THAT(opened, IsOk());
  db_ = std::move(opened).value();
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (who INTEGER, n INTEGER)"), IsOk());

  // What a callback saw: its status, the thread it ran on and how many log syncs had ended by
  // then.
  struct Report {
    bool ok = false;
    std::thread::id thread;
    uint64_t syncsEnded = 0;
  };
  // Guards reports, which the store's thread fills while the test reads it.
  std::mutex mu;
  // Keyed by who * 1000 + n, so (3, 7) is 3007; this stays unambiguous while n is below 1000. The
  // value is a list so that a callback that ran twice shows up as two entries.
  std::map<int, std::vector<Report>> reports;
  // Writes (who, n) unless fail; records what its callback saw.
  auto write = [&](int who, int n, bool fail = false) {
    return db_->TxSyncLater(
        ctx_,
        [&](TxHandle& tx) -> base::Status {
          BASE_TRY(tx.Exec(ctx_, "INSERT INTO t VALUES (?, ?)", who, n));
          if (fail) return base::Error("rolled back");
          return {};
        },
        [&, key = who * 1000 + n](base::Status st) {
          // The key was copied into the callback because who and n are parameters of write, which
          // may have returned long before this runs. What is captured by reference lives until the
          // end of the test.
          const uint64_t ended = db_->SharedLogSyncs();
          std::lock_guard lock(mu);
          reports[key].push_back({st.ok(), std::this_thread::get_id(), ended});
        });
  };
  // Returns a copy, so the caller can look at it without holding the lock.
  auto reported = [&](int who, int n) {
    std::lock_guard lock(mu);
    auto it = reports.find(who * 1000 + n);
    return it == reports.end() ? std::vector<Report>{} : it->second;
  };

  {
    SCOPED_TRACE("a write");
    const uint64_t before = db_->SharedLogSyncs();
    const int own = counter.Syncs();
    auto ticket = write(0, 0);
    ASSERT_THAT(ticket, IsOk());
    // Number 0 is kept for the empty ticket, which has nothing to wait for.
    EXPECT_GT(ticket->seq, 0u);
    // The callback runs at some later moment on another thread, so the test polls for it, with a
    // limit generous enough for a slow machine.
    ASSERT_TRUE(viza::testing::Eventually([&] { return !reported(0, 0).empty(); },
                                          std::chrono::seconds(60)));
    const std::vector<Report> r = reported(0, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].ok);
    EXPECT_NE(r[0].thread, std::this_thread::get_id());
    // The count was taken before the write, so a larger one here means that a log sync ended
    // between the commit and the report.
    EXPECT_GT(r[0].syncsEnded, before) << "reported before a sync of the log";
    EXPECT_THAT(db_->WaitSynced(*ticket), IsOk());
    EXPECT_EQ(counter.Syncs(), own) << "SQLite synced inside the commit";
  }
  {
    SCOPED_TRACE("a read only");
    const uint64_t before = db_->SharedLogSyncs();
    bool called = false;
    auto ticket = db_->TxSyncLater(
        ctx_,
        [&](TxHandle& tx) -> base::Status {
          int64_t n = 0;
          return tx.QueryRow(ctx_, "SELECT count(*) FROM t").Scan(n);
        },
        [&](base::Status st) { called = st.ok(); });
    // A transaction that wrote nothing has no sync to wait for: its callback runs inside the call,
    // on this thread, and a plain bool is enough to record it.
    ASSERT_THAT(ticket, IsOk());
    EXPECT_EQ(ticket->seq, 0u);
    EXPECT_TRUE(called) << "nothing to sync: reported within the call";
    EXPECT_EQ(db_->SharedLogSyncs(), before);
  }
  {
    SCOPED_TRACE("a rollback, then a write");
    EXPECT_FALSE(write(0, 1, /*fail=*/true).ok());
    // Serves as a marker. Since reports follow the order of the commits, a report for the rolled
    // back (0, 1) would already be there once (0, 2) has arrived, so no fixed wait is needed to
    // show that it is missing.
    auto ticket = write(0, 2);
    ASSERT_THAT(ticket, IsOk());
    // Reports come in the order of the commits.
    ASSERT_TRUE(viza::testing::Eventually([&] { return !reported(0, 2).empty(); },
                                          std::chrono::seconds(60)));
    EXPECT_TRUE(reported(0, 1).empty()) << "a rolled back transaction was reported";
  }

  // Committers on several threads, some waiting, then Close with syncs
  // still asked: every commit reported once, and there after a reopen.
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int who = 1; who <= kThreads; ++who) {
    threads.emplace_back([&, who] {
      for (int i = 0; i < kRounds; ++i) {
        auto ticket = write(who, i);
        EXPECT_THAT(ticket, IsOk());
        // Rounds 0, 2, up to 18 wait for the disk and the others go straight on, which mixes
        // callers syncing at once with commits left to the store's thread.
        if (ticket.ok() && i % 2 == 0) {
          EXPECT_THAT(db_->WaitSynced(*ticket), IsOk());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Close has to run the callbacks still outstanding before it returns, so the lists below are
  // checked without polling.
  ASSERT_THAT(db_->Close(), IsOk());
  for (int who = 1; who <= kThreads; ++who) {
    for (int i = 0; i < kRounds; ++i) {
      const std::vector<Report> r = reported(who, i);
      ASSERT_EQ(r.size(), 1u) << "commit " << who << "/" << i << " reported " << r.size()
                              << " times by Close";
      EXPECT_TRUE(r[0].ok);
    }
  }
  opened = Open((dir_ / "sub" / "viza.db").string());
  ASSERT_THAT(opened, IsOk());
  db_ = std::move(opened).value();
  EXPECT_EQ(Count("t WHERE who > 0"), kThreads * kRounds);
  EXPECT_EQ(Count("t WHERE who = 0"), 2);
  EXPECT_THAT(db_->Close(), IsOk());
}

TEST_F(StoreTest, OpenCursorHoldsTheConnection) {
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (a INTEGER)"), IsOk());
  ASSERT_THAT(db_->Exec(ctx_, "INSERT INTO t VALUES (1), (2)"), IsOk());
  auto rows = db_->Query(ctx_, "SELECT a FROM t");
  ASSERT_THAT(rows, IsOk());
  // The cursor now stands on the first of two rows and keeps the connection.
  ASSERT_TRUE(rows->Next());

  // Another caller waits for the connection until its context ends.
  auto [shortCtx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(20));
  // Gives up after 20 ms of waiting; the statement never ran, so value 3 must not show up in the
  // final count.
  EXPECT_THAT(db_->Exec(shortCtx, "INSERT INTO t VALUES (3)"), ErrorIs(base::kDeadlineExceeded));
  // A context that has already ended gives up at once.
  auto [doneCtx, doneCancel] = base::WithCancel(ctx_);
  doneCancel();
  EXPECT_THAT(db_->Exec(doneCtx, "INSERT INTO t VALUES (3)"), ErrorIs(base::kCanceled));
  // Scan without destinations still returns the error held in the Row, which makes it a plain
  // check of the status.
  EXPECT_THAT(db_->QueryRow(doneCtx, "SELECT 1").Scan(), ErrorIs(base::kCanceled));

  std::latch started(1);
  std::atomic<bool> inserted{false};
  std::thread writer([&] {
    // Tells only that the thread is running, not that it is already waiting. The test holds either
    // way: an insert that comes late simply finds the connection free.
    started.count_down();
    inserted = db_->Exec(ctx_, "INSERT INTO t VALUES (4)").ok();
  });
  started.wait();
  EXPECT_TRUE(rows->Next());
  EXPECT_FALSE(rows->Next()) << "reading to the end releases the connection";
  // rows is still in scope here, so the insert can finish only if reaching the end, and not the
  // destructor, freed the connection. Otherwise this join would hang.
  writer.join();
  EXPECT_TRUE(inserted);
  // 1, 2 and 4. Both attempts to insert 3 ended with their contexts.
  EXPECT_EQ(Count("t"), 3);
}

// What each entry point hands the frame's hook: only inside a frame, and the
// statement (a transaction by its start).
std::vector<std::string>* gFrameBlocked = nullptr;

TEST_F(StoreTest, AStatementInsideAFrameReachesTheFrameHook) {
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (a INTEGER)"), IsOk());
  std::vector<std::string> blocked;
  // The hook has no captures of its own and finds this test's list through the global, which
  // therefore has to be set before the hook is installed.
  gFrameBlocked = &blocked;
  base::FrameBlockHook before =
      base::SetFrameBlockHook([](std::string_view what) { gFrameBlocked->emplace_back(what); });
  // want is the text the hook should get when call runs inside a frame.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* want;
  } cases[] = {
      {"exec", [&] { (void)db_->Exec(ctx_, "INSERT INTO t VALUES (1)"); },
       "INSERT INTO t VALUES (1)"},
      {"query", [&] { (void)db_->Query(ctx_, "SELECT a FROM t"); }, "SELECT a FROM t"},
      {"row", [&] { (void)db_->QueryRow(ctx_, "SELECT count(*) FROM t").Err(); },
       "SELECT count(*) FROM t"},
      {"transaction",
       [&] {
         (void)db_->Tx(ctx_, [&](TxHandle& tx) -> base::Status {
           BASE_TRY(tx.Exec(ctx_, "DELETE FROM t"));
           return {};
         });
       },
       "BEGIN (a transaction)"},
      {"deferred transaction",
       [&] { (void)db_->TxDeferred(ctx_, [](TxHandle&) { return base::Status(); }); },
       "BEGIN (a transaction)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blocked.clear();
    c.call();
    // The same call is made outside a frame first, which shows that the scope below is what sets
    // the hook off.
    EXPECT_EQ(blocked, std::vector<std::string>{}) << "outside a frame";
    {
      base::FrameScope frame;
      c.call();
    }
    // Exactly one entry. For the transaction this also means that the DELETE inside it is not
    // reported on top of its start.
    EXPECT_EQ(blocked, std::vector<std::string>{c.want});
  }
  // The old hook goes back before the pointer is cleared; in the other order a call in between
  // would write through null.
  base::SetFrameBlockHook(before);
  gFrameBlocked = nullptr;
}

// The connection runs without SQLite's own mutex: every call from every
// thread has to go through the store's hold on it, cached statements, open
// cursors, transactions and interrupts from a timer thread alike.
TEST_F(StoreTest, ThreadsTakeTheConnectionInTurn) {
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE t (who INTEGER, n INTEGER)"), IsOk());
  ASSERT_THAT(db_->Exec(ctx_, "CREATE TABLE u (who INTEGER, n INTEGER)"), IsOk());
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  std::atomic<int> committed{0};
  std::vector<std::thread> threads;
  for (int who = 0; who < kThreads; ++who) {
    threads.emplace_back([&, who] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_THAT(db_->Exec(ctx_, "INSERT INTO t (who, n) VALUES (?, ?)", who, i), IsOk());
        // Each thread reads only its own rows, so the result is known in spite of the others: in
        // round i it has inserted 0 to i, which makes i + 1 rows in order.
        auto rows = db_->Query(ctx_, "SELECT n FROM t WHERE who = ? ORDER BY n", who);
        ASSERT_THAT(rows, IsOk());
        int64_t seen = 0, n = -1;
        // Reading to the end gives the connection back. The Tx that follows on this same thread
        // would otherwise wait for its own cursor.
        while (rows->Next()) {
          ASSERT_THAT(rows->Scan(n), IsOk());
          EXPECT_EQ(n, seen++);
        }
        EXPECT_THAT(rows->Err(), IsOk());
        EXPECT_EQ(seen, i + 1);

        base::Status tx = db_->Tx(ctx_, [&](TxHandle& h) -> base::Status {
          BASE_TRY(h.Exec(ctx_, "INSERT INTO u (who, n) VALUES (?, ?)", who, i));
          int64_t mine = 0;
          // Goes through h because the transaction already holds the connection.
          BASE_TRY(h.QueryRow(ctx_, "SELECT count(*) FROM u WHERE who = ?", who).Scan(mine));
          // Rolls back rounds 0, 3, 6 and so on, so table u must end up with the committed rows
          // alone.
          if (i % 3 == 0) return base::Error("rolled back");
          return {};
        });
        if (tx.ok()) ++committed;

        // Often interrupted by the timer thread while it steps.
        auto [shortCtx, cancel] = base::WithTimeout(ctx_, std::chrono::microseconds(500));
        int64_t count = 0;
        base::Status longOne =
            db_->QueryRow(shortCtx,
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                          "WHERE x < 20000) SELECT count(*) FROM c")
                .Scan(count);
        // With 500 microseconds either outcome is right, and the time may run out while waiting
        // for the connection or while the statement steps. What must not happen is a wrong count
        // or a different error.
        if (longOne.ok()) {
          EXPECT_EQ(count, 20000);
        } else {
          EXPECT_THAT(longOne, ErrorIs(base::kDeadlineExceeded));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Count("t"), kThreads * kRounds);
  EXPECT_EQ(Count("u"), committed.load());
  // Of 60 rounds, (60 + 2) / 3 = 20 roll back, the multiples of 3 from 0 to 57. That leaves 4 * 40
  // = 160 commits.
  EXPECT_EQ(committed.load(), kThreads * (kRounds - (kRounds + 2) / 3));
}

TEST_F(StoreTest, CancelInterruptsALongStatement) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller;
  std::latch running(1);
  // Adds an SQL function that releases the latch when SQLite calls it, so the cancel is known to
  // come while the statement is running and not before it started.
  ASSERT_EQ(sqlite3_create_function(
                db_->DB(), "started", 0, SQLITE_UTF8, &running,
                [](sqlite3_context* c, int, sqlite3_value**) {
                  static_cast<std::latch*>(sqlite3_user_data(c))->count_down();
                  sqlite3_result_int(c, 1);
                },
                nullptr, nullptr),
            SQLITE_OK);
  // Started only once the function is in place: a failed ASSERT above then leaves no running
  // thread behind, whose destructor would end the process.
  canceller = std::thread([&, cancel = cancel] {
    running.wait();
    cancel();
  });
  int64_t n = 0;
  // The recursion has no end condition, so only the interrupt can finish this statement. Without
  // it the test would hang.
  Row row = db_->QueryRow(ctx,
                          "WITH RECURSIVE c(x) AS (SELECT started() UNION ALL SELECT x + 1 FROM c) "
                          "SELECT count(*) FROM c");
  canceller.join();
  EXPECT_THAT(row.Scan(n), ErrorIs(base::kCanceled));
  // Uses the context that was not cancelled; the interrupt must not carry over to the next
  // statement on the connection.
  EXPECT_THAT(db_->Exec(ctx_, "SELECT 1"), IsOk()) << "the connection is usable afterwards";
}

TEST_F(StoreTest, MigrationRunnerAppliesMissingFilesInByteOrder) {
  // Given out of order on purpose: 002_b.sql writes to the table that 001_a.sql creates, so it
  // works only after sorting. The last two names must be skipped, one for its extension and one
  // for that extension's case.
  std::vector<MigrationFile> files = {
      {"002_b.sql", "CREATE TABLE b (x INTEGER); INSERT INTO log VALUES ('002');"},
      {"001_a.sql", "CREATE TABLE log (name TEXT); INSERT INTO log VALUES ('001');"},
      {"030_y.sql", "INSERT INTO log VALUES ('030_y');"},
      {"030_x.sql", "INSERT INTO log VALUES ('030_x');"},
      {"README.md", "not sql"},
      {"003_c.SQL", "not applied: wrong extension"},
  };
  ASSERT_THAT(RunMigrationsFS(ctx_, *db_, files), IsOk());
  EXPECT_EQ(Applied(),
            (std::vector<std::string>{"001_a.sql", "002_b.sql", "030_x.sql", "030_y.sql"}));

  // Everything recorded: nothing runs again, whatever the text.
  files[0].sql = "syntax error here";
  ASSERT_THAT(RunMigrationsFS(ctx_, *db_, files), IsOk());
  EXPECT_EQ(Count("log"), 4);

  // A forgotten name is applied alone, even below higher numbers.
  ASSERT_THAT(db_->Exec(ctx_, "DELETE FROM _migrations WHERE name = '030_x.sql'"), IsOk());
  ASSERT_THAT(RunMigrationsFS(ctx_, *db_, files), IsOk());
  // Only 030_x.sql ran again and added a second row of its own, 4 + 1 = 5. files[0] still holds
  // the broken text, so running the others again would have failed.
  EXPECT_EQ(Count("log"), 5);
  EXPECT_EQ(Applied().size(), 4u);
}

TEST_F(StoreTest, FailingMigrationLeavesNoneOfItsStatements) {
  std::vector<MigrationFile> files = {
      {"001_ok.sql", "CREATE TABLE a (x INTEGER);"},
      {"002_bad.sql", "CREATE TABLE b (x INTEGER); INSERT INTO nowhere VALUES (1);"},
      {"003_later.sql", "CREATE TABLE c (x INTEGER);"},
  };
  // The table b was created before the second statement failed, so it has to vanish with the
  // rollback of that file. The error names the file, and the run stops there.
  EXPECT_THAT(RunMigrationsFS(ctx_, *db_, files),
              HasErrorText("execute migration 002_bad.sql: no such table: nowhere"));
  EXPECT_EQ(Applied(), (std::vector<std::string>{"001_ok.sql"}));
  // No b shows the rollback, and no c shows that the later file was not tried. 001_ok.sql stays,
  // as it was committed on its own.
  EXPECT_EQ(Count("sqlite_master WHERE name IN ('b', 'c')"), 0);
}

// Reads "table: a b c", "index: name" and "trigger: name" lines.
struct ExpectedSchema {
  // Column names are kept in the order of the line, because that order is compared as well.
  std::map<std::string, std::vector<std::string>> tables;
  std::set<std::string> indexes, triggers;
};

// Blank lines, lines starting with # and lines of another kind are skipped. A file that cannot be
// opened fails the check and gives an empty schema, which the caller tests for before it compares
// anything.
ExpectedSchema ReadExpected() {
  ExpectedSchema s;
  std::ifstream in(VIZA_TEST_SOURCE_DIR "/testdata/schema_expected.txt");
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "index:") {
      std::string n;
      ls >> n;
      s.indexes.insert(n);
    } else if (kind == "trigger:") {
      std::string n;
      ls >> n;
      s.triggers.insert(n);
    } else if (kind == "table:") {
      std::string table, col;
      ls >> table;
      // Creates the entry even if no column follows, so a table listed without columns is still
      // compared.
      auto& cols = s.tables[table];
      while (ls >> col) cols.push_back(col);
    }
  }
  return s;
}

TEST_F(StoreTest, EmbeddedMigrationsBuildTheWholeSchema) {
  // Has to be raised together with the other counts in this test when a migration is added.
  ASSERT_EQ(EmbeddedMigrations().size(), 45u);
  ASSERT_THAT(RunMigrations(ctx_, *db_), IsOk());
  std::vector<std::string> applied = Applied();
  ASSERT_EQ(applied.size(), 45u);
  // Counting from 0, these are the thirtieth and thirty-first files. Both start with 030, so the
  // text behind the number decides their order: "m" comes before "p".
  EXPECT_EQ(applied[29], "030_material_supply_identity.sql");
  EXPECT_EQ(applied[30], "030_print_activity.sql");

  ExpectedSchema want = ReadExpected();
  ASSERT_FALSE(want.tables.empty());
  for (const auto& [table, cols] : want.tables) {
    SCOPED_TRACE(table);
    std::vector<std::string> got;
    auto rows = db_->Query(ctx_, "SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
    ASSERT_THAT(rows, IsOk());
    while (rows->Next()) {
      std::string n;
      ASSERT_THAT(rows->Scan(n), IsOk());
      got.push_back(n);
    }
    EXPECT_EQ(got, cols);
  }
  for (const char* kind : {"index", "trigger"}) {
    const auto& names = std::string(kind) == "index" ? want.indexes : want.triggers;
    // The check goes from the expected names to the database, so a new index or trigger is covered
    // only once it has its line in the expected file.
    for (const std::string& n : names) {
      int64_t found = 0;
      ASSERT_THAT(
          db_->QueryRow(ctx_, "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?",
                        kind, n)
              .Scan(found),
          IsOk());
      EXPECT_EQ(found, 1) << kind << " " << n;
    }
  }
  std::string integrity;
  // SQLite answers with the single row "ok" when it finds nothing wrong; otherwise the first
  // problem shows up in the failure message.
  ASSERT_THAT(db_->QueryRow(ctx_, "PRAGMA integrity_check").Scan(integrity), IsOk());
  EXPECT_EQ(integrity, "ok");

  // A second run applies nothing.
  ASSERT_THAT(RunMigrations(ctx_, *db_), IsOk());
  EXPECT_EQ(Applied().size(), 45u);
}

TEST_F(StoreTest, PruneDeletesOnlyOldFinishedRows) {
  ASSERT_THAT(RunMigrations(ctx_, *db_), IsOk());
  // A moment that many days back, in the text form base::FormatSQLiteTime gives it.
  auto ago = [](int days) {
    return base::FormatSQLiteTime(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
  };
  // The jobs below carry printer_id 'p' and foreign keys are on, so that printer is put in first.
  ASSERT_THAT(db_->Exec(ctx_, "INSERT INTO printers (id, name, address) VALUES ('p', 'P', 'P')"),
              IsOk());
  // kept says whether the row should outlive the pruning. Ages of 31 and 29 days lie on either
  // side of the 30-day limit, while pending and voided jobs stay even at 90 days because they do
  // not count as finished.
  struct Job {
    const char* id;
    const char* status;
    int days;
    bool kept;
  } jobs[] = {
      {"old-printed", "printed", 31, false}, {"new-printed", "printed", 29, true},
      {"old-failed", "failed", 31, false},   {"old-skipped", "skipped", 31, false},
      {"old-pending", "pending", 90, true},  {"old-voided", "voided", 90, true},
  };
  for (const Job& j : jobs) {
    ASSERT_THAT(
        db_->Exec(ctx_,
                  "INSERT INTO print_jobs (id, idempotency_key, printer_id, payload, label_spec, "
                  "status, created_at, updated_at) VALUES (?, ?, 'p', '{}', '{}', ?, ?, ?)",
                  j.id, j.id, j.status, ago(j.days), ago(j.days)),
        IsOk());
  }
  ASSERT_THAT(db_->Exec(ctx_,
                        "INSERT INTO printed_keys (idempotency_key, job_id, printed_at) VALUES "
                        "('k-old', 'x', ?), ('k-new', 'y', ?)",
                        ago(31), ago(1)),
              IsOk());
  ASSERT_THAT(db_->Exec(ctx_,
                        "INSERT INTO events_log (event_type, payload, created_at) VALUES "
                        "('a', '', ?), ('b', '', ?)",
                        ago(31), ago(1)),
              IsOk());

  // A negative retention stands for the default of 30 days. Taken literally it would put the limit
  // an hour into the future and delete the 29-day-old job as well.
  ASSERT_THAT(db_->PruneOldData(ctx_, std::chrono::hours(-1)), IsOk());
  for (const Job& j : jobs) {
    SCOPED_TRACE(j.id);
    int64_t n = 0;
    ASSERT_THAT(db_->QueryRow(ctx_, "SELECT count(*) FROM print_jobs WHERE id = ?", j.id).Scan(n),
                IsOk());
    EXPECT_EQ(n, j.kept ? 1 : 0);
  }
  // One of the two rows is left in each table: the one a day old, not the one of 31 days.
  EXPECT_EQ(Count("printed_keys"), 1);
  EXPECT_EQ(Count("events_log"), 1);
}

// The paths come from environment variables, which belong to the whole process, so both are
// removed again for the tests that run later.
TEST(StorePathTest, ResolveDBPath) {
  setenv("LOCALAPPDATA", "/data", 1);
  setenv("BRISKO_VIZA_PROFILE", "demo", 1);
  EXPECT_EQ(ResolveDBPath(""), "/data/BriskoViza-demo/viza.db");
  // A directory given by the caller wins: neither the variable for the base folder nor the profile
  // has a say.
  EXPECT_EQ(ResolveDBPath("/srv/till"), "/srv/till/viza.db");
  unsetenv("BRISKO_VIZA_PROFILE");
  // Without a profile the folder name has no suffix.
  EXPECT_EQ(DefaultDBPath(), "/data/BriskoViza/viza.db");
  unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace viza::store

namespace viza::store {
namespace {

// A shared-memory index that cannot be used never costs a transaction that
// was committed to the write-ahead log.
TEST(StoreRecoveryTest, BrokenSharedMemoryIndexKeepsCommittedLog) {
  // Builds the damaged state with plain SQLite calls, because the store's own Close could tidy
  // away the log that the test needs.
  fs::path dir = fs::temp_directory_path() / ("viza-wal-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "viza.db").string();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    int on = 1;
    // The last connection to close normally copies the log into the database and deletes it. This
    // switch keeps the log on disk, as after a killed process.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on);
    // With automatic checkpoints off, the table and its row stay in the log and are not copied
    // into the database file, so losing the log would lose both.
    ASSERT_EQ(sqlite3_exec(raw,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('committed');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_TRUE(fs::exists(path + "-wal"));
  // Makes sure the set-up worked: with an empty log the rest would pass or fail for the wrong
  // reason.
  ASSERT_GT(fs::file_size(path + "-wal"), 0u);
  fs::remove(path + "-shm");
  fs::create_directory(path + "-shm");  // cannot be opened as the index

  // The first attempt meets a directory where the index should be, so Open has to get past it
  // without giving up the log.
  auto opened = Open(path);
  ASSERT_THAT(opened, IsOk());
  std::string v;
  EXPECT_THAT((*opened)->QueryRow(base::Background(), "SELECT v FROM t").Scan(v), IsOk());
  // Had the log been thrown away, the SELECT would have found no table at all.
  EXPECT_EQ(v, "committed");
  EXPECT_THAT((*opened)->Close(), IsOk());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace viza::store
