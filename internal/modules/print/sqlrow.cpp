#include "internal/modules/print/sqlrow.h"

#include <fmt/format.h>

#include "internal/modules/print/jobs.h"

namespace viza::print::internal {

base::Status UpdateJobStatus(store::Store& db, const base::Context& ctx, std::string_view table,
                             std::string_view id, std::string_view status, std::string_view errText,
                             std::string_view errPrefix) {
  auto r =
      db.Exec(ctx,
              fmt::format("UPDATE {} SET status = ?, last_error = ?, "
                          "updated_at = datetime('now') "
                          "WHERE id = ? AND status NOT IN ('held', 'cancelled', 'unconfirmed')",
                          table),
              status, NullIfEmpty(std::string(errText)), id);
  if (!r.ok()) return base::Wrap(r.error(), errPrefix);
  return {};
}

base::Status IncrementJobAttempts(store::Store& db, const base::Context& ctx,
                                  std::string_view table, std::string_view id,
                                  std::optional<base::Time> next, std::string_view errPrefix) {
  std::string at = next ? base::FormatSQLiteTime(*next) : std::string(kZeroRetryTime);
  auto r = db.Exec(ctx,
                   fmt::format("UPDATE {} SET attempts = attempts + 1, next_retry_at = ?, "
                               "updated_at = datetime('now') WHERE id = ?",
                               table),
                   at, id);
  if (!r.ok()) return base::Wrap(r.error(), errPrefix);
  return {};
}

base::Status CacheJobImage(store::Store& db, const base::Context& ctx, std::string_view table,
                           std::string_view id, std::span<const uint8_t> png,
                           std::string_view errPrefix) {
  auto r = db.Exec(ctx, fmt::format("UPDATE {} SET rendered_image = ? WHERE id = ?", table),
                   store::Blob{{png.begin(), png.end()}}, id);
  if (!r.ok()) return base::Wrap(r.error(), errPrefix);
  return {};
}

std::optional<base::Time> ReadOptionalTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  if (auto t = base::ParseSQLiteTime(*text); t.ok()) return *t;
  if (auto t = base::ParseRFC3339(*text); t.ok()) return *t;
  return std::nullopt;
}

base::Time ReadTime(const std::optional<std::string>& text) {
  return ReadOptionalTime(text).value_or(base::Time{});
}

}  // namespace viza::print::internal
