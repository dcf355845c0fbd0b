// The paired till's device credentials, kept in the table viza_auth with a
// copy in memory; and the staff-session scope a request context can carry.
//
// Loading the credentials is also the program's test of whether the till is
// paired. Both token columns are sealed with base::secret; a value found in
// the clear is still read and is sealed on the next save or update.
//
// Thread-safety: AuthStore may be used from any thread. Save, UpdateTokens,
// Clear and the loading query take turns, so the copy follows the row in
// the order they were written; the copy's own lock is held only to read or
// replace it, never across a statement, so a frame asking whether the till
// is paired never waits for a writer that waits for the store. The scope
// functions are pure reads of the context.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/store/store.h"

namespace viza::connect {

inline constexpr base::Sentinel kNotPaired{"device is not paired"};

struct AuthCredentials {
  std::string DeviceID;
  std::string StoreID;
  std::string AccessToken;
  std::string RefreshToken;
  base::Time ExpiresAt{};
  base::Time PairedAt{};
};

class AuthStore {
 public:
  // db must outlive the store.
  AuthStore(store::Store& db, base::Logger logger);

  // Replaces the stored credentials (one row).
  base::Status Save(const base::Context& ctx, const AuthCredentials& creds);
  // The stored credentials, or kNotPaired; the store is read until it
  // answered once (this is the table's only writer).
  base::Result<AuthCredentials> Load(const base::Context& ctx);
  base::Status UpdateTokens(const base::Context& ctx, const std::string& accessToken,
                            const std::string& refreshToken, base::Time expiresAt);
  base::Status Clear(const base::Context& ctx);
  // True when no copy is held in memory or its expiry falls within the window.
  bool IsTokenExpiring(std::chrono::nanoseconds window) const;

 private:
  store::Store& db_;
  base::Logger logger_;
  // Held across the database work of a write or the loading query.
  std::mutex writeMu_;
  // Guards the copy alone.
  mutable std::shared_mutex mu_;
  std::optional<AuthCredentials> cached_;
  // Known to hold none (a read found no row, or Clear): Load answers
  // kNotPaired from memory, so a screen may ask every frame.
  bool absent_ = false;
};

// Whether now plus the window is strictly after the expiry, on the wall
// clock. A zero expiry is always within.
bool ExpiresWithin(base::Time expiry, std::chrono::nanoseconds window);

// A request guard: asked whether the request is still wanted.
using UserRequestGuard = std::function<bool()>;

// A child context bound to one backend staff session. The user and store ids
// come together or not at all; without them the scope names only the token.
base::Context UserSessionContext(const base::Context& ctx, std::string sessionToken,
                                 std::string userID = "", std::string storeID = "");
// A child context carrying a request guard.
base::Context UserRequestGuardContext(const base::Context& ctx, UserRequestGuard guard);
// True for a context without a scope; otherwise the scope's token must be
// non-empty and equal, and its user and store ids empty or equal.
bool UserSessionContextMatches(const base::Context& ctx, std::string_view sessionToken,
                               std::string_view userID, std::string_view storeID);
// True without a scope; otherwise the scope's token is non-empty and equals
// the current session token.
bool expectedUserSession(const base::Context& ctx, std::string_view currentSessionToken);
// False once the context is done, when expectedUserSession is false, or when
// the guard (asked every time) answers no.
bool expectedUserRequest(const base::Context& ctx, std::string_view currentSessionToken);

}  // namespace viza::connect
