/*
 * Moves the signed-in state between AuthState and one settings row. On the way out, save copies
 * the state into a DevSession, encode turns it into JSON, and the sealed text is stored. On the
 * way in, restore opens the text, decode checks its shape, and the fields go into the state in a
 * single Mutate. Problems are logged instead of returned, so a caller of restore simply sees that
 * nothing was restored. Both directions first pass devSessionPersistenceEnabled.
 */
#include "internal/modules/auth/devsession.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/secret.h"
#include "internal/base/textform.h"
#include "internal/modules/auth/module.h"
#include "internal/platform/appid/appid.h"
#include "internal/store/settings.h"

namespace viza::auth {

// The profile and the flag are checked before the environment, so a variable set to true can
// neither enable persistence without a profile nor override the flag.
bool devSessionPersistenceEnabled() {
  if (platform::appid::Profile().empty()) return false;
  if (PersistAuthDisabled()) return false;
  const char* v = std::getenv(kPersistAuthEnv);
  if (v == nullptr) return true;
  // Only text that parses as a boolean false switches persistence off. "0" parses to false, so the
  // result is false; "no" is not a boolean here and leaves it on.
  auto b = base::ParseBool(v);
  return !(b.ok() && !*b);
}

namespace {

// The unsealed content of the row. user and store are optional because tokens can be held before
// both are known.
struct DevSession {
  std::string profile;
  std::string firebaseToken;
  std::string firebaseRefreshToken;
  base::Time firebaseTokenExpiresAt{};
  std::string firebaseUID;
  std::string sessionToken;
  std::optional<UserInfo> user;
  std::optional<StoreInfo> store;
};

base::Result<std::string> encode(const DevSession& s) {
  nlohmann::json j = {
      {"profile", s.profile},
      {"firebase_token", s.firebaseToken},
      {"firebase_refresh_token", s.firebaseRefreshToken},
      {"firebase_token_expires_at",
       base::FormatRFC3339In(s.firebaseTokenExpiresAt, base::TimeZone::Local(),
                             base::TimeFraction::kTrimmed)},
      {"firebase_uid", s.firebaseUID},
      {"session_token", s.sessionToken},
      {"user", s.user ? nlohmann::json(*s.user) : nlohmann::json(nullptr)},
      {"store", s.store ? nlohmann::json(*s.store) : nlohmann::json(nullptr)},
      {"saved_at", base::FormatRFC3339(base::Now(), base::TimeFraction::kTrimmed)},
  };
  // dump throws when a string is not valid UTF-8. Catching it here turns that into an error result
  // that save can log.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Error(e.what());
  }
}

// Tolerates absence but not wrong types: a missing or null text field becomes an empty string,
// while a number in its place fails the whole row, which restore then discards.
base::Result<DevSession> decode(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(text));
  if (!j.is_object()) return base::Error("dev session: expected an object");
  auto str = [&](const char* key) -> base::Result<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return base::Error(std::string("dev session: ") + key + " is not text");
    return it->get<std::string>();
  };
  DevSession s;
  s.profile = BASE_TRY(str("profile"));
  s.firebaseToken = BASE_TRY(str("firebase_token"));
  s.firebaseRefreshToken = BASE_TRY(str("firebase_refresh_token"));
  s.firebaseUID = BASE_TRY(str("firebase_uid"));
  s.sessionToken = BASE_TRY(str("session_token"));
  std::string expires = BASE_TRY(str("firebase_token_expires_at"));
  // An absent expiry keeps the default time, but one that is present must parse, otherwise the row
  // is rejected.
  if (!expires.empty()) s.firebaseTokenExpiresAt = BASE_TRY(base::ParseRFC3339(expires));
  for (const char* key : {"user", "store"}) {
    auto it = j.find(key);
    // encode writes null for a missing user or store, so null leaves the optional empty.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_object())
      return base::Error(std::string("dev session: ") + key + " is not an object");
    if (std::string_view(key) == "user") {
      s.user = it->get<UserInfo>();
    } else {
      s.store = it->get<StoreInfo>();
    }
  }
  return s;
}

}  // namespace

