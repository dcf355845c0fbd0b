/*
 * Draws the sign-in card and turns clicks and submits into calls on a LoginFlow, which holds the
 * step, the status line and the store lists. Layout runs once a frame: it takes the input, brings
 * the code field in line with the flow, draws the card for the current step and lays the country
 * dialog over it. Recent sign-ins are read and deleted by separate background actions whose
 * answers come back on the frame. Buttons for stores and suggestions are matched to their data by
 * index, so both sides must keep the same order.
 */
#include "internal/ui/panels/auth/login_screen.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "internal/base/image/image.h"
#include "internal/base/strings.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/prefs.h"
#include "internal/ui/brand/brand.h"
#include "internal/ui/centered_card.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"

namespace viza::ui::auth_screen {
namespace {

using namespace std::chrono_literals;
using components::Accent;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Point;
using gui::Spacing;

gui::Color WithAlpha(gui::Color c, std::uint8_t a) {
  c.A = a;
  return c;
}

// A style at `sp` of the 16-sp base, scaled with the theme's text size.
gui::TextStyle Scaled(const gui::Theme& th, float sp, int weight, gui::Color color,
                      gui::TextAlign align = gui::TextAlign::kStart) {
  // At a theme text size of 16 a 24-sp title is 24; at 20 it becomes 24 * 20 / 16 = 30.
  return components::KitStyle(th, th.TextSize * sp / 16, weight, color, align);
}

// Changes the typeface alone; size, weight, colour and alignment stay as given.
gui::TextStyle Heading(gui::TextStyle st) {
  st.Typeface = std::string(gui::kDisplayFace);
  return st;
}

Dimensions Label(Context& ctx, const gui::Theme& th, const gui::TextStyle& st, std::string_view s) {
  return components::KitLabel(ctx, th, st, s);
}

}  // namespace

// Works on whole characters through ICU, so accented letters are raised too. The result can be
// longer than the input: "ß" becomes "SS".
std::string UpperCase(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int(s.size())));
  // The root locale keeps the result the same on every machine; under a Turkish locale "i" would
  // become "İ".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The letter for a store's round badge: "élan" gives "É", an empty name "?". The character is cut
// out before it is raised, so the result may hold two letters, as "SS" for a name that begins with
// "ß".
std::string BadgeLetter(std::string_view name) {
  if (name.empty()) return "?";
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int(name.size())));
  // The first character, not the first UTF-16 unit.
  std::string first;
  // moveIndex32 gives the end of the first code point: 1 for a plain letter, 2 for one stored as a
  // surrogate pair, such as an emoji, which would otherwise be cut in half.
  u.tempSubString(0, u.moveIndex32(0, 1)).toUTF8String(first);
  return UpperCase(first);
}

// A backend passed in the options is borrowed and must outlive the screen; without one the screen
// makes and owns its own. flow_ is built from *ownBackend_ and logger_, so the class must declare
// both before it. The actions and the field handlers capture this or refer to the window, so the
// screen has to stay at one address and the window must outlive it.
LoginScreen::LoginScreen(auth::Module& module, gui::Frame& window, base::Logger logger,
                         Options options)
    : authModule_(module),
      window_(window),
      logger_(std::move(logger)),
      ownBackend_(options.Backend ? nullptr : NewModuleBackend(module)),
      flow_(options.Backend ? *options.Backend : *ownBackend_, window, logger_),
      suggestionsLoad_(std::make_unique<gui::Action<std::vector<std::string>>>(
          window, gui::ActionOptions{.Name = "Recent sign-ins", .Logger = logger_})),
      countrySave_(std::make_unique<gui::Action<void>>(
          window, gui::ActionOptions{.Name = "Remember the country", .Logger = logger_})),
      forget_(std::make_unique<gui::Action<void>>(
          window, gui::ActionOptions{.Name = "Forget a recent sign-in", .Logger = logger_})) {
  // Both animations start at 0, so the first frames play the entrance.
  entryFX_.Reset(0);
  stepFX_.Reset(0);
  // A logo that can't be decoded or has no area is not an error: logoOp_ stays unset and
  // layoutLogo takes no room. The size check also keeps its division by the width from meeting a
  // zero.
  auto img = base::DecodeImage(options.LogoPNG.empty() ? brand::WideLogoPNG() : options.LogoPNG);
  if (img.ok() && img->width > 0 && img->height > 0) {
    logoOp_ = gui::MakeImage(*img);
    logoSize_ = {img->width, img->height};
  }
  countries_ = auth::SupportedPhoneCountries();
  countryKeys_.reserve(countries_.size());
  for (const auth::PhoneCountry& c : countries_) {
    // Lower-case name, lower-case code and the calling code with its plus, such as "+44", prepared
    // once. Entry i belongs to countries_[i], so the two lists must be filled in step.
    countryKeys_.push_back({base::ToLowerASCII(c.Name), base::ToLowerASCII(c.Code),
                            "+" + std::to_string(c.CallingCode)});
  }

  emailField_.Label = "Email address";
  emailField_.Hint = "you@yourshop.com";
  emailField_.Editor.SingleLine = true;
  emailField_.Editor.Submit = true;
  emailField_.Editor.InputHint = gui::InputHint::kEmail;
  // Submitting the field takes the same path as the "Send code" button, including its check for a
  // running call.
  emailField_.OnSubmit = [this] { handleRequestCode(); };

  phoneField_.Label = "Phone number";
  phoneField_.Editor.SingleLine = true;
  phoneField_.Editor.Submit = true;
  phoneField_.Editor.InputHint = gui::InputHint::kTelephone;
  phoneField_.OnSubmit = [this] { handleRequestCode(); };

  countrySearch_.Label = "Search countries";
  countrySearch_.Hint = "Country name, code, or calling code";
  countrySearch_.Editor.SingleLine = true;
  countrySearch_.Editor.InputHint = gui::InputHint::kText;

  codeField_.Label = "Verification code";
  codeField_.Length = 6;
  codeField_.OnSubmit = [this] { handleVerifyCode(); };

  selectInitialCountry();
}

