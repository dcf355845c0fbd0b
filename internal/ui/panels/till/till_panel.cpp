/*
 * Draws the till screen and runs its requests: loading the current shift and recent shifts,
 * opening and closing a shift, and recording a safe drop. On each frame Layout starts a load if
 * one is due, lets handleEvents turn clicks into view changes or submissions, then draws the view
 * named by view_. Requests run as gui actions on copies of their inputs, and their answer
 * callbacks write the panel's fields, which later frames draw. A successful submission goes back
 * to the home view and loads again, while a failed one leaves its text in errorMsg_, which the
 * home view and the forms share. Stop must run before the panel's fields go away, because the
 * callbacks hold a plain pointer to it.
 */
#include "internal/ui/panels/till/till_panel.h"

#include <algorithm>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/modules/auth/state.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/ops.h"

namespace viza::ui::till {
namespace {

using components::kWeightBold;
using components::kWeightMedium;
using components::kWeightRegular;
using components::kWeightSemibold;
using gui::Alignment;
using gui::Context;
using gui::Dimensions;
using gui::FlexChild;
using gui::Rigid;
using gui::Spacer;
using gui::Theme;
using gui::WidgetRef;
using ::viza::checkout::till::CashRegister;
using ::viza::checkout::till::CashShift;
namespace tl = ::viza::checkout::till;

// Sizes are given for the 16-sp theme and follow its text size.
float Sp(const Theme& th, float v) { return v * th.TextSize / 16.0f; }

Dimensions Text(Context& ctx, const Theme& th, std::string_view s, float size, int weight,
                gui::Color color, std::string_view face = {},
                gui::TextAlign align = gui::TextAlign::kStart) {
  // The size goes through Sp first: 14 under a theme text size of 20 becomes 14 * 20 / 16 = 17.5.
  // An empty face keeps the typeface KitStyle chose.
  gui::TextStyle st = components::KitStyle(th, Sp(th, size), weight, color, align);
  if (!face.empty()) st.Typeface = std::string(face);
  return components::KitLabel(ctx, th, st, s);
}

Dimensions Heading(Context& ctx, const Theme& th, std::string_view s, float size, int weight) {
  return Text(ctx, th, s, size, weight, th.Fg, gui::kDisplayFace);
}

Dimensions Column(Context& ctx, std::span<const FlexChild> kids,
                  Alignment align = Alignment::kStart) {
  // Constraints are changed on a copy, so the caller's context stays as it was. Dropping the
  // minimum height lets the column be as tall as its children instead of filling a height asked
  // for by the parent.
  Context k = ctx;
  k.Constraints.Min.Y = 0;
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, align}.Layout(k, kids);
}
// The span points into the initializer list's own array, which lives until the calling expression
// ends. That is long enough because the layout is finished within this call.
Dimensions Column(Context& ctx, std::initializer_list<FlexChild> kids,
                  Alignment align = Alignment::kStart) {
  return Column(ctx, std::span<const FlexChild>(kids.begin(), kids.size()), align);
}

// A row centred vertically; with kSpaceBetween it spans the whole width.
Dimensions Row(Context& ctx, std::initializer_list<FlexChild> kids,
               gui::Spacing spacing = gui::Spacing::kStart) {
  Context k = ctx;
  k.Constraints.Min.Y = 0;
  // Space between children exists only when the row is wider than their sum, so the minimum width
  // is raised to the maximum here. With the other spacings the row keeps the minimum it was given.
  if (spacing == gui::Spacing::kSpaceBetween) k.Constraints.Min.X = k.Constraints.Max.X;
  return gui::Flex{gui::Axis::kHorizontal, spacing, Alignment::kMiddle}.Layout(k, kids);
}

// Raises the minimum width to the maximum for one widget and leaves the height limits alone.
Dimensions FullWidth(Context& ctx, WidgetRef w) {
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return w(k);
}

// The card of the shift status: a 14-dp rounded fill, content inset 20/24.
Dimensions StatusCard(Context& ctx, const Theme& th, WidgetRef content) {
  Context k = ctx;
  // The fill takes the minimum size, so this makes the card as wide as the space offered and only
  // as tall as its content needs.
  k.Constraints.Min = {k.Constraints.Max.X, 0};
  const gui::Color fill = components::P(th).SurfaceSubtle;
  return gui::Background(
      k, [&](Context& b) { return gui::FillMinRounded(b, fill, 14); },
      [&](Context& c) {
        return gui::Inset{20, 24, 20, 24}.Layout(c, content);
      });
}

}  // namespace

