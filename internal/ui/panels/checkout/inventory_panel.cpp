/*
 * Looks up a store's products by search text and stock filter and lists them with price and stock
 * level. Layout turns a first load, a filter press, the refresh button or changed text into
 * doSearch, then draws from products_, errorMsg_ and the current filter. doSearch sends one
 * request through search_, and its completion on the frame replaces products_ or sets errorMsg_.
 * The free functions build the request path and the texts of a row and use no panel state.
 */
#include "internal/ui/panels/checkout/inventory_panel.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/decimal.h"
#include "internal/base/json_read.h"
#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/connect/api_client.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/panels/checkout/back_office_kit.h"

namespace viza::ui::checkout {

namespace co = ::viza::checkout;
using backoffice::Column;
using backoffice::Row;
using backoffice::Text;
using components::kWeightRegular;
using components::kWeightSemibold;
using gui::Context;
using gui::Dimensions;
using gui::FlexChild;
using gui::Rigid;
using gui::Spacer;
using gui::Theme;

namespace {

// Label is the text on the pill; Value is what goes into stockFilter_ and from there into the
// request, so it has to be a value the service accepts.
struct StockFilterDef {
  std::string_view Label;
  std::string_view Value;
};
// The position matters: entry i belongs to filterBtns_[i], both when clicks are read and when the
// pills are drawn. Adding or moving a filter must keep the two in step.
constexpr StockFilterDef kStockFilters[] = {{"All", ""},
                                            {"In Stock", "in_stock"},
                                            {"Low Stock", "low_stock"},
                                            {"Out of Stock", "out_of_stock"}};
static_assert(std::size(kStockFilters) == 4);

// One limit for all products: stockText compares with this value and does not consult LowThresh.
const base::Decimal kLowStockBelow{5};

}  // namespace

// Stock, prices and thresholds are kept as the text received and parsed only where a number is
// needed; the two flags go through wireFlag.
template <class IO, base::wire::Is<invProduct> T>
void WireFields(IO& io, T& p) {
  wireFlag enabled{p.Enabled}, onDemand{p.OnDemand};
  io.Text("id", p.ID);
  io.Text("public_id", p.PublicID);
  io.Text("slug", p.Slug);
  io.Text("name", p.Name);
  io.Text("price", p.Price);
  io.Text("raw_price", p.RawPrice);
  io.Text("currency", p.Currency);
  io.Text("barcode", p.Barcode);
  io.Text("product_type", p.ProductType);
  io.Text("available_stock", p.AvailStock);
  io("enabled", enabled);
  io("on_demand", onDemand);
  io.Text("low_stock_threshold", p.LowThresh);
  io.Text("overstock_threshold", p.OverThresh);
}

namespace {

// The stock answer: only its results are read.
struct invAnswer {
  std::vector<invProduct> Results;
};

// Has to sit in the same unnamed namespace as invAnswer, so that it is found through its argument
// type.
template <class IO, base::wire::Is<invAnswer> T>
void WireFields(IO& io, T& a) {
  io("results", a.Results);
}

}  // namespace

// Lets nlohmann::json convert a product by argument-dependent lookup, which needs it in the
// namespace of invProduct.
void from_json(const nlohmann::json& j, invProduct& p) { decodeLookup(j, p); }

// Asks for a single page, with no page number, so products beyond kInventoryPageSize are reached
// by narrowing the search. Query "milk" with filter "low_stock" adds
// &query=milk&stock_status=low_stock; an empty argument leaves its parameter out.
std::string inventoryPath(std::string_view storeID, std::string_view query,
                          std::string_view stockFilter) {
  std::string path = "/v1/api/inventory/store/" + base::PathEscape(storeID) +
                     "/?page_size=" + std::to_string(kInventoryPageSize);
  if (!query.empty()) path += "&query=" + base::QueryEscape(query);
  if (!stockFilter.empty()) path += "&stock_status=" + base::QueryEscape(stockFilter);
  return path;
}

// Picks the text and colour of the stock level. On-demand products are answered first, so their
// stock figure plays no part. Of the others, 4.9 gives "4 left", 5 gives "5 available", and zero
// or less gives "Out of Stock".
StockText stockText(const invProduct& p) {
  if (p.OnDemand) return {"On Demand", components::Success};
  // Stock text that cannot be parsed counts as zero and so ends up as out of stock.
  base::Decimal stock = base::ParseAmount(p.AvailStock).value_or(base::Decimal{});
  // Cuts the fraction off for display, since rounding would turn 4.9 into 5 and promise more than
  // there is. The comparisons below use the uncut value.
  const std::string whole = stock.Round(0, base::RoundingMode::kTruncate).String();
  if (stock.Sign() > 0 && stock < kLowStockBelow) return {whole + " left", components::Warning};
  if (stock >= kLowStockBelow) return {whole + " available", components::Success};
  return {"Out of Stock", components::Danger};
}

// Price wins over RawPrice whenever it is not empty, even if the two differ.
std::string shownPrice(const invProduct& p, std::string_view currency) {
  return base::FormatMoneyFixed(p.Price.empty() ? p.RawPrice : p.Price, currency);
}

// ---- The panel -----------------------------------------------------------------

InventoryPanel::InventoryPanel(std::shared_ptr<co::Module> module, gui::Frame* frame,
                               base::Logger logger)
    : InventoryPanel(LookupServicesFor(module), frame, std::move(logger)) {
  hasModule_ = module != nullptr;
}

// Taking the services directly counts as having a module, so doSearch sends its request and leaves
// it to the services to report a store or client that is not there.
InventoryPanel::InventoryPanel(LookupServices services, gui::Frame* frame, base::Logger logger)
    : services_(std::move(services)),
      hasModule_(true),
      frame_(frame),
      logger_(std::move(logger)),
      search_(*frame, {.Name = "Inventory search", .Logger = logger_}) {
  searchField_.Hint = "Search products...";
  searchField_.Editor.SingleLine = true;
  scrollList_.Axis = gui::Axis::kVertical;
}

// The completion of search_ writes to this panel, so the action is stopped before the members are
// destroyed.
InventoryPanel::~InventoryPanel() { Stop(); }

std::shared_ptr<InventoryPanel> NewInventoryPanel(std::shared_ptr<co::Module> module,
                                                  gui::Frame* frame, base::Logger logger) {
  return std::make_shared<InventoryPanel>(std::move(module), frame, std::move(logger));
}

void InventoryPanel::Stop() { search_.Stop(); }

// Uses the query it is given and the current stockFilter_, and does not update lastQuery_; the
// caller does that. The old error is cleared first, while the old products stay until a good
// answer arrives.
void InventoryPanel::doSearch(std::string query) {
  errorMsg_.clear();
  frame_->Invalidate();
  if (!hasModule_) {
    // The store and the client are out of reach: nothing to ask.
    errorMsg_ = std::string(kNoStoreSelected);
    return;
  }
  // Built before the query is moved into the request below; the other way round the subject would
  // lose its search text. Filter "low_stock" and query "milk" give "low_stock|milk".
  const std::string subject = stockFilter_ + "|" + query;
  search_.Follow(
      {subject, "Inventory"},
      [services = services_, query = std::move(query), filter = stockFilter_](
          const base::Context& ctx, const std::string&) -> base::Result<std::vector<invProduct>> {
        // Read while the request runs, so it uses the store and the sign-in of that moment, not
        // those of the key press.
        std::optional<auth::StoreInfo> store = services.store();
        std::shared_ptr<connect::APIClient> client = services.client();
        if (!store) return base::Error(std::string(kNoStoreSelected));
        if (!client) return base::Error("Search failed: not signed in");
        nlohmann::json answer;
        base::Status st = client->Get(ctx, inventoryPath(store->ID, query, filter), &answer);
        if (!st.ok()) {
          return base::WrapWithText(st.error(), "Search failed: " + st.error().Message());
        }
        invAnswer got;
        decodeLookup(answer, got);
        // The move is needed: a member of a local is not moved implicitly on return, so without it
        // the whole vector would be copied.
        return std::move(got.Results);
      },
      [this](gui::Outcome<std::vector<invProduct>> got) {
        if (!got.Ok()) {
          // The list keeps the last good results.
          errorMsg_ =
              got.TimedOut() ? "Search failed: no answer in time" : got.Value.error().Message();
          return;
        }
        // Replaces the list whole. Rows here have no buttons of their own, so nothing else must be
        // kept in step with it.
        products_ = std::move(*got.Value);
      });
}

// Input is handled before drawing, so a change of filter or text already shows in this frame. The
// order counts: the filter is stored before the text is compared, so if both change in one frame
// the last search asked for carries both.
Dimensions InventoryPanel::Layout(Context& ctx, const Theme& th) {
  // Cleared before the search starts, so the first load is asked for once and a failure is not
  // repeated on each frame.
  if (needsLoad_) {
    needsLoad_ = false;
    doSearch("");
  }
  for (size_t i = 0; i < std::size(filterBtns_); ++i) {
    if (filterBtns_[i].Clicked(ctx)) {
      // stockFilter_ must be set before doSearch, which reads it. The search text is kept, so
      // filter and text narrow the list together.
      stockFilter_ = std::string(kStockFilters[i].Value);
      doSearch(lastQuery_);
    }
  }
  if (refreshBtn_.Clicked(ctx)) doSearch(lastQuery_);
  // Trimming keeps a blank typed at either end from starting a search. lastQuery_ is updated here,
  // or the same text would be searched again on the next frame.
  if (std::string q(base::TrimASCIISpace(searchField_.Text())); q != lastQuery_) {
    lastQuery_ = q;
    doSearch(q);
  }
  const std::string currency = services_.currency();
  auto actions = [&](Context& k) {
    return components::SecondaryButton(k, th, refreshBtn_, "Refresh");
  };
  auto body = [&](Context& k) { return layoutBody(k, th, currency); };
  return components::PageScaffold(ctx, th, "OPERATE", "Inventory",
                                  "Customer-safe stock lookup for the active store.", actions,
                                  body);
}

Dimensions InventoryPanel::layoutBody(Context& ctx, const Theme& th, const std::string& currency) {
  auto search = [&](Context& c) {
    return components::ContentColumn(c, 400,
                                     [&](Context& f) { return searchField_.Layout(f, th); });
  };
  // The active pill is found by comparing its value with stockFilter_, so no separate index has to
  // be kept in step.
  auto pills = [&](Context& c) {
    std::vector<backoffice::Pill> ps;
    for (size_t i = 0; i < std::size(kStockFilters); ++i) {
      ps.push_back(
          {&filterBtns_[i], kStockFilters[i].Label, kStockFilters[i].Value == stockFilter_});
    }
    return backoffice::PillRow(c, th, ps, 6);
  };
  auto banner = [&](Context& c) {
    return components::StatusBanner(c, th, components::ToneDanger, "Inventory unavailable",
                                    errorMsg_, std::nullopt);
  };
  // Shows one of three things: the busy text, an empty state or the rows. Busy comes first, so
  // results of the previous search are not shown as if they matched the new one.
  auto rest = [&](Context& c) {
    if (search_.Busy()) {
      return backoffice::Centered(
          c, [&](Context& x) { return Text(x, th, "Searching...", 16, kWeightRegular, th.Fg); });
    }
    if (products_.empty()) {
      // Without search text or filter there is nothing to broaden, so the text invites a first
      // search; otherwise it suggests loosening the search.
      if (lastQuery_.empty() && stockFilter_.empty()) {
        return components::EmptyState(c, th, "Find a product",
                                      "Search by name, SKU, or barcode, or choose a stock filter.",
                                      std::nullopt);
      }
      return components::EmptyState(c, th, "No matching products",
                                    "Try a broader search or a different stock filter.",
                                    std::nullopt);
    }
    return scrollList_.Layout(c, static_cast<int>(products_.size()), [&](Context& r, int i) {
      return Column(r, {Rigid([&](Context& x) {
                          return layoutProductRow(x, th, currency,
                                                  products_[static_cast<size_t>(i)]);
                        }),
                        Rigid(Spacer{0, 4})});
    });
  };
  const Spacer below12{0, 12}, below8{0, 8};
  std::vector<FlexChild> kids{Rigid(search), Rigid(below12), Rigid(pills), Rigid(below12)};
  if (!errorMsg_.empty()) {
    kids.push_back(Rigid(banner));
    kids.push_back(Rigid(below8));
  }
  kids.push_back(gui::Flexed(1, rest));
  // Changes a copy, so the caller's constraints are untouched; the minimum width equal to the
  // maximum stretches the column across the page.
  Context k = ctx;
  k.Constraints.Min.X = k.Constraints.Max.X;
  return gui::Flex{gui::Axis::kVertical, gui::Spacing::kStart, gui::Alignment::kStart}.Layout(k,
                                                                                              kids);
}

Dimensions InventoryPanel::layoutProductRow(Context& ctx, const Theme& th,
                                            const std::string& currency, const invProduct& p) {
  const std::string price = shownPrice(p, currency);
  const StockText stock = stockText(p);
  auto content = [&](Context& k) {
    auto left = [&](Context& c) {
      auto name = [&](Context& x) { return Text(x, th, p.Name, 16, kWeightSemibold, th.Fg); };
      auto code = [&](Context& x) {
        return Text(x, th, p.Barcode, 14, kWeightRegular, components::TextSec(th));
      };
      // A product without a barcode gets a one-line left side, without the spacer, so no gap is
      // left under the name.
      if (p.Barcode.empty()) return Column(c, {Rigid(name)});
      return Column(c, {Rigid(name), Rigid(Spacer{0, 3}), Rigid(code)});
    };
    auto right = [&](Context& c) {
      auto amount = [&](Context& x) { return Text(x, th, price, 16, kWeightSemibold, th.Fg); };
      auto level = [&](Context& x) {
        return Text(x, th, stock.Text, 12, kWeightRegular, stock.Color);
      };
      // An empty price text drops the amount and its spacer, leaving the stock level alone at the
      // right edge.
      if (price.empty()) return Column(c, {Rigid(level)}, gui::Alignment::kEnd);
      return Column(c, {Rigid(amount), Rigid(Spacer{0, 2}), Rigid(level)}, gui::Alignment::kEnd);
    };
    return Row(k, {gui::Flexed(1, left), Rigid(right)});
  };
  // Passes no button, unlike the customer rows: this panel has no detail view for a row to open.
  return backoffice::ListRow(ctx, th, nullptr, content);
}

}  // namespace viza::ui::checkout