LoginScreen::~LoginScreen() { Stop(); }

// The answers of these actions use the screen, so they have to be stopped before it goes. The
// destructor calls this as well, so it runs a second time for an owner who stopped the screen
// earlier.
void LoginScreen::Stop() {
  flow_.Stop();
  suggestionsLoad_->Stop();
  countrySave_->Stop();
  forget_->Stop();
}

std::unique_ptr<LoginScreen> NewLoginScreen(auth::Module& module, gui::Frame& window,
                                            base::Logger logger, LoginScreen::Options options) {
  return std::make_unique<LoginScreen>(module, window, std::move(logger), options);
}

// LoginStep is a plain int, so default serves the identifier step and would also take a value
// outside the three.
std::string LoginScreen::stepTitle() const {
  switch (flow_.Step()) {
    case kStepCode:
      return "Enter code";
    case kStepStore:
      return "Select store";
    default:
      return "Sign in";
  }
}

// ---- Actions ----------------------------------------------------------------

void LoginScreen::handleRequestCode() {
  // Serves the send button, the fields' submit and "Resend code". A resend therefore parses the
  // field again instead of reusing the flow's identifier. Returning before the parse leaves the
  // text untouched while a call runs.
  if (flow_.Loading()) return;
  // The Result needs some value to start with; both branches below replace this error.
  base::Result<auth::LoginIdentifier> id = base::Error(auth::kEmailRequired);
  if (loginMethod_ == auth::kLoginPhone) {
    auto parsed = auth::ParsePhoneIdentifier(phoneField_.Text(), selectedCountry_.Code);
    if (parsed.ok()) {
      // The parser answers the identifier together with the country it settled on. The screen
      // takes that country over, then rewrites the field in its national form, so what staff see
      // matches the number the code goes to.
      selectCountry(parsed->second, true);
      phoneField_.Editor.SetText(auth::NationalPhoneDisplay(parsed->first.Value, parsed->second));
      id = parsed->first;
    } else {
      id = parsed.error();
    }
  } else {
    id = auth::ParseEmailIdentifier(emailField_.Text());
    if (id.ok()) emailField_.Editor.SetText(id->Value);
  }
  if (!id.ok()) {
    // The message and the text that caused it are kept together: Layout compares them with the
    // field later and takes the message away once the text has changed.
    refusedMsg_ = auth::FriendlyLoginValidationError(id.error());
    refusedText_ = loginMethod_ == auth::kLoginPhone ? phoneField_.Text() : emailField_.Text();
    flow_.SetStatus(refusedMsg_, true);
    return;
  }
  flow_.RequestCode(*id);
}

void LoginScreen::handleVerifyCode() {
  if (flow_.Loading()) return;
  flow_.VerifyCode(codeField_.Text());
  // syncCodeField sets this too, but from Layout; setting it here closes the field at once. An
  // empty code starts no verification, so the field stays open for typing.
  codeField_.Disabled = flow_.CodeDisabled();
}

void LoginScreen::ShowStoreSelector() { flow_.ShowStoreSelector(); }

// The flow is reset first, so that syncCodeField reads its new state. The store buttons are
// dropped because their positions belong to the old list; buildStoreRows makes new ones. The
// chosen sign-in method and country stay as they are.
void LoginScreen::Reset() {
  flow_.Reset();
  countryDialogOpen_ = false;
  emailField_.Editor.SetText("");
  phoneField_.Editor.SetText("");
  syncCodeField();
  storeBtns_.clear();
  LoadSuggestions();
  window_.Invalidate();
}

// Reads the recent addresses in the background. Without a repository the list stays as it was, and
// a failed read is logged and keeps the old list too.
void LoginScreen::LoadSuggestions() {
  auto repo = authModule_.RecentEmails();
  if (!repo) return;
  if (suggestionsLoad_->Busy()) {
    // However many reloads are asked for during a read, they become a single one, begun when the
    // running read answers.
    suggestionsAgain_ = true;
    return;
  }
  suggestionsLoad_->Run(
      {"recent_emails", "Recent sign-ins"},
      [repo](const base::Context& ctx, const std::string&) { return repo->Search(ctx, ""); },
      [this](gui::Outcome<std::vector<std::string>> got) {
        if (got.Ok()) {
          showSuggestions(std::move(got.Value).value());
        } else {
          logger_.Warn("failed to load recent emails", {{"error", got.Value.error()}});
        }
        // The flag is lowered before the reload starts, so one request leads to one more read and
        // not to an endless chain. It is honoured after a failed read as well.
        if (std::exchange(suggestionsAgain_, false)) LoadSuggestions();
      });
}