// Creates all five actions up front, since Stop, Layout and the submit methods use the pointers
// without a null check. The helper lambda reads logger_, not the parameter, which has been moved
// from by then.
TillPanel::TillPanel(std::shared_ptr<tl::Service> service,
                     std::shared_ptr<const auth::AuthState> auth, gui::Frame& frame,
                     base::Logger logger)
    : tillService_(std::move(service)),
      auth_(std::move(auth)),
      frame_(frame),
      logger_(std::move(logger)) {
  auto action = [&](std::string name) {
    return gui::ActionOptions{.Name = std::move(name), .Logger = logger_};
  };
  load_ = std::make_unique<gui::Action<Loaded>>(frame_, action("Till load"));
  registersLoad_ =
      std::make_unique<gui::Action<std::vector<CashRegister>>>(frame_, action("Register list"));
  open_ = std::make_unique<gui::Action<CashShift>>(frame_, action("Open shift"));
  close_ = std::make_unique<gui::Action<CashShift>>(frame_, action("Close shift"));
  drop_ =
      std::make_unique<gui::Action<::viza::checkout::till::SafeDrop>>(frame_, action("Safe drop"));
  auto field = [](components::TextField& f, std::string label, std::string hint) {
    f.Label = std::move(label);
    f.Hint = std::move(hint);
    // No key submits a form: only its buttons act.
    f.Editor.SingleLine = true;
  };
  field(floatField_, "Opening Float", "0.00");
  field(countField_, "Physical Cash Count", "0.00");
  field(notesField_, "Notes (optional)", "Shift notes...");
  field(dropAmountField_, "Drop Amount", "0.00");
  field(dropNotesField_, "Notes (optional)", "");
  scrollList_.Axis = gui::Axis::kVertical;
}

// The owner may already have called Stop, as the test fixture does. Stop keeps the action
// pointers, so this second call still has objects to work on.
TillPanel::~TillPanel() { Stop(); }

void TillPanel::Stop() {
  load_->Stop();
  registersLoad_->Stop();
  open_->Stop();
  close_->Stop();
  drop_->Stop();
}

// Gives an empty string when there is no auth state or no store. It is asked again on each draw
// and not cached, so a change of store shows in the amounts at the next frame.
std::string TillPanel::currency() const {
  if (!auth_) return "";
  std::optional<auth::StoreInfo> store = auth_->Store();
  return store ? store->Currency : "";
}

// Starts nothing itself: the next Layout sees loaded_ false and loads. If a load is running then,
// Layout waits until it is done and starts another.
void TillPanel::Refresh() {
  loaded_ = false;
  view_ = kViewHome;
}

// ---- Tasks -------------------------------------------------------------------

void TillPanel::refuse(std::string_view message) {
  // The submit methods end here when a check fails, before any request is made. View and typed
  // text stay, so staff can correct the entry and press again.
  errorMsg_ = std::string(message);
  frame_.Invalidate();
}

// Sets no busy flag of its own: the button labels read Busy from the actions. It removes the
// previous error, so an old message does not stand beside a new attempt, and asks for a frame to
// show that.
void TillPanel::raiseLoading() {
  errorMsg_.clear();
  frame_.Invalidate();
}

void TillPanel::loadData() {
  errorMsg_.clear();
  // One load at a time; one asked for meanwhile runs after it, so what is
  // shown is never older than the last change.
  if (load_->Busy()) {
    // A flag, not a counter: three calls during one load lead to a single further load, which is
    // enough because it starts after the last of them.
    loadAgain_ = true;
    return;
  }
  // The task works on its own copies of the service pointer and logger and touches no panel field.
  // Only the answer callback below writes to the panel.
  load_->Run(
      {"till", ""},
      [svc = tillService_, logger = logger_](const base::Context& ctx,
                                             const std::string&) -> base::Result<Loaded> {
        // Members of a braced list are evaluated left to right, so the current shift is asked for
        // before the list. Each result is kept on its own, so a failure of one is logged and does
        // not throw away the other.
        Loaded got{svc->CurrentOpenShift(ctx), svc->MyShifts(ctx)};
        if (!got.Current.ok()) {
          logger.Warn("failed to get current shift", {{"error", got.Current.error().Message()}});
        }
        if (!got.Shifts.ok()) {
          logger.Warn("failed to list my shifts", {{"error", got.Shifts.error().Message()}});
        }
        return got;
      },
      [this](gui::Outcome<Loaded> got) {
        if (!got.Ok()) {
          errorMsg_ = "Failed to load the till: " + got.Value.error().Message();
          // The flag is cleared before the call, or the next answer would start yet another load.
          // This relies on load_ no longer being busy when its answer arrives, since otherwise
          // loadData would just set the flag again. A queued load also clears the message set
          // above, and its own answer then decides what is shown.
          if (std::exchange(loadAgain_, false)) loadData();
          return;
        }
        Loaded& l = *got.Value;
        currentShift_ = l.Current.ok() ? *l.Current : std::nullopt;
        // A failed list keeps the rows already on screen, while a successful empty one clears
        // them.
        if (l.Shifts.ok()) setMyShifts(std::move(*l.Shifts));
        if (std::exchange(loadAgain_, false)) loadData();
      });
  // Asks for a frame now, so the loading row can appear before the answer does.
  frame_.Invalidate();
}

