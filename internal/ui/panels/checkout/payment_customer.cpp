// The payment overlay's customer step: search, pick, create or skip.

#include <algorithm>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/module.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/checkout/receipts.h"
#include "internal/modules/checkout/snapshot.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/icons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/checkout/app_payment.h"
#include "internal/ui/panels/checkout/payment_flow.h"
#include "internal/ui/panels/checkout/payment_flow_kit.h"
#include "internal/ui/panels/checkout/payment_tenders.h"
#include "internal/ui/panels/checkout/reprint_status.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using ::viza::checkout::CustomerResult;
using ::viza::checkout::FulfillmentChannel;

// The customer search.

namespace {

// Shown by submitCreate when create_ is at work for a sale other than the one on screen.
constexpr std::string_view kStillCreating =
    "Still creating the customer of an earlier sale. Try again in a moment.";

// Turns a failed creation into the text for the form. A deadline only means that no answer came,
// so the customer may exist by now and staff are told to search first; a crash gets its own fixed
// text, and every other error shows its own message.
std::string CreateFailureText(const base::Error& err) {
  if (base::Is(err, gui::kActionDeadline)) {
    return "No answer creating the customer. Search for them before creating them again.";
  }
  if (base::Is(err, gui::kActionCrashed)) return std::string(kCreateCrashText);
  return err.Message();
}

}  // namespace

// Puts the sale in front of the text, so the same words typed in two sales are two subjects: sale
// "s1" and text "ann" give "s1|ann", which does not match "s2|ann".
std::string PaymentFlow::searchSubject(const std::string& text) const {
  return saleID() + "|" + text;
}

// Calls off whatever search is on its way, at whichever stage it is: a timer not yet fired is
// cancelled, a start already posted to the frame is outdated by the new generation, and a running
// search loses its wanted subject. It takes stateMu_ itself, so callers run it before their own
// locked block.
void PaymentFlow::cancelPendingSearch() {
  std::function<void()> timer;
  {
    std::lock_guard lock(stateMu_);
    // The cancel function is taken out under the lock but called after it is released, so the
    // timer's code never runs with stateMu_ held.
    timer = std::exchange(searchTimer_, nullptr);
  }
  // Cancelling the timer is not enough once it has fired: its posted start may still be queued.
  // startCustomerSearch compares the generation it was given with this one and drops out when they
  // differ.
  ++searchGen_;
  // A search still running lands on nothing.
  searchWanted_.clear();
  if (timer) timer();
}

std::function<void()> PaymentFlow::after(std::chrono::milliseconds d, std::function<void()> fn) {
  // The timer holds the gate, which Stop closes: one firing after the flow
  // went does nothing.
  auto gated = [gate = gate_, fn = std::move(fn)] { gate->Run(fn); };
  // A scheduler given in the options replaces the real timer. Both get the same gated callback,
  // and what either returns is kept as the function that cancels it.
  if (options_.After) return options_.After(d, std::move(gated));
  return RealAfter(d, std::move(gated));
}

// Restarts the wait on each call, so only the last text of a quick burst is searched: "a", "an",
// "ann" typed within the debounce cancel one another and only "ann" starts. Text that is empty
// after trimming clears the old answer at once and starts nothing.
void PaymentFlow::triggerCustomerSearch(std::string_view text) {
  cancelPendingSearch();
  // Read after cancelPendingSearch has raised it, so this search carries the current number and
  // any earlier one carries a lower number.
  const uint64_t gen = searchGen_.load();
  std::string query = flowui::Trimmed(text);
  searchError_.clear();
  if (query.empty()) {
    customerResults_.clear();
    customerBtns_.clear();
    searchDone_ = false;
    invalidate();
    return;
  }
  // The timer only asks the frame: the search starts there.
  gui::Frame* frame = &actionFrame();
  // The gate is passed twice, once when the timer fires and again when the posted call runs,
  // because the flow may stop between the two. The query and generation are captured by value, as
  // both lambdas run after this function has returned.
  auto timer = after(flowui::kCustomerSearchDebounce, [this, frame, gate = gate_, query, gen] {
    frame->Post([this, gate, query, gen] { gate->Run([&] { startCustomerSearch(query, gen); }); });
  });
  std::lock_guard lock(stateMu_);
  // Kept so that the next cancelPendingSearch can call it.
  searchTimer_ = std::move(timer);
}

