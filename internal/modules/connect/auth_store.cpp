/*
 * Keeps a till's credentials in one database row with a copy in memory, and ties request contexts
 * to a staff session. A writer takes writeMu_, seals the tokens, runs its statement, and only
 * after that succeeds takes mu_ to change the copy, so a failed statement does not alter what Load
 * returns. Load tries the copy, then queries under writeMu_ and records either the credentials or
 * their absence. The context functions store a scope or a guard under keys private to this source,
 * and the checks read them back.
 */
#include "internal/modules/connect/auth_store.h"

#include <mutex>

#include "internal/base/secret.h"

namespace viza::connect {

namespace {

// An empty userID or storeID places no limit on that id, whereas an empty token makes every check
// of the scope fail.
struct UserSessionScope {
  std::string token;
  std::string userID;
  std::string storeID;
};

inline const base::ContextKey<UserSessionScope> userSessionContextKey{"userSessionScope"};
inline const base::ContextKey<UserRequestGuard> userRequestGuardContextKey{"userRequestGuard"};

base::Result<std::string> Seal(const std::string& token) { return base::secret::Protect(token); }

// A sealed value must open; a value in the clear is used as it stands.
base::Result<std::string> Open(const std::string& stored) {
  if (!base::secret::IsProtected(stored)) return stored;
  // A failure here goes up through Load as an error, so a damaged seal is never taken for a token.
  return base::secret::Unprotect(stored);
}

// Text that does not parse becomes the zero time and does not fail the load. For an expiry this
// means ExpiresWithin answers true, so a bad value counts as a token due for refresh.
base::Time ParseTimeOrZero(const std::string& text) {
  auto t = base::ParseRFC3339(text);
  return t.ok() ? *t : base::Time{};
}

}  // namespace

AuthStore::AuthStore(store::Store& db, base::Logger logger) : db_(db), logger_(std::move(logger)) {}

base::Status AuthStore::Save(const base::Context& ctx, const AuthCredentials& creds) {
  std::lock_guard write(writeMu_);
  // Both seals are made before the transaction starts, so a failure here leaves the old row
  // untouched.
  BASE_ASSIGN_OR_RETURN(std::string access, Seal(creds.AccessToken));
  BASE_ASSIGN_OR_RETURN(std::string refresh, Seal(creds.RefreshToken));
  BASE_TRY(db_.Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    // Deleting first keeps the table at one row, which the UPDATE in UpdateTokens relies on, as it
    // has no WHERE clause.
    BASE_TRY(tx.Exec(ctx, "DELETE FROM viza_auth"));
    BASE_TRY(
        tx.Exec(ctx,
                "INSERT INTO viza_auth (device_id, store_id, access_token, refresh_token, "
                "expires_at, paired_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, datetime('now'))",
                creds.DeviceID, creds.StoreID, access, refresh,
                base::FormatRFC3339(creds.ExpiresAt), base::FormatRFC3339(creds.PairedAt)));
    return {};
  }));
  std::unique_lock lk(mu_);
  cached_ = creds;
  // Keeps the rule that absent_ is false whenever cached_ holds a value.
  absent_ = false;
  return {};
}

base::Result<AuthCredentials> AuthStore::Load(const base::Context& ctx) {
  {
    std::shared_lock lk(mu_);
    if (cached_) return *cached_;
    if (absent_) return kNotPaired;
  }
  std::lock_guard write(writeMu_);
  {
    // Another thread may have loaded, saved or cleared while this one waited for writeMu_, so
    // memory is asked again before a query is spent.
    std::shared_lock lk(mu_);
    if (cached_) return *cached_;
    if (absent_) return kNotPaired;
  }
  AuthCredentials c;
  std::string access, refresh, expires, paired;
  // paired_at may be NULL; it then goes through the empty text to the zero time.
  std::optional<std::string> pairedNullable;
  base::Status st = db_.QueryRow(ctx,
                                 "SELECT device_id, store_id, access_token, refresh_token, "
                                 "expires_at, paired_at FROM viza_auth ORDER BY id DESC LIMIT 1")
                        .Scan(c.DeviceID, c.StoreID, access, refresh, expires, pairedNullable);
  if (!st.ok()) {
    if (base::Is(st.error(), store::kNoRows)) {
      // writeMu_ is still held, so no Save can come between the empty read and this flag.
      std::unique_lock lk(mu_);
      absent_ = true;
      return kNotPaired;
    }
    // Neither cached_ nor absent_ is set on other errors, so the next call asks the store again.
    return st.error();
  }
  BASE_ASSIGN_OR_RETURN(c.AccessToken, Open(access));
  BASE_ASSIGN_OR_RETURN(c.RefreshToken, Open(refresh));
  c.ExpiresAt = ParseTimeOrZero(expires);
  c.PairedAt = ParseTimeOrZero(pairedNullable.value_or(""));
  std::unique_lock lk(mu_);
  cached_ = c;
  return c;
}