// Replaces shifts and row buttons together. layoutShiftRow uses one index for both vectors, so
// their lengths must match: five shifts need five buttons. Anything else that changes myShifts_
// should go through here.
void TillPanel::setMyShifts(std::vector<CashShift> shifts) {
  myShifts_ = std::move(shifts);
  shiftBtns_ = std::vector<gui::Clickable>(myShifts_.size());
}

// Runs each time the open form is entered. Until the answer comes, and also after a failure, the
// registers from an earlier fetch stay in the picker.
void TillPanel::fetchRegisters() {
  registersLoad_->Run(
      {"registers", ""},
      [svc = tillService_](const base::Context& ctx, const std::string&) {
        return svc->ListRegisters(ctx);
      },
      [this](gui::Outcome<std::vector<CashRegister>> got) {
        if (!got.Ok()) {
          errorMsg_ = "Failed to load registers: " + got.Value.error().Message();
          return;
        }
        registers_ = std::move(*got.Value);
        // The buttons are renewed with the registers, as the picker indexes both alike, and the
        // selection returns to the first one because an old index could lie past the end of a
        // shorter list.
        registerBtns_ = std::vector<gui::Clickable>(registers_.size());
        selectedRegister_ = 0;
        // The first register is the selected one, so its default fills the float field: with a
        // default of "20000.00" the form opens showing that amount. An empty default leaves the
        // field's text alone.
        if (!registers_.empty() && !registers_.front().DefaultOpeningFloat.empty()) {
          floatField_.Editor.SetText(registers_.front().DefaultOpeningFloat);
        }
      });
}

// Common end of the three submissions. A failure returns early, so the form keeps its view and its
// typed text. On success the caller's hook changes the panel first, so the home view is right at
// once, and the load that follows brings the cloud's own figures.
template <class T>
void TillPanel::finishSubmit(const gui::Outcome<T>& got,
                             const std::function<void(const T&)>& onSuccess) {
  if (!got.Ok()) {
    // Shown under the form, or in the home banner after "Cancel".
    errorMsg_ = got.TimedOut() ? "No answer from the cloud in time. Refresh to see whether it "
                                 "went through before trying again."
                               : got.Value.error().Message();
    return;
  }
  onSuccess(*got.Value);
  view_ = kViewHome;
  loadData();
}

// The checks run on the frame, and `loading` goes up before the task
// starts, so a second click of the same frame or the next cannot send
// the request twice.
void TillPanel::submitOpenShift() {
  // Guards the index used below. With no registers the selection is 0 and the size 0, so 0 >= 0
  // refuses. The negative test comes first, so the cast only sees values from 0 up.
  if (selectedRegister_ < 0 || static_cast<size_t>(selectedRegister_) >= registers_.size()) {
    return refuse("Please select a register");
  }
  base::Result<base::Decimal> amount = ReadAmount(floatField_.Text());
  if (!amount.ok()) {
    return refuse("Invalid opening float amount: " + amount.error().Message());
  }
  raiseLoading();
  // Copied out before the request starts, because a later register answer may replace registers_
  // while this one is still running.
  const std::string registerID = registers_[static_cast<size_t>(selectedRegister_)].ID;
  open_->Run(
      {"register:" + registerID, "Open shift"},
      [svc = tillService_, registerID, a = *amount](const base::Context& ctx, const std::string&) {
        return svc->OpenShift(ctx, registerID, a);
      },
      [this](gui::Outcome<CashShift> got) {
        // The type is written out because a lambda cannot be used to deduce the std::function
        // parameter. Storing the returned shift makes the home view show it as active without
        // waiting for the reload.
        finishSubmit<CashShift>(got, [this](const CashShift& s) { currentShift_ = s; });
      });
}

void TillPanel::submitCloseShift() {
  // A reload can clear the shift while the form is open, so this is checked at the click and not
  // when the form is entered. The ID is read from currentShift_ only after it.
  if (!currentShift_) {
    return refuse("No active shift to close");
  }
  base::Result<base::Decimal> amount = ReadAmount(countField_.Text());
  if (!amount.ok()) {
    return refuse("Invalid cash count amount: " + amount.error().Message());
  }
  raiseLoading();
  close_->Run(
      {"shift:" + currentShift_->ID, "Close shift"},
      [svc = tillService_, shiftID = currentShift_->ID,
       notes = std::string(base::TrimASCIISpace(notesField_.Text())),
       a = *amount](const base::Context& ctx, const std::string&) {
        return svc->CloseShift(ctx, shiftID, notes, a);
      },
      [this](gui::Outcome<CashShift> got) {
        // The fields are emptied only after success, so a failed close can be sent again without
        // retyping. The returned shift is not used here; the reload fetches the list anew.
        finishSubmit<CashShift>(got, [this](const CashShift&) {
          currentShift_.reset();
          countField_.Editor.SetText("");
          notesField_.Editor.SetText("");
        });
      });
}