void LoginScreen::showSuggestions(std::vector<std::string> emails) {
  // The list is cut to kMaxSuggestions before the buttons are sized, so all three lists have the
  // same length and position i means the same address in each.
  identifierSuggestions_ = std::move(emails);
  if (identifierSuggestions_.size() > std::size_t(kMaxSuggestions)) {
    identifierSuggestions_.resize(kMaxSuggestions);
  }
  // Cleared before the resize so that a button begins afresh and no hover or press carries over
  // from the address that stood at its place.
  suggestionBtns_.clear();
  suggestionDelBtns_.clear();
  suggestionBtns_.resize(identifierSuggestions_.size());
  suggestionDelBtns_.resize(identifierSuggestions_.size());
}

// Takes the address by value, as the suggestion list may be replaced while the removal waits its
// turn. Deletes go through a queue because forget_ runs one at a time.
void LoginScreen::removeSuggestion(std::string email) {
  if (!authModule_.RecentEmails()) return;
  forgetQueue_.push_back(std::move(email));
  forgetNext();
}

// Deletes the oldest removal asked for; its answer starts the next, then
// reads the list again.
void LoginScreen::forgetNext() {
  auto repo = authModule_.RecentEmails();
  // With a delete running there is nothing to do: its answer calls back here while the queue still
  // holds something.
  if (!repo || forgetQueue_.empty() || forget_->Busy()) return;
  const std::string email = forgetQueue_.front();
  forget_->Run(
      {email, "Recent sign-in"},
      [repo, email](const base::Context& ctx, const std::string&) {
        return repo->Delete(ctx, email);
      },
      [this](gui::Outcome<void>) {
        // The entry leaves the queue when its delete answers, whether that worked or not, so a
        // failure can't block those behind it. With a and b queued: a is deleted and popped, b is
        // deleted and popped, then the list is read once. The chain relies on forget_ being idle
        // again when its answer runs.
        forgetQueue_.pop_front();
        if (!forgetQueue_.empty()) {
          forgetNext();
          return;
        }
        LoadSuggestions();
      });
}

// The code field follows the flow: emptied when a code is sent or refused,
// disabled while a verification runs.
void LoginScreen::syncCodeField() {
  // The flow counts its clears and the screen remembers the last count it acted on, so a clear is
  // carried out once, and two between frames empty the field once.
  if (flow_.CodeClears() != codeClearsSeen_) {
    codeClearsSeen_ = flow_.CodeClears();
    codeField_.Clear();
  }
  codeField_.Disabled = flow_.CodeDisabled();
}

// Flattens the store groups into list rows. Headings appear when there is more than one group:
// Acme with Alpha and Beta plus an independent Zulu gives five rows, where the stores use buttons
// 0, 1 and 2. handleInput reads button i as Stores()[i], so the groups must list the stores in
// that same order.
std::vector<storeRow> LoginScreen::buildStoreRows() {
  std::vector<storeRow> rows;
  const auto& groups = flow_.StoreGroups();
  // Grown before the loop takes addresses of the buttons, as a later resize could move them and
  // leave the rows' btn pointers dangling. It is not shrunk here, so surplus buttons may remain
  // after a shorter list arrives.
  if (storeBtns_.size() < flow_.Stores().size()) storeBtns_.resize(flow_.Stores().size());
  std::size_t n = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (groups.size() > 1) {
      // The last value marks the topmost heading, which gets no gap above it.
      rows.push_back(storeRow{UpperCase(groups[g].OrgName), {}, nullptr, g == 0});
    }
    for (const auth::UserStore& s : groups[g].Stores) {
      // Keeps the index inside the button list should the groups hold more stores than Stores()
      // does.
      if (n >= storeBtns_.size()) break;
      rows.push_back(storeRow{{}, s, &storeBtns_[n++], false});
    }
  }
  return rows;
}

// ---- The frame ----------------------------------------------------------------

