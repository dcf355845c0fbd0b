/*
 * Keeps sign-in preferences in the local database: the login country as a setting, recent
 * addresses and per-user choices as table rows. Every operation tests db_ first and ends quietly
 * without one, so callers need no check of their own. The inserts turn into updates when the email
 * is already there, which leaves one row per key, and their times are whole seconds from the
 * repository's clock. Country and Get hide read errors behind defaults, while Search passes them
 * on.
 */
#include "internal/modules/auth/prefs.h"

#include "internal/base/strings.h"
#include "internal/modules/auth/identifiers.h"
#include "internal/store/settings.h"

namespace viza::auth {

namespace {
// 7,776,000 seconds; the LL suffix makes the product 64-bit from the first factor.
constexpr int64_t kRecentEmailLifeSeconds = 90LL * 24 * 60 * 60;

// Cuts to whole seconds, so two uses within one second get the same time and Search then orders
// them by address.
int64_t unixSeconds(const base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}
}  // namespace

std::string LoginPreferencesRepo::Country(const base::Context& ctx) const {
  if (!db_) return "";
  base::Result<std::optional<std::string>> value =
      store::Settings(*db_).GetString(ctx, kLoginCountryKey);
  if (!value.ok() || !value->has_value()) return "";
  // Normalised and checked again on reading, because the row may hold text that SetCountry did not
  // write, or a code no longer supported. A stored "  gb " reads as "GB".
  std::string code = base::ToUpperASCII(base::TrimASCIISpace(**value));
  return IsSupportedPhoneCountry(code) ? code : "";
}

base::Status LoginPreferencesRepo::SetCountry(const base::Context& ctx,
                                              std::string_view code) const {
  // Stands before the country check, so without a store even an unsupported code returns success.
  if (!db_) return {};
  std::string c = base::ToUpperASCII(base::TrimASCIISpace(code));
  if (!IsSupportedPhoneCountry(c)) return base::Error(kUnsupportedPhoneCountry);
  return store::Settings(*db_).SetString(ctx, kLoginCountryKey, c);
}

base::Status RecentEmailsRepo::Touch(const base::Context& ctx, std::string_view email) const {
  if (!db_) return {};
  BASE_TRY(db_->Exec(ctx,
                     "INSERT INTO recent_emails (email, last_used) VALUES (?, ?) "
                     "ON CONFLICT(email) DO UPDATE SET last_used = excluded.last_used",
                     email, unixSeconds(*clock_)));
  return {};
}

base::Result<std::vector<std::string>> RecentEmailsRepo::Search(const base::Context& ctx,
                                                                std::string_view prefix) const {
  std::vector<std::string> out;
  if (!db_) return out;
  // The percent sign is joined on in SQL, so an empty prefix matches every address, which All
  // relies on. The second sort key gives addresses with equal times a fixed order.
  BASE_ASSIGN_OR_RETURN(store::Rows rows,
                        db_->Query(ctx,
                                   "SELECT email FROM recent_emails WHERE email LIKE ? || '%' "
                                   "ORDER BY last_used DESC, email LIMIT 10",
                                   prefix));
  while (rows.Next()) {
    std::string email;
    BASE_TRY(rows.Scan(email));
    out.push_back(std::move(email));
  }
  // The loop also ends when reading breaks off, so the error must be asked for here; otherwise a
  // partial list would pass as complete.
  BASE_TRY(rows.Err());
  return out;
}

base::Status RecentEmailsRepo::Delete(const base::Context& ctx, std::string_view email) const {
  if (!db_) return {};
  BASE_TRY(db_->Exec(ctx, "DELETE FROM recent_emails WHERE email = ?", email));
  return {};
}

base::Status RecentEmailsRepo::Prune(const base::Context& ctx) const {
  if (!db_) return {};
  // The comparison is strict: an address last used exactly 90 days ago stays.
  BASE_TRY(db_->Exec(ctx, "DELETE FROM recent_emails WHERE last_used < ?",
                     unixSeconds(*clock_) - kRecentEmailLifeSeconds));
  return {};
}

UserPrefs UserPrefsRepo::Get(const base::Context& ctx, std::string_view key) const {
  UserPrefs p;
  p.Email = std::string(key);
  if (!db_) return p;
  // Scanned into a separate object, so a scan that fails halfway cannot leave some of its values
  // in the defaults returned below.
  UserPrefs row;
  if (db_->QueryRow(ctx,
                    "SELECT email, last_mode, last_store_id FROM user_preferences WHERE email = ?",
                    key)
          .Scan(row.Email, row.LastMode, row.LastStoreID)
          .ok()) {
    return row;
  }
  return p;
}

base::Status UserPrefsRepo::SetLastMode(const base::Context& ctx, std::string_view key,
                                        std::string_view mode) const {
  if (!db_) return {};
  // On conflict only the mode and the time change, so the store remembered by SetLastStore
  // survives. A new row leaves last_store_id to the column's default.
  BASE_TRY(db_->Exec(ctx,
                     "INSERT INTO user_preferences (email, last_mode, updated_at) VALUES (?, ?, ?) "
                     "ON CONFLICT(email) DO UPDATE SET last_mode = excluded.last_mode, "
                     "updated_at = excluded.updated_at",
                     key, mode, unixSeconds(*clock_)));
  return {};
}

base::Status UserPrefsRepo::SetLastStore(const base::Context& ctx, std::string_view key,
                                         std::string_view storeID) const {
  if (!db_) return {};
  // The counterpart of SetLastMode: an existing row keeps its last_mode.
  BASE_TRY(db_->Exec(ctx,
                     "INSERT INTO user_preferences (email, last_store_id, updated_at) "
                     "VALUES (?, ?, ?) "
                     "ON CONFLICT(email) DO UPDATE SET last_store_id = excluded.last_store_id, "
                     "updated_at = excluded.updated_at",
                     key, storeID, unixSeconds(*clock_)));
  return {};
}

}  // namespace viza::auth