// Follows the same steps as submitCloseShift but reads its amount through ReadDropAmount.
void TillPanel::submitSafeDrop() {
  if (!currentShift_) {
    return refuse("No active shift for safe drop");
  }
  base::Result<base::Decimal> amount = ReadDropAmount(dropAmountField_.Text());
  if (!amount.ok()) {
    return refuse("Invalid drop amount: " + amount.error().Message());
  }
  raiseLoading();
  drop_->Run(
      {"drop:" + currentShift_->ID, "Safe drop"},
      [svc = tillService_, shiftID = currentShift_->ID,
       notes = std::string(base::TrimASCIISpace(dropNotesField_.Text())),
       a = *amount](const base::Context& ctx, const std::string&) {
        return svc->CreateSafeDrop(ctx, shiftID, notes, a);
      },
      [this](gui::Outcome<::viza::checkout::till::SafeDrop> got) {
        finishSubmit<::viza::checkout::till::SafeDrop>(
            got, [this](const ::viza::checkout::till::SafeDrop&) {
              // The shift stays open after a drop, so currentShift_ is kept and just the form is
              // emptied. Changed figures, such as the expected cash, come with the reload.
              dropAmountField_.Editor.SetText("");
              dropNotesField_.Editor.SetText("");
            });
      });
}

// ---- Frame -------------------------------------------------------------------

Dimensions TillPanel::Layout(Context& ctx, const Theme& th) {
  // loaded_ is set before the load and not on its success, so a failing load is not repeated on
  // every frame. After a failure staff use the Refresh button, which calls loadData directly.
  if (!loaded_ && !load_->Busy()) {
    loaded_ = true;
    loadData();
  }
  // Events come before the view is chosen, so a click that changes view_ already shows its new
  // view in this frame.
  handleEvents(ctx);
  if (view_ == kViewOpen) return layoutOpenShift(ctx, th);
  if (view_ == kViewClose) return layoutCloseShift(ctx, th);
  if (view_ == kViewSafeDrop) return layoutSafeDrop(ctx, th);
  if (view_ == kViewDetail) return layoutDetail(ctx, th);
  return layoutHome(ctx, th);
}

// Draws the home view whatever view_ says, on a disabled context, and neither starts a load nor
// handles events. It shows whatever data the panel holds at the moment.
Dimensions TillPanel::LayoutHomeForPreview(Context& ctx, const Theme& th) {
  Context quiet = ctx.Disabled();
  return layoutHome(quiet, th);
}

// Turns clicks into state changes and draws nothing. All buttons are asked on each frame,
// including those of views not on screen.
void TillPanel::handleEvents(Context& ctx) {
  // One button object serves as Cancel in the forms and as Back in the detail view, so this single
  // branch leaves each of them. Typed text is not cleared.
  if (backBtn_.Clicked(ctx)) {
    view_ = kViewHome;
    errorMsg_.clear();
    ctx.Invalidate();
  }
  // Calls loadData and not Refresh, so a load already running gets one queued behind it.
  if (refreshBtn_.Clicked(ctx)) loadData();
  if (openShiftBtn_.Clicked(ctx)) {
    view_ = kViewOpen;
    errorMsg_.clear();
    // Comes after the error is cleared, so a message from this fetch is not wiped by entering the
    // form.
    fetchRegisters();
  }
  if (safeDropBtn_.Clicked(ctx)) {
    view_ = kViewSafeDrop;
    errorMsg_.clear();
  }
  if (closeShiftBtn_.Clicked(ctx)) {
    view_ = kViewClose;
    errorMsg_.clear();
  }
  for (size_t i = 0; i < registerBtns_.size(); ++i) {
    if (registerBtns_[i].Clicked(ctx)) selectedRegister_ = static_cast<int>(i);
  }
  // A submission is one till action: busy until its answer, whatever staff
  // opened meanwhile.
  if (openBtn_.Clicked(ctx) && !submitting()) submitOpenShift();
  // Clicked stands on the left of the test so that it is asked on every frame, even while a
  // submission runs.
  if (closeBtn_.Clicked(ctx) && !submitting()) submitCloseShift();
  if (dropBtn_.Clicked(ctx) && !submitting()) submitSafeDrop();
  for (size_t i = 0; i < shiftBtns_.size(); ++i) {
    if (shiftBtns_[i].Clicked(ctx) && i < myShifts_.size()) {
      // Stores a copy of the shift, so a reload that replaces myShifts_ neither changes nor
      // invalidates the open detail view.
      detailShift_ = myShifts_[i];
      view_ = kViewDetail;
    }
  }
}

