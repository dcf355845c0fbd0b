// The staff sign-in side of the fake cloud: one-time codes by e-mail and text
// message (the codes are readable by the test), staff sessions, the user
// record by identity-provider id and the permissions of a store; and a fake
// identity provider on a server of its own (sign-in with a custom token,
// and the secure-token refresh with rotation, 400 for a dead token).
//
//   auto cloud = FakeCloud::Start();
//   auto idp = FakeCloud::Start();
//   FakeAccounts accounts(*cloud, *idp, "web-key");
//   accounts.AddUser("uid-1", "ada@example.com", "", R"({"id": 17, "stores": [...]})");
//   ... point the service at accounts.IdentityToolkitURL() and SecureTokenURL() ...
//
// Routes are registered on the servers when constructed; a test may still
// script a path afterwards (a later registration wins).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeAccounts {
 public:
  // Told of each one-time code as it is "sent" (the e-mail or phone number
  // and the code), on the server's handler thread.
  using CodeSink = std::function<void(const std::string& identifier, const std::string& code)>;

  // cloud and idp may be the same server: their paths do not meet.
  FakeAccounts(FakeCloud& cloud, FakeCloud& idp, std::string apiKey, CodeSink onSent = {});
  ~FakeAccounts();
  FakeAccounts(const FakeAccounts&) = delete;
  FakeAccounts& operator=(const FakeAccounts&) = delete;

  std::string IdentityToolkitURL() const;  // the identity provider's base URL
  std::string SecureTokenURL() const;      // ".../v1/token"

  // A staff member: the identity-provider user id, the e-mail and phone they
  // sign in with (either may be empty) and the record GET
  // /v1/api/users/{uid}/uid/ answers.
  void AddUser(std::string uid, std::string email, std::string phone, std::string userJSON);
  // The answer of GET /v1/api/users/permissions/{store}/ (404 until set).
  void SetPermissions(std::string storeID, std::string permissionsJSON);
  // The answer for one user of the store, before the store's own.
  void SetUserPermissions(std::string uid, std::string storeID, std::string permissionsJSON);

  // The last code sent to an e-mail or phone number.
  std::optional<std::string> CodeFor(std::string_view identifier) const;
  // "expiresIn" / "expires_in" of the identity provider's answers (3600).
  void SetTokenLifetime(std::string seconds);
  // Whether a refresh returns a new refresh token (on by default).
  void RotateRefreshTokens(bool on);
  // Makes a refresh token dead: refreshing with it answers 400.
  void KillRefreshToken(std::string_view token);
  // The ID tokens and refresh tokens issued so far, oldest first.
  std::vector<std::string> IssuedIDTokens() const;
  std::vector<std::string> IssuedRefreshTokens() const;
  // While not 0, session creation answers this status.
  void FailSessionCreation(int status);
  // The cloud forgets the session: requests with it answer SESSION_INVALID.
  void InvalidateSession(std::string_view token);
  // Session tokens created and not deleted.
  std::vector<std::string> LiveSessions() const;
  // Session tokens deleted through DELETE /v1/api/auth/sessions/current/.
  std::vector<std::string> DeletedSessions() const;

  // Makes the cloud check every staff request as these routes do: a known
  // ID token (else 401 {"code":"token_not_valid"}) and, session creation
  // aside, a live session (else 403 {"code":"SESSION_REQUIRED"} or
  // {"code":"SESSION_INVALID"}).
  void GuardStaffRoutes();

  // The issued tokens, live sessions and codes as JSON text, and the same
  // put back, so staff stay signed in across a restart.
  std::string Save() const;
  base::Status Restore(std::string_view text);

  // An unsigned JWT whose payload is {"sub": uid, ...}.
  static std::string MakeIDToken(std::string_view uid, int serial);

  struct State;

 private:
  FakeCloud& cloud_;
  FakeCloud& idp_;
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
