// The sign-in steps without a window: the identifier, code and store steps,
// the busy flag and the status line, driven over a small view of the
// sign-in module (LoginBackend) so that they are tested without one.
//
// Every cloud call is an action of one sign-in attempt; its answer is
// applied on the frame, and only while that attempt is the one shown. Back
// and Reset begin a new attempt: what the old one answers is dropped, so a
// verification staff walked back from never opens the store step or signs
// anyone in, and one staff member's stores never reach the next. Stop
// cancels the calls and waits for them.
//
// Thread-safety: everything but Stop belongs to the frame task (the one
// that drains the frame's posts). Stop may be called from any thread, once
// the frame has stopped draining or from the frame task itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/auth/identifiers.h"
#include "internal/modules/auth/permissions.h"
#include "internal/modules/auth/state.h"
#include "internal/ui/gui/action.h"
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
inline constexpr const char* kMsgStillFinishing =
    "Still finishing the last sign-in step. Try again in a moment.";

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
  // Back to a clean identifier step; answers of earlier calls are dropped.
  void Reset();
  // The "Back" link of the code step; answers of earlier calls are dropped.
  void Back();
  void SetStep(LoginStep step);
  // An error or confirmation on the status line; empty clears it.
  void SetStatus(std::string msg, bool err);

  // Cancels the calls and waits for them; nothing starts afterwards.
  void Stop();

  LoginStep Step() const { return step_; }
  // A call of the attempt shown is running.
  bool Loading() const;
  // A call of any attempt is running (tests).
  bool Working() const;
  const std::string& StatusMsg() const { return statusMsg_; }
  bool StatusErr() const { return statusErr_; }
  const auth::LoginIdentifier& Identifier() const { return identifier_; }
  const auth::UserInfo& User() const { return userInfo_; }
  const std::vector<auth::UserStore>& Stores() const { return stores_; }
  const std::vector<auth::StoreGroup>& StoreGroups() const { return storeGroups_; }
  const std::vector<auth::StoreRole>& StoreRoles() const { return storeRoles_; }
  // The code field is disabled while a verification runs.
  bool CodeDisabled() const;
  // Grows each time the code field is to be emptied (a code sent, a
  // verification refused).
  std::uint64_t CodeClears() const { return codeClears_; }
  // Grows with each change of step (the step body's entrance replays).
  std::uint64_t StepChanges() const { return stepChanges_; }

 private:
  // What a verification answers: the code's verdict and, when it held, the
  // staff member's profile.
  struct Verified {
    base::Status Verdict;
    base::Result<auth::UserByUIDResult> Profile = base::Error("not fetched");
  };

  // The subject of this attempt's calls.
  gui::ActionSubject attempt() const;
  // Refused because a call of an earlier attempt still runs: says so.
  void refused();
  void applyProfile(const auth::UserByUIDResult& profile, bool fromVerify);
  void showStores(const std::vector<auth::UserStore>& stores);

  LoginBackend& backend_;
  gui::Frame& frame_;
  base::Logger logger_;

  LoginStep step_ = kStepIdentifier;
  std::string statusMsg_;
  bool statusErr_ = false;
  auth::LoginIdentifier identifier_;
  auth::UserInfo userInfo_;
  std::vector<auth::UserStore> stores_;
  std::vector<auth::StoreGroup> storeGroups_;
  std::vector<auth::StoreRole> storeRoles_;
  std::uint64_t codeClears_ = 0;
  std::uint64_t stepChanges_ = 0;
  // Raised by Back and Reset: the attempt shown.
  std::uint64_t attempt_ = 0;

  gui::Action<void> request_;
  gui::Action<Verified> verify_;
  gui::Action<void> session_;
  gui::Action<auth::UserByUIDResult> storesLoad_;
};

// The sentence of the code request's confirmation for the identifier.
std::string CodeSentMessage(const auth::LoginIdentifier& id);
// The user given to CreateSession for a store: the profile with the role the
// staff member holds there (ids compared as flex ids), or none.
auth::UserInfo UserForStore(const auth::UserInfo& user, const std::vector<auth::StoreRole>& roles,
                            std::string_view storeID);

}  // namespace viza::ui::auth_screen
