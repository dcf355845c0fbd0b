/*
 * Draws the meal collection screen each frame and passes clicks and typed submits on to the panel
 * that holds its state. layoutScheduled handles input first and then builds a scheduledView, so
 * the rows show the state the handlers left. The view queues its rows as closures, choosing the
 * customer view when a resolution is held and the scan form otherwise, and lays them out in one
 * scrolling column. Buttons and editors belong to the panel and outlast the frame, while the view
 * is made anew for each one.
 */
#include "internal/ui/panels/incoming_orders/scheduled_view.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/modules/incoming_orders/mealplans.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/panels/incoming_orders/detail_text.h"
#include "internal/ui/panels/incoming_orders/scheduled_text.h"

namespace viza::ui::incoming_screen {
namespace {

namespace io = ::viza::incoming_orders;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Spacing;
using Widget = std::function<Dimensions(Context&)>;

// Also strips blanks outside ASCII, which a typed or pasted name may carry; used for the name of
// the person collecting.
std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The lists of clickables follow the length of what they serve; a button
// that stays keeps its address, and so its input.
void sizeTo(std::vector<std::unique_ptr<gui::Clickable>>& v, std::size_t n) {
  while (v.size() < n) v.push_back(std::make_unique<gui::Clickable>());
  // Buttons past n are destroyed. Queued rows hold references to buttons, so a list has to be
  // sized before its rows are added in a frame, not after.
  if (v.size() > n) v.resize(n);
}

// An index past the end is simply not clicked, so a handler that shortens the list during a loop
// causes no bad read.
bool clicked(std::vector<std::unique_ptr<gui::Clickable>>& v, std::size_t i, Context& ctx) {
  return i < v.size() && v[i]->Clicked(ctx);
}

// A positive amount, read as a decimal ("1,200.50", "0.00"), whatever the
// locale. Text that does not read as one counts as positive, so a balance
// the till cannot read is still shown before handover rather than hidden.
bool positiveAmount(std::string_view amount) {
  // No text means no amount was given, which is different from text that cannot be read.
  if (base::TrimASCIISpace(amount).empty()) return false;
  auto d = base::ParseAmount(amount);
  // The failed parse has to be tested first, since d has no value to ask for its sign then. "0.00"
  // reads as zero and gives false.
  return !d.ok() || d->Sign() > 0;
}

// The rows of one frame, top to bottom.
class scheduledView {
 public:
  // Keeps references only, so the panel and the theme must outlive the view.
  scheduledView(scheduledPanel& s, const gui::Theme& th) : s_(s), th_(th) {}

  Dimensions layout(Context& ctx);

 private:
  // While the panel is busy this gives a disabled context, so a control is still drawn but takes
  // no input. The result is a copy, and the caller's context is unchanged.
  Context controls(Context& ctx) const { return s_.busy() ? ctx.Disabled() : ctx; }
  Dimensions label(Context& ctx, float sizeSp, int weight, gui::Color color, std::string_view text,
                   bool display = false) const {
    // Sizes are given for a base text size of 16 and scaled by the theme: 14 with a theme size of
    // 20 becomes 17.5.
    gui::TextStyle st = components::KitStyle(th_, th_.TextSize * sizeSp / 16, weight, color);
    if (display) st.Typeface = std::string(gui::kDisplayFace);
    return components::KitLabel(ctx, th_, st, text);
  }