Dimensions TillPanel::layoutHome(Context& ctx, const Theme& th) {
  auto actions = [&](Context& k) {
    // A late failure shows in a box of its own beside Refresh, so it moves
    // no shift button or history row under the pointer.
    auto failure = [&](Context& c) {
      // Three tenths of the width on offer, at most 340 dp. At one pixel per dp, 900 gives 270 and
      // 1200 gives 340 instead of 360. Multiplying first matters, as 3 / 10 alone is 0 in
      // integers.
      const int width = std::min(c.Constraints.Max.X * 3 / 10, c.Dp(340));
      // Without an error both texts are empty, yet the box is still laid out with the same width
      // and line count, which is what keeps its neighbours in place.
      const bool failed = !errorMsg_.empty();
      return components::NoticeBox(c, th, width, 3,
                                   {{failed ? "Till action failed" : "",
                                     components::ToneForeground(th, components::ToneDanger)},
                                    {errorMsg_, components::TextSec(th)}});
    };
    auto refresh = [&](Context& c) {
      return components::SecondaryButton(c, th, refreshBtn_, "Refresh");
    };
    const Spacer gap16{16, 0};
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kEnd}.Layout(
        k, {Rigid(failure), Rigid(gap16), Rigid(refresh)});
  };
  auto body = [&](Context& k) {
    auto status = [&](Context& c) { return layoutShiftStatus(c, th); };
    auto history = [&](Context& c) { return layoutHistory(c, th); };
    const Spacer below24{0, 24};
    // The history gets the height left over by the card and the gap, so a long list scrolls inside
    // the page instead of growing it.
    return Column(k, {Rigid(status), Rigid(below24), gui::Flexed(1, history)});
  };
  return components::ContentColumn(ctx, 960, [&](Context& k) {
    return components::PageScaffold(k, th, "CASH CONTROL", "Till",
                                    "Open, monitor, and close the active cash shift.", actions,
                                    body);
  });
}

// currentShift_ alone picks the card. Opening sets it and closing resets it, so the card changes
// as soon as the answer is applied, ahead of the reload.
Dimensions TillPanel::layoutShiftStatus(Context& ctx, const Theme& th) {
  return StatusCard(ctx, th, [&](Context& k) {
    if (currentShift_) return layoutActiveShift(k, th, *currentShift_);
    return layoutNoShift(k, th);
  });
}

Dimensions TillPanel::layoutActiveShift(Context& ctx, const Theme& th, const CashShift& s) {
  const std::string cur = currency();
  const gui::Color muted = components::TextTer(th);
  const std::string registerText = s.Register ? "Register: " + s.Register->RegisterNumber : "";
  const std::string expected = "Expected: " + ::viza::base::FormatMoneyFixed(s.ExpectedCash, cur);
  const std::string floatText = "Float: " + ::viza::base::FormatMoneyFixed(s.OpeningFloat, cur);
  auto left = [&](Context& k) {
    auto title = [&](Context& c) {
      return Text(c, th, "Shift Active", 16, kWeightSemibold, components::Success);
    };
    auto reg = [&](Context& c) { return Text(c, th, registerText, 12, kWeightRegular, muted); };
    // A shift may come without a register. The line and its gap are then left out, so the title is
    // not followed by an empty row.
    if (!s.Register) return Column(k, {Rigid(title)});
    return Column(k, {Rigid(title), Rigid(Spacer{0, 2}), Rigid(reg)});
  };
  auto right = [&](Context& k) {
    auto exp = [&](Context& c) { return Text(c, th, expected, 14, kWeightRegular, th.Fg); };
    auto flt = [&](Context& c) { return Text(c, th, floatText, 12, kWeightRegular, muted); };
    return Column(k, {Rigid(exp), Rigid(Spacer{0, 2}), Rigid(flt)}, Alignment::kEnd);
  };
  auto figures = [&](Context& k) {
    return Row(k, {Rigid(left), Rigid(right)}, gui::Spacing::kSpaceBetween);
  };
  // These buttons only lead to the forms: handleEvents switches the view, and the request waits
  // for the form's own button.
  auto buttons = [&](Context& k) {
    auto drop = [&](Context& c) {
      return components::SecondaryButton(c, th, safeDropBtn_, "Safe Drop");
    };
    auto close = [&](Context& c) {
      return components::DangerButton(c, th, closeShiftBtn_, "Close Shift");
    };
    return Row(k, {Rigid(drop), Rigid(Spacer{8, 0}), Rigid(close)});
  };
  return Column(ctx, {Rigid(figures), Rigid(Spacer{0, 16}), Rigid(buttons)});
}

Dimensions TillPanel::layoutNoShift(Context& ctx, const Theme& th) {
  auto copy = [&](Context& k) {
    auto title = [&](Context& c) { return Heading(c, th, "No active shift", 16, kWeightBold); };
    auto text = [&](Context& c) {
      return Text(c, th, "Open a shift to start accepting cash payments.", 14, kWeightRegular,
                  components::TextSec(th));
    };
    // Without a minimum width the text block takes just the width it needs and leaves the rest of
    // the row to the button.
    Context c = k;
    c.Constraints.Min.X = 0;
    return Column(c, {Rigid(title), Rigid(Spacer{0, 4}), Rigid(text)});
  };
  auto button = [&](Context& k) {
    return components::PrimaryButton(k, th, openShiftBtn_, "Open Shift");
  };
  // The width on offer and the screen metric decide the arrangement: button at the right of the
  // text, or under it with a 16 dp gap.
  if (ButtonBesideCopy(ctx.Constraints.Max.X, ctx.Metric)) {
    return Row(ctx, {Rigid(copy), Rigid(button)}, gui::Spacing::kSpaceBetween);
  }
  Context k = ctx;
  // StatusCard asks for full width; without this reset that demand could stretch the button when
  // it is stacked under the text.
  k.Constraints.Min.X = 0;
  return Column(k, {Rigid(copy), Rigid(Spacer{0, 16}), Rigid(button)});
}

