// The full-window sign-in card: an e-mail address or a phone number (with
// its country) asks for a one-time code, the code is verified, and a store
// is chosen when the staff member has more than one; the same card switches
// store while signed in. The steps themselves live in LoginFlow; this is
// their drawing, the fields staff type into, the recent addresses and the
// method switch and country picker (login_controls.cpp).
//
// The window learns of a completed sign-in through the sign-in state and
// "dedoz.user.logged_in", never from the screen.
//
// Thread-safety: the constructor runs before the frame loop; everything
// else, Reset included (the window posts it), belongs to the frame task,
// except Stop (see LoginFlow::Stop). The recent addresses are read on a
// task and land on the frame.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"
#include "internal/modules/auth/identifiers.h"
#include "internal/modules/auth/permissions.h"
#include "internal/ui/components/motion.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/theme.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/auth/login_flow.h"

namespace viza::auth {
class Module;
}  // namespace viza::auth

namespace viza::ui::auth_screen {

inline constexpr float kLoginCardMaxWidthDp = 420;
inline constexpr float kCountryDialogMaxWidthDp = 560;
inline constexpr float kCountryResultsMaxHeightDp = 360;
inline constexpr int kMaxSuggestions = 10;

// One row of the store step, built afresh each frame.
struct storeRow {
  std::string header;  // upper-cased organisation name of a heading row
  auth::UserStore store;
  gui::Clickable* btn = nullptr;
  bool first = false;
};

class LoginScreen final : public Panel, public SignInFlow, public Stoppable {
 public:
  struct Options {
    // The logo's PNG bytes; empty means the built-in wide logo.
    std::string_view LogoPNG;
    // Stands in for the module's sign-in calls (benchmarks); must outlive
    // the screen. Null: the module's.
    LoginBackend* Backend = nullptr;
  };

  // module and window must outlive the screen.
  LoginScreen(auth::Module& module, gui::Frame& window, base::Logger logger, Options options);
  ~LoginScreen() override;
  LoginScreen(const LoginScreen&) = delete;
  LoginScreen& operator=(const LoginScreen&) = delete;

