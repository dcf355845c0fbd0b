/*
 * Finds products for the till by free text, category or barcode and returns them as SearchResult
 * values, whichever source they came from. Text search and barcode lookup ask the local product
 * store first and turn to the cloud inventory search only when that fails or finds nothing.
 * Browsing, categories and options use the local store alone. Local rows go through fromRow and
 * take the selected store's currency if they have none; cloud hits are mapped in searchCloud and
 * then passed to enrichRestrictions before they are returned.
 */
#include "internal/modules/checkout/search.h"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/connect/api_client.h"

namespace viza::checkout {

namespace {

struct apiInventoryImage {
  std::string URL;
};

template <class IO, base::wire::Is<apiInventoryImage> T>
void WireFields(IO& io, T& v) {
  io.Text("url", v.URL);
}

// One hit of the cloud's inventory search.
struct apiInventoryItem {
  std::vector<std::string> ContentClasses;
  // Optional on the wire; searchCloud folds a missing, zero or negative age into 0.
  std::optional<int64_t> MinAge;
  bool IsExplicit = false;
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Price;
  // Used as the price only when Price is empty.
  std::string RawPrice;
  std::string Currency;
  std::string Barcode;
  std::string ProductType;
  // Stock quantities arrive as text, so cloudStockStatus has to parse them and cope with values
  // that are not numbers.
  std::string AvailableStock;
  std::string LowStockThresh;
  bool OnDemand = false;
  bool VariablePrice = false;
  std::string MinimumPrice;
  std::string MaximumPrice;
  // Kept optional so that an absent flag stays distinct from false; fractionsAllowedByDefault
  // receives it together with the product type.
  std::optional<bool> AllowFractions;
  bool Enabled = false;
  std::optional<apiInventoryImage> HeadlineImage;
};

// The quoted keys are the wire names and differ from the members in places, such as
// minimum_price_point for MinimumPrice. A member can be renamed freely, but a key must match the
// JSON.
template <class IO, base::wire::Is<apiInventoryItem> T>
void WireFields(IO& io, T& it) {
  io("content_classes", it.ContentClasses);
  io("min_age", it.MinAge);
  io("is_explicit", it.IsExplicit);
  io.Text("id", it.ID);
  io.Text("slug", it.Slug);
  io.Text("name", it.Name);
  io.Text("price", it.Price);
  io.Text("raw_price", it.RawPrice);
  io.Text("currency", it.Currency);
  io.Text("barcode", it.Barcode);
  io.Text("product_type", it.ProductType);
  io.Text("available_stock", it.AvailableStock);
  io.Text("low_stock_threshold", it.LowStockThresh);
  io("on_demand", it.OnDemand);
  io("variable_price", it.VariablePrice);
  io.Text("minimum_price_point", it.MinimumPrice);
  io.Text("maximum_price_point", it.MaximumPrice);
  io("allow_fractions", it.AllowFractions);
  io("enabled", it.Enabled);
  io("headline_image", it.HeadlineImage);
}

struct inventorySearchResponse {
  std::vector<apiInventoryItem> Results;
};

template <class IO, base::wire::Is<inventorySearchResponse> T>
void WireFields(IO& io, T& r) {
  io("results", r.Results);
}

base::Status DecodeJSON(const nlohmann::json& j, inventorySearchResponse& r) {
  return base::wire::DecodeFields(j, r, "inventorySearchResponse");
}

// Status of a local row, which is measured against a fixed limit of 5: "4.5" is low, "5" is in
// stock, "0" is out. On-demand items skip the quantity altogether, and text that does not parse
// counts as in stock, so an unknown quantity never shows as sold out.
int rowStockStatus(bool onDemand, std::string_view stock) {
  if (onDemand) return kStockInStock;
  base::Result<base::Decimal> amount = base::ParseAmount(stock);
  if (!amount.ok()) return kStockInStock;
  if (amount->Sign() <= 0) return kStockOut;
  if (*amount < base::Decimal(5)) return kStockLow;
  return kStockInStock;
}

// Status of a cloud hit, measured against the item's own threshold, which is inclusive: stock 3
// with threshold 3 is low, stock 4 is in stock. The zero check comes first, so an empty shelf is
// out whatever the threshold.
int cloudStockStatus(const apiInventoryItem& it) {
  if (it.OnDemand) return kStockInStock;
  base::Result<base::Decimal> amount = base::ParseAmount(it.AvailableStock);
  if (!amount.ok()) return kStockInStock;
  if (amount->Sign() <= 0) return kStockOut;
  // A missing, unreadable or non-positive threshold switches the low state off for this item.
  base::Result<base::Decimal> threshold = base::ParseAmount(it.LowStockThresh);
  if (threshold.ok() && threshold->Sign() > 0 && *amount <= *threshold) return kStockLow;
  return kStockInStock;
}

// Returns an empty string when no store is selected, so a row without a currency then stays
// without one.
std::string chosenCurrency(const auth::AuthState& auth) {
  std::optional<auth::StoreInfo> store = auth.Store();
  return store ? store->Currency : "";
}

}  // namespace

std::string StockStatusString(int status) {
  switch (status) {
    case kStockLow:
      return "Low Stock";
    case kStockOut:
      return "Out of Stock";
    default:
      return "In Stock";
  }
}

// Builds the label from the most certain fact down: on demand, then out of stock, then the
// quantity, and last the bare status.
std::string SearchResult::StockDisplay() const {
  if (OnDemand) return "On demand";
  if (StockStatus == kStockOut) return "Out of stock";
  std::string_view stock = base::TrimASCIISpace(AvailableStock);
  if (!stock.empty()) {
    if (base::Result<base::Decimal> amount = base::ParseAmount(stock); amount.ok()) {
      // The status can say in stock while the text holds zero or less, so the number is checked
      // again before it is shown.
      if (amount->Sign() <= 0) return "Out of stock";
      std::string q = base::FormatQuantity(*amount);
      if (StockStatus == kStockLow) return "Low stock \u00b7 " + q + " left";
      return q + " in stock";
    }
  }
  // Reached when the quantity is blank or does not parse, leaving only the status to go by.
  return StockStatus == kStockLow ? "Low stock" : "In stock";
}

SearchService::SearchService(CheckoutProductStore& products, connect::APIClient& client,
                             const auth::AuthState& auth, base::Logger logger)
    : products_(products), client_(client), auth_(auth), logger_(std::move(logger)) {}

// Copies the currency as it stands, even when empty; callers fill the gap from the selected store.
SearchResult SearchService::fromRow(const CheckoutProduct& p) const {
  SearchResult r;
  r.PublicID = p.ProductID;
  r.Name = p.Name;
  r.Price = p.Price;
  r.Currency = p.Currency;
  r.Barcode = p.Barcode;
  r.CategoryID = p.CategoryID;
  r.ProductType = p.ProductType.empty() ? "PRODUCT" : p.ProductType;
  r.ImageURL = p.ImageURL;
  r.StockStatus = rowStockStatus(p.OnDemand, p.AvailableStock);
  r.AvailableStock = p.AvailableStock;
  r.OnDemand = p.OnDemand;
  r.VariablePrice = p.VariablePrice;
  r.MinimumPrice = p.MinimumPrice;
  r.MaximumPrice = p.MaximumPrice;
  r.AllowFractions = p.AllowFractions;
  r.ContentClasses = p.ContentClasses;
  r.MinAge = p.MinAge;
  r.IsExplicit = p.IsExplicit;
  return r;
}

namespace {

// Keeps the order of the rows and fills in only an empty currency: with store currency "EUR", a
// row with "" becomes "EUR" and a row with "USD" stays "USD".
std::vector<SearchResult> convertRows(const std::vector<CheckoutProduct>& rows,
                                      const std::function<SearchResult(const CheckoutProduct&)>& fn,
                                      const std::string& storeCurrency) {
  std::vector<SearchResult> out;
  out.reserve(rows.size());
  for (const CheckoutProduct& p : rows) {
    SearchResult r = fn(p);
    if (r.Currency.empty()) r.Currency = storeCurrency;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Asks for at most 20 hits, the same limit Search sets for the local store. The store ID goes into
// the path and the text into the query string, so each has its own escaping. A failed request
// returns before any hit is mapped.
base::Result<std::vector<SearchResult>> SearchService::searchCloud(const base::Context& ctx,
                                                                   std::string_view storeID,
                                                                   std::string_view text) {
  inventorySearchResponse resp;
  BASE_TRY(client_.Get(ctx,
                       fmt::format("/v1/api/inventory/store/{}/?query={}&page_size=20",
                                   base::PathEscape(storeID), base::QueryEscape(text)),
                       &resp));
  std::vector<SearchResult> out;
  out.reserve(resp.Results.size());
  for (const apiInventoryItem& it : resp.Results) {
    SearchResult r;
    r.PublicID = it.ID;
    r.Name = it.Name;
    r.Currency = it.Currency;
    r.Barcode = it.Barcode;
    r.AvailableStock = it.AvailableStock;
    r.OnDemand = it.OnDemand;
    r.VariablePrice = it.VariablePrice;
    r.MinimumPrice = it.MinimumPrice;
    r.MaximumPrice = it.MaximumPrice;
    r.ContentClasses = it.ContentClasses;
    r.IsExplicit = it.IsExplicit;
    r.ProductType = it.ProductType;
    r.Price = it.Price.empty() ? it.RawPrice : it.Price;
    if (it.HeadlineImage) r.ImageURL = it.HeadlineImage->URL;
    r.AllowFractions = fractionsAllowedByDefault(it.AllowFractions, it.ProductType);
    // Absent, 0 and -1 all become 0, while 18 stays 18.
    r.MinAge = it.MinAge && *it.MinAge > 0 ? *it.MinAge : 0;
    r.StockStatus = cloudStockStatus(it);
    out.push_back(std::move(r));
  }
  return out;
}

// Blank text gives an empty list without asking either source. Local hits are returned as they are
// and never mixed with cloud hits.
base::Result<std::vector<SearchResult>> SearchService::Search(const base::Context& ctx,
                                                              std::string_view text) {
  std::string q(base::TrimASCIISpace(text));
  if (q.empty()) return std::vector<SearchResult>{};
  auto local = products_.Search(ctx, q, 20);
  if (!local.ok()) {
    // A local failure is only logged, since the cloud may still answer.
    logger_.Warn("local checkout product search failed, trying API", {{"error", local.error()}});
  } else if (!local->empty()) {
    return convertRows(
        *local, [this](const CheckoutProduct& p) { return fromRow(p); }, chosenCurrency(auth_));
  }
  std::optional<auth::StoreInfo> store = auth_.Store();
  // Checked only here because local hits need no selected store, while the cloud request needs its
  // ID.
  if (!store || store->ID.empty()) return base::Error(kNoStoreSelected);
  std::vector<SearchResult> hits = BASE_TRY_WRAP(searchCloud(ctx, store->ID, q), "api search");
  products_.enrichRestrictions(ctx, hits);
  return hits;
}

// Has no cloud fallback: a local error goes back to the caller, and no matching rows is a
// successful empty list. At most 500 rows are requested.
base::Result<std::vector<SearchResult>> SearchService::Browse(const base::Context& ctx,
                                                              std::string_view text,
                                                              std::string_view categoryID) {
  std::vector<CheckoutProduct> rows =
      BASE_TRY_WRAP(products_.Browse(ctx, text, categoryID, 500), "browse local checkout catalog");
  return convertRows(
      rows, [this](const CheckoutProduct& p) { return fromRow(p); }, chosenCurrency(auth_));
}

// An empty optional means a blank code or no match, whereas an error means no store is selected or
// the cloud request failed.
base::Result<std::optional<SearchResult>> SearchService::LookupBarcode(const base::Context& ctx,
                                                                       std::string_view barcode) {
  std::string code(base::TrimASCIISpace(barcode));
  if (code.empty()) return std::optional<SearchResult>();
  auto local = products_.LookupBarcode(ctx, code);
  // A local error and a local miss both carry on to the cloud.
  if (local.ok() && local->has_value()) {
    SearchResult r = fromRow(**local);
    if (r.Currency.empty()) r.Currency = chosenCurrency(auth_);
    return std::optional<SearchResult>(std::move(r));
  }
  std::optional<auth::StoreInfo> store = auth_.Store();
  if (!store || store->ID.empty()) return base::Error(kNoStoreSelected);
  std::vector<SearchResult> hits =
      BASE_TRY_WRAP(searchCloud(ctx, store->ID, code), "barcode lookup");
  // The cloud call is a text search and may return near matches, so only exact barcodes are kept:
  // for code "123", a hit with "1234" is dropped. If several match, the first one wins.
  std::vector<SearchResult> kept;
  for (SearchResult& h : hits) {
    if (h.Barcode == code) kept.push_back(std::move(h));
  }
  // Must run before the front element is moved out, so that the returned hit is the enriched one.
  products_.enrichRestrictions(ctx, kept);
  if (kept.empty()) return std::optional<SearchResult>();
  return std::optional<SearchResult>(std::move(kept.front()));
}

base::Result<std::vector<CheckoutCategory>> SearchService::FetchCategories(
    const base::Context& ctx) {
  return BASE_TRY_WRAP(products_.Categories(ctx), "load cached categories");
}

// Goes through Browse with empty text, so the same row limit and local-only rule apply.
base::Result<std::vector<SearchResult>> SearchService::SearchByCategory(
    const base::Context& ctx, std::string_view categoryID) {
  return Browse(ctx, "", categoryID);
}

base::Result<std::vector<ProductOptionGroup>> SearchService::ProductOptions(
    const base::Context& ctx, std::string_view productID) {
  return products_.Options(ctx, productID);
}

base::Status SearchService::SyncProducts(const base::Context& ctx) { return products_.Sync(ctx); }

int64_t SearchService::ProductCount(const base::Context& ctx) { return products_.Count(ctx); }

}  // namespace viza::checkout