void PaymentFlow::startCustomerSearch(const std::string& text, uint64_t gen) {
  // A newer keystroke, a pick or a skip since the timer was set has raised the generation, and an
  // inactive flow has no step to search for; either way the start is dropped.
  if (searchGen_.load() != gen || !active_) return;
  {
    std::lock_guard lock(stateMu_);
    // The timer has fired, so its cancel function is spent and must not be called by a later
    // cancel.
    searchTimer_ = nullptr;
  }
  // Set before the search is handed over, since snapshotCustomerStep compares this subject with
  // what search_ is doing to decide whether to show "Searching...".
  searchWanted_ = searchSubject(text);
  search_->Follow(
      {searchWanted_, "Customer search"},
      [this, text](const base::Context& ctx,
                   const std::string&) -> base::Result<std::vector<CustomerResult>> {
        ::viza::checkout::CustomerService* svc = customers();
        // Reported as an error value, so a missing service reaches showSearch like any other
        // failed search.
        if (svc == nullptr) return base::Error("customer service unavailable");
        return svc->Search(ctx, text);
      },
      [this](gui::Outcome<std::vector<CustomerResult>> got) { showSearch(std::move(got)); });
  invalidate();
}

// Replaces the former answer as a whole. Rows are cleared before the outcome is looked at, so a
// failure leaves no old customers beside its error text.
void PaymentFlow::showSearch(gui::Outcome<std::vector<CustomerResult>> got) {
  searchDone_ = true;
  customerResults_.clear();
  customerBtns_.clear();
  if (!got.Ok()) {
    logger_.Error("customer search failed", {{"error", got.Value.error().Message()}});
    // Not "No customers found": a customer the cloud has would be created again.
    searchError_ = got.TimedOut() ? std::string("Customer search did not answer in time.")
                                  : "Customer search failed: " + got.Value.error().Message();
    invalidate();
    return;
  }
  searchError_.clear();
  for (CustomerResult& r : *got.Value) {
    // Tested before the push, so the list never grows past the limit and further matches are
    // dropped.
    if (customerResults_.size() >= flowui::kMaxCustomerResults) break;
    customerResults_.push_back(std::move(r));
    // Button i belongs to result i, so both vectors are filled and cleared together. The shared
    // pointer lets each snapshot use the same button, which keeps its press and hover state from
    // frame to frame.
    customerBtns_.push_back(std::make_shared<gui::Clickable>());
  }
  invalidate();
}

// Asks Busy() and not BusyFor(), so work still running for an earlier sale counts too.
bool PaymentFlow::customerActionsBusy() const {
  return search_->Busy() || create_->Busy() || prefetch_->Busy() || capabilityLookup_->Busy();
}

PaymentFlow::CustomerStepSnapshot PaymentFlow::snapshotCustomerStep() const {
  // Loading holds only for the subject now wanted: with "s1|ann" wanted, work on "s1|an" alone
  // does not count. cancelPendingSearch empties the subject, so during the debounce nothing is
  // loading and the previous answer stays on show.
  const bool loading = !searchWanted_.empty() &&
                       (search_->BusyFor(searchWanted_) || search_->Following() == searchWanted_);
  std::lock_guard lock(stateMu_);
  return CustomerStepSnapshot{loading,       searchDone_ && !loading, customerResults_,
                              customerBtns_, selectedCustomer_,       searchError_};
}

PaymentFlow::CreateSnapshot PaymentFlow::snapshotCreateState() const {
  // Only this sale's creation counts as loading; one left over from an earlier sale does not turn
  // the button to "Creating...".
  return CreateSnapshot{create_->BusyFor(saleID()), createError_};
}

std::optional<CustomerResult> PaymentFlow::snapshotSelectedCustomer() const {
  std::lock_guard lock(stateMu_);
  return selectedCustomer_;
}

// Creating a customer.

