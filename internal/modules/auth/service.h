// The staff sign-in service: one-time code by text message or e-mail, the
// identity provider's custom-token exchange, the cloud staff session, the
// chosen store; and keeping those credentials alive afterwards (ID-token
// refresh, session re-mint, revocation) through the hooks the cloud client
// calls.
//
// The state lives in the shared AuthState; the client's staff credentials
// are set from here. A context carrying a staff-session scope commits a
// refresh, re-mint or revocation only while that session is still the
// current one.
//
// Thread-safety: every operation may be called from any thread. Refreshes
// run one at a time. The state's lock is taken before the client's
// staff-credential lock, never the other way round; no lock of this service
// is held across a cloud call except the refresh mutex, which only
// serialises refreshes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/auth/identifiers.h"
#include "internal/modules/auth/prefs.h"
#include "internal/modules/auth/state.h"

namespace viza::base {
class HttpClient;
}  // namespace viza::base

namespace viza::connect {
class APIClient;
}  // namespace viza::connect

namespace viza::auth {

inline constexpr const char* kDefaultIdentityToolkitURL = "https://identitytoolkit.googleapis.com";
inline constexpr const char* kDefaultSecureTokenURL = "https://securetoken.googleapis.com/v1/token";
// The identity provider's calls carry no limit of their own; this one
// matches the cloud client's.
inline constexpr std::chrono::seconds kIdentityProviderTimeout{30};
// The on-demand refresh renews a token only this close to its expiry.
inline constexpr std::chrono::seconds kRefreshMargin{30};

inline constexpr base::Sentinel kFirebaseKeyMissing{"firebase API key not configured"};
inline constexpr base::Sentinel kNoRefreshToken{"no firebase refresh token available"};
inline constexpr base::Sentinel kSessionChangedBefore{
    "staff session changed before authentication recovery"};
inline constexpr base::Sentinel kSessionChangedDuring{
    "staff session changed during authentication recovery"};

struct ServiceOptions {
  // Host of the sign-in-with-custom-token operation; empty: the built-in one.
  std::string identityToolkitURL;
  // The secure-token endpoint; empty: the built-in one.
  std::string secureTokenURL;
  // For the identity provider; null: one of the service's own.
  std::shared_ptr<const base::HttpClient> http;
  std::chrono::milliseconds identityProviderTimeout = kIdentityProviderTimeout;
};

class Service {
 public:
  // recentEmails may be null.
  Service(std::shared_ptr<connect::APIClient> client, std::shared_ptr<AuthState> state,
          std::shared_ptr<RecentEmailsRepo> recentEmails, std::shared_ptr<events::Bus> bus,
          base::Logger logger, std::string firebaseAPIKey, ServiceOptions options = {});
  ~Service();

  base::Status RequestCode(const base::Context& ctx, const LoginIdentifier& id);
  base::Status VerifyCode(const base::Context& ctx, const LoginIdentifier& id,
                          std::string_view code);
  base::Status EnsureSession(const base::Context& ctx);
  // Only the first organisation id is used.
  base::Status CreateSession(const base::Context& ctx, std::string storeID, std::string storeName,
                             std::string currency, UserInfo user,
                             std::vector<std::string> organizationIDs = {});
  void SignOut(const base::Context& ctx);
  const std::shared_ptr<connect::APIClient>& Client() const { return client_; }

  // The client's hooks.
  base::Status RefreshFirebaseToken(const base::Context& ctx);
  base::Status RecreateSession(const base::Context& ctx);
  void HandleSessionRevoked(const base::Context& ctx);

  void SetSecureTokenURL(std::string url);
  LoginIdentifier LastIdentifier() const;

 private:
  struct Exchanged {
    std::string idToken;
    std::string refreshToken;
    base::Time expiresAt{};
    std::string uid;
  };
  base::Result<Exchanged> exchangeCustomToken(const base::Context& ctx,
                                              std::string_view customToken);
  base::Result<std::string> postSession(const base::Context& ctx);
  void revokeSessionLocally(const base::Context& ctx, std::string_view reason);
  base::Status commitScopedAuth(const base::Context& ctx,
                                const std::function<bool(AuthState::Fields&)>& change);
  base::Result<std::string> scopedRefreshToken(const base::Context& ctx);
  void publish(const base::Context& ctx, const events::Topic<void>& topic);

  const std::shared_ptr<connect::APIClient> client_;
  const std::shared_ptr<AuthState> state_;
  const std::shared_ptr<RecentEmailsRepo> recentEmails_;
  const std::shared_ptr<events::Bus> bus_;
  const base::Logger logger_;
  const std::string firebaseAPIKey_;
  const std::string identityToolkitURL_;
  const std::chrono::milliseconds idpTimeout_;
  std::shared_ptr<const base::HttpClient> http_;

  mutable std::mutex mu_;  // over lastIdentifier_ and secureTokenURL_
  LoginIdentifier lastIdentifier_;
  std::string secureTokenURL_;

  std::mutex refreshMu_;
};

// Installs the service's refresh, re-mint and revocation hooks in the
// client. The hooks hold the service weakly.
void InstallClientHooks(connect::APIClient& client, const std::shared_ptr<Service>& service);

// Now plus the whole seconds of text when above 0, else now plus one hour.
base::Time parseFirebaseExpiry(std::string_view text);
// The "sub" of a JWT's payload; the signature is not checked.
base::Result<std::string> extractUIDFromJWT(std::string_view token);

// The sentence shown to staff for a failed sign-in step; context is
// "request", "verify", "session" or "store_load". Empty for success.
std::string FriendlyMagicCodeError(const base::Status& err, std::string_view context);
std::string FriendlyMagicCodeError(const base::Error& err, std::string_view context);

}  // namespace viza::auth