  // Rows run only in layout, after the function that queued them has returned. A row must
  // therefore own its text, and whatever it captures by reference must belong to the panel, not be
  // a local variable.
  void add(Widget w) { rows_.push_back(std::move(w)); }
  void heading(std::string text) {
    add([this, text = std::move(text)](Context& c) {
      return gui::Inset{8, 0, 8, 0}.Layout(c, [&](Context& x) {
        return label(x, 20, components::kWeightSemibold, th_.Fg, text, true);
      });
    });
  }
  void muted(std::string text) {
    // An empty row would still take its bottom spacing and leave a gap.
    if (text.empty()) return;
    add([this, text = std::move(text)](Context& c) {
      return label(c, 14, components::kWeightRegular, components::PaletteFor(th_).TextSecondary,
                   text);
    });
  }
  void body(std::string text) {
    if (text.empty()) return;
    add([this, text = std::move(text)](Context& c) {
      return label(c, 16, components::kWeightRegular, th_.Fg, text);
    });
  }
  void notice(std::string text) {
    add([this, text = std::move(text)](Context& c) {
      return components::StatusBanner(c, th_, components::ToneWarning, text, "", std::nullopt);
    });
  }
  void editor(gui::Editor& ed, std::string hint) {
    add([this, &ed, hint = std::move(hint)](Context& c) {
      Context d = controls(c);
      return components::BorderedEditor(d, th_, components::DefaultEditorStyle(th_, ed, hint),
                                        false);
    });
  }
  void check(gui::CheckBox& box, std::string text) {
    add([this, &box, text = std::move(text)](Context& c) {
      Context d = controls(c);
      // layout gives each row the full width as its minimum; clearing that lets the box keep its
      // natural width.
      d.Constraints.Min.X = 0;
      return box.Layout(d, th_, text, components::Accent);
    });
  }
  void primary(gui::Clickable& btn, std::string text) {
    add([this, &btn, text = std::move(text)](Context& c) {
      Context d = controls(c);
      // Without this the button would stretch across the whole column.
      d.Constraints.Min.X = 0;
      return components::PrimaryButton(d, th_, btn, text);
    });
  }
  void secondary(gui::Clickable& btn, std::string text) {
    add([this, &btn, text = std::move(text)](Context& c) {
      Context d = controls(c);
      d.Constraints.Min.X = 0;
      return components::SmallSecondaryButton(d, th_, btn, text);
    });
  }

  void header();
  void pendingBanners();
  void scanView();
  void customerView();
  void occurrenceDetail(const io::PlanOccurrence& o);
  void handoverControls(const std::string& customer);
  void walkIn(bool primaryButton);

