/*
 * Holds the sign-in fields behind one reader-writer lock and converts user and store records to
 * and from JSON. The notifying setters go through set() and Mutate runs a caller's function; both
 * release the lock before notify() runs the stored callback. Getters copy under a shared lock, so
 * two getter calls in a row may see different states; SessionIdentity and Read take several fields
 * from one moment. SetSession attributes analytics to the UID already stored, so SetFirebaseUID
 * has to run before it.
 */
#include "internal/modules/auth/state.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace viza::auth {

namespace {
// A missing key, a null or a value of another type reads as "" instead of throwing: {"id": 17}
// gives an empty ID because 17 is a number.
std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
}  // namespace

void to_json(nlohmann::json& j, const UserInfo& u) {
  j = nlohmann::json{{"id", u.ID},
                     {"email", u.Email},
                     {"phone_number", u.PhoneNumber},
                     {"first_name", u.FirstName},
                     {"last_name", u.LastName},
                     {"role", u.Role}};
}

void from_json(const nlohmann::json& j, UserInfo& u) {
  u.ID = textOf(j, "id");
  u.Email = textOf(j, "email");
  u.PhoneNumber = textOf(j, "phone_number");
  u.FirstName = textOf(j, "first_name");
  u.LastName = textOf(j, "last_name");
  u.Role = textOf(j, "role");
}

std::string PreferenceKey(const UserInfo& u) { return u.Email.empty() ? u.PhoneNumber : u.Email; }

void to_json(nlohmann::json& j, const StoreInfo& s) {
  j = nlohmann::json{{"id", s.ID}, {"name", s.Name}, {"currency", s.Currency}};
  if (!s.OrganizationID.empty()) j["organization_id"] = s.OrganizationID;
}

void from_json(const nlohmann::json& j, StoreInfo& s) {
  s.ID = textOf(j, "id");
  s.Name = textOf(j, "name");
  s.Currency = textOf(j, "currency");
  s.OrganizationID = textOf(j, "organization_id");
}

// Takes no lock itself, so the caller must already hold the write lock when f is the shared state.
void ClearFields(AuthState::Fields& f) {
  f.operatorAnalytics = analytics::Facade();
  f.firebaseToken.clear();
  f.firebaseRefreshToken.clear();
  f.firebaseTokenExpiresAt = base::Time{};
  f.firebaseUID.clear();
  f.sessionToken.clear();
  f.user.reset();
  f.store.reset();
  f.authenticated = false;
}

void AuthState::SetFirebaseToken(std::string idToken) {
  set([&](Fields& f) { f.firebaseToken = std::move(idToken); });
}

void AuthState::SetFirebaseSession(std::string idToken, std::string refreshToken,
                                   base::Time expiresAt) {
  set([&](Fields& f) {
    f.firebaseToken = std::move(idToken);
    f.firebaseRefreshToken = std::move(refreshToken);
    f.firebaseTokenExpiresAt = expiresAt;
  });
}

void AuthState::SetFirebaseUID(std::string uid) {
  set([&](Fields& f) { f.firebaseUID = std::move(uid); });
}

void AuthState::SetSession(std::string sessionToken, const UserInfo& user, const StoreInfo& store) {
  UserInfo u = user;
  StoreInfo s = store;
  set([&](Fields& f) {
    // The UID is compared with the one inside the facade, so a new firebaseUID counts as a change
    // even when user and store ids match. A new session token alone does not: store 42 again keeps
    // the facade, store 43 replaces it.
    const bool unchanged = f.operatorAnalytics &&
                           f.operatorAnalytics.Attribution().UserID == f.firebaseUID &&
                           f.authenticated && f.user && f.store && u.ID == f.user->ID &&
                           s.ID == f.store->ID && s.OrganizationID == f.store->OrganizationID;
    if (!unchanged) {
      f.operatorAnalytics = f.analyticsRoot.ForOperator(f.firebaseUID, s.ID, s.OrganizationID);
      // Only queues the event, so it may run under the lock.
      f.operatorAnalytics.Track("login_completed",
                                nlohmann::json{{"app", "dedoz"}, {"device_type", "desktop"}});
    }
    // These assignments must follow the comparison, which needs the old user and store. They also
    // run when nothing changed, so a new token, name or role is still stored.
    f.sessionToken = std::move(sessionToken);
    f.user = std::move(u);
    f.store = std::move(s);
    f.authenticated = true;
  });
}

