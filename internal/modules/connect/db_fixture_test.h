// A migrated database in a fresh temporary folder, reopened on demand to
// check what survives a restart. Test code only.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/matchers.h"
#include "internal/store/store.h"

namespace viza::connect {

class DBFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/viza-connect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Reopen();
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Closes the database and opens the same file again.
  void Reopen() {
    db_.reset();
    auto opened = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, base::testing::IsOk());
    db_ = *std::move(opened);
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), base::testing::IsOk());
  }

  // The stored value of a settings row, none when there is no row.
  std::optional<std::string> Setting(std::string_view key) {
    std::string value;
    base::Status st = db_->QueryRow(ctx_, "SELECT value FROM settings WHERE key = ?", key).Scan(value);
    if (base::Is(st, store::kNoRows)) return std::nullopt;
    EXPECT_THAT(st, base::testing::IsOk());
    return value;
  }

  void PutSetting(std::string_view key, std::string_view value) {
    ASSERT_THAT(db_->Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key,
                          value),
                base::testing::IsOk());
  }

  base::Context ctx_ = base::Background();
  std::filesystem::path dir_;
  std::unique_ptr<store::SQLiteStore> db_;
};

}  // namespace viza::connect