void PaymentFlow::showCreated(gui::Outcome<CustomerResult> got) {
  // On failure the form stays open with its fields as typed, so staff can read the error and press
  // again.
  if (!got.Ok()) {
    createError_ = CreateFailureText(got.Value.error());
    logger_.Error("create customer failed", {{"error", got.Value.error().Message()}});
    invalidate();
    return;
  }
  const CustomerResult& made = *got.Value;
  // Without a cart the customer is still selected and the flow still moves on.
  if (::viza::checkout::Cart* ct = cart()) {
    ct->SetCustomer(
        ::viza::checkout::Customer{.ID = made.ID, .Name = made.Name, .Phone = made.Phone});
  }
  createError_.clear();
  {
    std::lock_guard lock(stateMu_);
    selectedCustomer_ = made;
  }
  // Closed before advancing, so returning to this step shows the search and not the form just
  // used.
  showCreateForm_ = false;
  advanceToPayment();
}

// The step's actions.

void PaymentFlow::selectRow(const CustomerResult& row) {
  // Without this a search still waiting on its timer could start after the customer was picked.
  cancelPendingSearch();
  {
    std::lock_guard lock(stateMu_);
    selectedCustomer_ = row;
  }
  if (::viza::checkout::Cart* ct = cart()) {
    ct->SetCustomer(::viza::checkout::Customer{.ID = row.ID, .Name = row.Name, .Phone = row.Phone});
  }
  advanceToPayment();
}

// Clears the customer in both places that hold one, the step's selection and the cart, so an
// earlier pick does not stay on a sale that goes on without a customer.
void PaymentFlow::continueAnonymous() {
  cancelPendingSearch();
  {
    std::lock_guard lock(stateMu_);
    selectedCustomer_.reset();
  }
  if (::viza::checkout::Cart* ct = cart()) ct->SetCustomer(std::nullopt);
  advanceToPayment();
}

// Takes the step back to a blank search and stays there: unlike the pick and the skip, it does not
// advance to payment.
void PaymentFlow::changeCustomer() {
  cancelPendingSearch();
  customerField_.Editor.SetText("");
  {
    std::lock_guard lock(stateMu_);
    selectedCustomer_.reset();
  }
  customerResults_.clear();
  customerBtns_.clear();
  searchDone_ = false;
  searchError_.clear();
  if (::viza::checkout::Cart* ct = cart()) ct->SetCustomer(std::nullopt);
  invalidate();
}

void PaymentFlow::customerBack() {
  // One Back button serves two views: from the search it cancels the payment, from the form it
  // only returns to the search. Closing the form does not stop a creation already under way.
  if (!showCreateForm_) {
    Cancel();
    return;
  }
  showCreateForm_ = false;
  createError_.clear();
}

// Fills the form afresh each time, so names and an error from an earlier opening do not come back.
void PaymentFlow::openCreateForm() {
  cancelPendingSearch();
  showCreateForm_ = true;
  createError_.clear();
  // Whatever was searched for, a name included, is offered as the phone.
  createPhoneField_.Editor.SetText(flowui::Trimmed(customerField_.Text()));
  createFirstField_.Editor.SetText("");
  createLastField_.Editor.SetText("");
  invalidate();
}

void PaymentFlow::submitCreate() {
  std::string phone = flowui::Trimmed(createPhoneField_.Text());
  std::string first = flowui::Trimmed(createFirstField_.Text());
  std::string last = flowui::Trimmed(createLastField_.Text());
  // A press while this sale's customer is being created is that request.
  if (create_->BusyFor(saleID())) return;
  // The phone is the one required field; both names may be empty.
  if (phone.empty()) {
    createError_ = std::string(kPhoneRequired);
    invalidate();
    return;
  }
  // This sale's own creation was ruled out above, so a busy create_ here is working for another
  // sale. The press is refused with a message instead of being queued.
  if (create_->Busy()) {
    createError_ = std::string(kStillCreating);
    invalidate();
    return;
  }
  cancelPendingSearch();
  createError_.clear();
  // The outer trim covers a single name: "Ann" and an empty last name join to "Ann " and become
  // "Ann". With neither name the phone stands in.
  std::string label = first.empty() && last.empty() ? phone : flowui::Trimmed(first + " " + last);
  // Keyed by the sale, which is what the BusyFor(saleID()) checks look for. The texts are captured
  // by value, so later edits to the fields do not change the request.
  create_->Run(
      {saleID(), "New customer " + label},
      [this, phone, first, last](const base::Context& ctx,
                                 const std::string&) -> base::Result<CustomerResult> {
        ::viza::checkout::CustomerService* svc = customers();
        if (svc == nullptr) return base::Error("customer service unavailable");
        return svc->CreateCustomer(ctx, phone, first, last);
      },
      [this](gui::Outcome<CustomerResult> got) { showCreated(std::move(got)); },
      // Staff left the sale it was for: the customer exists all the same.
      [](const CustomerResult& made) {
        return "Created " + made.DisplayLabel() + "; the customer was not added to a sale.";
      });
  invalidate();
}