void DevSessionStore::save(const base::Context& ctx, const AuthState& state) const {
  // With persistence off this returns before the clear below, so an existing row is left
  // untouched.
  if (!db_ || !devSessionPersistenceEnabled()) return;
  DevSession s;
  s.firebaseRefreshToken = state.FirebaseRefreshToken();
  // The refresh token decides whether there is a session worth keeping. Signing out empties it,
  // and the resulting save deletes the row.
  if (s.firebaseRefreshToken.empty()) {
    clear(ctx);
    return;
  }
  s.profile = platform::appid::Profile();
  s.firebaseToken = state.FirebaseToken();
  s.firebaseTokenExpiresAt = state.FirebaseTokenExpiresAt();
  s.firebaseUID = state.FirebaseUID();
  s.sessionToken = state.SessionToken();
  s.user = state.User();
  s.store = state.Store();
  auto text = encode(s);
  if (!text.ok()) {
    logger_.Warn("dev auth session: marshal failed", {{"error", text.error()}});
    // Returning here, or after a failed seal, leaves the previously stored row in place.
    return;
  }
  auto sealed = base::secret::Protect(*text);
  if (!sealed.ok()) {
    // Never written in the clear.
    logger_.Warn("dev auth session: save failed", {{"error", sealed.error()}});
    return;
  }
  base::Status st = store::Settings(*db_).SetString(ctx, kDevSessionKey, *sealed);
  if (!st.ok()) logger_.Warn("dev auth session: save failed", {{"error", st.error()}});
}

// Does not consult devSessionPersistenceEnabled, so a direct call deletes the row even when saving
// is switched off.
void DevSessionStore::clear(const base::Context& ctx) const {
  if (!db_) return;
  base::Status st = store::Settings(*db_).Delete(ctx, kDevSessionKey);
  if (!st.ok()) logger_.Warn("dev auth session: clear failed", {{"error", st.error()}});
}

// A row that can never be used is deleted, while a failed read or an unusable key file leaves it
// for a later attempt. The state is not touched until every check has passed.
bool DevSessionStore::restore(const base::Context& ctx, AuthState& state) const {
  if (!db_ || !devSessionPersistenceEnabled()) return false;
  base::Result<std::optional<std::string>> stored =
      store::Settings(*db_).GetString(ctx, kDevSessionKey);
  if (!stored.ok()) {
    logger_.Warn("dev auth session: read failed", {{"error", stored.error()}});
    return false;
  }
  if (!stored->has_value()) return false;
  const std::string& value = **stored;

  std::string plain = value;
  if (base::secret::IsProtected(value)) {
    auto opened = base::secret::Unprotect(value);
    if (!opened.ok()) {
      if (base::Is(opened.error(), base::secret::kKeyFileUnusable)) {
        // The key may come back; the row stays for the next start.
        logger_.Warn("dev auth session: read failed", {{"error", opened.error()}});
        return false;
      }
      logger_.Warn("dev auth session: corrupt row, discarding", {{"error", opened.error()}});
      clear(ctx);
      return false;
    }
    plain = std::move(opened).value();
  }
  auto decoded = decode(plain);
  if (!decoded.ok()) {
    logger_.Warn("dev auth session: corrupt row, discarding", {{"error", decoded.error()}});
    clear(ctx);
    return false;
  }
  DevSession s = std::move(decoded).value();
  // A session belongs to the profile that saved it: a row marked "staging" read under "dev" is
  // deleted, not restored.
  if (s.profile != platform::appid::Profile() || s.firebaseRefreshToken.empty()) {
    clear(ctx);
    return false;
  }
  // All fields change in one Mutate, so a change listener sees the complete session and not a
  // half-filled one.
  state.Mutate([&](AuthState::Fields& f) {
    f.firebaseToken = s.firebaseToken;
    f.firebaseRefreshToken = s.firebaseRefreshToken;
    f.firebaseTokenExpiresAt = s.firebaseTokenExpiresAt;
    f.firebaseUID = s.firebaseUID;
    f.sessionToken = s.sessionToken;
    f.user = s.user;
    f.store = s.store;
    // Derived here because the row does not store it. With tokens but no store, restore still
    // returns true while the state stays unauthenticated.
    f.authenticated = s.user.has_value() && s.store.has_value();
    return true;
  });
  return true;
}

}  // namespace viza::auth
