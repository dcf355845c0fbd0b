// The connect store fixture with reading and writing of settings rows.
// Test code only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/matchers.h"
#include "internal/testing/store_fixture.h"

namespace viza::connect {

class SettingsFixture : public viza::testing::StoreTest {
 protected:
  // The stored value of a settings row, none when there is no row.
  std::optional<std::string> Setting(std::string_view key) {
    std::string value;
    base::Status st =
        db_->QueryRow(ctx_, "SELECT value FROM settings WHERE key = ?", key).Scan(value);
    if (base::Is(st, store::kNoRows)) return std::nullopt;
    EXPECT_THAT(st, base::testing::IsOk());
    return value;
  }

  void PutSetting(std::string_view key, std::string_view value) {
    ASSERT_THAT(
        db_->Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value),
        base::testing::IsOk());
  }
};

}  // namespace viza::connect
