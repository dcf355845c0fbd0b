/*
 * Draws the pairing screen and runs the pairing of the device with the cloud. Layout reads the
 * clicks first; the button or Enter in a field leads to trigger, which checks the code on the
 * frame task and hands copies of the texts to the action pair_. The action runs pair, which does
 * the slow work against the link and reads only members set at construction. Its outcome returns
 * through answered, which sets the status that the next Layout shows. The link is reached through
 * PairingLink, so the screen does not depend on the module behind it.
 */
#include "internal/ui/splash_screen.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/base/image/image.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/base/utf8.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/module.h"
#include "internal/platform/desktop.h"
#include "internal/platform/sysinfo.h"
#include "internal/ui/brand/brand.h"
#include "internal/ui/centered_card.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

#ifndef VIZA_SITE_ORIGIN
// A build can define another origin, and a single screen can override it through its SiteOrigin
// option, which wins when it is not empty.
#define VIZA_SITE_ORIGIN "https://brisko.app"
#endif

namespace viza::ui {
namespace {

using components::Accent;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Point;
using gui::Spacing;

// Passes each call on to the connect module. It holds only a reference, so the module must outlive
// the link and the screen that owns the link.
class ModuleLink final : public PairingLink {
 public:
  explicit ModuleLink(connect::Module& m) : m_(m) {}
  std::string DeviceID() override { return m_.DeviceID(); }
  base::Result<connect::PairResponse> Pair(const base::Context& ctx,
                                           const connect::PairRequest& req) override {
    return m_.APIClient().Pair(ctx, req);
  }
  base::Status Save(const base::Context& ctx, const connect::AuthCredentials& creds) override {
    return m_.AuthStore().Save(ctx, creds);
  }
  void SetDeviceName(const base::Context& ctx, std::string_view name) override {
    m_.SetDeviceName(ctx, name);
  }
  void StartAfterPairing(const base::Context& ctx) override { m_.StartAfterPairing(ctx); }
  std::string FriendlyPairError(const base::Error& err) override {
    return connect::FriendlyPairError(err);
  }

