/*
 * Runs Settings against a real database file, created and migrated afresh for each test, so the
 * SQL, the text conversions and the row order are checked together. Values normally go in through
 * the setters, but the prefix test inserts its rows directly to control their timestamps.
 */
#include "internal/store/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/matchers.h"

namespace viza::store::settings_test {
namespace {

namespace fs = std::filesystem;
using base::testing::HasErrorText;
using base::testing::IsOk;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and the test name keeps tests within one run
    // apart.
    dir_ = fs::temp_directory_path() /
           ("viza-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory left by an interrupted run could otherwise bring old
    // rows into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, IsOk());
    db_ = std::move(opened).value();
    ASSERT_THAT(RunMigrations(ctx_, *db_), IsOk());
  }
  void TearDown() override {
    // The store is closed before its directory is removed, so no open database file is deleted
    // under it.
    EXPECT_THAT(db_->Close(), IsOk());
    fs::remove_all(dir_);
  }

  fs::path dir_;
  base::Context ctx_ = base::Background();
  std::unique_ptr<SQLiteStore> db_;
};

TEST_F(SettingsTest, AMissingKeyIsEmptyAndEachTypeReadsBackWhatWasWritten) {
  Settings s(*db_);
  // value() unwraps only the Result, so comparing with nullopt checks that a missing key is a
  // successful, empty answer.
  EXPECT_EQ(s.GetString(ctx_, "k").value(), std::nullopt);
  EXPECT_EQ(s.GetInt(ctx_, "k").value(), std::nullopt);
  EXPECT_EQ(s.GetBool(ctx_, "k").value(), std::nullopt);

  ASSERT_THAT(s.SetString(ctx_, "ui.theme", "dark"), IsOk());
  ASSERT_THAT(s.SetInt(ctx_, "window_width", 1280), IsOk());
  ASSERT_THAT(s.SetBool(ctx_, "window_maximized", false), IsOk());
  EXPECT_EQ(s.GetString(ctx_, "ui.theme").value(), "dark");
  EXPECT_EQ(s.GetInt(ctx_, "window_width").value(), 1280);
  // An empty optional does not equal false, so this also proves that the row was found.
  EXPECT_EQ(s.GetBool(ctx_, "window_maximized").value(), false);
  // Stored as the text forms every other reader of the table sees.
  EXPECT_EQ(s.GetString(ctx_, "window_width").value(), "1280");
  EXPECT_EQ(s.GetString(ctx_, "window_maximized").value(), "0");

  ASSERT_THAT(s.SetString(ctx_, "ui.theme", "light"), IsOk());
  EXPECT_EQ(s.GetString(ctx_, "ui.theme").value(), "light");
  // Reading the value back would not reveal a leftover duplicate row, so the rows are counted.
  int64_t rows = 0;
  ASSERT_THAT(
      db_->QueryRow(ctx_, "SELECT count(*) FROM settings WHERE key = 'ui.theme'").Scan(rows),
      IsOk());
  EXPECT_EQ(rows, 1);

  ASSERT_THAT(s.Delete(ctx_, "ui.theme"), IsOk());
  EXPECT_EQ(s.GetString(ctx_, "ui.theme").value(), std::nullopt);
  EXPECT_THAT(s.Delete(ctx_, "ui.theme"), IsOk());
  EXPECT_EQ(s.GetInt(ctx_, "window_width").value(), 1280);
}

TEST_F(SettingsTest, WritesInsideATransactionRollBackWithIt) {
  // Settings is built on the transaction handle, so its write belongs to the transaction. The
  // write succeeds; it is the error returned afterwards that makes Tx undo it, and the read
  // through the store then finds no row.
  base::Status st = db_->Tx(ctx_, [&](TxHandle& tx) -> base::Status {
    Settings in(tx);
    if (base::Status w = in.SetString(ctx_, "k", "v"); !w.ok()) return w;
    return base::Error("abort");
  });
  EXPECT_THAT(st, HasErrorText("abort"));
  EXPECT_EQ(Settings(*db_).GetString(ctx_, "k").value(), std::nullopt);
}

TEST_F(SettingsTest, TextThatDoesNotParseIsAnErrorNamingTheKey) {
  Settings s(*db_);
  // Only "1" is valid as both types. "12" is an integer but no boolean, "true" the reverse, and
  // trailing letters, a leading space or empty text fail both.
  struct Case {
    const char* stored;
    bool intOK;
    bool boolOK;
  } cases[] = {
      {"12", true, false},    {"-3", true, false},    {"1", true, true},  {"true", false, true},
      {"false", false, true}, {"12px", false, false}, {"", false, false}, {" 1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_THAT(s.SetString(ctx_, "k", c.stored), IsOk());
    EXPECT_EQ(s.GetInt(ctx_, "k").ok(), c.intOK);
    EXPECT_EQ(s.GetBool(ctx_, "k").ok(), c.boolOK);
  }
  ASSERT_THAT(s.SetString(ctx_, "k", "wide"), IsOk());
  EXPECT_THAT(s.GetInt(ctx_, "k"), HasErrorText("setting k: not an integer: \"wide\""));
  EXPECT_THAT(s.GetBool(ctx_, "k"), HasErrorText("setting k: not a boolean: \"wide\""));
}

TEST_F(SettingsTest, APrefixListsItsRowsOldestWriteFirstWithNoWildcards) {
  Settings s(*db_);
  // SetString would stamp the present time, so rows are inserted with fixed times to make the
  // expected order certain.
  auto put = [&](const char* key, const char* value, const char* at) {
    ASSERT_THAT(db_->Exec(ctx_, "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?)",
                          std::string(key), std::string(value), std::string(at)),
                IsOk());
  };
  // job:b and job:c share a time and are ordered by key; job:a is a day later, so it follows them
  // although its key sorts first.
  put("job:b", "2", "2001-01-01 00:00:00");
  put("job:a", "1", "2001-01-02 00:00:00");
  put("job:c", "3", "2001-01-01 00:00:00");
  put("job", "bare", "2001-01-03 00:00:00");
  put("jobs:x", "x", "2001-01-01 00:00:00");
  // Differs from "job:" only in case and must not be listed, whereas SQLite's LIKE ignores ASCII
  // case by default.
  put("Job:upper", "u", "2001-01-01 00:00:00");
  // As a LIKE pattern, "50%" would match 500_off too, and "5__" would treat its underscores as any
  // character; compared as text, they match one row and none.
  put("50%_off", "p", "2001-01-01 00:00:00");
  put("500_off", "q", "2001-01-01 00:00:00");
  put("caf\u00e9:1", "e", "2001-01-01 00:00:00");
  put("cafe:1", "f", "2001-01-01 00:00:00");

  auto keys = [&](std::string_view prefix) {
    std::vector<std::string> out;
    auto got = s.ListPrefix(ctx_, prefix);
    EXPECT_THAT(got, IsOk());
    if (got.ok()) {
      for (const Settings::Entry& e : *got) out.push_back(e.Key + "=" + e.Value);
    }
    return out;
  };
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"job:", {"job:b=2", "job:c=3", "job:a=1"}},
      {"job", {"job:b=2", "job:c=3", "jobs:x=x", "job:a=1", "job=bare"}},
      {"50%", {"50%_off=p"}},
      {"5__", {}},
      {"caf\u00e9", {"caf\u00e9:1=e"}},
      {"caf\u00e9:1", {"caf\u00e9:1=e"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(keys(c.prefix), c.want);
  }
  // The empty prefix matches all ten rows put above.
  EXPECT_EQ(keys("").size(), 10u);

  // A row written again moves to the end.
  ASSERT_THAT(s.SetString(ctx_, "job:b", "2b"), IsOk());
  // SetString stamps the current time, later than the 2001 rows, so job:b goes from first to last.
  EXPECT_EQ(keys("job:"), (std::vector<std::string>{"job:c=3", "job:a=1", "job:b=2b"}));
}

}  // namespace
}  // namespace viza::store::settings_test