void LoginScreen::handleInput(Context& ctx) {
  if (countryDialogOpen_) {
    for (const gui::Event& e : ctx.Events(&countryBackdrop_)) {
      const auto* p = std::get_if<gui::PointerEvent>(&e);
      // Closes on the release rather than the press, and not when the pointer was dragged off the
      // backdrop first.
      if (p != nullptr && p->Kind == gui::PointerKind::kRelease && p->Inside) {
        countryDialogOpen_ = false;
        window_.Invalidate();
      }
    }
    // Escape is asked for while the dialog is open and at no other time, so it stays free for the
    // rest of the window.
    static const gui::KeyFilter escape[] = {{std::string(gui::kKeyEscape)}};
    for (const gui::KeyEvent& k : ctx.KeyEvents(escape)) {
      if (k.State == gui::KeyState::kPress) {
        countryDialogOpen_ = false;
        window_.Invalidate();
      }
    }
  }
  // Presses on the card are the card's: they close nothing.
  for (const gui::Event& e : ctx.Events(&countryCard_)) (void)e;
  // The focus request is used up once; repeating it each frame would keep pulling the focus back
  // to the search field.
  if (focusCountrySearch_ && countryDialogOpen_) {
    focusCountrySearch_ = false;
    countrySearch_.Editor.Focus();
  }

  while (requestBtn_.Clicked(ctx)) handleRequestCode();
  while (verifyBtn_.Clicked(ctx)) handleVerifyCode();
  while (backBtn_.Clicked(ctx)) flow_.Back();
  while (resendBtn_.Clicked(ctx)) handleRequestCode();
  while (emailMethodBtn_.Clicked(ctx)) setLoginMethod(auth::kLoginEmail);
  while (phoneMethodBtn_.Clicked(ctx)) setLoginMethod(auth::kLoginPhone);
  while (countryBtn_.Clicked(ctx)) openCountryDialog();
  while (countryCloseBtn_.Clicked(ctx)) {
    countryDialogOpen_ = false;
    window_.Invalidate();
  }
  handleCountryClicksWithContext(ctx);
  while (retryBtn_.Clicked(ctx)) flow_.ShowStoreSelector();

  for (std::size_t i = 0; i < storeBtns_.size(); ++i) {
    while (storeBtns_[i].Clicked(ctx)) {
      // storeBtns_ can be longer than the store list, so a click past the end is taken off the
      // button and dropped.
      if (i >= flow_.Stores().size()) continue;
      // A copy, so that the flow isn't handed a reference into the very list it may replace while
      // signing in.
      const auth::UserStore store = flow_.Stores()[i];
      flow_.SelectStore(store);
    }
  }
  for (std::size_t i = 0; i < suggestionBtns_.size(); ++i) {
    while (suggestionBtns_[i].Clicked(ctx)) {
      if (i >= identifierSuggestions_.size()) continue;
      // Picking a recent address just fills the field, with the caret behind the last character;
      // no code is sent until staff ask for it.
      emailField_.Editor.SetText(identifierSuggestions_[i]);
      const int end = emailField_.Editor.Len();
      emailField_.Editor.SetCaret(end, end);
    }
  }
  for (std::size_t i = 0; i < suggestionDelBtns_.size(); ++i) {
    while (suggestionDelBtns_[i].Clicked(ctx)) {
      // The lists don't change during this loop: the row goes away when the delete and the reload
      // after it have answered, in a later frame.
      if (i < identifierSuggestions_.size()) removeSuggestion(identifierSuggestions_[i]);
    }
  }
}

Dimensions LoginScreen::Layout(Context& ctx, const gui::Theme& th) {
  // Input comes before the drawing, so a click that changes the step or the status shows in this
  // same frame. syncCodeField must follow it and precede the card, or the code field would be
  // drawn with a state one frame old.
  handleInput(ctx);
  syncCodeField();
  if (flow_.StepChanges() != stepSeen_) {
    stepSeen_ = flow_.StepChanges();
    stepFX_.Reset(0);
  }

  const Point area = ctx.Constraints.Max;
  const float v = entryFX_.Value(ctx, 1, 220ms);
  // The card starts 10 dp low and rises into place: at v = 0.5 it is 5 dp down, at 1 it rests.
  const int slide = gui::RoundPx(ctx.Metric.DpF(10) * (1 - v));
  auto card = [&](Context& c) { return layoutCard(c, th); };
  if (flow_.Step() == kStepStore) {
    // The store list scrolls inside the card, which takes the height the
    // window's margins leave.
    const int width = std::min(ctx.Dp(kLoginCardMaxWidthDp), area.X);
    // A low window gets a smaller margin: at 400 px high it is at most 50 on either side, which
    // leaves the card three quarters of the height or more.
    const int margin = std::min(ctx.Dp(kCardMarginDp), area.Y / 8);
    Context cc = ctx;
    cc.Constraints = gui::Constraints::Exact({width, std::max(0, area.Y - 2 * margin)});
    // Recorded first and drawn afterwards, because centring needs the laid-out width.
    gui::Macro m = ctx.Ops->Record();
    const Dimensions laid = card(cc);
    const gui::CallOp call = m.Stop();
    gui::OpStack off = gui::PushOffset(*ctx.Ops, {(area.X - laid.Size.X) / 2, margin + slide});
    call.Add(*ctx.Ops);
    off.Pop();
  } else {
    // A status line that comes or goes lengthens the card downwards: the
    // button staff just pressed stays under the pointer.
    CenteredCard(ctx, kLoginCardMaxWidthDp, card, slide, &cardScroll_, &statusTail_);
  }

  // After the field has taken this frame's typing.
  if (!refusedMsg_.empty()) {
    // Takes a refusal's message away once staff edit the text it was about: with "abc" refused,
    // typing "abcd" clears the status line. If the flow has put up another message meanwhile, that
    // one stays and the refusal is simply forgotten.
    const std::string text =
        loginMethod_ == auth::kLoginPhone ? phoneField_.Text() : emailField_.Text();
    if (flow_.StatusMsg() != refusedMsg_) {
      refusedMsg_.clear();
    } else if (text != refusedText_) {
      refusedMsg_.clear();
      flow_.SetStatus({}, false);
    }
  }

  // Drawn last so that it lies over the card, and given the whole window.
  if (countryDialogOpen_) {
    Context dc = ctx;
    dc.Constraints = gui::Constraints::Exact(area);
    layoutCountryDialog(dc, th);
  }
  return {area, 0};
}