void AuthState::SetSessionToken(std::string token) {
  set([&](Fields& f) { f.sessionToken = std::move(token); });
}

void AuthState::Clear() {
  set([](Fields& f) { ClearFields(f); });
}

void AuthState::SetOnChange(ChangeFunc fn) {
  std::unique_lock lock(mu_);
  onChange_ = std::move(fn);
}

void AuthState::SetAnalytics(analytics::Facade root) {
  std::unique_lock lock(mu_);
  f_.analyticsRoot = std::move(root);
}

std::string AuthState::FirebaseToken() const {
  std::shared_lock lock(mu_);
  return f_.firebaseToken;
}
std::string AuthState::FirebaseRefreshToken() const {
  std::shared_lock lock(mu_);
  return f_.firebaseRefreshToken;
}
base::Time AuthState::FirebaseTokenExpiresAt() const {
  std::shared_lock lock(mu_);
  return f_.firebaseTokenExpiresAt;
}
std::string AuthState::FirebaseUID() const {
  std::shared_lock lock(mu_);
  return f_.firebaseUID;
}
std::string AuthState::SessionToken() const {
  std::shared_lock lock(mu_);
  return f_.sessionToken;
}
bool AuthState::IsAuthenticated() const {
  std::shared_lock lock(mu_);
  return f_.authenticated;
}
analytics::Facade AuthState::Analytics() const {
  std::shared_lock lock(mu_);
  return f_.operatorAnalytics;
}
analytics::Facade AuthState::AnalyticsRoot() const {
  std::shared_lock lock(mu_);
  return f_.analyticsRoot;
}
std::optional<UserInfo> AuthState::User() const {
  std::shared_lock lock(mu_);
  return f_.user;
}
std::optional<StoreInfo> AuthState::Store() const {
  std::shared_lock lock(mu_);
  return f_.store;
}

bool AuthState::IsFirebaseTokenExpiring(std::chrono::nanoseconds d) const {
  std::shared_lock lock(mu_);
  // Without this check the zero time would lie in the past and a state with no token would look
  // expired.
  if (f_.firebaseTokenExpiresAt == base::Time{}) return false;
  // With 60s left, d = 30s gives false and d = 90s gives true.
  return base::Now() + d > f_.firebaseTokenExpiresAt;
}

auth::SessionIdentity AuthState::SessionIdentity() const {
  std::shared_lock lock(mu_);
  // A session token stored before a store is chosen is left out too, so callers see a wholly empty
  // identity.
  if (!f_.authenticated || !f_.user || !f_.store) return {};
  return {f_.user->ID, f_.store->ID, f_.sessionToken};
}

bool AuthState::Mutate(const std::function<bool(Fields&)>& change) {
  bool applied = false;
  {
    std::unique_lock lock(mu_);
    // The lock is not recursive, so change must work on the Fields it is given and not call this
    // object's methods. Edits it makes stay in place even when it returns false; only the
    // notification is skipped.
    applied = change(f_);
  }
  if (applied) notify();
  return applied;
}

void AuthState::Read(const std::function<void(const Fields&)>& fn) const {
  std::shared_lock lock(mu_);
  fn(f_);
}

void AuthState::notify() {
  ChangeFunc fn;
  {
    std::shared_lock lock(mu_);
    // Calling a copy with the lock released lets the callback read this state or install another
    // callback. If other threads write meanwhile, it may see a later state than the change that
    // triggered it.
    fn = onChange_;
  }
  if (fn) fn(*this);
}

}  // namespace viza::auth
