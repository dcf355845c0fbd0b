// The device pairing screen shown while the till is not paired: a pairing
// code and a device name are exchanged with the cloud for device
// credentials, which go to the credential store; then the cloud link's
// loops start and the window hears that the till is paired.
//
// The screen reaches the cloud link only through PairingLink, the few
// operations it uses; ConnectPairingLink meets it with the real module.
// Tokens pass from the pairing answer straight to the credential store and
// are never logged or shown.
//
// Thread-safety: Layout runs on the frame task. A pairing attempt is an
// action for the code it sends: busy from the trigger until its answer lands
// on the frame, so a second trigger while it runs starts nothing. The answer
// is shown on the frame only; an answer for a code staff have since retyped
// says which code it was for. Saving the credentials, StartAfterPairing and
// the on-paired callback run on the attempt's task, so a pairing the cloud
// granted is kept whatever the screen shows by then. The destructor cancels
// a running attempt and waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/theme.h"
#include "internal/ui/panel.h"

namespace viza::connect {
class Module;
}  // namespace viza::connect

namespace viza::ui {

inline constexpr std::string_view kDefaultDeviceName = "Brisko Viza";
inline constexpr std::chrono::seconds kPairTimeout{30};
inline constexpr std::chrono::hours kPairedTokenLifetime{1};
inline constexpr float kPairingCardWidthDp = 500;
inline constexpr std::string_view kSetupGuidePath = "/documentation/brisko-viza";

// What the pairing screen uses of the cloud link. Every member may be called
// from the attempt's task.
class PairingLink {
 public:
  virtual ~PairingLink() = default;
  // The till's own device id (the hardware fingerprint of the request).
  virtual std::string DeviceID() = 0;
  // Pair of the API client.
  virtual base::Result<connect::PairResponse> Pair(const base::Context& ctx,
                                                   const connect::PairRequest& req) = 0;
  // Save of the credential store.
  virtual base::Status Save(const base::Context& ctx, const connect::AuthCredentials& creds) = 0;
  virtual void SetDeviceName(const base::Context& ctx, std::string_view name) = 0;
  virtual void StartAfterPairing(const base::Context& ctx) = 0;
  // The staff text for a failed Pair.
  virtual std::string FriendlyPairError(const base::Error& err) = 0;
};

// The link over the real module, which must outlive it.
std::unique_ptr<PairingLink> ConnectPairingLink(connect::Module& module);

// The computer's host name; fails when it cannot be read.
using HostNameFunc = std::function<base::Result<std::string>()>;
using OpenURLFunc = std::function<base::Status(const std::string&)>;

// The public web site's origin of this build, without a trailing slash.
std::string DefaultSiteOrigin();

class SplashScreen final : public Panel {
 public:
  struct Options {
    // Empty: the platform's host name.
    HostNameFunc HostName;
    // Empty: the platform's OpenURL.
    OpenURLFunc OpenURL;
    // Empty: DefaultSiteOrigin().
    std::string SiteOrigin;
    // The logo's PNG bytes; empty means the built-in wide logo.
    std::string_view LogoPNG;
    // How long one attempt may take.
    std::chrono::milliseconds PairTimeout = kPairTimeout;
  };

  // `window` runs the attempts' answers and must outlive the screen, which
  // owns `link`. `appCtx` is the context the cloud link's loops start under after
  // pairing; `onPaired` may be empty.
  SplashScreen(std::unique_ptr<PairingLink> link, gui::Frame& window, base::Logger logger,
               base::Context appCtx, std::function<void()> onPaired, Options options);
  ~SplashScreen() override;
  SplashScreen(const SplashScreen&) = delete;
  SplashScreen& operator=(const SplashScreen&) = delete;

  std::string ID() const override { return "pairing"; }
  std::string Title() const override { return "Pair this device"; }
  std::string Icon() const override { return {}; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;

  // Frame-task views, for the window and tests.
  bool IsPairing() const;
  std::string StatusMsg() const;
  bool StatusErr() const;
  std::string CodeError() const;
  const std::string& DefaultName() const { return defaultName_; }
  components::CodeInput& CodeField() { return codeField_; }
  components::TextField& NameField() { return nameField_; }
  bool LogoDecoded() const { return logoSize_.X > 0; }

  // What a successful attempt gives the screen.
  struct Pairing {
    std::string DeviceID;
    std::string StoreID;
  };

 private:
  // The three triggers meet here, on the frame task.
  void trigger();
  base::Result<Pairing> pair(const base::Context& ctx, const std::string& code, std::string name);
  void answered(gui::Outcome<Pairing> got);
  void redraw();

  gui::Dimensions layoutCard(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutLogo(gui::Context& ctx);
  gui::Dimensions layoutCodeHelp(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutForm(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutLinks(gui::Context& ctx, const gui::Theme& th);

  std::unique_ptr<PairingLink> connectModule_;
  gui::Frame& window_;
  base::Logger logger_;
  gui::ImageRef logoOp_;
  gui::Point logoSize_;
  components::CodeInput codeField_;
  // The card scrolls in it on a window too short for it.
  gui::List cardScroll_;
  components::TextField nameField_;
  gui::Clickable pairBtn_;
  gui::Clickable signUpLink_;
  gui::Clickable docsLink_;
  std::function<void()> onPaired_;
  base::Context appCtx_;
  HostNameFunc hostName_;
  OpenURLFunc openURL_;
  std::string siteOrigin_;
  std::chrono::milliseconds pairTimeout_;
  std::string defaultName_;

  // Frame task only.
  std::string statusMsg_;
  bool statusErr_ = false;
  std::string codeError_;
  // The refusals the cloud link words itself: the status line keeps a place
  // as tall as the longest of them, so one that comes moves nothing.
  std::vector<std::string> fixedRefusals_;
  // What a longer line takes beyond that place, in the last layout: it does
  // not count for the card's centring, so the card lengthens downwards.
  int statusOver_ = 0;

  // The attempt, its subject the code sent; stopped at destruction.
  gui::Action<Pairing> pair_;
};

// The code as sent: blanks removed at both ends, upper case.
std::string PairingCode(std::string_view typed);
// The check of a trimmed code: empty when it is fine, else the field's
// error text. Length counts characters, not bytes.
std::string PairingCodeError(std::string_view code);

std::unique_ptr<SplashScreen> NewSplashScreen(std::unique_ptr<PairingLink> link, gui::Frame& window,
                                              base::Logger logger, base::Context appCtx,
                                              std::function<void()> onPaired,
                                              SplashScreen::Options options = {});
// The same over the real module (through ConnectPairingLink).
std::unique_ptr<SplashScreen> NewSplashScreen(connect::Module& module, gui::Frame& window,
                                              base::Logger logger, base::Context appCtx,
                                              std::function<void()> onPaired,
                                              SplashScreen::Options options = {});

}  // namespace viza::ui