// Shared frame of the three forms: title, the caller's fields, an error if there is one, then the
// submit button beside Cancel. Callers supply just the fields and the submit button.
Dimensions TillPanel::layoutForm(Context& ctx, const Theme& th, std::string_view title,
                                 WidgetRef fields, WidgetRef submit) {
  auto header = [&](Context& k) { return Heading(k, th, title, 20, kWeightSemibold); };
  auto error = [&](Context& k) {
    return Text(k, th, errorMsg_, 14, kWeightRegular, components::Danger);
  };
  auto buttons = [&](Context& k) {
    auto cancel = [&](Context& c) { return components::GhostButton(c, th, backBtn_, "Cancel"); };
    return Row(k, {Rigid(submit), Rigid(Spacer{8, 0}), Rigid(cancel)});
  };
  // Named locals, because kids is laid out after the statement that fills it, so anything a child
  // refers to has to live until Column returns.
  const Spacer below20{0, 20}, below8{0, 8};
  std::vector<FlexChild> kids{Rigid(header), Rigid(below20), Rigid(fields)};
  // The message and its gap are added only when there is text, so a form without an error has no
  // hole above its buttons.
  if (!errorMsg_.empty()) {
    kids.push_back(Rigid(error));
    kids.push_back(Rigid(below8));
  }
  kids.push_back(Rigid(buttons));
  Context k = ctx;
  k.Constraints.Min.X = 0;
  return Column(k, kids);
}

namespace {

// A field at most maxDp wide, with 16 dp below it.
Dimensions FormField(Context& ctx, const Theme& th, components::TextField& f, float maxDp) {
  auto field = [&](Context& k) {
    return components::ContentColumn(k, maxDp, [&](Context& c) { return f.Layout(c, th); });
  };
  return Column(ctx, {Rigid(field), Rigid(Spacer{0, 16})});
}

}  // namespace

Dimensions TillPanel::layoutOpenShift(Context& ctx, const Theme& th) {
  auto fields = [&](Context& k) {
    auto picker = [&](Context& c) { return layoutRegisterPicker(c, th); };
    auto amount = [&](Context& c) { return FormField(c, th, floatField_, 300); };
    return Column(k, {Rigid(picker), Rigid(amount)});
  };
  auto submit = [&](Context& k) {
    // The label follows the action, so it reads "Opening..." until the answer arrives. It does not
    // block clicks; the submitting test in handleEvents does.
    return components::PrimaryButton(k, th, openBtn_, open_->Busy() ? "Opening..." : "Open Shift");
  };
  return layoutForm(ctx, th, "Open Shift", fields, submit);
}

Dimensions TillPanel::layoutRegisterPicker(Context& ctx, const Theme& th) {
  // With no registers this text replaces the pills, and submitOpenShift refuses for the same empty
  // list.
  if (registers_.empty()) {
    auto none = [&](Context& k) {
      return Text(k, th, "No registers found. Please set up registers in the Vuzur.", 14,
                  kWeightRegular, components::TextTer(th));
    };
    return Column(ctx, {Rigid(none), Rigid(Spacer{0, 12})});
  }
  auto label = [&](Context& k) { return Text(k, th, "Select Register", 14, kWeightMedium, th.Fg); };
  auto pills = [&](Context& k) {
    // Holds one callable per pill, so each has storage that lasts through the Flex call below. The
    // children are made in a second loop, once this vector has stopped growing.
    std::vector<std::function<Dimensions(Context&)>> ws;
    ws.reserve(registers_.size());
    for (size_t i = 0; i < registers_.size(); ++i) {
      // i is captured by value because it changes with the loop. The rest can be held by
      // reference, since the pills are drawn before this function returns.
      ws.emplace_back([&, i](Context& c) {
        return gui::Inset{0, 8, 4, 0}.Layout(c, [&](Context& p) {
          const std::string& number = registers_[i].RegisterNumber;
          if (static_cast<int>(i) == selectedRegister_) {
            return components::PillButton(p, th, registerBtns_[i], number);
          }
          return components::PillButtonGhost(p, th, registerBtns_[i], number);
        });
      });
    }
    std::vector<FlexChild> kids;
    kids.reserve(ws.size());
    for (auto& w : ws) kids.push_back(Rigid(w));
    Context c = k;
    c.Constraints.Min = {0, 0};
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, Alignment::kMiddle}.Layout(c,
                                                                                              kids);
  };
  return Column(ctx, {Rigid(label), Rigid(Spacer{0, 8}), Rigid(pills), Rigid(Spacer{0, 16})});
}

