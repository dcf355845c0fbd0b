// The sign-in topics of the bus, and the realtime channel's revocation topic
// that the auth module listens to.
//
// Thread-safety: constants only.
#pragma once

#include "internal/events/bus.h"
#include "internal/modules/auth/state.h"

namespace viza::auth {

// Sign-in completed for a store, or a dev-profile session restored at start.
inline constexpr events::Topic<UserLoggedInPayload> kTopicUserLoggedIn{"dedoz.user.logged_in"};
// The permissions of the signed-in store are loaded.
inline constexpr events::Topic<void> kTopicPermissionsLoaded{"dedoz.permissions.loaded"};
// The session was revoked; always followed by kTopicUserLoggedOut.
inline constexpr events::Topic<void> kTopicSessionRevoked{"dedoz.session.revoked"};
inline constexpr events::Topic<void> kTopicUserLoggedOut{"dedoz.user.logged_out"};
// The realtime channel's word that the staff session was revoked. Nothing
// publishes it yet; it carries no payload.
inline constexpr events::Topic<void> kTopicWSSessionRevoked{"connect.ws.session_revoked"};

}  // namespace viza::auth
