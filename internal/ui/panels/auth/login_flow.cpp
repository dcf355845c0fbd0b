/*
 * Drives sign-in from identifier to code to store, running the slow calls as actions whose
 * completion functions change the step, the status and the stores. RequestCode leads to
 * VerifyCode, which also loads the profile; applyProfile then signs in to a single store or shows
 * the choice, and SelectStore makes the session. attempt_ ties these together: Back and Reset
 * raise it, so a call still running under an older number no longer counts as the current
 * attempt's. The module's backend reports a service that is not there yet as kSignInStarting.
 */
#include "internal/ui/panels/auth/login_flow.h"

#include <chrono>
#include <utility>

#include "internal/base/strings.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/service.h"

namespace viza::ui::auth_screen {
namespace {

// The words FriendlyMagicCodeError chooses its fallback sentence by.
constexpr std::string_view kCtxRequest = "request";
// Serves both a rejected code and a verify action that itself failed.
constexpr std::string_view kCtxVerify = "verify";
constexpr std::string_view kCtxStoreLoad = "store_load";
constexpr std::string_view kCtxSession = "session";

// A service still starting says nothing about the step, so it gets one message whatever the
// context.
std::string Friendly(const base::Error& err, std::string_view context) {
  if (base::Is(err, kSignInStarting)) return kMsgStarting;
  return auth::FriendlyMagicCodeError(err, context);
}

// Asks the module for its service on each call and keeps none, so a service that comes up later is
// found without a new backend. The module is held by reference and must outlive this object.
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
    // Holds the store's one organization or stays empty; a blank ID counts as none.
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

// Works on a copy and clears the role first, so a store without a matching role gets none, not a
// leftover. The first match wins. With roles for stores A and B, picking B gives B's role and
// picking C leaves it empty.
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

namespace {

// Each call ends itself with the sign-in service's own limits; the
// action's deadline only ends a hang.
constexpr std::chrono::seconds kCallDeadline{60};

// `shown` is called for the current attempt's ID, so an action started under an older number can
// be told from one staff are still looking at.
gui::ActionOptions CallOptions(std::string name, const base::Logger& logger,
                               std::function<std::string()> shown) {
  return {.Name = std::move(name),
          .Deadline = kCallDeadline,
          .Logger = logger,
          .Shown = std::move(shown),
          // Staff left that attempt: its failure means nothing now.
          .NoticeUnshownFailure = false};
}

}  // namespace

// The action options copy from logger_, so it has to be declared before the four actions: members
// are initialised in declaration order.
LoginFlow::LoginFlow(LoginBackend& backend, gui::Frame& frame, base::Logger logger)
    : backend_(backend),
      frame_(frame),
      logger_(std::move(logger)),
      request_(frame, CallOptions("Send sign-in code", logger_, [this] { return attempt().ID; })),
      verify_(frame, CallOptions("Verify sign-in code", logger_, [this] { return attempt().ID; })),
      session_(frame, CallOptions("Sign in to store", logger_, [this] { return attempt().ID; })),
      storesLoad_(frame, CallOptions("Load stores", logger_, [this] { return attempt().ID; })) {}

// Stops the actions while the members their functions use still exist.
LoginFlow::~LoginFlow() { Stop(); }

void LoginFlow::Stop() {
  request_.Stop();
  verify_.Stop();
  session_.Stop();
  storesLoad_.Stop();
}

// The number makes the ID unique to an attempt: with attempt_ at 3 it is "sign-in:3".
gui::ActionSubject LoginFlow::attempt() const {
  return {"sign-in:" + std::to_string(attempt_), "Sign-in"};
}

// Counts only the current attempt's calls, unlike Working. If staff go back while a code is being
// sent, Loading turns false and Working stays true until that call ends.
bool LoginFlow::Loading() const {
  const std::string id = attempt().ID;
  return request_.BusyFor(id) || verify_.BusyFor(id) || session_.BusyFor(id) ||
         storesLoad_.BusyFor(id);
}

bool LoginFlow::Working() const {
  return request_.Busy() || verify_.Busy() || session_.Busy() || storesLoad_.Busy();
}

bool LoginFlow::CodeDisabled() const { return verify_.BusyFor(attempt().ID); }

// For an action still held by an earlier attempt: the new call is not queued, and staff have to
// try again.
void LoginFlow::refused() { SetStatus(kMsgStillFinishing, true); }

void LoginFlow::SetStatus(std::string msg, bool err) {
  statusMsg_ = std::move(msg);
  // An empty message is never an error, whatever the caller passes.
  statusErr_ = !statusMsg_.empty() && err;
  frame_.Invalidate();
}

void LoginFlow::SetStep(LoginStep step) {
  // Setting the same step again must not raise stepChanges_, which counts real changes.
  if (step == step_) return;
  step_ = step;
  ++stepChanges_;
  frame_.Invalidate();
}

void LoginFlow::Back() {
  // What the code step started belongs to the attempt staff walked back
  // from.
  ++attempt_;
  SetStep(kStepIdentifier);
  SetStatus({}, false);
}

// Returns true only when a call was started. A repeat within the current attempt is ignored
// without a word, while one blocked by an older attempt gets a message.
bool LoginFlow::RequestCode(auth::LoginIdentifier id) {
  if (Loading()) return false;
  if (request_.Busy()) {
    refused();
    return false;
  }
  // Kept before the call goes out, so VerifyCode checks the code against the identifier it was
  // sent to.
  identifier_ = id;
  SetStatus({}, false);
  request_.Run(
      attempt(),
      [this, id](const base::Context& ctx, const std::string&) -> base::Status {
        base::Status st = backend_.RequestCode(ctx, id);
        if (!st.ok() && !base::Is(st.error(), kSignInStarting)) {
          logger_.Warn("magic-code request failed", {{"channel", id.Kind}, {"error", st.error()}});
        }
        return st;
      },
      [this, id](gui::Outcome<void> got) {
        if (!got.Ok()) {
          SetStatus(Friendly(got.Value.error(), kCtxRequest), true);
          return;
        }
        SetStep(kStepCode);
        // A code typed before this one was sent no longer applies.
        ++codeClears_;
        SetStatus(CodeSentMessage(id), false);
      });
  return true;
}

bool LoginFlow::VerifyCode(std::string_view text) {
  if (Loading()) return false;
  // Pasted spaces are dropped, so " 123456 " is sent as "123456" and blanks alone count as no
  // code.
  const std::string code(base::TrimASCIISpace(text));
  if (code.empty()) {
    SetStatus(kMsgEnterCode, true);
    return false;
  }
  if (verify_.Busy()) {
    refused();
    return false;
  }
  SetStatus({}, false);
  const auth::LoginIdentifier id = identifier_;
  // Verifying and loading the profile share one action, so Loading has no gap between them. Either
  // failure is returned inside Verified, which lets the completion function tell a rejected code
  // from a profile that did not load.
  verify_.Run(
      attempt(),
      [this, id, code](const base::Context& ctx, const std::string&) -> base::Result<Verified> {
        Verified v;
        v.Verdict = backend_.VerifyCode(ctx, id, code);
        if (!v.Verdict.ok()) {
          if (!base::Is(v.Verdict.error(), kSignInStarting)) {
            logger_.Warn("magic-code verification failed",
                         {{"channel", id.Kind}, {"error", v.Verdict.error()}});
          }
          return v;
        }
        v.Profile = backend_.FetchUser(ctx);
        if (!v.Profile.ok()) {
          logger_.Warn("load stores after magic-code verification failed",
                       {{"error", v.Profile.error()}});
        }
        return v;
      },
      [this](gui::Outcome<Verified> got) {
        if (!got.Ok()) {
          SetStatus(Friendly(got.Value.error(), kCtxVerify), true);
          return;
        }
        const Verified& v = *got.Value;
        if (!v.Verdict.ok()) {
          if (base::Is(v.Verdict.error(), kSignInStarting)) {
            SetStatus(kMsgStarting, true);
            return;
          }
          // Raised for a failed check but not while the service is starting, when the same code
          // can still be sent again.
          ++codeClears_;
          SetStatus(Friendly(v.Verdict.error(), kCtxVerify), true);
          return;
        }
        if (!v.Profile.ok()) {
          SetStatus(Friendly(v.Profile.error(), kCtxStoreLoad), true);
          return;
        }
        applyProfile(*v.Profile, true);
      });
  return true;
}

// A load for the store selector passes false and leaves the roles and user details as they were.
// The role is blank here because UserForStore fills it in for the store picked.
void LoginFlow::applyProfile(const auth::UserByUIDResult& p, bool fromVerify) {
  if (fromVerify) {
    storeRoles_ = p.StoreRoles;
    userInfo_ = auth::UserInfo{p.ID, p.Email, p.PhoneNumber, p.FirstName, p.LastName, ""};
  }
  if (p.Stores.empty()) {
    SetStatus(kMsgNoStore, true);
    return;
  }
  // A single store needs no choice. SelectStore ignores picks while Loading, so this relies on the
  // finished action no longer counting as busy here.
  if (p.Stores.size() == 1) {
    SelectStore(p.Stores.front());
    return;
  }
  showStores(p.Stores);
}

void LoginFlow::showStores(const std::vector<auth::UserStore>& stores) {
  // stores_ is rebuilt from the groups so that both have the same order: A1, B1, A2 grouped by
  // organization can become A1, A2, B1.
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
  if (Loading()) return;
  if (session_.Busy()) {
    refused();
    return;
  }
  SetStatus({}, false);
  auth::UserInfo user = UserForStore(userInfo_, storeRoles_, store.ID);
  // The store is captured by value, since the caller's may be an element of stores_, which Reset
  // clears while the call runs.
  session_.Run(
      attempt(),
      [this, store, user = std::move(user)](const base::Context& ctx,
                                            const std::string&) -> base::Status {
        base::Status st = backend_.CreateSession(ctx, store, user);
        if (!st.ok()) {
          if (!base::Is(st.error(), kSignInStarting)) {
            logger_.Warn("create checkout session failed", {{"error", st.error()}});
          }
          return st;
        }
        // Comes after the session is made and returns nothing, so a failure to remember the store
        // cannot undo the sign-in.
        backend_.RememberStore(ctx, store.ID);
        return {};
      },
      [this](gui::Outcome<void> got) {
        if (!got.Ok()) {
          SetStatus(Friendly(got.Value.error(), kCtxSession), true);
          return;
        }
        SetStatus({}, false);
      });
}

// The store step shows at once, before the checks, so it appears even when the load is refused or
// already under way.
void LoginFlow::ShowStoreSelector() {
  SetStatus({}, false);
  SetStep(kStepStore);
  if (Loading()) return;
  if (storesLoad_.Busy()) {
    refused();
    return;
  }
  storesLoad_.Run(
      attempt(),
      [this](const base::Context& ctx, const std::string&) -> base::Result<auth::UserByUIDResult> {
        auto profile = backend_.FetchUser(ctx);
        if (!profile.ok()) {
          logger_.Warn("load stores for selector failed", {{"error", profile.error()}});
        }
        return profile;
      },
      [this](gui::Outcome<auth::UserByUIDResult> got) {
        if (!got.Ok()) {
          SetStatus(Friendly(got.Value.error(), kCtxStoreLoad), true);
          return;
        }
        applyProfile(*got.Value, false);
      });
}

// Forgets the person as well as the attempt, where Back keeps the identifier and the stores.
// Raising attempt_ does not stop running calls; it cuts them off from the new attempt.
void LoginFlow::Reset() {
  ++attempt_;
  SetStep(kStepIdentifier);
  stores_.clear();
  storeGroups_.clear();
  storeRoles_.clear();
  ++codeClears_;
  identifier_ = {};
  userInfo_ = {};
  SetStatus({}, false);
}

}  // namespace viza::ui::auth_screen