Dimensions LoginScreen::layoutCard(Context& ctx, const gui::Theme& th) {
  const bool fill = flow_.Step() == kStepStore;
  // Back to zero at each layout, and set again below when there is a status line. Layout hands its
  // address to CenteredCard, so an old value would count a line that is no longer shown.
  statusTail_ = 0;
  auto column = [&](Context& c) {
    auto logo = [&](Context& k) { return layoutLogo(k); };
    auto title = [&](Context& k) {
      return Label(k, th,
                   Heading(Scaled(th, 24, components::kWeightSemibold,
                                  components::P(th).TextPrimary, gui::TextAlign::kMiddle)),
                   stepTitle());
    };
    auto subtitle = [&](Context& k) { return layoutStepSubtitle(k, th); };
    auto dots = [&](Context& k) { return layoutStepDots(k, th); };
    auto body = [&](Context& k) {
      // Each change of step slides the new body in from 6 dp to the right over 160 ms; Layout
      // restarts the value.
      const float sv = stepFX_.Value(k, 1, 160ms);
      const int shift = gui::RoundPx(k.Metric.DpF(6) * (1 - sv));
      Context b = k;
      b.Constraints.Min.X = b.Constraints.Max.X;
      if (fill) b.Constraints.Min.Y = b.Constraints.Max.Y;
      auto inner = [&](Context& q) {
        switch (flow_.Step()) {
          case kStepCode:
            return layoutCodeStep(q, th);
          case kStepStore:
            return layoutStoreSelectStep(q, th);
          default:
            return layoutIdentifierStep(q, th);
        }
      };
      const Dimensions d = gui::AtOffset(b, {shift, 0}, inner);
      // Reports the width without the slide, so the card keeps its size while the body moves.
      return Dimensions{b.Constraints.Constrain({b.Constraints.Max.X, d.Size.Y}), 0};
    };
    auto status = [&](Context& k) {
      k.Constraints.Min.X = k.Constraints.Max.X;
      const Dimensions d = gui::Inset{16, 0, 0, 0}.Layout(k, [&](Context& q) {
        return components::StatusBanner(
            q, th, flow_.StatusErr() ? components::ToneDanger : components::ToneSuccess,
            flow_.StatusMsg(), "", std::nullopt);
      });
      statusTail_ = d.Size.Y;
      return d;
    };
    gui::Spacer g20a{0, 20}, g6{0, 6}, g20b{0, 20}, g20c{0, 20};
    std::vector<gui::FlexChild> rows{gui::Rigid(logo), gui::Rigid(g20a),     gui::Rigid(title),
                                     gui::Rigid(g6),   gui::Rigid(subtitle), gui::Rigid(g20b),
                                     gui::Rigid(dots), gui::Rigid(g20c)};
    // On the store step the body takes the height the other rows leave, and the list scrolls
    // within it. Elsewhere it has its own height and the card grows with it.
    rows.push_back(fill ? gui::Flexed(1, body) : gui::Rigid(body));
    if (!flow_.StatusMsg().empty()) rows.push_back(gui::Rigid(status));
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kMiddle}.Layout(c, rows);
  };
  auto content = [&](Context& c) {
    if (fill) c.Constraints.Min.Y = c.Constraints.Max.Y;
    return gui::Inset::Uniform(8).Layout(c, column);
  };
  return components::Card(ctx, th, content);
}

Dimensions LoginScreen::layoutLogo(Context& ctx) {
  if (!logoOp_ || logoSize_.X <= 0) return {};
  const int w = std::min(ctx.Dp(136), ctx.Constraints.Max.X);
  // Keeps the picture's proportions: a 400 by 100 logo drawn 136 px wide becomes 136 * 100 / 400 =
  // 34 px high.
  const int h = int(std::lround(double(w) * logoSize_.Y / logoSize_.X));
  gui::DrawImage(*ctx.Ops, logoOp_, gui::RectF{{0, 0}, {float(w), float(h)}});
  return {{w, h}, 0};
}

Dimensions LoginScreen::layoutStepDots(Context& ctx, const gui::Theme& th) {
  gui::Color rest = components::P(th).TextTertiary;
  // Dims the inactive dots to two fifths of their own opacity: 255 becomes 102.
  rest.A = std::uint8_t(rest.A * 102 / 255);
  const int d = ctx.Dp(8);
  const int gap = ctx.Dp(8);
  for (int i = 0; i < 3; ++i) {
    const float x = float(i * (d + gap));
    // The step's number is the dot's position, so the steps must stay 0, 1 and 2 in the order
    // staff meet them.
    gui::Color c = i == flow_.Step() ? Accent : rest;
    gui::FillShape(*ctx.Ops, c,
                   gui::RoundedRectShape(gui::RectF{{x, 0}, {x + float(d), float(d)}}, d / 2.f));
  }
  return {{3 * d + 2 * gap, d}, 0};
}