// Draws either the create form or the search page. A customer recognised by appPay_ swaps the
// title, the field and the left button and hides the results. The search page is one single list
// item, so it scrolls as a whole when it is too tall.
Dimensions PaymentFlow::layoutCustomerStep(Context& ctx, const gui::Theme& th) {
  if (showCreateForm_) return layoutCreateCustomerForm(ctx, th);
  const CustomerStepSnapshot snap = snapshotCustomerStep();
  // A local copy of the pointer keeps the object alive until the layout lambdas below are done
  // with it.
  std::shared_ptr<appPayment> scan = appPay_;
  const bool recognised = scan && scan->customerRecognised();
  auto title = [&](Context& k) {
    return flowui::Text(k, th, recognised ? "Customer" : "Find Customer", 20, c::kWeightSemibold,
                        th.Fg, gui::kDisplayFace);
  };
  auto search = [&](Context& k) { return customerField_.Layout(k, th); };
  auto field = [&](Context& k) {
    if (recognised) return scan->layoutRecognisedCustomer(k, th);
    return flowui::Wide(k, [&](Context& x) {
      const gui::FlexChild blocks[] = {gui::Rigid(search), gui::Rigid(flowui::Gap<0, 12>())};
      return flowui::Column(x, blocks);
    });
  };
  auto qr = [&](Context& k) { return layoutCustomerQR(k, th); };
  auto results = [&](Context& k) -> Dimensions {
    // The checked-in customer stands in the card above; a search has no place.
    if (recognised) return {};
    Context x = k;
    x.Constraints.Max.Y = std::min(x.Constraints.Max.Y, x.Dp(flowui::kResultsMaxDp));
    // The minimum must not exceed the lowered maximum: with a minimum of 500, a maximum of 800 and
    // a cap of 300, both end at 300.
    x.Constraints.Min.Y = std::min(x.Constraints.Min.Y, x.Constraints.Max.Y);
    return layoutCustomerResults(x, th, snap);
  };
  auto buttons = [&](Context& k) {
    auto left = [&](Context& x) {
      // Leaving a checked-in customer is a change of customer, never an
      // anonymous sale that drops them unasked.
      if (recognised) return c::GhostButton(x, th, changeCustomerBtn_, "Change customer");
      return c::PrimaryButton(x, th, anonBtn_, "Anonymous Checkout");
    };
    auto back = [&](Context& x) { return c::GhostButton(x, th, customerBackBtn_, "Back"); };
    return flowui::Ends(k, left, back);
  };
  // The buttons come before what the search shows and the QR: rows, "No
  // customers found" or a QR that comes or goes lay out below them, so what
  // staff reach for holds still as a search answers.
  auto page = [&](Context& k, int) {
    return flowui::Wide(k, [&](Context& x) {
      const gui::FlexChild blocks[] = {
          gui::Rigid(title),   gui::Rigid(flowui::Gap<0, 16>()), gui::Rigid(field),
          gui::Rigid(buttons), gui::Rigid(flowui::Gap<0, 16>()), gui::Rigid(results),
          gui::Rigid(qr),
      };
      return flowui::Column(x, blocks);
    });
  };
  // The column's scrollbar is drawn over the page: the page keeps clear of it.
  return customerPageList_.Layout(ctx, 1, [&](Context& k, int i) {
    return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
        k, [&](Context& x) { return page(x, i); });
  });
}

