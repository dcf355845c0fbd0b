#include "internal/ui/panels/auth/login_flow.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/service.h"

namespace viza::ui::auth_screen {
namespace {

// The words FriendlyMagicCodeError chooses its fallback sentence by.
constexpr std::string_view kCtxRequest = "request";
constexpr std::string_view kCtxVerify = "verify";
constexpr std::string_view kCtxStoreLoad = "store_load";
constexpr std::string_view kCtxSession = "session";

std::string Friendly(const base::Error& err, std::string_view context) {
  if (base::Is(err, kSignInStarting)) return kMsgStarting;
  return auth::FriendlyMagicCodeError(err, context);
}

class ModuleBackend final : public LoginBackend {
 public:
  explicit ModuleBackend(auth::Module& module) : module_(module) {}

  base::Status RequestCode(const base::Context& ctx, const auth::LoginIdentifier& id) override {
    auto svc = module_.Service();
    if (!svc) return base::Error(kSignInStarting);
    return svc->RequestCode(ctx, id);
  }
  base::Status VerifyCode(const base::Context& ctx, const auth::LoginIdentifier& id,
                          std::string_view code) override {
    auto svc = module_.Service();
    if (!svc) return base::Error(kSignInStarting);
    return svc->VerifyCode(ctx, id, code);
  }
  base::Result<auth::UserByUIDResult> FetchUser(const base::Context& ctx) override {
    auto svc = module_.Service();
    if (!svc || !svc->Client() || !module_.State()) return base::Error(kSignInStarting);
    return auth::FetchUserByUID(ctx, *svc->Client(), module_.State()->FirebaseUID());
  }
  base::Status CreateSession(const base::Context& ctx, const auth::UserStore& store,
                             auth::UserInfo user) override {
    auto svc = module_.Service();
    if (!svc) return base::Error(kSignInStarting);
    std::vector<std::string> orgs;
    if (store.Organization && !store.Organization->ID.empty()) {
      orgs.push_back(store.Organization->ID);
    }
    return svc->CreateSession(ctx, store.ID, store.Name, store.Currency, std::move(user),
                              std::move(orgs));
  }
  void RememberStore(const base::Context& ctx, std::string_view storeID) override {
    if (!module_.State()) return;
    auto user = module_.State()->User();
    auto prefs = module_.UserPrefs();
    if (!user || !prefs) return;
    // A store not remembered only means no pre-selection next time.
    if (base::Status st = prefs->SetLastStore(ctx, auth::PreferenceKey(*user), storeID); !st.ok()) {
      return;
    }
  }