  scheduledPanel& s_;
  const gui::Theme& th_;
  // The widgets capture this, so the view must not be copied or moved once rows have been queued.
  std::vector<Widget> rows_;
};

void scheduledView::header() {
  add([this](Context& c) {
    auto back = [&](Context& x) {
      Context d = controls(x);
      return components::SmallGhostButton(d, th_, s_.back, "\u2190 Incoming Orders");
    };
    auto title = [&](Context& x) {
      return gui::Inset{0, 12, 0, 12}.Layout(x, [&](Context& t) {
        gui::TextStyle st = gui::H5(th_);
        st.Weight = components::kWeightBold;
        st.Typeface = std::string(gui::kDisplayFace);
        return components::KitLabel(t, th_, st, "Collect a meal");
      });
    };
    // While busy the spinner stands where Check again would; Next customer
    // stays beside it, greyed.
    auto again = [&](Context& x) -> Dimensions {
      if (s_.busy()) {
        return gui::Inset{0, 8, 0, 0}.Layout(
            x, [&](Context& b) { return components::Spinner(b, th_, components::Accent, 18); });
      }
      // Checking again needs both a pass check on screen and a remembered one to repeat.
      if (!s_.resolution || !s_.lastCheck) return {};
      return gui::Inset{0, 8, 0, 0}.Layout(x, [&](Context& b) {
        return components::SmallGhostButton(b, th_, s_.refresh, "Check again");
      });
    };
    auto next = [&](Context& x) -> Dimensions {
      if (!s_.resolution) return {};
      Context d = controls(x);
      return components::SmallSecondaryButton(d, th_, s_.reset, "Next customer");
    };
    // Makes the row fill its width, so the flexed title takes up the slack and pushes the other
    // buttons to the right edge.
    c.Constraints.Min.X = c.Constraints.Max.X;
    return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
        c, {gui::Rigid(back), gui::Flexed(1, title), gui::Rigid(again), gui::Rigid(next)});
  });
}

// Rebuilds the map of retry buttons to match the pending requests, then adds one banner per
// request. Buttons still needed are moved across with their input state, and the rest go away with
// the old map.
void scheduledView::pendingBanners() {
  std::map<std::string, std::unique_ptr<gui::Clickable>> kept;
  for (const io::ScheduledRequest& r : s_.pending) {
    const std::string res = r.Resource();
    // Two requests for one resource share a button. Without this test the second would find the
    // pointer already moved out of the old map and overwrite the kept button with null.
    if (kept.count(res) != 0) continue;
    auto it = s_.retryBtns.find(res);
    kept[res] =
        it != s_.retryBtns.end() ? std::move(it->second) : std::make_unique<gui::Clickable>();
  }
  s_.retryBtns = std::move(kept);
  for (const io::ScheduledRequest& r : s_.pending) {
    // Every resource got a button in the loop above, so the pointer is not null. The map is not
    // changed again before the rows run, which keeps it valid.
    gui::Clickable* btn = s_.retryBtns[r.Resource()].get();
    add([this, btn, title = "Not confirmed yet: " + pendingLabel(r)](Context& c) {
      auto retry = [&](Context& x) {
        Context d = controls(x);
        return components::SmallSecondaryButton(d, th_, *btn, "Retry");
      };
      return components::StatusBanner(
          c, th_, components::ToneWarning, title,
          "The server didn't answer. Retry is safe: it never repeats the action.",
          gui::WidgetRef(retry));
    });
  }
}

// The form for finding a customer, by pass first and by a manager's ID check below. An order in
// context adds the banner and shortens the manager's part.
void scheduledView::scanView() {
  // Empty without an order in context. An order without a reference gives "from Incoming Orders",
  // so the banner reads "Collecting order from Incoming Orders for ...".
  const std::string ref = s_.context ? orderReference(s_.context->reference) : "";
  if (s_.context) {
    const std::string who =
        s_.context->customer.empty() ? std::string("the customer") : s_.context->customer;
    add([this, title = "Collecting order " + ref + " for " + who](Context& c) {
      return components::StatusBanner(c, th_, components::ToneInfo, title,
                                      "Scan their pass to confirm it's them.", std::nullopt);
    });
  }
  heading("Scan the pass");
  muted(
      "Scan the QR code or type the 6-digit code from the customer's app. Checking a pass never "
      "charges or hands anything over.");
  editor(s_.code, "Scan or type code");
  primary(s_.resolve, "Check pass");
  heading("No pass? Manager check");
  muted("A manager checks the customer's ID, then finds their meal plan.");
  // With an order in context the search is hidden, unless a customer has been chosen or typing an
  // ID is switched on.
  if (!s_.context || s_.chosen || s_.manualID.Value) {
    editor(s_.lookup, "Customer name or phone number");
    secondary(s_.search, "Find customer");
    // One button per match, made before the rows below refer to them; layoutScheduled uses the
    // same index for both lists.
    sizeTo(s_.subscriberBtns, s_.matches.size());
    for (std::size_t i = 0; i < s_.matches.size(); ++i) {
      const io::PlanSubscriber& m = s_.matches[i];
      // Compared by ID and not by position, so the mark stays on the right customer when the
      // matches change.
      const bool picked = s_.chosen && s_.chosen->ID == m.ID;
      secondary(*s_.subscriberBtns[i], (picked ? "Selected \u00b7 " : "") + subscriberLabel(m));
    }
    if (s_.context) secondary(s_.useOrderBtn, "Use order " + ref + " instead");
    check(s_.manualID, "Enter an ID from Vuzur instead");
    if (s_.manualID.Value) {
      add([this](Context& c) {
        Context d = controls(c);
        auto opt = [&](std::string_view key, std::string_view text) {
          // key and text are parameters of opt and are gone by the time this closure runs, so they
          // are copied; the rest is reached by reference and lives as long as the row.
          return [&, key, text](Context& x) {
            return gui::Inset{0, 16, 0, 0}.Layout(x, [&](Context& y) {
              return s_.lookupKind.Layout(y, th_, key, text, components::Accent);
            });
          };
        };
        auto order = opt("order", "Kitchen order ID");
        auto plan = opt("subscription", "Meal plan ID");
        d.Constraints.Min.X = 0;
        return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
            d, {gui::Rigid(order), gui::Rigid(plan)});
      });
      editor(s_.reference, "Paste the ID");
    }
  } else {
    // No match is listed here, so the old buttons are dropped and cannot report clicks.
    sizeTo(s_.subscriberBtns, 0);
    body("Using order " + ref + ".");
  }
  editor(s_.reason, "How did you check their ID? (e.g. driver's licence)");
  check(s_.identity, "I checked the customer's ID myself");
  secondary(s_.assisted, "Verify without pass");
}

