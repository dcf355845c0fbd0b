// A migrated SQLite store in a real file in a temporary folder of the test's
// own, with a reopen for restart cases and a start from an earlier schema
// for migration cases. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/store/store.h"

namespace viza::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterised names carry '/', which would make folders of their own.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = std::filesystem::temp_directory_path() /
           ("viza-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Reopen();
  }
  void TearDown() override {
    CloseDB();
    std::filesystem::remove_all(dir_);
  }

  std::string DBPath() const { return (dir_ / "viza.db").string(); }
  void CloseDB() {
    if (db_) {
      EXPECT_THAT(db_->Close(), base::testing::IsOk());
      db_.reset();
    }
  }
  // Closes and opens the same file again, as a restart does.
  void Reopen() {
    CloseDB();
    auto opened = store::Open(DBPath());
    ASSERT_THAT(opened, base::testing::IsOk());
    db_ = std::shared_ptr<store::SQLiteStore>(std::move(opened).value());
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), base::testing::IsOk());
  }

  // A new file with only the migrations named before file applied, as a
  // till not yet updated past it left its database.
  void RecreateBefore(std::string_view file) {
    CloseDB();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = store::Open(DBPath());
    ASSERT_THAT(opened, base::testing::IsOk());
    db_ = std::shared_ptr<store::SQLiteStore>(std::move(opened).value());
    std::vector<store::MigrationFile> before;
    for (const store::MigrationFile& f : store::EmbeddedMigrations()) {
      if (f.name < file) before.push_back(f);
    }
    ASSERT_THAT(store::RunMigrationsFS(ctx_, *db_, before), base::testing::IsOk());
  }

  void Exec(const std::string& sql) { ASSERT_THAT(db_->Exec(ctx_, sql), base::testing::IsOk()); }
  // The first column of the first row; "<null>" for NULL, "<none>" for no
  // row. A failed query fails the test.
  std::string Text(const std::string& sql) {
    std::optional<std::string> s;
    auto st = db_->QueryRow(ctx_, sql).Scan(s);
    if (!st.ok() && base::Is(st.error(), store::kNoRows)) return "<none>";
    EXPECT_THAT(st, base::testing::IsOk());
    return s.value_or("<null>");
  }
  int64_t Int(const std::string& sql) {
    int64_t n = -1;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(n), base::testing::IsOk());
    return n;
  }

  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::shared_ptr<store::SQLiteStore> db_;
};

}  // namespace viza::testing
