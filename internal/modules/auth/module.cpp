/*
 * Connects staff sign-in to the host's life cycle. Init builds the repositories and the
 * dev-session store, Start builds the permission checker and the service on the cloud client and
 * subscribes to the bus, and Stop unsubscribes and may sign out. A published sign-in triggers a
 * permission refresh followed by kTopicPermissionsLoaded, and a sign-out clears the table. Init
 * must run before Start, which uses the objects made there. The mutex guards the members and is
 * released before Start subscribes or restores a session.
 */
#include "internal/modules/auth/module.h"

#include <algorithm>
#include <atomic>

#include "internal/modules/auth/topics.h"
#include "internal/modules/connect/api_client.h"
#include "internal/platform/appid/appid.h"

namespace viza::auth {

namespace {
// Atomic because the two functions below touch it with no lock held.
std::atomic<bool> gPersistAuthDisabled{false};
}  // namespace

void SetPersistAuthDisabled(bool disabled) { gPersistAuthDisabled.store(disabled); }
bool PersistAuthDisabled() { return gPersistAuthDisabled.load(); }

std::shared_ptr<AuthState> NewAuthState() { return std::make_shared<AuthState>(); }

// User and store are read separately, and an absent one leaves its fields empty; a caller that
// needs both has to check first, as Start does.
UserLoggedInPayload loggedInPayload(const AuthState& state) {
  UserLoggedInPayload p;
  if (auto u = state.User()) {
    p.UserID = u->ID;
    p.Email = u->Email;
    p.PhoneNumber = u->PhoneNumber;
    p.Role = u->Role;
  }
  if (auto s = state.Store()) p.StoreID = s->ID;
  return p;
}

Module::Module(std::shared_ptr<AuthState> state, std::shared_ptr<analytics::Module> analytics,
               std::shared_ptr<connect::Module> connect)
    : state_(std::move(state)), analytics_(std::move(analytics)), connect_(std::move(connect)) {}

Module::~Module() = default;

// Start reads this once, and takes a client from it only if none was set, so a later call does not
// move a running service to another client.
void Module::SetConnectModule(std::shared_ptr<connect::Module> m) {
  std::lock_guard lock(mu_);
  connect_ = std::move(m);
}
void Module::SetAnalyticsModule(std::shared_ptr<analytics::Module> m) {
  std::lock_guard lock(mu_);
  analytics_ = std::move(m);
}
// A non-empty firebase_api_key in the configuration replaces this at Init, and the service is
// given the value as it stands at Start.
void Module::SetFirebaseAPIKey(std::string key) {
  std::lock_guard lock(mu_);
  firebaseAPIKey_ = std::move(key);
}
void Module::SetAPIClient(std::shared_ptr<connect::APIClient> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

// The accessors return a copied shared pointer, so the object stays alive for the caller after the
// lock is gone. This one is also null after a Start that found no client.
std::shared_ptr<auth::Service> Module::Service() const {
  std::lock_guard lock(mu_);
  return service_;
}
std::shared_ptr<RecentEmailsRepo> Module::RecentEmails() const {
  std::lock_guard lock(mu_);
  return recentEmails_;
}
std::shared_ptr<UserPrefsRepo> Module::UserPrefs() const {
  std::lock_guard lock(mu_);
  return userPrefs_;
}
std::shared_ptr<LoginPreferencesRepo> Module::LoginPreferences() const {
  std::lock_guard lock(mu_);
  return loginPrefs_;
}
std::shared_ptr<PermissionChecker> Module::Permissions() const {
  std::lock_guard lock(mu_);
  return permissions_;
}

// Being signed out is not ill health, so only the message changes. state_ is set in the
// constructor alone and is read here without the mutex.
core::HealthStatus Module::HealthCheck() {
  return {core::kHealthOK, state_->IsAuthenticated() ? "authenticated" : "not authenticated"};
}

base::Status Module::Init(const base::Context& ctx, const core::ModuleDeps& deps) {
  std::lock_guard lock(mu_);
  logger_ = deps.Logger;
  bus_ = deps.EventBus;
  store_ = deps.Store;
  if (deps.Config) {
    // An empty configured key leaves one given through SetFirebaseAPIKey in place; the two URLs
    // below are overwritten either way.
    if (std::string key = deps.Config->GetString("firebase_api_key"); !key.empty()) {
      firebaseAPIKey_ = std::move(key);
    }
    serviceOptions_.identityToolkitURL = deps.Config->GetString("identity_toolkit_url");
    serviceOptions_.secureTokenURL = deps.Config->GetString("secure_token_url");
  }
  recentEmails_ = std::make_shared<RecentEmailsRepo>(store_);
  userPrefs_ = std::make_shared<UserPrefsRepo>(store_);
  loginPrefs_ = std::make_shared<LoginPreferencesRepo>(store_);
  devSessions_ = std::make_shared<DevSessionStore>(store_, logger_);
  if (devSessionPersistenceEnabled()) {
    // The state is shared with the caller and may outlive this module. Holding the dev-session
    // store weakly means a change after the module is gone saves nothing, instead of keeping the
    // store alive.
    std::weak_ptr<DevSessionStore> weak = devSessions_;
    state_->SetOnChange([weak](AuthState& s) {
      if (auto ds = weak.lock()) ds->save(base::Background(), s);
    });
  }
  // Pruning is housekeeping, so a failure is logged and does not stop the module from starting.
  if (base::Status st = recentEmails_->Prune(ctx); !st.ok()) {
    logger_.Warn("failed to prune recent emails", {{"error", st.error()}});
  }
  return {};
}

base::Status Module::Start(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (analytics_) state_->SetAnalytics(analytics_->Facade());
  // A client given through SetAPIClient wins over the connect module's own.
  if (!client_ && connect_ && connect_->HasAPIClient()) {
    // Shares the connect module's lifetime: the client is one of its members.
    client_ = std::shared_ptr<connect::APIClient>(connect_, &connect_->APIClient());
  }
  // Returns OK so the host keeps running. The service and permissions stay null, nothing is
  // subscribed and no session is restored. A client alone is not enough: the connect module must
  // be set too.
  if (!connect_ || !client_) {
    logger_.Warn("connect module not set — auth module cannot function");
    return {};
  }
  std::shared_ptr<connect::APIClient> client = client_;
  permissions_ = std::make_shared<PermissionChecker>(client, logger_);
  if (firebaseAPIKey_.empty()) {
    logger_.Warn("firebase_api_key not set — magic code auth will not work");
  }
  service_ = std::make_shared<auth::Service>(client, state_, recentEmails_, bus_, logger_,
                                             firebaseAPIKey_, serviceOptions_);
  InstallClientHooks(*client, service_);

  // The handlers below capture these copies and not the module, so a handler that is still running
  // keeps what it uses alive.
  auto service = service_;
  auto permissions = permissions_;
  auto bus = bus_;
  // Released before calling out, because the mutex is not recursive and code reached from here may
  // use the accessors.
  lock.unlock();

  // Subscribed before the restore publishes its sign-in, so that its
  // permissions are loaded too.
  std::vector<events::Unsubscribe> subs;
  if (bus) {
    subs.push_back(bus->Subscribe(kTopicWSSessionRevoked, [service](const base::Context& c) {
      service->HandleSessionRevoked(c);
      return base::OkStatus();
    }));
    subs.push_back(bus->Subscribe(
        kTopicUserLoggedIn,
        [permissions, bus](const base::Context& c, const UserLoggedInPayload& p) -> base::Status {
          // Refresh installs some table and returns OK even when the cloud fails, so the loaded
          // event follows a fallback or a refusal as well.
          BASE_TRY(permissions->Refresh(c, p.StoreID));
          // Published only once the table is in place; a full queue is
          // logged and counted by the bus.
          if (base::Status st = bus->Publish(c, kTopicPermissionsLoaded); !st.ok()) return {};
          return {};
        }));
    subs.push_back(bus->Subscribe(kTopicUserLoggedOut, [permissions](const base::Context&) {
      permissions->Clear();
      return base::OkStatus();
    }));
  }
  lock.lock();
  unsubscribe_ = std::move(subs);
  lock.unlock();

  if (devSessions_->restore(ctx, *state_)) {
    auto user = state_->User();
    auto store = state_->Store();
    // The client gets the tokens before the sign-in is published, because the permission refresh
    // set off by that event calls the cloud through this same client.
    client->SetUserTokenWithExpiry(state_->FirebaseToken(), state_->FirebaseTokenExpiresAt());
    client->SetSessionToken(state_->SessionToken());
    if (user && store) {
      state_->SetSession(state_->SessionToken(), *user, *store);
      logger_.Info("restored dedoz session from the dev profile",
                   {{"profile", platform::appid::Profile()},
                    {"user", user->Email},
                    {"note", "disable with --no-persist-auth or BRISKO_VIZA_PERSIST_AUTH=0"}});
      if (bus) {
        if (base::Status st = bus->Publish(ctx, kTopicUserLoggedIn, loggedInPayload(*state_));
            !st.ok()) {
          // Logged and counted by the bus.
        }
      }
    }
  }

  logger_.Info("auth module started");
  return {};
}

base::Status Module::Stop(const base::Context& ctx) {
  std::vector<events::Unsubscribe> subs;
  std::shared_ptr<auth::Service> service;
  {
    std::lock_guard lock(mu_);
    // The swap empties the member, so a second Stop does not run the same unsubscribers again.
    subs.swap(unsubscribe_);
    service = service_;
  }
  for (auto& u : subs) u();
  // With persistence on, the session is left open in the cloud, since the next start restores it.
  if (state_->IsAuthenticated() && service && !devSessionPersistenceEnabled()) {
    // Not under the host's context, which may already be ending, but never
    // past its deadline either.
    auto deadline = base::Context::Clock::now() + kStopSignOutLimit;
    if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
    auto [sctx, cancel] = base::WithDeadline(base::Background(), deadline);
    service->SignOut(sctx);
    cancel();
  }
  logger_.Info("auth module stopped");
  return {};
}

std::shared_ptr<Module> NewModule(std::shared_ptr<AuthState> state,
                                  std::shared_ptr<analytics::Module> analytics,
                                  std::shared_ptr<connect::Module> connect) {
  return std::make_shared<Module>(std::move(state), std::move(analytics), std::move(connect));
}

}  // namespace viza::auth