void scheduledView::occurrenceDetail(const io::PlanOccurrence& o) {
  std::string where = planWindow(o.FulfillmentStartAt, o.FulfillmentEndAt, o.Timezone);
  // Both fields may be empty, in which case the line ends after the time without a stray
  // separator.
  const std::string extra = joinNonEmpty(" \u00b7 ", {o.Location, o.Instructions});
  if (!extra.empty()) where += " \u00b7 " + extra;
  muted(where);
  for (const io::PlanItem& item : o.Items) body(planItemLabel(item));
  for (const io::PlanExtra& e : o.Extras) body("Extra: " + extraLabel(e));
  // Money still owed takes precedence: the paid line appears only when nothing is outstanding and
  // something was paid.
  if (positiveAmount(o.OutstandingAmount.Amount.text)) {
    notice(base::FormatMoneyFixed(o.OutstandingAmount.Amount.text, o.OutstandingAmount.Currency) +
           " still to pay before handover.");
  } else if (positiveAmount(o.PaidAmount.Amount.text)) {
    muted("Paid " + base::FormatMoneyFixed(o.PaidAmount.Amount.text, o.PaidAmount.Currency));
  }
  const std::string exception = o.ExceptionCode.value_or("");
  if (!exception.empty()) notice(exceptionText(exception));
  for (const base::JSONValue& b : o.Blockers) {
    // The exception's code may also arrive as a plain blocker string, and showing both would say
    // the same thing twice. A blocker sent as an object is still shown, even with that code.
    if (!exception.empty() && b.IsString() && b.Text() == exception) continue;
    notice(planBlocker(b));
  }
  if (o.CheckedInAt) muted("Checked in " + planTime(*o.CheckedInAt, o.Timezone));
  if (o.ReceivedAt) {
    muted("Handed over " + planTime(*o.ReceivedAt, o.Timezone) + " to " +
          o.RecipientName.value_or(""));
  }
}

void scheduledView::handoverControls(const std::string& customer) {
  muted("Who is collecting?");
  editor(s_.recipient, "Name of the person collecting");
  const std::string name = trimmed(s_.recipient.Text());
  // Anyone but the customer needs the extra confirmation. Case and repeated blanks do not matter,
  // so "ada  obi" passes for "Ada Obi". An empty field differs from the customer's name too, and
  // the box then says "This person".
  if (!sameName(name, customer)) {
    check(s_.received, (name.empty() ? std::string("This person") : name) + " is collecting for " +
                           customer + " and has received the meal");
  }
  primary(s_.handover, name.empty() ? std::string("Hand over") : "Hand over to " + name);
}

void scheduledView::walkIn(bool primaryButton) {
  // Needs a resolution, since it is dereferenced without a test; customerView, the one caller,
  // runs only when there is one.
  const io::PlanResolution& r = *s_.resolution;
  heading("Walk-in: send a meal to the kitchen now");
  // Sized by all selections, including those that get no button below, so that button i belongs to
  // selection i and a click's index can go straight to toggleSelection.
  sizeTo(s_.selectionBtns, r.EligibleSelections.size());
  // A fixed basket is bought whole, so its items are listed as text with nothing to add or remove.
  if (fixedBasket(r)) {
    for (const io::PlanItem& sel : r.EligibleSelections) {
      body((sel.Available ? "Included \u00b7 " : "Not available today \u00b7 ") +
           planItemLabel(sel));
    }
  } else {
    for (std::size_t i = 0; i < r.EligibleSelections.size(); ++i) {
      const io::PlanItem& sel = r.EligibleSelections[i];
      // Skipped without renumbering: if item 0 is unavailable, item 1 still uses button 1.
      if (!sel.Available) continue;
      // find is used because operator[] would add an entry for each item merely by drawing it.
      auto it = s_.selected.find(int(i));
      const bool picked = it != s_.selected.end() && it->second;
      secondary(*s_.selectionBtns[i],
                (picked ? "Added \u00b7 " : "Add \u00b7 ") + planItemLabel(sel));
    }
  }
  const auto& chans = r.FulfillmentChannels;
  // A choice is offered only between two or more channels. A single one is just named, and with
  // none the line is left out.
  if (chans.size() > 1) {
    sizeTo(s_.channelBtns, chans.size());
    for (std::size_t i = 0; i < chans.size(); ++i) {
      secondary(*s_.channelBtns[i],
                (int(i) == s_.channel ? "Selected \u00b7 " : "") +
                    joinNonEmpty(" \u00b7 ", {chans[i].Name, chans[i].Location}));
    }
  } else {
    sizeTo(s_.channelBtns, 0);
    if (chans.size() == 1) {
      muted("Collect at " + joinNonEmpty(" \u00b7 ", {chans[0].Name, chans[0].Location}));
    }
  }
  check(s_.waitAccepted, "Customer is happy to wait until about " +
                             planClock(walkInReadyAt(r, s_.channel), walkInZone(r)));
  // customerView asks for the primary style only when the shown meal has no next action, so this
  // button does not compete with that meal's own.
  if (primaryButton) {
    primary(s_.walkin, "Send to kitchen");
  } else {
    secondary(s_.walkin, "Send to kitchen");
  }
}