 private:
  auth::Module& module_;
};

}  // namespace

std::unique_ptr<LoginBackend> NewModuleBackend(auth::Module& module) {
  return std::make_unique<ModuleBackend>(module);
}

std::string CodeSentMessage(const auth::LoginIdentifier& id) {
  return "Code sent. Check your " + auth::DeliveryLabel(id) + ".";
}

auth::UserInfo UserForStore(const auth::UserInfo& user, const std::vector<auth::StoreRole>& roles,
                            std::string_view storeID) {
  auth::UserInfo u = user;
  u.Role.clear();
  for (const auth::StoreRole& r : roles) {
    if (auth::parseFlexID(r.StoreID) == storeID) {
      u.Role = r.Role;
      break;
    }
  }
  return u;
}

LoginFlow::LoginFlow(LoginBackend& backend, gui::Frame& frame, base::Logger logger)
    : backend_(backend),
      frame_(frame),
      logger_(std::move(logger)),
      alive_(std::make_shared<LoginFlow*>(this)),
      life_(base::WithCancel(base::Background())) {}

LoginFlow::~LoginFlow() { Stop(); }

void LoginFlow::Stop() {
  {
    std::lock_guard lk(stopMu_);
    stopped_ = true;
  }
  life_.cancel();
  tasks_.Wait();
}

void LoginFlow::Run(std::string name,
                    std::function<std::function<void()>(const base::Context&)> work) {
  std::lock_guard lk(stopMu_);
  if (stopped_) return;
  std::weak_ptr<LoginFlow*> alive = alive_;
  const std::uint64_t gen = generation_;
  base::Context ctx = life_.ctx;
  tasks_.Go(std::move(name), [this, alive, gen, ctx, work = std::move(work)] {
    std::function<void()> apply = work(ctx);
    if (ctx.Done()) return;
    frame_.Post([alive, gen, apply = std::move(apply)] {
      auto self = alive.lock();
      if (!self || (*self)->generation_ != gen) return;
      apply();
      (*self)->frame_.Invalidate();
    });
  });
}

void LoginFlow::done(std::string msg, bool err) {
  loading_ = false;
  SetStatus(std::move(msg), err);
}

void LoginFlow::SetStatus(std::string msg, bool err) {
  statusMsg_ = std::move(msg);
  statusErr_ = !statusMsg_.empty() && err;
  frame_.Invalidate();
}

void LoginFlow::SetStep(LoginStep step) {
  if (step == step_) return;
  step_ = step;
  ++stepChanges_;
  frame_.Invalidate();
}

void LoginFlow::Back() {
  SetStep(kStepIdentifier);
  SetStatus({}, false);
}

bool LoginFlow::RequestCode(auth::LoginIdentifier id) {
  if (loading_) return false;
  identifier_ = id;
  loading_ = true;
  SetStatus({}, false);
  Run("login.requestCode", [this, id](const base::Context& ctx) -> std::function<void()> {
    base::Status st = backend_.RequestCode(ctx, id);
    if (!st.ok()) {
      if (!base::Is(st.error(), kSignInStarting)) {
        logger_.Warn("magic-code request failed", {{"channel", id.Kind}, {"error", st.error()}});
      }
      return [this, err = st.error()] { done(Friendly(err, kCtxRequest), true); };
    }
    return [this, id] {
      loading_ = false;
      SetStep(kStepCode);
      ++codeClears_;
      SetStatus(CodeSentMessage(id), false);
    };
  });
  return true;
}

bool LoginFlow::VerifyCode(std::string_view text) {
  if (loading_) return false;
  const std::string code(base::TrimASCIISpace(text));
  if (code.empty()) {
    SetStatus(kMsgEnterCode, true);
    return false;
  }
  loading_ = true;
  codeDisabled_ = true;
  SetStatus({}, false);
  const auth::LoginIdentifier id = identifier_;
  Run("login.verifyCode", [this, id, code](const base::Context& ctx) -> std::function<void()> {
    base::Status st = backend_.VerifyCode(ctx, id, code);
    if (!st.ok()) {
      if (base::Is(st.error(), kSignInStarting)) {
        return [this] {
          codeDisabled_ = false;
          done(kMsgStarting, true);
        };
      }
      logger_.Warn("magic-code verification failed", {{"channel", id.Kind}, {"error", st.error()}});
      return [this, err = st.error()] {
        ++codeClears_;
        codeDisabled_ = false;
        done(Friendly(err, kCtxVerify), true);
      };
    }
    auto profile = backend_.FetchUser(ctx);
    if (!profile.ok()) {
      logger_.Warn("load stores after magic-code verification failed",
                   {{"error", profile.error()}});
      return [this, err = profile.error()] {
        codeDisabled_ = false;
        done(Friendly(err, kCtxStoreLoad), true);
      };
    }
    return [this, p = std::move(profile).value()] {
      codeDisabled_ = false;
      applyProfile(p, true);
    };
  });
  return true;
}

void LoginFlow::applyProfile(const auth::UserByUIDResult& p, bool fromVerify) {
  if (fromVerify) {
    storeRoles_ = p.StoreRoles;
    userInfo_ = auth::UserInfo{p.ID, p.Email, p.PhoneNumber, p.FirstName, p.LastName, ""};
  }
  loading_ = false;
  if (p.Stores.empty()) {
    SetStatus(kMsgNoStore, true);
    return;
  }
  if (p.Stores.size() == 1) {
    SelectStore(p.Stores.front());
    return;
  }
  showStores(p.Stores);
}

void LoginFlow::showStores(const std::vector<auth::UserStore>& stores) {
  storeGroups_ = auth::GroupStoresByOrg(stores);
  stores_.clear();
  for (const auth::StoreGroup& g : storeGroups_) {
    stores_.insert(stores_.end(), g.Stores.begin(), g.Stores.end());
  }
  SetStep(kStepStore);
  SetStatus({}, false);
}

void LoginFlow::SelectStore(const auth::UserStore& store) {
  // A second pick while a session is being made would start a second one.
  if (loading_) return;
  loading_ = true;
  SetStatus({}, false);
  auth::UserInfo user = UserForStore(userInfo_, storeRoles_, store.ID);
  Run("login.createSession",
      [this, store, user = std::move(user)](const base::Context& ctx) -> std::function<void()> {
        base::Status st = backend_.CreateSession(ctx, store, user);
        if (!st.ok()) {
          if (!base::Is(st.error(), kSignInStarting)) {
            logger_.Warn("create checkout session failed", {{"error", st.error()}});
          }
          return [this, err = st.error()] { done(Friendly(err, kCtxSession), true); };
        }
        backend_.RememberStore(ctx, store.ID);
        return [this] { done({}, false); };
      });
}

void LoginFlow::ShowStoreSelector() {
  loading_ = true;
  SetStatus({}, false);
  SetStep(kStepStore);
  Run("login.loadStores", [this](const base::Context& ctx) -> std::function<void()> {
    auto profile = backend_.FetchUser(ctx);
    if (!profile.ok()) {
      logger_.Warn("load stores for selector failed", {{"error", profile.error()}});
      return [this, err = profile.error()] { done(Friendly(err, kCtxStoreLoad), true); };
    }
    return [this, p = std::move(profile).value()] { applyProfile(p, false); };
  });
}

void LoginFlow::Reset() {
  ++generation_;
  SetStep(kStepIdentifier);
  stores_.clear();
  storeGroups_.clear();
  storeRoles_.clear();
  loading_ = false;
  codeDisabled_ = false;
  ++codeClears_;
  identifier_ = {};
  userInfo_ = {};
  SetStatus({}, false);
}

}  // namespace viza::ui::auth_screen
