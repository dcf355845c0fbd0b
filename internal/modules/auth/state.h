// The signed-in state of this till: the identity provider's tokens, the
// staff session token, the staff member and the chosen store, and the
// analytics facade attributed to them. One AuthState exists per process;
// only the accounts subsystem writes it, everything else reads it.
//
// Thread-safety: every operation may be called from any thread. One
// reader-writer lock guards the fields; the change callback runs after the
// lock is released, on the task that made the change. This lock is always
// taken before the cloud client's staff-credential lock, never after it.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/base/timeutil.h"
#include "internal/modules/analytics/facade.h"

namespace viza::auth {

struct UserInfo {
  std::string ID;
  std::string Email;
  std::string PhoneNumber;  // E.164
  std::string FirstName;
  std::string LastName;
  std::string Role;  // the role in the chosen store
  bool operator==(const UserInfo&) const = default;
};
void to_json(nlohmann::json& j, const UserInfo& u);
void from_json(const nlohmann::json& j, UserInfo& u);

// The key remembered choices are stored under: the e-mail, else the phone.
std::string PreferenceKey(const UserInfo& u);

struct StoreInfo {
  std::string ID;
  std::string Name;
  std::string Currency;        // ISO code
  std::string OrganizationID;  // left out of the JSON when empty
  bool operator==(const StoreInfo&) const = default;
};
void to_json(nlohmann::json& j, const StoreInfo& s);
void from_json(const nlohmann::json& j, StoreInfo& s);

struct SessionIdentity {
  std::string UserID;
  std::string StoreID;
  std::string Token;
  bool operator==(const SessionIdentity&) const = default;
};

// Payload of "dedoz.user.logged_in".
struct UserLoggedInPayload {
  std::string UserID;
  std::string Email;
  std::string PhoneNumber;
  std::string StoreID;
  std::string Role;
  bool operator==(const UserLoggedInPayload&) const = default;
};

class AuthState {
 public:
  using ChangeFunc = std::function<void(AuthState&)>;

  // Everything the lock guards. Only the accounts subsystem touches it,
  // through Mutate.
  struct Fields {
    analytics::Facade analyticsRoot;
    analytics::Facade operatorAnalytics;
    std::string firebaseToken;
    std::string firebaseRefreshToken;
    base::Time firebaseTokenExpiresAt{};  // the zero time: none recorded
    std::string firebaseUID;
    std::string sessionToken;
    std::optional<UserInfo> user;
    std::optional<StoreInfo> store;
    bool authenticated = false;
  };

  AuthState() = default;
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  void SetFirebaseToken(std::string idToken);
  void SetFirebaseSession(std::string idToken, std::string refreshToken, base::Time expiresAt);
  void SetFirebaseUID(std::string uid);
  // Signs in: stores the session token, user and store; tracks
  // "login_completed" when the operator, store or organisation changed.
  void SetSession(std::string sessionToken, const UserInfo& user, const StoreInfo& store);
  void SetSessionToken(std::string token);
  // Forgets everything but the root facade and the change callback.
  void Clear();

  // No notification for these two.
  void SetOnChange(ChangeFunc fn);
  void SetAnalytics(analytics::Facade root);

  std::string FirebaseToken() const;
  std::string FirebaseRefreshToken() const;
  base::Time FirebaseTokenExpiresAt() const;
  std::string FirebaseUID() const;
  std::string SessionToken() const;
  bool IsAuthenticated() const;
  analytics::Facade Analytics() const;
  analytics::Facade AnalyticsRoot() const;
  // Copies.
  std::optional<UserInfo> User() const;
  std::optional<StoreInfo> Store() const;

  // Whether the ID token has an expiry and expires within d (an expired
  // token counts).
  bool IsFirebaseTokenExpiring(std::chrono::nanoseconds d) const;
  // User id, store id and session token when signed in with both; else empty.
  auth::SessionIdentity SessionIdentity() const;

  // Runs change under the write lock; when it reports that it applied
  // something, notifies after the lock is released. Returns what change did.
  bool Mutate(const std::function<bool(Fields&)>& change);
  // Runs fn under the read lock.
  void Read(const std::function<void(const Fields&)>& fn) const;

 private:
  void notify();
  template <class F>
  void set(F&& f) {
    {
      std::unique_lock lock(mu_);
      f(f_);
    }
    notify();
  }

  mutable std::shared_mutex mu_;
  Fields f_;
  ChangeFunc onChange_;
};

// Empties every field but the root facade (as Clear does); for changes made
// under Mutate.
void ClearFields(AuthState::Fields& f);

}  // namespace viza::auth
