// The one way to read and write the key/value table "settings": small
// runtime state (window size, theme, the mode chooser's choice, device name,
// receipt profile ...), one key family per owner, text values.
//
// Typed getters parse the stored text strictly; a key that is not there is
// an empty optional, a value that does not parse is an error naming the key.
// Integers and booleans read as base::ParseInt and base::ParseBool take
// them; booleans are stored as "1" and "0".
//
// Thread-safety: as the store it reads (any thread); it keeps no state of
// its own, so it is cheap to build where it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/store.h"

namespace viza::store {

class Settings {
 public:
  explicit Settings(Querier& db) : db_(db) {}

  base::Result<std::optional<std::string>> GetString(const base::Context& ctx,
                                                     std::string_view key);
  base::Result<std::optional<int64_t>> GetInt(const base::Context& ctx, std::string_view key);
  base::Result<std::optional<bool>> GetBool(const base::Context& ctx, std::string_view key);

  // Inserts or replaces the row and stamps it with datetime('now').
  base::Status SetString(const base::Context& ctx, std::string_view key, std::string_view value);
  base::Status SetInt(const base::Context& ctx, std::string_view key, int64_t value);
  base::Status SetBool(const base::Context& ctx, std::string_view key, bool value);

  // Removes the row; a key that is not there is not an error.
  base::Status Delete(const base::Context& ctx, std::string_view key);

  struct Entry {
    std::string Key;
    std::string Value;
  };
  // The rows whose key begins with prefix (matched as text, no wildcards),
  // oldest write first, then by key.
  base::Result<std::vector<Entry>> ListPrefix(const base::Context& ctx, std::string_view prefix);

 private:
  Querier& db_;
};

}  // namespace viza::store
