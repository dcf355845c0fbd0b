// The sign-in steps without a window: the identifier, code and store steps,
// the busy flag and the status line, driven over a small view of the
// sign-in module (LoginBackend) so that they are tested without one.
//
// Every cloud call runs on a task of the flow's own; its answer is posted
// to the frame and applied there. A Reset makes every answer of a task begun
// before it stale: it is dropped, so one staff member's stores never reach
// the next. Stop cancels the tasks and waits for them.
//
// Thread-safety: everything but Stop belongs to the frame task (the one
// that drains the frame's posts). Stop may be called from any thread, once
// the frame has stopped draining or from the frame task itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/modules/auth/identifiers.h"
#include "internal/modules/auth/permissions.h"
#include "internal/modules/auth/state.h"
#include "internal/ui/gui/frame.h"

namespace viza::auth {
class Module;
}  // namespace viza::auth

namespace viza::ui::auth_screen {

// What a backend answers while the sign-in module has not started.
inline constexpr base::Sentinel kSignInStarting{"sign-in service not started"};

inline constexpr const char* kMsgStarting =
    "Sign-in is still starting. Please wait a moment and try again.";
inline constexpr const char* kMsgNoStore =
    "This account doesn't have access to a store yet. Ask an administrator for access, then try "
    "again.";
inline constexpr const char* kMsgEnterCode = "Enter the verification code.";

using LoginStep = int;
inline constexpr LoginStep kStepIdentifier = 0;
inline constexpr LoginStep kStepCode = 1;
inline constexpr LoginStep kStepStore = 2;

// The parts of the sign-in module the steps use. Every call may block on
// the cloud; each answers kSignInStarting while there is no service.
class LoginBackend {
 public:
  virtual ~LoginBackend() = default;
  virtual base::Status RequestCode(const base::Context& ctx, const auth::LoginIdentifier& id) = 0;
  virtual base::Status VerifyCode(const base::Context& ctx, const auth::LoginIdentifier& id,
                                  std::string_view code) = 0;
  // The profile of the identity-provider user last verified.
  virtual base::Result<auth::UserByUIDResult> FetchUser(const base::Context& ctx) = 0;
  virtual base::Status CreateSession(const base::Context& ctx, const auth::UserStore& store,
                                     auth::UserInfo user) = 0;
  // Remembers the store for the signed-in staff member; best effort.
  virtual void RememberStore(const base::Context& ctx, std::string_view storeID) = 0;
};

// The backend over the sign-in module, which must outlive it.
std::unique_ptr<LoginBackend> NewModuleBackend(auth::Module& module);

class LoginFlow {
 public:
  // backend and frame must outlive the flow.
  LoginFlow(LoginBackend& backend, gui::Frame& frame, base::Logger logger);
  // Stops the tasks (see Stop).
  ~LoginFlow();
  LoginFlow(const LoginFlow&) = delete;
  LoginFlow& operator=(const LoginFlow&) = delete;

  // Asks for a code for an identifier already parsed; false while busy.
  bool RequestCode(auth::LoginIdentifier id);
  // Verifies the code (trimmed); false while busy or when it is empty.
  bool VerifyCode(std::string_view code);
  // Signs in for a store of the list; ignored while busy.
  void SelectStore(const auth::UserStore& store);
  // Opens the store step and loads the signed-in staff member's stores.
  void ShowStoreSelector();
  // Back to a clean identifier step; answers of earlier tasks are dropped.
  void Reset();
  // The "Back" link of the code step.
  void Back();
  void SetStep(LoginStep step);
  // An error or confirmation on the status line; empty clears it.
  void SetStatus(std::string msg, bool err);

  // Cancels the tasks and waits for them; nothing starts afterwards.
  void Stop();
  // Runs work on a task of the flow; the closure it returns is applied on
  // the frame task unless a Reset or Stop came in between.
  void Run(std::string name, std::function<std::function<void()>(const base::Context&)> work);

  LoginStep Step() const { return step_; }
  bool Loading() const { return loading_; }
  const std::string& StatusMsg() const { return statusMsg_; }
  bool StatusErr() const { return statusErr_; }
  const auth::LoginIdentifier& Identifier() const { return identifier_; }
  const auth::UserInfo& User() const { return userInfo_; }
  const std::vector<auth::UserStore>& Stores() const { return stores_; }
  const std::vector<auth::StoreGroup>& StoreGroups() const { return storeGroups_; }
  const std::vector<auth::StoreRole>& StoreRoles() const { return storeRoles_; }
  // The code field is disabled while a verification runs.
  bool CodeDisabled() const { return codeDisabled_; }
  // Grows each time the code field is to be emptied (a code sent, a
  // verification refused).
  std::uint64_t CodeClears() const { return codeClears_; }
  // Grows with each change of step (the step body's entrance replays).
  std::uint64_t StepChanges() const { return stepChanges_; }

 private:
  void done(std::string msg, bool err);
  void applyProfile(const auth::UserByUIDResult& profile, bool fromVerify);
  void showStores(const std::vector<auth::UserStore>& stores);

  LoginBackend& backend_;
  gui::Frame& frame_;
  base::Logger logger_;

  LoginStep step_ = kStepIdentifier;
  bool loading_ = false;
  std::string statusMsg_;
  bool statusErr_ = false;
  auth::LoginIdentifier identifier_;
  auth::UserInfo userInfo_;
  std::vector<auth::UserStore> stores_;
  std::vector<auth::StoreGroup> storeGroups_;
  std::vector<auth::StoreRole> storeRoles_;
  bool codeDisabled_ = false;
  std::uint64_t codeClears_ = 0;
  std::uint64_t stepChanges_ = 0;
  // Raised by Reset; a posted answer of an older generation is dropped.
  std::uint64_t generation_ = 0;

  // Posted answers hold this weakly: none runs once the flow has gone.
  std::shared_ptr<LoginFlow*> alive_;
  std::mutex stopMu_;  // over stopped_ and starting tasks
  bool stopped_ = false;
  base::CancelContext life_;
  base::WaitGroup tasks_;
};

// The sentence of the code request's confirmation for the identifier.
std::string CodeSentMessage(const auth::LoginIdentifier& id);
// The user given to CreateSession for a store: the profile with the role the
// staff member holds there (ids compared as flex ids), or none.
auth::UserInfo UserForStore(const auth::UserInfo& user, const std::vector<auth::StoreRole>& roles,
                            std::string_view storeID);

}  // namespace viza::ui::auth_screen
