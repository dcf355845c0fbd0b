#include "internal/modules/print/sqlrow.h"

namespace viza::print::internal {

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
