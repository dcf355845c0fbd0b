// A migrated SQLite store in a temporary folder, for this package's tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/matchers.h"
#include "internal/store/store.h"

namespace viza::auth {

// Gives each test its own folder, named from the process id and test name, so test processes
// running side by side do not share a database file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-auth-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run that had the same process id and test name.
    std::filesystem::remove_all(dir_);
    Reopen();
  }
  void TearDown() override {
    // The database is closed before its folder is deleted, so no open handle remains on the
    // removed file.
    CloseDB();
    std::filesystem::remove_all(dir_);
  }

  void CloseDB() {
    if (db_) {
      EXPECT_THAT(db_->Close(), base::testing::IsOk());
      db_.reset();
    }
  }
  // Closes and opens the same file again, as a restart would.
  void Reopen() {
    // Does nothing on the first call from SetUp, when db_ is still null.
    CloseDB();
    auto opened = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, base::testing::IsOk());
    db_ = std::shared_ptr<store::SQLiteStore>(std::move(opened).value());
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), base::testing::IsOk());
  }

  void Exec(const std::string& sql) { ASSERT_THAT(db_->Exec(ctx_, sql), base::testing::IsOk()); }
  std::string Text(const std::string& sql) {
    std::optional<std::string> s;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(s), base::testing::IsOk());
    // Makes a NULL column distinguishable from an empty string in a failed expectation.
    return s.value_or("<null>");
  }
  int64_t Int(const std::string& sql) {
    // Stays -1 if the scan fails without writing a value.
    int64_t n = -1;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(n), base::testing::IsOk());
    return n;
  }

  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::shared_ptr<store::SQLiteStore> db_;
};

}  // namespace viza::auth