// The first case that fits wins: a selected customer, then the loading text, then rows, then the
// error or "No customers found". Rows of an earlier answer are therefore hidden while a search is
// loading.
Dimensions PaymentFlow::layoutCustomerResults(Context& ctx, const gui::Theme& th,
                                              const CustomerStepSnapshot& snap) {
  const c::Palette pal = c::PaletteFor(th);
  if (snap.Selected) {
    return flowui::Wide(ctx,
                        [&](Context& k) { return layoutSelectedCustomer(k, th, *snap.Selected); });
  }
  if (snap.Loading) {
    return flowui::MiddleOf(ctx, [&](Context& k) {
      return flowui::Text(k, th, "Searching...", 14, c::kWeightRegular, pal.TextTertiary);
    });
  }
  if (!snap.Results.empty()) {
    // Both vectors are indexed by row, so the shorter one sets the count: 5 results with 4 buttons
    // draw 4 rows.
    const int n = int(std::min(snap.Results.size(), snap.Buttons.size()));
    return scrollList_.Layout(ctx, n, [&](Context& k, int i) -> Dimensions {
      if (i < 0 || i >= n || !snap.Buttons[size_t(i)]) return {};
      return flowui::Wide(k, [&](Context& x) {
        return gui::Inset{0, 0, 4, 0}.Layout(x, [&](Context& y) {
          return layoutCustomerRow(y, th, *snap.Buttons[size_t(i)], snap.Results[size_t(i)]);
        });
      });
    });
  }
  // The field is checked as well as Done, so a blank field never claims that no customer was
  // found. The create button stands under the error text too.
  if (snap.Done && !flowui::Trimmed(customerField_.Text()).empty()) {
    auto none = [&](Context& k) {
      if (!snap.Error.empty()) {
        return flowui::Text(k, th, snap.Error, 14, c::kWeightRegular, c::Danger, {},
                            gui::TextAlign::kMiddle);
      }
      return flowui::Text(k, th, "No customers found", 14, c::kWeightRegular, pal.TextTertiary);
    };
    auto create = [&](Context& k) {
      return c::SecondaryButton(k, th, showCreateBtn_, "Create New Customer");
    };
    return flowui::Wide(ctx, [&](Context& k) {
      const gui::FlexChild blocks[] = {gui::Rigid(flowui::Gap<0, 16>()), gui::Rigid(none),
                                       gui::Rigid(flowui::Gap<0, 12>()), gui::Rigid(create)};
      return flowui::Column(k, blocks, gui::Alignment::kMiddle);
    });
  }
  // Nothing to show takes no height but keeps the minimum width asked for.
  return {{ctx.Constraints.Min.X, 0}, 0};
}

Dimensions PaymentFlow::layoutSelectedCustomer(Context& ctx, const gui::Theme& th,
                                               const CustomerResult& cust) {
  const c::Palette pal = c::PaletteFor(th);
  auto name = [&](Context& k) {
    return flowui::Text(k, th, cust.Name, 16, c::kWeightSemibold, th.Fg);
  };
  auto phone = [&](Context& k) {
    return flowui::Text(k, th, cust.Phone, 14, c::kWeightRegular, pal.TextSecondary);
  };
  auto change = [&](Context& k) {
    return c::SecondaryButton(k, th, changeCustomerBtn_, "Change Customer");
  };
  std::vector<gui::FlexChild> blocks{gui::Rigid(name), gui::Rigid(flowui::Gap<0, 8>())};
  // Only the phone line is optional; both gaps stay, so without a phone the name and the button
  // are 8 + 16 = 24 dp apart.
  if (!cust.Phone.empty()) blocks.push_back(gui::Rigid(phone));
  blocks.push_back(gui::Rigid(flowui::Gap<0, 16>()));
  blocks.push_back(gui::Rigid(change));
  return flowui::Column(ctx, blocks);
}

