/*
 * Loads one page of a store's customers at a time and draws it as a searchable list or as the
 * detail of one customer. On each frame Layout runs handleEvents first, which turns clicks, typed
 * text and a pending reload into changes of page_, lastQuery_ and view_, and then draws from that
 * state. loadCustomers copies page and search text into a look-up whose completion fills
 * customers_, customerBtns_ and totalCount_, or only errorMsg_ on failure. The free functions hold
 * the path, paging and text rules and touch no panel state.
 */
#include "internal/ui/panels/checkout/customers_panel.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/json_read.h"
#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/connect/api_client.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/panels/checkout/back_office_kit.h"

namespace viza::ui::checkout {

namespace co = ::viza::checkout;
using backoffice::Column;
using backoffice::Row;
using backoffice::Text;
using components::kWeightMedium;
using components::kWeightRegular;
using components::kWeightSemibold;
using gui::Context;
using gui::Dimensions;
using gui::FlexChild;
using gui::Rigid;
using gui::Spacer;
using gui::Theme;

namespace {

// Compares text and parses nothing, so only these three spellings count as nothing to show; "0.0"
// would be shown.
bool shownAmount(std::string_view v) { return !(v.empty() || v == "0" || v == "0.00"); }

constexpr std::string_view kDash = "\u2014";

}  // namespace

// Maps the wire keys to the fields. Only the order count is a number and goes through wireCount;
// the money amounts stay text, so no floating-point rounding touches them before they are
// formatted.
template <class IO, base::wire::Is<Customer> T>
void WireFields(IO& io, T& c) {
  wireCount orders{c.TotalOrders};
  io.Text("id", c.ID);
  io.Text("display_name", c.DisplayName);
  io.Text("primary_phone_number", c.PrimaryPhoneNumber);
  io.Text("pretty_number", c.PrettyNumber);
  io.Text("email", c.Email);
  io("total_orders", orders);
  io.Text("total_order_amount", c.TotalOrderAmount);
  io.Text("total_debt", c.TotalDebt);
  io.Text("store_credit", c.StoreCredit);
}

template <class IO, base::wire::Is<CustomersPanel::page> T>
void WireFields(IO& io, T& a) {
  wireCount count{a.Count};
  io("count", count);
  io("results", a.Results);
}

// The hook nlohmann::json looks up by argument type, so it has to stay in the same namespace as
// Customer.
void from_json(const nlohmann::json& j, Customer& c) { decodeLookup(j, c); }

// Both variable texts are escaped, so a slash or an ampersand in them cannot change the shape of
// the request. Store "7", page 2 and search "ann lee" give
// /v1/api/stores/7/customers/?page_size=20&page=2&search=ann+lee; an empty search leaves the
// parameter out.
std::string customersPath(std::string_view storeID, int page, std::string_view search) {
  std::string path = "/v1/api/stores/" + base::PathEscape(storeID) +
                     "/customers/?page_size=" + std::to_string(kCustomersPageSize) +
                     "&page=" + std::to_string(page);
  if (!search.empty()) path += "&search=" + base::QueryEscape(search);
  return path;
}

// Adding the page size less one before the integer division rounds up: 40 customers give 59 / 20 =
// 2 pages, 41 give 60 / 20 = 3. A negative count is treated like zero.
int64_t customerPages(int64_t totalCount) {
  if (totalCount <= 0) return 0;
  return (totalCount + kCustomersPageSize - 1) / kCustomersPageSize;
}

// Exactly 20 customers fit on one page and need no pager; 21 do.
bool showCustomersPager(int64_t totalCount) { return totalCount > kCustomersPageSize; }

// True while the pages up to and including this one do not cover the count. With 41 customers page
// 2 covers 40 and has a next page, page 3 covers 60 and has none. The cast widens before
// multiplying, so the product is not computed in int.
bool hasNextCustomersPage(int page, int64_t totalCount) {
  return static_cast<int64_t>(page) * kCustomersPageSize < totalCount;
}

// Prefers the formatted number and falls back to the plain one. The result is empty when both are,
// which customerLines turns into a dash and layoutCustomerRow into a row without a phone line.
std::string customerPhone(const Customer& c) {
  return c.PrettyNumber.empty() ? c.PrimaryPhoneNumber : c.PrettyNumber;
}

// Gives four lines at least and six at most, in display order. A customer with debt "0.00" and
// credit "5.00" gets five: the fixed four and "Store Credit".
std::vector<CustomerLine> customerLines(const Customer& c, std::string_view currency) {
  std::string phone = customerPhone(c);
  std::vector<CustomerLine> lines{
      {"Phone", phone.empty() ? std::string(kDash) : phone},
      {"Email", c.Email.empty() ? std::string(kDash) : c.Email},
      {"Total Orders", std::to_string(c.TotalOrders)},
      {"Total Spent", base::FormatMoneyFixed(c.TotalOrderAmount, currency)},
  };
  if (shownAmount(c.TotalDebt)) {
    lines.push_back({"Outstanding Debt", base::FormatMoneyFixed(c.TotalDebt, currency)});
  }
  if (shownAmount(c.StoreCredit)) {
    lines.push_back({"Store Credit", base::FormatMoneyFixed(c.StoreCredit, currency)});
  }
  return lines;
}

// ---- The panel -----------------------------------------------------------------

CustomersPanel::CustomersPanel(LookupServices services, gui::Frame* frame, base::Logger logger)
    : services_(std::move(services)),
      frame_(frame),
      logger_(std::move(logger)),
      load_(*frame, {.Name = "Customers", .Logger = logger_}) {
  searchField_.Hint = "Search by name or phone...";
  searchField_.Editor.SingleLine = true;
  scrollList_.Axis = gui::Axis::kVertical;
}

// The completion passed to load_ captures this, so the action is stopped before the members it
// writes to are destroyed. An owner may have called Stop already, so Stop has to bear a second
// call.
CustomersPanel::~CustomersPanel() { Stop(); }

std::shared_ptr<CustomersPanel> NewCustomersPanel(std::shared_ptr<auth::Module> accounts,
                                                  gui::Frame* frame, base::Logger logger) {
  return std::make_shared<CustomersPanel>(LookupServicesFor(std::move(accounts)), frame,
                                          std::move(logger));
}

void CustomersPanel::Stop() { load_.Stop(); }

// Sends nothing itself: clearing loaded_ makes handleEvents start the load on a later frame. The
// rows and the last error stay until then.
void CustomersPanel::Refresh() {
  loaded_ = false;
  page_ = 1;
  view_ = kViewList;
}

// Requests page_ with lastQuery_, so callers must set both before the call. The old error goes at
// once, and the extra frame lets the screen drop its banner and show the loading state.
void CustomersPanel::loadCustomers() {
  errorMsg_.clear();
  frame_->Invalidate();
  // Page and search together name the look-up, for example "2|ann", so a change of either one
  // makes it a different load.
  const std::string subject = std::to_string(page_) + "|" + lastQuery_;
  load_.Follow(
      {subject, "Customers"},
      [services = services_, page = page_, query = lastQuery_](
          const base::Context& ctx, const std::string&) -> base::Result<CustomersPanel::page> {
        // Store and client are fetched when the request runs, not when it was asked for, so a load
        // that had to wait uses the store chosen by then. The store is checked first, so with
        // neither present the message is about the store.
        std::optional<auth::StoreInfo> store = services.store();
        std::shared_ptr<connect::APIClient> client = services.client();
        if (!store) return base::Error("No store selected");
        if (!client) return base::Error("Failed to load customers: not signed in");
        nlohmann::json answer;
        base::Status st = client->Get(ctx, customersPath(store->ID, page, query), &answer);
        if (!st.ok()) {
          return base::WrapWithText(st.error(),
                                    "Failed to load customers: " + st.error().Message());
        }
        CustomersPanel::page got;
        decodeLookup(answer, got);
        return got;
      },
      [this](gui::Outcome<page> got) {
        if (!got.Ok()) {
          // The rows and count of the last good load stay.
          errorMsg_ = got.TimedOut() ? "Failed to load customers: no answer in time"
                                     : got.Value.error().Message();
          return;
        }
        customers_ = std::move(got.Value->Results);
        // One button per row, matched by index, so both vectors must be replaced together. Fresh
        // buttons also keep the click state of an old row from passing to the customer now at its
        // index.
        customerBtns_ = std::vector<gui::Clickable>(customers_.size());
        totalCount_ = got.Value->Count;
        // The selection is a copy, so the detail view would keep old figures unless it is replaced
        // here. A selected customer who is not on the loaded page keeps the earlier copy.
        if (selectedCustomer_) {
          for (const Customer& c : customers_) {
            if (c.ID == selectedCustomer_->ID) {
              selectedCustomer_ = c;
              break;
            }
          }
        }
      });
}

// Applies the input of one frame to the state before anything is drawn. More than one branch can
// ask for a load in the same frame; the last one asked for carries the newest page and search
// text.
void CustomersPanel::handleEvents(Context& ctx) {
  // loaded_ is set when the load is asked for, not when it succeeds, so a failed load is not
  // repeated on each frame. While another load runs it stays false, and the first idle frame picks
  // the request up.
  if (!loaded_ && !load_.Busy()) {
    loaded_ = true;
    loadCustomers();
  }
  // Compares the trimmed text, so blanks typed at either end start no load. A new search goes back
  // to page 1, since the old page number may lie past the end of the new result.
  if (std::string q(base::TrimASCIISpace(searchField_.Text())); q != lastQuery_) {
    lastQuery_ = q;
    page_ = 1;
    loadCustomers();
  }
  if (backBtn_.Clicked(ctx)) {
    view_ = kViewList;
    selectedCustomer_.reset();
  }
  if (refreshBtn_.Clicked(ctx)) loadCustomers();
  // Reloads the whole current list page, not the single profile; the completion then swaps in the
  // fresh record by its ID.
  if (detailRefreshBtn_.Clicked(ctx) && selectedCustomer_ && !load_.Busy()) loadCustomers();
  for (size_t i = 0; i < customerBtns_.size(); ++i) {
    // The bound on customers_ guards the copy below should the two vectors ever differ in length.
    if (customerBtns_[i].Clicked(ctx) && i < customers_.size()) {
      selectedCustomer_ = customers_[i];
      view_ = kViewDetail;
    }
  }
  if (prevBtn_.Clicked(ctx) && page_ > 1) {
    --page_;
    loadCustomers();
  }
  // The limit uses the count of the last good load, so with 41 customers repeated presses stop at
  // page 3.
  if (nextBtn_.Clicked(ctx) && hasNextCustomersPage(page_, totalCount_)) {
    ++page_;
    loadCustomers();
  }
}

Dimensions CustomersPanel::Layout(Context& ctx, const Theme& th) {
  handleEvents(ctx);
  if (view_ == kViewDetail) return layoutDetail(ctx, th);
  return layoutList(ctx, th);
}

Dimensions CustomersPanel::layoutList(Context& ctx, const Theme& th) {
  const std::string description =
      totalCount_ > 0 ? std::to_string(totalCount_) + " customer profiles in the active store."
                      : "Search customer profiles and transaction context.";
  auto actions = [&](Context& k) {
    return components::SecondaryButton(k, th, refreshBtn_, "Refresh");
  };
  auto body = [&](Context& k) {
    auto search = [&](Context& c) {
      return components::ContentColumn(c, 400,
                                       [&](Context& f) { return searchField_.Layout(f, th); });
    };
    auto banner = [&](Context& c) {
      return components::StatusBanner(c, th, components::ToneDanger, "Customers unavailable",
                                      errorMsg_, std::nullopt);
    };
    auto rows = [&](Context& c) {
      // The loading row takes the place of the old rows, which stay in customers_. After a failed
      // load they appear again under the banner.
      if (load_.Busy()) {
        return backoffice::Centered(c, [&](Context& x) {
          return components::LoadingRow(x, th, "Loading customers\u2026");
        });
      }
      if (customers_.empty()) {
        return components::EmptyState(c, th, "No matching customers",
                                      "Try a name, phone number, or email address.", std::nullopt);
      }
      return scrollList_.Layout(c, static_cast<int>(customers_.size()), [&](Context& r, int i) {
        return Column(r, {Rigid([&](Context& x) { return layoutCustomerRow(x, th, i); }),
                          Rigid(Spacer{0, 4})});
      });
    };
    const std::string pageLine =
        "Page " + std::to_string(page_) + " of " + std::to_string(customerPages(totalCount_));
    auto pager = [&](Context& c) {
      auto prev = [&](Context& x) {
        // Hidden buttons return an empty size and are not left out of the row, so the row keeps
        // three children and the page label stays between the two slots.
        if (page_ <= 1) return Dimensions{};
        return components::SmallSecondaryButton(x, th, prevBtn_, "\u2190 Previous");
      };
      auto label = [&](Context& x) {
        return Text(x, th, pageLine, 12, kWeightRegular, components::TextTer(th));
      };
      auto next = [&](Context& x) {
        if (!hasNextCustomersPage(page_, totalCount_)) return Dimensions{};
        return components::SmallSecondaryButton(x, th, nextBtn_, "Next \u2192");
      };
      return Row(c, {Rigid(prev), Rigid(label), Rigid(next)}, gui::Spacing::kSpaceBetween);
    };
    const Spacer below12{0, 12}, below8{0, 8};
    std::vector<FlexChild> kids{Rigid(search), Rigid(below12)};
    if (!errorMsg_.empty()) {
      kids.push_back(Rigid(banner));
      kids.push_back(Rigid(below8));
    }
    kids.push_back(gui::Flexed(1, rows));
    if (showCustomersPager(totalCount_)) {
      kids.push_back(Rigid(below12));
      kids.push_back(Rigid(pager));
    }
    // Works on a copy, so the caller's constraints stay as they are. Raising the minimum width to
    // the maximum makes the column fill the page.
    Context b = k;
    b.Constraints.Min.X = b.Constraints.Max.X;
    return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(
        b, kids);
  };
  return components::PageScaffold(ctx, th, "RELATIONSHIPS", "Customers", description, actions,
                                  body);
}

// The index serves both customers_ and customerBtns_, so it must be below the size of each;
// layoutList passes only indexes of customers_.
Dimensions CustomersPanel::layoutCustomerRow(Context& ctx, const Theme& th, int i) {
  const Customer& c = customers_[static_cast<size_t>(i)];
  const std::string phone = customerPhone(c);
  const std::string orders = base::CountText(c.TotalOrders, "order", "orders");
  auto content = [&](Context& k) {
    auto left = [&](Context& x) {
      auto name = [&](Context& y) {
        return Text(y, th, c.DisplayName, 16, kWeightSemibold, th.Fg);
      };
      auto tel = [&](Context& y) {
        return Text(y, th, phone, 14, kWeightRegular, components::TextSec(th));
      };
      if (phone.empty()) return Column(x, {Rigid(name)});
      return Column(x, {Rigid(name), Rigid(Spacer{0, 3}), Rigid(tel)});
    };
    auto right = [&](Context& x) {
      return Text(x, th, orders, 14, kWeightRegular, components::TextSec(th));
    };
    return Row(k, {gui::Flexed(1, left), Rigid(right)});
  };
  return backoffice::ListRow(ctx, th, &customerBtns_[static_cast<size_t>(i)], content);
}

Dimensions CustomersPanel::layoutDetail(Context& ctx, const Theme& th) {
  // With no selection an empty record is drawn: dashes for phone and email and zero orders.
  const Customer shown = selectedCustomer_.value_or(Customer{});
  const std::vector<CustomerLine> lines = customerLines(shown, services_.currency());
  auto header = [&](Context& k) {
    auto left = [&](Context& c) {
      return Row(c, {Rigid([&](Context& x) {
                       return components::SmallGhostButton(x, th, backBtn_, "\u2190 Back");
                     }),
                     Rigid(Spacer{8, 0}), Rigid([&](Context& x) {
                       return Text(x, th, shown.DisplayName, 20, kWeightSemibold, th.Fg,
                                   gui::kDisplayFace);
                     })});
    };
    auto right = [&](Context& c) {
      if (load_.Busy()) return components::LoadingRow(c, th, "Refreshing\u2026");
      return components::SmallGhostButton(c, th, detailRefreshBtn_, "Refresh");
    };
    return Row(k, {Rigid(left), Rigid(right)}, gui::Spacing::kSpaceBetween);
  };
  std::vector<std::function<Dimensions(Context&)>> rows;
  rows.reserve(lines.size());
  // Each closure refers to its element of lines, so lines must stay unchanged and alive until the
  // column below has been laid out.
  for (const CustomerLine& l : lines) {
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
  for (auto& r : rows) kids.push_back(Rigid(r));
  return backoffice::FullWidth(ctx, [&](Context& k) { return Column(k, kids); });
}

}  // namespace viza::ui::checkout
