/*
 * Reads and writes rows of the settings table through the Querier given at construction. Values
 * are text throughout: the integer and boolean setters format theirs and go through SetString, and
 * the matching getters parse what GetString returns. A missing row travels up as an empty
 * optional, while a failed query or parse becomes an error that names the key.
 */
#include "internal/store/settings.h"

#include "internal/base/textform.h"

namespace viza::store {

namespace {

constexpr std::string_view kSelect = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view kDelete = "DELETE FROM settings WHERE key = ?";
// substr and length both count characters, so any prefix compares whole.
constexpr std::string_view kListPrefix =
    "SELECT key, value FROM settings WHERE substr(key, 1, length(?)) = ? "
    "ORDER BY updated_at, key";
// datetime('now') counts whole seconds, so keys written within the same second tie in ListPrefix
// and come out in key order.
constexpr std::string_view kUpsert =
    "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))";

// The strict text forms of base; the error names the key.
base::Result<std::optional<int64_t>> ParseInt(std::string_view key, const std::string& text) {
  base::Result<int64_t> v = base::ParseInt(text);
  if (!v.ok()) {
    // The stored text is quoted so that empty or padded values such as " 1" can be seen in the
    // message.
    return base::Error("setting " + std::string(key) + ": not an integer: \"" + text + "\"");
  }
  return std::optional<int64_t>(*v);
}

base::Result<std::optional<bool>> ParseBool(std::string_view key, const std::string& text) {
  base::Result<bool> v = base::ParseBool(text);
  if (!v.ok()) {
    return base::Error("setting " + std::string(key) + ": not a boolean: \"" + text + "\"");
  }
  return std::optional<bool>(*v);
}

}  // namespace

base::Result<std::optional<std::string>> Settings::GetString(const base::Context& ctx,
                                                             std::string_view key) {
  std::string value;
  base::Status st = db_.QueryRow(ctx, kSelect, std::string(key)).Scan(value);
  if (!st.ok()) {
    // Only the no-rows error means absence; any other failure stays an error, so callers do not
    // mistake a broken read for an unset key. A row holding empty text still counts as present.
    if (base::Is(st.error(), kNoRows)) return std::optional<std::string>();
    return base::Wrap(st.error(), "read setting " + std::string(key));
  }
  return std::optional<std::string>(std::move(value));
}

base::Result<std::optional<int64_t>> Settings::GetInt(const base::Context& ctx,
                                                      std::string_view key) {
  // Read in place: moving the optional text out trips GCC 12's
  // maybe-uninitialized warning at -O3.
  base::Result<std::optional<std::string>> text = GetString(ctx, key);
  if (!text.ok()) return text.error();
  // Absence is settled before parsing, because empty text would be a parse error rather than an
  // unset value.
  if (!text->has_value()) return std::optional<int64_t>();
  return ParseInt(key, **text);
}

base::Result<std::optional<bool>> Settings::GetBool(const base::Context& ctx,
                                                    std::string_view key) {
  // Read in place: moving the optional text out trips GCC 12's
  // maybe-uninitialized warning at -O3.
  base::Result<std::optional<std::string>> text = GetString(ctx, key);
  if (!text.ok()) return text.error();
  if (!text->has_value()) return std::optional<bool>();
  return ParseBool(key, **text);
}

base::Status Settings::SetString(const base::Context& ctx, std::string_view key,
                                 std::string_view value) {
  auto r = db_.Exec(ctx, kUpsert, std::string(key), std::string(value));
  if (!r.ok()) return base::Wrap(r.error(), "write setting " + std::string(key));
  return base::OkStatus();
}

base::Status Settings::SetInt(const base::Context& ctx, std::string_view key, int64_t value) {
  return SetString(ctx, key, std::to_string(value));
}

base::Status Settings::SetBool(const base::Context& ctx, std::string_view key, bool value) {
  // These forms also parse as integers, so GetInt on a stored flag gives 1 or 0.
  return SetString(ctx, key, value ? "1" : "0");
}

base::Status Settings::Delete(const base::Context& ctx, std::string_view key) {
  auto r = db_.Exec(ctx, kDelete, std::string(key));
  if (!r.ok()) return base::Wrap(r.error(), "delete setting " + std::string(key));
  return base::OkStatus();
}

base::Result<std::vector<Settings::Entry>> Settings::ListPrefix(const base::Context& ctx,
                                                                std::string_view prefix) {
  const std::string p(prefix);
  // The prefix is bound twice, once for its length and once for the comparison: "job:" compares
  // the first 4 characters of each key. An empty prefix compares "" with "" and so lists the whole
  // table.
  auto rows = db_.Query(ctx, kListPrefix, p, p);
  if (!rows.ok()) return base::Wrap(rows.error(), "list settings " + p);
  std::vector<Entry> out;
  while (rows->Next()) {
    Entry e;
    if (base::Status st = rows->Scan(e.Key, e.Value); !st.ok()) {
      return base::Wrap(st.error(), "list settings " + p);
    }
    out.push_back(std::move(e));
  }
  // The loop can also end because reading failed, and without this check a partial list would pass
  // for a complete one.
  if (base::Status st = rows->Err(); !st.ok()) return base::Wrap(st.error(), "list settings " + p);
  return out;
}

}  // namespace viza::store
