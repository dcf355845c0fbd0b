// Keeps the staff sign-in of a named (non-production) profile across
// restarts: the whole signed-in state is written to the settings row
// "dev_auth_session" after every change and read back once at start. The
// row holds live credentials, so its text is sealed with base::secret;
// a row still in plain JSON is read and sealed on the next save.
//
// Thread-safety: DevSessionStore holds no mutable state; it may be used from
// any thread (its writes go through the store's single connection).
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/modules/auth/state.h"
#include "internal/store/store.h"

namespace viza::auth {

inline constexpr const char* kDevSessionKey = "dev_auth_session";
inline constexpr const char* kPersistAuthEnv = "BRISKO_VIZA_PERSIST_AUTH";

// A profile is named, --no-persist-auth was not given and
// BRISKO_VIZA_PERSIST_AUTH is not a boolean false.
bool devSessionPersistenceEnabled();

class DevSessionStore {
 public:
  // db may be null: every operation then does nothing.
  DevSessionStore(std::shared_ptr<store::Store> db, base::Logger logger)
      : db_(std::move(db)), logger_(std::move(logger)) {}

  // Writes the state, or deletes the row when it holds no refresh token.
  void save(const base::Context& ctx, const AuthState& state) const;
  void clear(const base::Context& ctx) const;
  // Loads the row into the state; true when something was restored.
  bool restore(const base::Context& ctx, AuthState& state) const;

 private:
  std::shared_ptr<store::Store> db_;
  base::Logger logger_;
};

}  // namespace viza::auth