Dimensions LoginScreen::layoutStepSubtitle(Context& ctx, const gui::Theme& th) {
  const components::Palette p = components::P(th);
  const gui::TextStyle st =
      Scaled(th, 14, components::kWeightRegular, p.TextSecondary, gui::TextAlign::kMiddle);
  switch (flow_.Step()) {
    case kStepCode: {
      // Both parts at their own width: the column centres the line.
      const gui::TextStyle leadSt = Scaled(th, 14, components::kWeightRegular, p.TextSecondary);
      auto lead = [&](Context& k) {
        k.Constraints.Min.X = 0;
        return Label(k, th, leadSt, "We sent a code to");
      };
      auto gap = gui::Spacer{4, 0};
      auto value = [&](Context& k) {
        k.Constraints.Min.X = 0;
        return Label(k, th, Scaled(th, 14, components::kWeightSemibold, p.TextPrimary),
                     flow_.Identifier().Value);
      };
      // One line where both fit, else the address centred under the lead,
      // wrapping at the card's width rather than in the room beside it.
      gui::Macro probe = ctx.Ops->Record();
      Context free = ctx;
      // So wide a limit that neither part wraps, which gives their natural widths. The recording
      // is never added to the frame, so the measuring draws nothing.
      free.Constraints = gui::Constraints{{0, 0}, {1 << 20, ctx.Constraints.Max.Y}};
      // With a lead of 120, a gap of 4 and an address of 200 the line needs 324: it stays on one
      // line in a card 340 wide and is stacked in one 300 wide.
      const int wide = lead(free).Size.X + ctx.Dp(4) + value(free).Size.X;
      (void)probe.Stop();
      if (wide <= ctx.Constraints.Max.X) {
        return Flex{Axis::kHorizontal, Spacing::kCenter, Alignment::kBaseline}.Layout(
            ctx, {gui::Rigid(lead), gui::Rigid(gap), gui::Rigid(value)});
      }
      auto centredLead = [&](Context& k) { return Label(k, th, st, "We sent a code to"); };
      auto centredValue = [&](Context& k) {
        return Label(
            k, th,
            Scaled(th, 14, components::kWeightSemibold, p.TextPrimary, gui::TextAlign::kMiddle),
            flow_.Identifier().Value);
      };
      auto g2 = gui::Spacer{0, 2};
      ctx.Constraints.Min.X = ctx.Constraints.Max.X;
      return Flex{Axis::kVertical, Spacing::kStart, Alignment::kMiddle}.Layout(
          ctx, {gui::Rigid(centredLead), gui::Rigid(g2), gui::Rigid(centredValue)});
    }
    case kStepStore:
      return Label(ctx, th, st, "Choose which store to work in");
    default:
      return Label(ctx, th, st,
                   loginMethod_ == auth::kLoginPhone
                       ? "Enter your phone number to receive a sign-in code by text message"
                       : "Enter your email address to receive a sign-in code");
  }
}

Dimensions LoginScreen::layoutIdentifierStep(Context& ctx, const gui::Theme& th) {
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  const bool phone = loginMethod_ == auth::kLoginPhone;
  auto selector = [&](Context& k) { return layoutMethodSelector(k, th); };
  auto field = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    // Shown anew (the screen or the step just opened, the method switched,
    // the country dialog closed): typing goes to the field at once.
    const bool anew = fieldFrame_ == 0 || k.FrameSerial() > fieldFrame_ + 1 ||
                      fieldPhone_ != phone || (dialogWasOpen_ && !countryDialogOpen_);
    // Focus is given when the field appears and not on every frame, which would take it from any
    // other control. Last drawn in frame 41 and now in 43, the field counts as new; in 42 it does
    // not. While the country dialog is open the focus belongs to its search, so it returns here
    // once that closes.
    if (anew && !countryDialogOpen_) (phone ? phoneField_ : emailField_).Editor.Focus();
    // Updated after the test above, which compares this frame with the one remembered.
    fieldFrame_ = k.FrameSerial();
    fieldPhone_ = phone;
    dialogWasOpen_ = countryDialogOpen_;
    if (phone) {
      // Set again before each phone layout because it holds the theme by reference, which is good
      // for this frame alone.
      phoneField_.Leading = [this, &th](Context& q) { return layoutCountryTrigger(q, th); };
      return phoneField_.Layout(k, th);
    }
    return emailField_.Layout(k, th);
  };
  auto button = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return components::PrimaryButton(k, th, requestBtn_,
                                     flow_.Loading() ? "Sending…" : "Send code");
  };
  gui::Spacer g16{0, 16}, g8{0, 8}, g16b{0, 16};
  std::vector<std::function<Dimensions(Context&)>> suggestions;
  std::vector<gui::FlexChild> rows{gui::Rigid(selector), gui::Rigid(g16), gui::Rigid(field)};
  if (!phone && !identifierSuggestions_.empty()) {
    rows.push_back(gui::Rigid(g8));
    // Filled completely before the loop below passes the entries on, and reserved up front, so no
    // entry moves after a row was made from it.
    suggestions.reserve(identifierSuggestions_.size());
    for (std::size_t i = 0; i < identifierSuggestions_.size() && i < suggestionBtns_.size(); ++i) {
      suggestions.emplace_back([this, &th, i](Context& k) {
        return gui::Inset{i == 0 ? 0.f : 4.f, 0, 0, 0}.Layout(
            k, [&](Context& q) { return layoutSuggestion(q, th, i); });
      });
    }
    for (auto& s : suggestions) rows.push_back(gui::Rigid(s));
  }
  rows.push_back(gui::Rigid(g16b));
  rows.push_back(gui::Rigid(button));
  return Flex{Axis::kVertical}.Layout(ctx, rows);
}