 private:
  connect::Module& m_;
};

gui::TextStyle Styled(const gui::Theme& th, float sp, int weight, gui::Color color,
                      std::string_view face, gui::TextAlign align = gui::TextAlign::kStart) {
  // An empty face keeps the typeface that KitStyle has chosen.
  gui::TextStyle st = components::KitStyle(th, sp, weight, color, align);
  if (!face.empty()) st.Typeface = std::string(face);
  return st;
}

Dimensions Text(Context& ctx, const gui::Theme& th, const gui::TextStyle& st, std::string_view s) {
  return components::KitLabel(ctx, th, st, s);
}

// The context's full width as its minimum too.
Context FullWidth(const Context& ctx) {
  // Works on a copy, so the caller's constraints stay as they were. Raising the minimum to the
  // maximum makes a child fill the row instead of shrinking to its content.
  Context c = ctx;
  c.Constraints.Min.X = c.Constraints.Max.X;
  return c;
}

// The fallback serves both a failed lookup and a name of nothing but white space, so the result is
// empty only if the fallback is.
std::string HostNameOr(const HostNameFunc& fn, std::string_view fallback) {
  auto name = fn();
  if (!name.ok()) return std::string(fallback);
  std::string trimmed(base::TrimASCIISpace(*name));
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

}  // namespace

std::unique_ptr<PairingLink> ConnectPairingLink(connect::Module& module) {
  return std::make_unique<ModuleLink>(module);
}

std::string DefaultSiteOrigin() { return VIZA_SITE_ORIGIN; }

// Gives the one form in which codes are checked, sent and compared: " k7q2x9 " becomes "K7Q2X9".
// Since answered uses it too, a change of case or outer blanks in the field does not count as
// another code.
std::string PairingCode(std::string_view typed) {
  return base::ToUpperASCII(base::TrimASCIISpace(typed));
}

// Expects a code that PairingCode has already normalised and returns an empty string if it can be
// sent. The length is counted in code points and not in bytes, so "ABCDÉF" passes with 6 although
// it takes 7 bytes in UTF-8.
std::string PairingCodeError(std::string_view code) {
  if (code.empty()) return "Code is required";
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < code.size(); ++n) base::NextCodePoint(code, pos);
  if (n != 6) return "Code must be 6 characters";
  return {};
}

// Takes over the link but keeps only a reference to the window, which must outlive the screen.
// Options left empty are replaced by the platform's host name and URL opener, the default origin
// and the built-in logo.
SplashScreen::SplashScreen(std::unique_ptr<PairingLink> link, gui::Frame& window,
                           base::Logger logger, base::Context appCtx,
                           std::function<void()> onPaired, Options options)
    : connectModule_(std::move(link)),
      window_(window),
      logger_(std::move(logger)),
      onPaired_(std::move(onPaired)),
      appCtx_(std::move(appCtx)),
      hostName_(options.HostName ? std::move(options.HostName) : HostNameFunc(platform::HostName)),
      openURL_(options.OpenURL ? std::move(options.OpenURL) : OpenURLFunc(platform::OpenURL)),
      siteOrigin_(options.SiteOrigin.empty() ? DefaultSiteOrigin() : std::move(options.SiteOrigin)),
      pairTimeout_(options.PairTimeout),
      // The attempt ends itself at pairTimeout_ with the cloud's own words;
      // the action's deadline only ends a hang after that.
      pair_(window, {.Name = "Pairing",
                     .Deadline = options.PairTimeout + std::chrono::seconds(5),
                     .Logger = logger_}) {
  defaultName_ = HostNameOr(hostName_, kDefaultDeviceName);

  const std::string_view png = options.LogoPNG.empty() ? brand::WideLogoPNG() : options.LogoPNG;
  // A picture that does not decode or has no area is no error: logoOp_ stays unset, and layoutLogo
  // then takes no space.
  if (auto img = base::DecodeImage(png); img.ok() && img->width > 0 && img->height > 0) {
    logoOp_ = gui::MakeImage(*img);
    logoSize_ = {img->width, img->height};
  }

  codeField_.Label = "Pairing Code";
  codeField_.Required = true;
  codeField_.ErrorBesideLabel = true;
  codeField_.Length = 6;
  nameField_.Label = "Device Name";
  nameField_.Editor.SingleLine = true;
  nameField_.Editor.Submit = true;
  // The hint repeats the prefilled text, so the name still shows when staff clear the field. An
  // empty field is accepted, and pair then looks the host name up again.
  nameField_.Hint = defaultName_;
  nameField_.Editor.SetText(defaultName_);
  // Enter in either field does the same as the button. The hooks run while the fields are being
  // laid out, which matters for the order of steps in Layout and layoutForm.
  codeField_.OnSubmit = [this] { trigger(); };
  nameField_.OnSubmit = [this] { trigger(); };
  // Collects the wording for these statuses, and below for an error without a status, once at
  // construction. layoutForm measures the texts to keep room for the tallest; a refusal worded at
  // greater length is still shown, and its excess goes into statusOver_.
  for (const int status : {400, 409, 429, 500}) {
    fixedRefusals_.push_back(
        connectModule_->FriendlyPairError(connect::MakeAPIError({.StatusCode = status})));
  }
  fixedRefusals_.push_back(connectModule_->FriendlyPairError(base::Error("no answer")));
}

// The attempt's work and its answer callback both use this object, so the attempt is stopped
// before any member is destroyed.
SplashScreen::~SplashScreen() { pair_.Stop(); }

std::unique_ptr<SplashScreen> NewSplashScreen(std::unique_ptr<PairingLink> link, gui::Frame& window,
                                              base::Logger logger, base::Context appCtx,
                                              std::function<void()> onPaired,
                                              SplashScreen::Options options) {
  return std::make_unique<SplashScreen>(std::move(link), window, std::move(logger),
                                        std::move(appCtx), std::move(onPaired), std::move(options));
}

std::unique_ptr<SplashScreen> NewSplashScreen(connect::Module& module, gui::Frame& window,
                                              base::Logger logger, base::Context appCtx,
                                              std::function<void()> onPaired,
                                              SplashScreen::Options options) {
  return NewSplashScreen(ConnectPairingLink(module), window, std::move(logger), std::move(appCtx),
                         std::move(onPaired), std::move(options));
}

bool SplashScreen::IsPairing() const { return pair_.Busy(); }
std::string SplashScreen::StatusMsg() const { return statusMsg_; }
bool SplashScreen::StatusErr() const { return statusErr_; }
std::string SplashScreen::CodeError() const { return codeError_; }

void SplashScreen::redraw() { window_.Invalidate(); }

void SplashScreen::trigger() {
  // A trigger while an attempt runs (a second click, Enter, the code typed
  // again) is that attempt: the button reads "Pairing...".
  if (pair_.Busy()) return;
  // Cleared before the check, so that the verdict on an earlier attempt does not stand beside a
  // new error at the code field.
  statusMsg_.clear();
  statusErr_ = false;
  // Checked here, on the frame task, so a code that cannot be sent never
  // starts an attempt; the texts are taken here too, so the attempt never
  // reads the editors while the frame edits them.
  const std::string code = PairingCode(codeField_.Text());
  // This also clears the error of an earlier try once the code has the right length, as the result
  // is then empty.
  codeError_ = PairingCodeError(code);
  if (!codeError_.empty()) {
    redraw();
    return;
  }
  std::string name(base::TrimASCIISpace(nameField_.Text()));
  // A new attempt is a new intent even for the same code.
  pair_.Forget();
  // The id of the subject is the normalised code, which answered later compares with the field.
  // The lambda owns its code and name, so staff may go on typing while the attempt runs.
  pair_.Run(
      {code, "Pairing code " + code},
      [this, code, name = std::move(name)](const base::Context& ctx, const std::string&) {
        return pair(ctx, code, name);
      },
      [this](gui::Outcome<Pairing> got) { answered(std::move(got)); });
  // Asks for a frame so that the button turns to "Pairing..." without waiting for further input.
  redraw();
}

// Runs on the frame when the outcome is delivered, not within the attempt, so it may read the code
// field and write the status that Layout draws.
void SplashScreen::answered(gui::Outcome<Pairing> got) {
  redraw();
  if (got.Ok()) {
    statusMsg_.clear();
    statusErr_ = false;
    return;
  }
  // A timeout raised by the action carries an error that still has to be worded for staff. An
  // error returned by pair already holds its final text and is shown as it is.
  std::string msg = got.TimedOut() ? connectModule_->FriendlyPairError(got.Value.error())
                                   : got.Value.error().Message();
  // Staff retyped the code while it was sent: the answer names the code it
  // was for, so it is not read as the verdict on the one shown now.
  if (PairingCode(codeField_.Text()) != got.Subject.ID) msg = "Code " + got.Subject.ID + ": " + msg;
  statusMsg_ = std::move(msg);
  statusErr_ = true;
}

// The order of the steps is the rule to keep. A failed request or a failed save returns early, so
// the link is started and onPaired_ called only when the credentials are stored.
base::Result<SplashScreen::Pairing> SplashScreen::pair(const base::Context& ctx,
                                                       const std::string& code, std::string name) {
  if (name.empty()) {
    // No fallback here: a host name that cannot be read sends no name.
    auto host = hostName_();
    if (host.ok()) name = std::string(base::TrimASCIISpace(*host));
  }

  // One time limit covers the request and the saving together, so what Pair uses up is no longer
  // there for Save.
  base::CancelContext attempt = base::WithTimeout(ctx, pairTimeout_);
  PairingLink& link = *connectModule_;
  const connect::PairRequest req = connect::NewPairRequest(code, link.DeviceID(), name);
  auto resp = link.Pair(attempt.ctx, req);
  if (!resp.ok()) {
    attempt.cancel();
    return base::Error(link.FriendlyPairError(resp.error()));
  }

  const base::Time now = base::Now();
  // The members are filled by position: device id, store id as text, access token, refresh token,
  // expiry and pairing time. Both times use the same now, so they differ by exactly
  // kPairedTokenLifetime.
  const connect::AuthCredentials creds{
      resp->Device.ID,    std::to_string(resp->Device.Store), resp->AccessToken,
      resp->RefreshToken, now + kPairedTokenLifetime,         now};
  if (base::Status st = link.Save(attempt.ctx, creds); !st.ok()) {
    attempt.cancel();
    return base::Error("Failed to save credentials: " + st.error().Message());
  }
  // Keeps the name from the cloud's answer, which may differ from the one sent. The call returns
  // no status, so it cannot turn a stored pairing into a failed one.
  link.SetDeviceName(attempt.ctx, resp->Device.Name);
  attempt.cancel();
  // Only the ids are logged; the tokens in creds must stay out of the log.
  logger_.Info("device paired", {{"device_id", resp->Device.ID}, {"store_id", creds.StoreID}});
  // Gets appCtx_ and not the attempt's context, which has just been cancelled. The link has to go
  // on running after the attempt is over.
  link.StartAfterPairing(appCtx_);
  // Called from the attempt's work and before answered has run, so the callback must not touch the
  // state of the frame directly. It may be left empty.
  if (onPaired_) onPaired_();
  return Pairing{resp->Device.ID, creds.StoreID};
}

Dimensions SplashScreen::Layout(Context& ctx, const gui::Theme& th) {
  // The click is handled before anything is drawn, so an attempt started here already shows as
  // "Pairing..." in this frame.
  if (pairBtn_.Clicked(ctx)) trigger();
  auto open = [&](const std::string& url) {
    // A link that does not open is only logged, and the screen shows no message for it.
    if (base::Status st = openURL_(url); !st.ok())
      logger_.Warn("open link failed", {{"error", st.error()}});
  };
  if (signUpLink_.Clicked(ctx)) open(siteOrigin_ + "/");
  if (docsLink_.Clicked(ctx)) open(siteOrigin_ + std::string(kSetupGuidePath));
  // Copied after the click above and before the field is laid out, so an error from the button
  // shows in this frame. An error from Enter arises during the field's layout and appears with the
  // redraw that trigger asks for.
  codeField_.Error = CodeError();

  // Starts at zero for each frame and is written by the status line while the card is laid out.
  // CenteredCard gets its address because the value does not exist before then.
  statusOver_ = 0;
  return CenteredCard(
      ctx, kPairingCardWidthDp, [&](Context& c) { return layoutCard(c, th); }, 0, &cardScroll_,
      &statusOver_);
}

Dimensions SplashScreen::layoutCard(Context& ctx, const gui::Theme& th) {
  const components::Palette p = components::PaletteFor(th);
  auto column = [&](Context& c) {
    auto logo = [&](Context& k) { return layoutLogo(k); };
    auto title = [&](Context& k) {
      return Text(k, th,
                  Styled(th, 24, components::kWeightRegular, th.Fg, gui::kDisplayFace,
                         gui::TextAlign::kMiddle),
                  "Welcome to Brisko Viza");
    };
    auto line = [&](Context& k) {
      return Text(
          k, th,
          Styled(th, 14, components::kWeightRegular, p.TextSecondary, {}, gui::TextAlign::kMiddle),
          "Connect this device to your store so it can sync your catalog, print, and take orders.");
    };
    // The help box and the form are stretched to the width of the column. Rows without FullWidth
    // keep their own width, and the Flex centres them.
    auto help = [&](Context& k) {
      Context f = FullWidth(k);
      return layoutCodeHelp(f, th);
    };
    auto form = [&](Context& k) {
      Context f = FullWidth(k);
      return layoutForm(f, th);
    };
    auto divider = [&](Context& k) {
      const Point size{k.Constraints.Max.X, k.Dp(1)};
      gui::FillShape(*k.Ops, p.Divider, gui::RectShape(gui::RectOfSize(size)));
      return Dimensions{size, 0};
    };
    auto links = [&](Context& k) { return layoutLinks(k, th); };
    gui::Spacer g32{0, 32}, g8{0, 8}, g20{0, 20}, g24{0, 24}, g24b{0, 24}, g20b{0, 20};
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kMiddle}.Layout(
        c, {gui::Rigid(logo), gui::Rigid(g32), gui::Rigid(title), gui::Rigid(g8), gui::Rigid(line),
            gui::Rigid(g20), gui::Rigid(help), gui::Rigid(g24), gui::Rigid(form), gui::Rigid(g24b),
            gui::Rigid(divider), gui::Rigid(g20b), gui::Rigid(links)});
  };
  auto content = [&](Context& c) { return gui::Inset::Uniform(8).Layout(c, column); };
  return components::Card(ctx, th, content);
}