  std::string ID() const override { return "login"; }
  std::string Title() const override { return "Sign in"; }
  std::string Icon() const override { return {}; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void LoadSuggestions() override;
  void ShowStoreSelector() override;
  void Reset() override;
  void Stop() override;

  // Frame-task views for tests.
  const LoginFlow& Flow() const { return flow_; }
  LoginFlow& Flow() { return flow_; }
  const std::string& LoginMethod() const { return loginMethod_; }
  const auth::PhoneCountry& SelectedCountry() const { return selectedCountry_; }
  bool CountryDialogOpen() const { return countryDialogOpen_; }
  const std::vector<std::string>& Suggestions() const { return identifierSuggestions_; }
  const std::vector<auth::PhoneCountry>& Countries() const { return countries_; }
  components::TextField& EmailField() { return emailField_; }
  components::TextField& PhoneField() { return phoneField_; }
  components::TextField& CountrySearch() { return countrySearch_; }
  components::CodeInput& CodeField() { return codeField_; }
  bool LogoDecoded() const { return logoSize_.X > 0; }

  // The sign-in controls.
  void setLoginMethod(std::string_view method);
  void selectInitialCountry();
  void selectCountry(std::string_view code, bool remember);
  void openCountryDialog();
  // Indexes into Countries() matching the search text, in list order.
  std::vector<int> filteredCountryIndexes() const;
  // The rows of the store step.
  std::vector<storeRow> buildStoreRows();
  std::string stepTitle() const;

 private:
  void handleRequestCode();
  void handleVerifyCode();
  void handleInput(gui::Context& ctx);
  void removeSuggestion(std::string email);
  void forgetNext();
  void showSuggestions(std::vector<std::string> emails);
  void syncCodeField();

  gui::Dimensions layoutCard(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutLogo(gui::Context& ctx);
  gui::Dimensions layoutStepDots(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutStepSubtitle(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutIdentifierStep(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutSuggestion(gui::Context& ctx, const gui::Theme& th, std::size_t i);
  gui::Dimensions layoutCodeStep(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutStoreSelectStep(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutStoreCard(gui::Context& ctx, const gui::Theme& th, const storeRow& row);

  // login_controls.cpp
  void handleCountryClicksWithContext(gui::Context& ctx);
  gui::Dimensions layoutMethodSelector(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutMethodSegment(gui::Context& ctx, const gui::Theme& th, bool email);
  gui::Dimensions layoutCountryTrigger(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCountryDialog(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCountryRow(gui::Context& ctx, const gui::Theme& th, int index);
  gui::Dimensions countryCodeBadge(gui::Context& ctx, const gui::Theme& th, std::string_view code);

  auth::Module& authModule_;
  gui::Frame& window_;
  base::Logger logger_;
  std::unique_ptr<LoginBackend> ownBackend_;  // unless one was handed in
  LoginFlow flow_;

  components::Tween entryFX_;
  components::Tween stepFX_;
  std::uint64_t stepSeen_ = 0;
  // The card scrolls in it on a window too short for it.
  gui::List cardScroll_;
  // The status line's height in the last card laid out (0 without one).
  int statusTail_ = 0;
  gui::ImageRef logoOp_;
  gui::Point logoSize_;

  std::string loginMethod_ = auth::kLoginEmail;
  components::TextField emailField_;
  components::TextField phoneField_;
  // When the identifier field was last laid out, and which one: a field
  // shown anew takes the keys at once.
  std::uint64_t fieldFrame_ = 0;
  bool fieldPhone_ = false;
  bool dialogWasOpen_ = false;
  // A refused identifier's message and the text it refused: the message
  // goes once staff change that text.
  std::string refusedMsg_;
  std::string refusedText_;
  gui::Clickable emailMethodBtn_;
  gui::Clickable phoneMethodBtn_;
  gui::Clickable requestBtn_;
  std::vector<std::string> identifierSuggestions_;
  // Deques keep each clickable's address, which is its input tag.
  std::deque<gui::Clickable> suggestionBtns_;
  std::deque<gui::Clickable> suggestionDelBtns_;
  // The addresses are read on a task; one asked for meanwhile follows it.
  std::unique_ptr<gui::Action<std::vector<std::string>>> suggestionsLoad_;
  bool suggestionsAgain_ = false;
  // The chosen country is stored on a task; the last choice made while one
  // is being stored follows it.
  void saveCountry();
  std::unique_ptr<gui::Action<void>> countrySave_;
  // Suggestions removed, deleted in order by one action.
  std::deque<std::string> forgetQueue_;
  std::unique_ptr<gui::Action<void>> forget_;
  std::string countryToSave_;

  std::vector<auth::PhoneCountry> countries_;
  // What the search matches of each country, lower-cased once: the list
  // is fixed after construction and searched twice a frame.
  struct CountryKey {
    std::string name;
    std::string code;
    std::string calling;  // "+44"
  };
  std::vector<CountryKey> countryKeys_;
  auth::PhoneCountry selectedCountry_;
  gui::Clickable countryBtn_;
  bool countryDialogOpen_ = false;
  components::TextField countrySearch_;
  gui::List countryList_;
  std::deque<gui::Clickable> countryBtns_;
  gui::Clickable countryCloseBtn_;
  bool countryBackdrop_ = false;
  bool countryCard_ = false;  // the dialog card's input tag: presses on it are no backdrop's
  bool focusCountrySearch_ = false;

  components::CodeInput codeField_;
  std::uint64_t codeClearsSeen_ = 0;
  gui::Clickable verifyBtn_;
  gui::Clickable backBtn_;
  gui::Clickable resendBtn_;
  gui::Clickable retryBtn_;

  std::deque<gui::Clickable> storeBtns_;
  gui::List storeList_;
};

// Upper case by the root locale's rules (not only ASCII).
std::string UpperCase(std::string_view s);
// A store badge's letter: the name's first character upper-cased, or "?".
std::string BadgeLetter(std::string_view name);

std::unique_ptr<LoginScreen> NewLoginScreen(auth::Module& module, gui::Frame& window,
                                            base::Logger logger, LoginScreen::Options options = {});

}  // namespace viza::ui::auth_screen