Dimensions LoginScreen::layoutSuggestion(Context& ctx, const gui::Theme& th, std::size_t i) {
  gui::Clickable& btn = suggestionBtns_[i];
  const components::Palette p = components::P(th);
  const Point size{ctx.Constraints.Max.X, ctx.Dp(52)};
  // The remove button lies over the row's right end, above its area; the
  // address ends before it.
  auto dismiss = [&](Context& k) {
    return components::DismissButton(k, th, suggestionDelBtns_[i], "Remove recent sign-in", true);
  };
  // The remove button is laid out before the row because the text must end short of it, yet drawn
  // after it so that it lies on top. One recording serves both.
  gui::Macro mm = ctx.Ops->Record();
  Context measure = ctx;
  measure.Constraints = gui::Constraints{{0, 0}, size};
  const Dimensions dd = dismiss(measure);
  const gui::CallOp call = mm.Stop();
  // In a 400 px row with a 32 px button and 1 px to the dp this is 400 - 32 - 4 = 364.
  const int dismissAt = size.X - dd.Size.X - ctx.Dp(4);
  auto face = [&](Context& c) {
    c.Constraints = gui::Constraints::Exact(size);
    gui::FillShape(*c.Ops,
                   btn.Hovered() ? components::RaisedRowHoverBg(th) : components::RaisedRowBg(th),
                   gui::RoundedRectShape(gui::RectOfSize(size), float(c.Dp(10))));
    auto text = [&](Context& k) {
      // Its own height, so the row centres it.
      k.Constraints.Min.Y = 0;
      gui::TextStyle st = Scaled(th, 14, components::kWeightRegular, p.TextSecondary);
      st.MaxLines = 1;
      return Label(k, th, st, identifierSuggestions_[i]);
    };
    // Inset wants dp, so the pixels are divided by the size of one dp. In the example above the
    // text keeps clear of 36 + 8 = 44 dp on the right.
    const float right = std::max(0.f, float(size.X - dismissAt) / c.Metric.DpF(1) + 8);
    return gui::Inset{0, right, 0, 14}.Layout(c, [&](Context& k) {
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
          k, {gui::Flexed(1, text)});
    });
  };
  Context cc = ctx;
  cc.Constraints = gui::Constraints::Exact(size);
  btn.Layout(cc, face, identifierSuggestions_[i]);
  gui::OpStack o = gui::PushOffset(*ctx.Ops, {dismissAt, (size.Y - dd.Size.Y) / 2});
  call.Add(*ctx.Ops);
  o.Pop();
  return {size, 0};
}

Dimensions LoginScreen::layoutCodeStep(Context& ctx, const gui::Theme& th) {
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  auto code = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return codeField_.Layout(k, th);
  };
  auto button = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return components::PrimaryButton(k, th, verifyBtn_,
                                     flow_.Loading() ? "Verifying…" : "Verify code");
  };
  auto divider = [&](Context& k) { return components::Divider(k, th); };
  auto links = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    auto back = [&](Context& q) { return components::LinkButton(q, th, backBtn_, "Back"); };
    auto resend = [&](Context& q) {
      return components::LinkButton(q, th, resendBtn_, "Resend code");
    };
    return Flex{Axis::kHorizontal, Spacing::kSpaceBetween, Alignment::kMiddle}.Layout(
        k, {gui::Rigid(back), gui::Rigid(resend)});
  };
  gui::Spacer g20{0, 20}, g16{0, 16}, g12{0, 12};
  return Flex{Axis::kVertical}.Layout(
      ctx, {gui::Rigid(code), gui::Rigid(g20), gui::Rigid(button), gui::Rigid(g16),
            gui::Rigid(divider), gui::Rigid(g12), gui::Rigid(links)});
}

Dimensions LoginScreen::layoutStoreSelectStep(Context& ctx, const gui::Theme& th) {
  const components::Palette p = components::P(th);
  // Built afresh for each layout: the rows point into storeBtns_ and must not be kept beyond it.
  std::vector<storeRow> rows = buildStoreRows();
  auto element = [&](Context& k, int i) -> Dimensions {
    const storeRow& r = rows[std::size_t(i)];
    k.Constraints.Min.X = k.Constraints.Max.X;
    // The last row has no gap below it, so the list ends flush.
    const bool last = i + 1 == int(rows.size());
    if (!r.header.empty()) {
      gui::TextStyle st =
          Heading(components::KitStyle(th, 11, components::kWeightSemibold, p.TextTertiary));
      return gui::Inset{r.first ? 0.f : 16.f, 0, last ? 0.f : 8.f, 4}.Layout(
          k, [&](Context& q) { return Label(q, th, st, r.header); });
    }
    return gui::Inset{0, 0, last ? 0.f : 8.f, 0}.Layout(
        k, [&](Context& q) { return layoutStoreCard(q, th, r); });
  };
  auto list = [&](Context& k) {
    // The list reaches into the card's inset by the scrollbar's gutter, so
    // the thumb runs there and the cards keep the column's width.
    const int width = k.Constraints.Max.X;
    Context wide = k;
    wide.Constraints.Min.X = wide.Constraints.Max.X = width + k.Dp(gui::kScrollbarGutterDp);
    const Dimensions d = storeList_.Layout(wide, int(rows.size()), [&](Context& e, int i) {
      return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
          e, [&](Context& q) { return element(q, i); });
    });
    // Reports the column's own width, leaving out the gutter the list was widened by, so the
    // layout around it doesn't shift.
    return Dimensions{{width, d.Size.Y}, d.Baseline};
  };
  auto busy = [&](Context& k) {
    return gui::Inset{8, 0, 0, 0}.Layout(k, [&](Context& q) {
      q.Constraints.Min.X = q.Constraints.Max.X;
      return Label(
          q, th,
          Scaled(th, 14, components::kWeightRegular, p.TextSecondary, gui::TextAlign::kMiddle),
          "Creating session…");
    });
  };
  // A switch whose list could not be loaded would otherwise leave no way on.
  auto retry = [&](Context& k) {
    return gui::Inset{8, 0, 0, 0}.Layout(
        k, [&](Context& q) { return components::LinkButton(q, th, retryBtn_, "Try again"); });
  };
  std::vector<gui::FlexChild> children{gui::Flexed(1, list)};
  if (flow_.Loading()) children.push_back(gui::Rigid(busy));
  // Offered when nothing is running and there are no rows. After a failed switch that kept the
  // earlier stores, those can still be picked and the link stays away.
  if (!flow_.Loading() && rows.empty()) children.push_back(gui::Rigid(retry));
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  return Flex{Axis::kVertical, Spacing::kStart, Alignment::kMiddle}.Layout(ctx, children);
}