Dimensions PaymentFlow::layoutCustomerRow(Context& ctx, const gui::Theme& th, gui::Clickable& btn,
                                          const CustomerResult& cust) {
  const c::Palette pal = c::PaletteFor(th);
  const std::string credit = customerCreditLine(cust, storeCurrency());
  auto names = [&](Context& k) {
    auto name = [&](Context& x) {
      return flowui::Text(x, th, cust.Name, 16, c::kWeightMedium, th.Fg);
    };
    auto phone = [&](Context& x) {
      return flowui::Text(x, th, cust.Phone, 12, c::kWeightRegular, pal.TextTertiary);
    };
    // Without a phone the name stands alone, with no gap or blank line under it.
    if (cust.Phone.empty()) return name(k);
    const gui::FlexChild rows[] = {gui::Rigid(name), gui::Rigid(flowui::Gap<0, 2>()),
                                   gui::Rigid(phone)};
    return flowui::Column(k, rows);
  };
  auto creditW = [&](Context& k) {
    return flowui::Text(k, th, credit, 12, c::kWeightRegular, c::Success);
  };
  auto row = [&](Context& k) {
    return flowui::Wide(k, [&](Context& x) {
      // An empty credit line means no credit column, and the names get the full width.
      if (credit.empty()) return names(x);
      // The credit takes its own width first and the names get the rest: in a 300 dp row with a 60
      // dp credit, 300 - 60 - 12 leaves 228 dp.
      return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
          .Layout(x,
                  {gui::Flexed(1, names), gui::Rigid(flowui::Gap<12, 0>()), gui::Rigid(creditW)});
    });
  };
  auto background = [&](Context& k) {
    return gui::FillMinRounded(k, btn.Hovered() ? c::RaisedRowHoverBg(th) : c::RaisedRowBg(th), 8);
  };
  auto card = [&](Context& k) {
    return flowui::Wide(k, [&](Context& x) {
      return gui::Background(x, background, [&](Context& y) {
        return gui::Inset{12, 16, 12, 16}.Layout(y, row);
      });
    });
  };
  return btn.Layout(
      ctx, [&](Context& k) { return c::PointerClickable(k, btn, card); }, cust.DisplayLabel());
}

Dimensions PaymentFlow::layoutCreateCustomerForm(Context& ctx, const gui::Theme& th) {
  const CreateSnapshot snap = snapshotCreateState();
  auto title = [&](Context& k) {
    return flowui::Text(k, th, "Create Customer", 20, c::kWeightSemibold, th.Fg, gui::kDisplayFace);
  };
  auto fieldOf = [&](components::TextField& f) {
    // This lambda is used after fieldOf has returned. It refers to the text field passed in, which
    // is a member of the flow, so the reference stays valid.
    return [&th, &f](Context& k) {
      return flowui::Wide(k, [&](Context& x) { return f.Layout(x, th); });
    };
  };
  auto phone = fieldOf(createPhoneField_);
  auto first = fieldOf(createFirstField_);
  auto last = fieldOf(createLastField_);
  auto error = [&](Context& k) {
    return flowui::Text(k, th, snap.Error, 14, c::kWeightRegular, c::Danger);
  };
  auto buttons = [&](Context& k) {
    auto submit = [&](Context& x) {
      // Only the label changes while creating; the button still takes presses, and submitCreate
      // ignores them for the same sale.
      return c::PrimaryButton(x, th, createSubmitBtn_,
                              snap.Loading ? "Creating..." : "Create & Continue");
    };
    auto back = [&](Context& x) { return c::GhostButton(x, th, customerBackBtn_, "Back"); };
    return flowui::Ends(k, submit, back);
  };
  // A spacer that draws nothing and reports the minimum size it is given. As the only flexed block
  // it takes the height left over and pushes the buttons to the bottom.
  auto flexible = [](Context& k) {
    return Dimensions{{k.Constraints.Min.X, k.Constraints.Min.Y}, 0};
  };
  std::vector<gui::FlexChild> blocks{
      gui::Rigid(title), gui::Rigid(flowui::Gap<0, 16>()),
      gui::Rigid(phone), gui::Rigid(flowui::Gap<0, 8>()),
      gui::Rigid(first), gui::Rigid(flowui::Gap<0, 8>()),
      gui::Rigid(last),  gui::Rigid(flowui::Gap<0, 8>()),
  };
  if (!snap.Error.empty()) {
    blocks.push_back(gui::Rigid(error));
    blocks.push_back(gui::Rigid(flowui::Gap<0, 8>()));
  }
  blocks.push_back(gui::Flexed(1, flexible));
  blocks.push_back(gui::Rigid(flowui::Gap<0, 16>()));
  blocks.push_back(gui::Rigid(buttons));
  Context k = ctx;
  // Makes the column fill the whole area; at its natural height there would be no spare room for
  // the spacer to take.
  k.Constraints.Min = k.Constraints.Max;
  return flowui::Column(k, blocks);
}

}  // namespace viza::ui::checkout