Dimensions SplashScreen::layoutLogo(Context& ctx) {
  if (!logoOp_ || logoSize_.X <= 0) return {};
  // The logo is at most 200 units wide and narrower if the card is. The height follows the
  // picture's proportions: 400 by 100 drawn 200 pixels wide is 50 high. The check above also keeps
  // the division from having a zero divisor.
  const int w = std::min(ctx.Dp(200), ctx.Constraints.Max.X);
  const int h = int(std::lround(double(w) * logoSize_.Y / logoSize_.X));
  gui::DrawImage(*ctx.Ops, logoOp_, gui::RectF{{0, 0}, {float(w), float(h)}});
  return {{w, h}, 0};
}

Dimensions SplashScreen::layoutCodeHelp(Context& ctx, const gui::Theme& th) {
  const components::Palette p = components::PaletteFor(th);
  auto bg = [&](Context& c) {
    // The accent colour at alpha 18 of 255, about 7%, gives a faint tint behind the steps.
    return gui::FillMinRounded(c, gui::Color{Accent.R, Accent.G, Accent.B, 18}, 10);
  };
  auto body = [&](Context& c) {
    auto column = [&](Context& k) {
      auto head = [&](Context& q) {
        return Text(q, th, Styled(th, 14, components::kWeightSemibold, th.Fg, {}), "Need a code?");
      };
      const gui::TextStyle step = Styled(th, 12, components::kWeightRegular, p.TextSecondary, {});
      auto s1 = [&](Context& q) {
        return Text(q, th, step, "1.  In Brisko Vuzur, open Devices → Viza Devices.");
      };
      auto s2 = [&](Context& q) {
        return Text(q, th, step, "2.  Click “Pair New Device” (Manager or Admin).");
      };
      auto s3 = [&](Context& q) {
        return Text(
            q, th, step,
            "3.  Enter the 6-character code below within 10 minutes. Each code works once.");
      };
      gui::Spacer g8{0, 8}, g4{0, 4}, g4b{0, 4};
      return Flex{Axis::kVertical}.Layout(
          k, {gui::Rigid(head), gui::Rigid(g8), gui::Rigid(s1), gui::Rigid(g4), gui::Rigid(s2),
              gui::Rigid(g4b), gui::Rigid(s3)});
    };
    return gui::Inset::Uniform(14).Layout(c, column);
  };
  return gui::Background(ctx, bg, body);
}