// Draws without looking at currentShift_. If a reload has cleared the shift meanwhile,
// submitCloseShift refuses and the reason appears in this form.
Dimensions TillPanel::layoutCloseShift(Context& ctx, const Theme& th) {
  auto fields = [&](Context& k) {
    auto count = [&](Context& c) { return FormField(c, th, countField_, 300); };
    auto notes = [&](Context& c) { return FormField(c, th, notesField_, 400); };
    return Column(k, {Rigid(count), Rigid(notes)});
  };
  auto submit = [&](Context& k) {
    return components::DangerButton(k, th, closeBtn_,
                                    close_->Busy() ? "Closing..." : "Close Shift");
  };
  return layoutForm(ctx, th, "Close Shift", fields, submit);
}

// Cancel keeps amount and notes, so a half-filled drop is still there when the form is opened
// again; a recorded drop empties them.
Dimensions TillPanel::layoutSafeDrop(Context& ctx, const Theme& th) {
  auto fields = [&](Context& k) {
    auto amount = [&](Context& c) { return FormField(c, th, dropAmountField_, 300); };
    auto notes = [&](Context& c) { return FormField(c, th, dropNotesField_, 400); };
    return Column(k, {Rigid(amount), Rigid(notes)});
  };
  auto submit = [&](Context& k) {
    return components::PrimaryButton(k, th, dropBtn_,
                                     drop_->Busy() ? "Recording..." : "Record Drop");
  };
  return layoutForm(ctx, th, "Safe Drop", fields, submit);
}

Dimensions TillPanel::layoutHistory(Context& ctx, const Theme& th) {
  auto heading = [&](Context& k) {
    auto title = [&](Context& c) { return Heading(c, th, "Recent shifts", 20, kWeightBold); };
    auto text = [&](Context& c) {
      return Text(c, th, "Review cash shifts completed on this terminal.", 14, kWeightRegular,
                  components::TextSec(th));
    };
    return Column(k, {Rigid(title), Rigid(Spacer{0, 3}), Rigid(text), Rigid(Spacer{0, 12})});
  };
  auto content = [&](Context& k) {
    // Rows already held stay visible during a reload. The loading row appears only when there is
    // nothing to show, and the empty state only when no load is running either.
    if (myShifts_.empty()) {
      if (load_->Busy()) {
        return layoutHistoryState(k, th, [&](Context& c) {
          return components::LoadingRow(c, th, "Loading recent shifts\u2026");
        });
      }
      return layoutHistoryState(k, th, [&](Context& c) {
        return components::EmptyState(
            c, th, "No recent shifts",
            "Completed shifts will appear here after you close a register.", std::nullopt);
      });
    }
    // The list is a member, so its scroll position can carry over from frame to frame.
    return scrollList_.Layout(k, static_cast<int>(myShifts_.size()),
                              [&](Context& c, int i) { return layoutShiftRow(c, th, i); });
  };
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  // Uses Flex directly because Column would drop the minimum height the caller set. The heading
  // stays put and the list scrolls in the space below it.
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, Alignment::kStart}.Layout(
      k, {Rigid(heading), gui::Flexed(1, content)});
}

Dimensions TillPanel::layoutHistoryState(Context& ctx, const Theme& th, WidgetRef content) {
  const int w = ctx.Constraints.Max.X;
  // The box is 184 dp high, or less when the space is shorter, so it never runs past the height on
  // offer.
  const int h = std::min(ctx.Constraints.Max.Y, ctx.Dp(184));
  const components::Palette p = components::P(th);
  const gui::RectF box{{0, 0}, {static_cast<float>(w), static_cast<float>(h)}};
  const float radius = static_cast<float>(ctx.Dp(14));
  gui::FillShape(*ctx.Ops, p.SurfaceSubtle, gui::RoundedRectShape(box, radius));
  gui::StrokeShape(*ctx.Ops, p.Border, 1, gui::RoundedRectShape(box, radius));
  const int in = ctx.Dp(24);
  Context c = ctx;
  // Leaves 24 dp on each side: at one pixel per dp a 900 by 184 box gives the content 852 by 136.
  // A box only 30 high would give -18, so the size is held at 0.
  c.Constraints = {{0, 0}, {std::max(0, w - 2 * in), std::max(0, h - 2 * in)}};
  // The content's size is known only after its layout, so its drawing is recorded, then replayed
  // at the centring offset. Content of 200 by 40 in a 900 by 184 box starts at 350, 72. Fill and
  // border were added earlier and so lie beneath it.
  gui::Macro m = ctx.Ops->Record();
  const Dimensions d = content(c);
  const gui::CallOp call = m.Stop();
  gui::OpStack at =
      gui::PushOffset(*ctx.Ops, gui::AlignIn(gui::Direction::kCenter, d.Size, {w, h}));
  call.Add(*ctx.Ops);
  // Ends the offset here, so whatever is drawn after this box is not shifted.
  at.Pop();
  return Dimensions{{w, h}, h};
}