base::Status AuthStore::UpdateTokens(const base::Context& ctx, const std::string& accessToken,
                                     const std::string& refreshToken, base::Time expiresAt) {
  std::lock_guard write(writeMu_);
  BASE_ASSIGN_OR_RETURN(std::string access, Seal(accessToken));
  BASE_ASSIGN_OR_RETURN(std::string refresh, Seal(refreshToken));
  BASE_TRY(db_.Exec(ctx,
                    "UPDATE viza_auth SET access_token = ?, refresh_token = ?, expires_at = ?, "
                    "updated_at = datetime('now')",
                    access, refresh, base::FormatRFC3339(expiresAt)));
  std::unique_lock lk(mu_);
  // With no copy there is nothing to patch, since the device and store ids are not at hand; the
  // next Load reads the updated row.
  if (cached_) {
    cached_->AccessToken = accessToken;
    cached_->RefreshToken = refreshToken;
    cached_->ExpiresAt = expiresAt;
  }
  return {};
}

base::Status AuthStore::Clear(const base::Context& ctx) {
  std::lock_guard write(writeMu_);
  // The delete comes first, so if it fails the till stays paired in memory too.
  BASE_TRY(db_.Exec(ctx, "DELETE FROM viza_auth"));
  std::unique_lock lk(mu_);
  cached_.reset();
  absent_ = true;
  return {};
}

bool AuthStore::IsTokenExpiring(std::chrono::nanoseconds window) const {
  std::shared_lock lk(mu_);
  if (!cached_) return true;
  return ExpiresWithin(cached_->ExpiresAt, window);
}

// With a window of 5 minutes, an expiry 4 minutes ahead gives true and one 6 minutes ahead gives
// false.
bool ExpiresWithin(base::Time expiry, std::chrono::nanoseconds window) {
  return base::Now() + window > expiry;
}

base::Context UserSessionContext(const base::Context& ctx, std::string sessionToken,
                                 std::string userID, std::string storeID) {
  // A lone id is dropped: "sess-a" with "user-1" and no store becomes a scope that names only the
  // token and so matches any user.
  if (userID.empty() || storeID.empty()) {
    userID.clear();
    storeID.clear();
  }
  return base::WithValue(
      ctx, userSessionContextKey,
      UserSessionScope{std::move(sessionToken), std::move(userID), std::move(storeID)});
}

base::Context UserRequestGuardContext(const base::Context& ctx, UserRequestGuard guard) {
  return base::WithValue(ctx, userRequestGuardContextKey, std::move(guard));
}

bool UserSessionContextMatches(const base::Context& ctx, std::string_view sessionToken,
                               std::string_view userID, std::string_view storeID) {
  const UserSessionScope* s = ctx.Value(userSessionContextKey);
  if (s == nullptr) return true;
  // An empty scope token fails even against an empty session token.
  if (s->token.empty() || s->token != sessionToken) return false;
  if (!s->userID.empty() && s->userID != userID) return false;
  if (!s->storeID.empty() && s->storeID != storeID) return false;
  return true;
}

bool expectedUserSession(const base::Context& ctx, std::string_view currentSessionToken) {
  const UserSessionScope* s = ctx.Value(userSessionContextKey);
  if (s == nullptr) return true;
  return !s->token.empty() && s->token == currentSessionToken;
}

bool expectedUserRequest(const base::Context& ctx, std::string_view currentSessionToken) {
  if (ctx.Done()) return false;
  if (!expectedUserSession(ctx, currentSessionToken)) return false;
  const UserRequestGuard* g = ctx.Value(userRequestGuardContextKey);
  // The guard runs last, only for a live context whose session fits. An empty std::function tests
  // false and counts as no guard.
  if (g != nullptr && *g) return (*g)();
  return true;
}

}  // namespace viza::connect