void scheduledView::customerView() {
  const io::PlanResolution& r = *s_.resolution;
  const io::PlanOccurrence* occ = s_.occurrence ? &*s_.occurrence : nullptr;
  // The name comes from the pass check, then from the shown meal, and last is plain "Customer", so
  // the title and the handover texts have something to say.
  std::string name = r.Customer.Name;
  if (name.empty() && occ != nullptr) name = occ->Customer.Name;
  if (name.empty()) name = "Customer";
  add([this, name](Context& c) {
    return label(c, 34, components::kWeightBold, th_.Fg, name, true);
  });
  body(summaryLine(r, occ));
  if (r.Subscription) {
    if (r.Subscription->InGrace) muted("Extra days: book now or walk in.");
    if (r.Subscription->Paused) muted("This meal plan is paused.");
  }
  for (const base::JSONValue& b : r.Blockers) notice(planBlocker(b));
  const std::string next = nextOccurrenceAction(occ);
  if (occ != nullptr) {
    occurrenceDetail(*occ);
    // next holds one action at most, so no more than one of these three is drawn.
    if (next == "release") primary(s_.release, "Send to kitchen");
    if (next == "check-in") primary(s_.checkin, "Check in");
    if (next == "handover") handoverControls(name);
  }
  const auto& eligible = r.EligibleOccurrences;
  // The list is worth showing only if it offers more than the meal on screen: two or more entries,
  // or a single one that is not the shown meal.
  const bool others = eligible.size() >= 2 ||
                      (eligible.size() == 1 && (occ == nullptr || eligible[0].ID != occ->ID));
  if (others) {
    heading("Meals on this pass");
    sizeTo(s_.occurrenceBtns, eligible.size());
    for (std::size_t i = 0; i < eligible.size(); ++i) {
      const bool shown = occ != nullptr && eligible[i].ID == occ->ID;
      secondary(*s_.occurrenceBtns[i],
                (shown ? "Showing \u00b7 " : "") + occurrenceChoice(eligible[i]));
    }
  } else {
    // Drops the buttons of an earlier list, which would otherwise still be asked for clicks.
    sizeTo(s_.occurrenceBtns, 0);
  }
  if (r.Allows("walk_in") && r.Subscription) {
    // With no next action for the shown meal, sending a walk-in becomes the main button.
    walkIn(next.empty());
  } else {
    sizeTo(s_.selectionBtns, 0);
    sizeTo(s_.channelBtns, 0);
    // Nothing is left to do for this customer, so moving on becomes the main button. It has its
    // own Clickable beside the header's, and layoutScheduled treats the two alike.
    if (next.empty()) primary(s_.next, "Next customer");
  }
}

// Queues the rows from top to bottom, then lays them out; the order of these calls is the order on
// screen.
Dimensions scheduledView::layout(Context& ctx) {
  header();
  pendingBanners();
  if (!s_.message.empty()) {
    add([this](Context& c) {
      return components::StatusBanner(c, th_, s_.tone, s_.message, s_.detail, std::nullopt);
    });
  }
  if (s_.resolution) {
    customerView();
  } else {
    scanView();
  }
  auto stack = [&](Context& k) {
    std::vector<Widget> spaced;
    spaced.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      // i is copied, because the closure runs after the loop has ended.
      spaced.emplace_back([this, i](Context& c) {
        // Clear of the scrollbar on the right.
        return gui::Inset{0, 16, 12, 0}.Layout(c, [&](Context& x) {
          // Rows get the full width by default; those that should be narrower clear the minimum
          // themselves.
          x.Constraints.Min.X = x.Constraints.Max.X;
          x.Constraints.Min.Y = 0;
          return rows_[i](x);
        });
      });
    }
    std::vector<gui::FlexChild> kids;
    kids.reserve(spaced.size());
    for (const Widget& w : spaced) kids.push_back(gui::Rigid(w));
    k.Constraints.Min.Y = 0;
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(k, kids);
  };
  return gui::Inset::Uniform(24).Layout(ctx, [&](Context& k) {
    // The scroll area fills the panel even when the rows are few.
    k.Constraints.Min = k.Constraints.Max;
    // The whole stack is the single item of the list, so its index is not needed.
    return s_.scroll.Layout(k, 1, [&](Context& e, int) { return stack(e); });
  });
}