Dimensions TillPanel::layoutShiftRow(Context& ctx, const Theme& th, int i) {
  // The index must be valid in both vectors: the list is given the size of myShifts_, and
  // setMyShifts keeps shiftBtns_ equally long.
  const CashShift& s = myShifts_[static_cast<size_t>(i)];
  gui::Clickable& btn = shiftBtns_[static_cast<size_t>(i)];
  const std::string cur = currency();
  const std::string title = ShiftTitle(s);
  const std::string opened = ShortDateTime(s.OpenedAt);
  const std::optional<Badge> badge = VarianceBadge(s, cur);
  auto content = [&](Context& k) {
    auto lines = [&](Context& c) {
      auto t = [&](Context& l) { return Text(l, th, title, 14, kWeightMedium, th.Fg); };
      auto o = [&](Context& l) {
        return Text(l, th, opened, 12, kWeightRegular, components::TextTer(th));
      };
      return Column(c, {Rigid(t), Rigid(Spacer{0, 2}), Rigid(o)});
    };
    auto right = [&](Context& c) {
      // A shift without a variance badge gives a zero size, and the text at the left gets the
      // whole row.
      if (!badge) return Dimensions{};
      return Text(c, th, badge->Text, 12, kWeightMedium, badge->Color);
    };
    return gui::Inset{12, 16, 12, 16}.Layout(k, [&](Context& c) {
      return Row(c, {gui::Flexed(1, lines), Rigid(right)}, gui::Spacing::kSpaceBetween);
    });
  };
  // Read before the button is laid out, so the colour comes from the hover state it holds at that
  // moment.
  const gui::Color fill = btn.Hovered() ? components::RowHoverBg(th) : components::RowBg(th);
  auto row = [&](Context& k) {
    return btn.Layout(k, [&](Context& c) {
      return components::PointerClickable(c, btn, [&](Context& r) {
        return gui::Background(
            r, [&](Context& b) { return gui::FillMinRounded(b, fill, 8); }, content);
      });
    });
  };
  Context k = ctx;
  k.Constraints.Min = {k.Constraints.Max.X, 0};
  // The 6 dp gap lies outside the clickable row, so a click between two rows opens neither.
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, Alignment::kStart}.Layout(
      k, {Rigid(row), Rigid(Spacer{0, 6})});
}

Dimensions TillPanel::layoutDetail(Context& ctx, const Theme& th) {
  // Guards the dereference below. The page shown instead uses backBtn_ as well, so its way out is
  // the same branch of handleEvents.
  if (!detailShift_) {
    Context k = ctx;
    k.Constraints.Min = k.Constraints.Max;
    const components::ErrorAction back[] = {{&backBtn_, "\u2190 Back to Till", true}};
    return components::ErrorState(k, th, "This shift is no longer available", "", back);
  }
  // Must outlive rows, whose callables hold references to its elements; being const, it cannot
  // move them by growing.
  const std::vector<DetailLine> lines = DetailLines(*detailShift_, currency());
  auto header = [&](Context& k) {
    auto back = [&](Context& c) {
      return components::SmallGhostButton(c, th, backBtn_, "\u2190 Back");
    };
    auto title = [&](Context& c) { return Heading(c, th, "Shift Details", 20, kWeightSemibold); };
    return Row(k, {Rigid(back), Rigid(Spacer{8, 0}), Rigid(title)});
  };
  std::vector<std::function<Dimensions(Context&)>> rows;
  rows.reserve(lines.size());
  for (const DetailLine& l : lines) {
    rows.emplace_back([&th, &l](Context& k) {
      auto label = [&](Context& c) {
        return Text(c, th, l.Label, 14, kWeightRegular, components::TextSec(th));
      };
      auto value = [&](Context& c) { return Text(c, th, l.Value, 14, kWeightMedium, th.Fg); };
      auto line = [&](Context& c) {
        return Row(c, {Rigid(label), Rigid(value)}, gui::Spacing::kSpaceBetween);
      };
      return Column(k, {Rigid(line), Rigid(Spacer{0, 8})});
    });
  }
  const Spacer below16{0, 16};
  std::vector<FlexChild> kids{Rigid(header), Rigid(below16)};
  // Taken by reference, so each child is made from the callable stored in rows and not from a copy
  // that ends with the loop step.
  for (auto& r : rows) kids.push_back(Rigid(r));
  return FullWidth(ctx, [&](Context& k) { return Column(k, kids); });
}

// Service and auth state are shared with the caller. The frame is passed by reference and stays
// the caller's, so it has to live as long as the panel can draw or receive answers.
std::shared_ptr<TillPanel> NewTillPanel(std::shared_ptr<tl::Service> service,
                                        std::shared_ptr<const auth::AuthState> auth,
                                        gui::Frame& frame, base::Logger logger) {
  return std::make_shared<TillPanel>(std::move(service), std::move(auth), frame, std::move(logger));
}

}  // namespace viza::ui::till
