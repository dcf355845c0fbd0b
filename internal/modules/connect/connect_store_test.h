// A migrated SQLite store in a temporary folder, for the connect package's
// tests, with a reopen for restart cases.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/matchers.h"
#include "internal/store/store.h"

namespace viza::connect {

class ConnectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-connect-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    OpenDB();
  }
  void TearDown() override {
    CloseDB();
    std::filesystem::remove_all(dir_);
  }

  void OpenDB() {
    auto opened = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, base::testing::IsOk());
    db_ = std::move(opened).value();
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), base::testing::IsOk());
  }
  void CloseDB() {
    if (db_) {
      EXPECT_THAT(db_->Close(), base::testing::IsOk());
      db_.reset();
    }
  }
  // Closes and opens the same file, as a restart does.
  void ReopenDB() {
    CloseDB();
    OpenDB();
  }

  void Exec(const std::string& sql) { ASSERT_THAT(db_->Exec(ctx_, sql), base::testing::IsOk()); }
  // The first column of the first row; "<null>" for NULL, "<none>" for no row.
  std::string Text(const std::string& sql) {
    std::optional<std::string> s;
    auto st = db_->QueryRow(ctx_, sql).Scan(s);
    if (!st.ok()) return "<none>";
    return s.value_or("<null>");
  }
  int64_t Int(const std::string& sql) {
    int64_t n = -1;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(n), base::testing::IsOk());
    return n;
  }

  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::unique_ptr<store::SQLiteStore> db_;
};

}  // namespace viza::connect