// Every event of the editor in order; true when one was a submit.
bool submitted(gui::Editor& ed, Context& ctx, const gui::Theme& th) {
  bool submit = false;
  // The loop goes on after a submit, and several submits in one frame count as one.
  for (const gui::EditorEvent& e : components::DefaultEditorStyle(th, ed, "").Update(ctx)) {
    if (e.Kind == gui::EditorEventKind::kSubmit) submit = true;
  }
  return submit;
}

}  // namespace

Dimensions layoutScheduled(scheduledPanel& s, Context& ctx, const gui::Theme& th) {
  // Comes before any click is read, so the handlers below work on the updated state.
  s.updateScheduledState();
  // Leaving is refused while the panel is busy. Otherwise the frame ends here, with no other input
  // handled and nothing drawn.
  if (s.back.Clicked(ctx) && !s.busy()) {
    s.open = false;
    return {};
  }
  if (s.resolve.Clicked(ctx)) s.resolveScheduled(false);
  // Taken after the click on Check pass has been handled: if that made the panel busy, a submit in
  // the same frame is not read through an enabled context.
  Context input = s.busy() ? ctx.Disabled() : ctx;
  if (submitted(s.code, input, th)) s.resolveScheduled(false);
  if (submitted(s.lookup, input, th)) s.searchSubscribers();
  if (s.search.Clicked(ctx)) s.searchSubscribers();
  if (s.assisted.Clicked(ctx)) s.resolveScheduled(true);
  if (s.useOrderBtn.Clicked(ctx)) s.useOrder();
  // The resources are collected first and retried after the loop, so a retry that changes
  // retryBtns cannot upset the iteration.
  std::vector<std::string> retries;
  for (auto& [res, btn] : s.retryBtns) {
    if (btn->Clicked(ctx)) retries.push_back(res);
  }
  for (const std::string& res : retries) s.retryScheduled(res);
  // Both buttons are asked before the test; joined directly by ||, the second would not be asked
  // whenever the first was clicked.
  const bool resetClicked = s.reset.Clicked(ctx);
  const bool nextClicked = s.next.Clicked(ctx);
  if (resetClicked || nextClicked) s.resetScheduledPreview();
  if (s.refresh.Clicked(ctx)) s.refreshScheduled();
  for (std::size_t i = 0; i < s.subscriberBtns.size(); ++i) {
    // The buttons were sized when last drawn, while the matches may have changed since, so the
    // index is checked against both lists.
    if (!clicked(s.subscriberBtns, i, ctx) || s.busy() || i >= s.matches.size()) continue;
    // A copy, so that choose may change the matches without pulling its own argument away.
    const io::PlanSubscriber pick = s.matches[i];
    s.choose(pick);
  }
  for (std::size_t i = 0; i < s.selectionBtns.size(); ++i) {
    if (clicked(s.selectionBtns, i, ctx)) s.toggleSelection(int(i));
  }
  for (std::size_t i = 0; i < s.channelBtns.size(); ++i) {
    if (clicked(s.channelBtns, i, ctx)) s.chooseChannel(int(i));
  }
  for (std::size_t i = 0; i < s.occurrenceBtns.size(); ++i) {
    if (clicked(s.occurrenceBtns, i, ctx)) s.showOccurrence(int(i));
  }
  // These names are the ones nextOccurrenceAction and actionTitle use, so the spelling with a
  // hyphen has to stay the same in all three.
  if (s.checkin.Clicked(ctx)) s.runScheduled("check-in");
  if (s.release.Clicked(ctx)) s.runScheduled("release");
  if (s.walkin.Clicked(ctx)) s.runScheduled("walk-in");
  if (s.handover.Clicked(ctx)) s.runScheduled("handover");
  // A request to focus the code field is used up once the scan form is showing, even if the panel
  // is busy and the focus is not given, so it cannot take the focus later. With a customer on
  // screen it waits.
  if (s.focusCode && !s.resolution) {
    if (!s.busy() && ctx.Enabled()) s.code.Focus();
    s.focusCode = false;
  }
  // Built last, from the state the handlers left. Drawing also resizes the button lists, which the
  // loops above read in the next frame.
  return scheduledView(s, th).layout(ctx);
}

}  // namespace viza::ui::incoming_screen
