// The accounts and sign-in module ("auth"): builds the sign-in service on the
// cloud client, the permission checker and the repositories of remembered
// choices, installs the client's staff hooks, restores a dev-profile sign-in
// and turns sign-in events into permission loads. Also the process-wide
// switch that stops the staff sign-in being kept across restarts.
//
// The client is the cloud link module's, taken at Start; SetAPIClient before
// Start gives it another one (tests).
//
// Thread-safety: follows the core::Module contract. The accessors may be
// called from any thread; Service and Permissions are absent before Start.
// The switch may be read and set from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/module.h"
#include "internal/modules/analytics/module.h"
#include "internal/modules/auth/devsession.h"
#include "internal/modules/auth/permissions.h"
#include "internal/modules/auth/prefs.h"
#include "internal/modules/auth/service.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/connect/module.h"

namespace viza::auth {

// Set from the command line before any module is built.
void SetPersistAuthDisabled(bool disabled);
bool PersistAuthDisabled();

std::shared_ptr<AuthState> NewAuthState();

// The most a sign-out at shutdown may take: short, because the steps after
// it (the bus, the store, the lock) must still fit the host's stop limit when
// the network hangs, and a session the cloud is not told of still expires.
inline constexpr std::chrono::seconds kStopSignOutLimit{2};

class Module : public core::Module {
 public:
  Module(std::shared_ptr<AuthState> state, std::shared_ptr<analytics::Module> analytics,
         std::shared_ptr<connect::Module> connect);
  ~Module() override;

  std::vector<std::string> Dependencies() const override { return {"connect"}; }
  core::HealthStatus HealthCheck() override;
  std::string ID() const override { return "auth"; }
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  std::string Name() const override { return "Dedoz Auth"; }
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

  void SetConnectModule(std::shared_ptr<connect::Module> m);
  void SetAnalyticsModule(std::shared_ptr<analytics::Module> m);
  void SetFirebaseAPIKey(std::string key);
  // The cloud link's client (see the file comment).
  void SetAPIClient(std::shared_ptr<connect::APIClient> client);

  const std::shared_ptr<AuthState>& State() const { return state_; }
  std::shared_ptr<auth::Service> Service() const;
  std::shared_ptr<RecentEmailsRepo> RecentEmails() const;
  std::shared_ptr<UserPrefsRepo> UserPrefs() const;
  std::shared_ptr<LoginPreferencesRepo> LoginPreferences() const;
  std::shared_ptr<PermissionChecker> Permissions() const;

 private:
  std::shared_ptr<AuthState> state_;
  mutable std::mutex mu_;
  std::shared_ptr<analytics::Module> analytics_;
  std::shared_ptr<connect::Module> connect_;
  std::shared_ptr<connect::APIClient> client_;
  std::string firebaseAPIKey_;
  ServiceOptions serviceOptions_;

  base::Logger logger_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<RecentEmailsRepo> recentEmails_;
  std::shared_ptr<UserPrefsRepo> userPrefs_;
  std::shared_ptr<LoginPreferencesRepo> loginPrefs_;
  std::shared_ptr<DevSessionStore> devSessions_;
  std::shared_ptr<auth::Service> service_;
  std::shared_ptr<PermissionChecker> permissions_;
  std::vector<events::Unsubscribe> unsubscribe_;
};

// User id, e-mail, phone and role of the state's user and its store's id.
UserLoggedInPayload loggedInPayload(const AuthState& state);

std::shared_ptr<Module> NewModule(std::shared_ptr<AuthState> state,
                                  std::shared_ptr<analytics::Module> analytics,
                                  std::shared_ptr<connect::Module> connect);

}  // namespace viza::auth