Dimensions LoginScreen::layoutStoreCard(Context& ctx, const gui::Theme& th, const storeRow& row) {
  // The row must be a store row: headings carry a null btn, and layoutStoreSelectStep draws them
  // itself.
  gui::Clickable& btn = *row.btn;
  const components::Palette p = components::P(th);
  auto face = [&](Context& c) {
    const bool hover = btn.Hovered();
    auto content = [&](Context& k) {
      auto badge = [&](Context& q) {
        const Point s{q.Dp(40), q.Dp(40)};
        // An alpha of 26 out of 255 is about a tenth, a faint tint; a radius of half the side
        // makes the square a circle.
        gui::FillShape(*q.Ops, WithAlpha(Accent, 26),
                       gui::RoundedRectShape(gui::RectOfSize(s), float(s.X) / 2));
        Context in = q;
        in.Constraints = gui::Constraints::Exact(s);
        auto letter = [&](Context& z) {
          return Label(z, th, Heading(Scaled(th, 16, components::kWeightBold, Accent)),
                       BadgeLetter(row.store.Name));
        };
        // The empty expanded child makes the stack fill the whole 40 dp, which gives the letter a
        // full square to be centred in.
        gui::Stack{gui::Direction::kCenter}.Layout(in, {gui::Expanded([&](Context& z) {
                                                          return Dimensions{z.Constraints.Min, 0};
                                                        }),
                                                        gui::Stacked(letter)});
        return Dimensions{s, 0};
      };
      auto gap = gui::Spacer{14, 0};
      auto text = [&](Context& q) {
        auto name = [&](Context& z) {
          gui::TextStyle st = Heading(Scaled(th, 16, components::kWeightSemibold, p.TextPrimary));
          st.MaxLines = 1;
          return Label(z, th, st, row.store.Name);
        };
        auto g2 = gui::Spacer{0, 2};
        auto currency = [&](Context& z) {
          return Label(z, th, Scaled(th, 12, components::kWeightRegular, p.TextTertiary),
                       row.store.Currency);
        };
        std::vector<gui::FlexChild> lines{gui::Rigid(name)};
        if (!row.store.Currency.empty()) {
          lines.push_back(gui::Rigid(g2));
          lines.push_back(gui::Rigid(currency));
        }
        return Flex{Axis::kVertical}.Layout(q, lines);
      };
      auto chevron = [&](Context& q) {
        return Label(
            q, th, Scaled(th, 20, components::kWeightMedium, hover ? Accent : p.TextTertiary), "›");
      };
      // The text takes the width the others leave, which pushes the chevron to the right edge and
      // cuts a long name short.
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
          k, {gui::Rigid(badge), gui::Rigid(gap), gui::Flexed(1, text), gui::Rigid(chevron)});
    };
    auto bg = [&](Context& k) {
      const Point size = k.Constraints.Min;
      const float r = float(k.Dp(12));
      const gui::Color border = hover ? WithAlpha(Accent, 128) : p.Border;
      const gui::Color fill = hover ? components::RowHoverBg(th) : p.Surface;
      // The border is the whole shape filled, with the inside painted over it 1 px in. The inner
      // radius is 1 less, 11 for 12, so the ring stays even round the corners. A card no more than
      // 2 px wide or high has no inside to paint.
      gui::FillShape(*k.Ops, border, gui::RoundedRectShape(gui::RectOfSize(size), r));
      const gui::RectF inner{{1, 1}, {float(size.X) - 1, float(size.Y) - 1}};
      if (!inner.Empty()) {
        gui::FillShape(*k.Ops, fill, gui::RoundedRectShape(inner, std::max(0.f, r - 1)));
      }
      return Dimensions{size, 0};
    };
    c.Constraints.Min.X = c.Constraints.Max.X;
    return gui::Background(c, bg, [&](Context& k) {
      k.Constraints.Min.X = k.Constraints.Max.X;
      return gui::Inset{16, 20, 16, 20}.Layout(k, content);
    });
  };
  // A store without a name is labelled "?", the same sign its badge shows.
  return btn.Layout(ctx, face, row.store.Name.empty() ? "?" : std::string_view(row.store.Name));
}

}  // namespace viza::ui::auth_screen