Dimensions SplashScreen::layoutForm(Context& ctx, const gui::Theme& th) {
  auto code = [&](Context& c) {
    Context f = FullWidth(c);
    return codeField_.Layout(f, th);
  };
  auto name = [&](Context& c) {
    Context f = FullWidth(c);
    return nameField_.Layout(f, th);
  };
  auto button = [&](Context& c) {
    Context f = FullWidth(c);
    // Read here, after the fields' own submit hooks of this frame have run.
    return components::PrimaryButton(f, th, pairBtn_, IsPairing() ? "Pairing..." : "Pair Device");
  };
  // Copied before the fields are laid out. Enter handled in a field clears statusMsg_ through
  // trigger, and this frame still draws the line it was measured for; the requested redraw then
  // shows the change.
  const std::string status = StatusMsg();
  const bool statusErr = StatusErr();
  const gui::Color color =
      statusErr ? components::DangerColors(th).Text : components::SuccessColors(th).Text;
  const gui::TextStyle style = Styled(th, 14, components::kWeightRegular, color, {});
  // The kept place, measured at the form's width in a recording that is
  // dropped.
  int place = 0;
  {
    // Text can only be measured by drawing it, so the commands go into a macro that is stopped and
    // never replayed.
    gui::Macro probe = ctx.Ops->Record();
    Context k = FullWidth(ctx);
    // Without a minimum height the result is the text's own height and not one imposed by the
    // parent.
    k.Constraints.Min.Y = 0;
    for (const std::string& t : fixedRefusals_)
      place = std::max(place, Text(k, th, style, t).Size.Y);
    probe.Stop();
  }
  // Keeps the row at least place high, so the card does not jump when a message comes or goes.
  // With place at 40 an empty status gives a row of 40 and no excess, while a text of 60 gives a
  // row of 60 and sets statusOver_ to 20.
  auto statusLine = [&](Context& c) {
    Dimensions d{{c.Constraints.Min.X, 0}, 0};
    if (!status.empty()) d = Text(c, th, style, status);
    statusOver_ = std::max(0, d.Size.Y - place);
    d.Size.Y = std::max(d.Size.Y, place);
    return d;
  };
  gui::Spacer g20{0, 20}, g32{0, 32}, g12{0, 12};
  return Flex{Axis::kVertical}.Layout(
      ctx, {gui::Rigid(code), gui::Rigid(g20), gui::Rigid(name), gui::Rigid(g32),
            gui::Rigid(button), gui::Rigid(g12), gui::Rigid(statusLine)});
}

Dimensions SplashScreen::layoutLinks(Context& ctx, const gui::Theme& th) {
  auto signUp = [&](Context& c) {
    return components::LinkButtonDual(c, th, signUpLink_, "Don't have an account?", "Sign up");
  };
  auto docs = [&](Context& c) {
    return components::LinkButtonWithArrow(c, th, docsLink_, "Setup guide");
  };
  gui::Spacer g12{0, 12};
  return Flex{Axis::kVertical, Spacing::kStart, Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid(signUp), gui::Rigid(g12), gui::Rigid(docs)});
}

}  // namespace viza::ui
