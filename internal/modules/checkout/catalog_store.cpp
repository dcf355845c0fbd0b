#include "internal/modules/checkout/catalog_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/json_read.h"
#include "internal/base/strings.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/age_check.h"
#include "internal/modules/checkout/payments.h"
#include "internal/modules/connect/api_client.h"
#include "internal/store/settings.h"
#include "internal/store/store.h"

namespace viza::checkout {

namespace wire = base::wire;

// --- JSON forms ------------------------------------------------------------

template <class IO, wire::Is<CheckoutCategory> T>
void WireFields(IO& io, T& c) {
  io("id", c.ID);
  io.Text("name", c.Name);
  io.Text("slug", c.Slug);
  io("child_ids", c.ChildIDs);
}

base::Status DecodeJSON(const nlohmann::json& j, CheckoutCategory& c) {
  return wire::DecodeFields(j, c, "CheckoutCategory");
}

template <class IO, wire::Is<ProductOption> T>
void WireFields(IO& io, T& o) {
  io.Text("id", o.ID);
  io.Text("name", o.Name);
  io.OmitEmptyText("description", o.Description);
  io.Text("price", o.Price);
  io("available", o.Available);
  io("track_stock", o.TrackStock);
  io.Text("available_stock", o.AvailableStock);
  io.OmitEmptyText("linked_product_id", o.LinkedProduct);
}

template <class IO, wire::Is<ProductOptionGroup> T>
void WireFields(IO& io, T& g) {
  io.Text("id", g.ID);
  io.Text("name", g.Name);
  io.OmitEmptyText("description", g.Description);
  io("required", g.Required);
  io("min_select", g.MinSelect);
  io("max_select", g.MaxSelect);
  io("options", g.Options);
}

namespace {

// Up to this many names containing a text are fetched through the name
// trigrams and sorted; a text more names contain is found sooner by the
// name-ordered scan, which stops once the page is full.
constexpr int kTrigramCandidates = 1000;

// Whether the text holds three characters in a row that are not LIKE
// wildcards: the least the trigram index can look up.
bool HasTrigram(std::string_view text) {
  int run = 0;
  for (char c : text) {
    if (c == '%' || c == '_') {
      run = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++run >= 3) {
      return true;
    }
  }
  return false;
}

// One element of the cloud's checkout product list.
struct checkoutProductAPI {
  std::string ID;
  std::string Name;
  std::string Price;
  std::string Barcode;
  std::string CategoryID;
  std::string ProductType;
  std::string AvailableStock;
  bool VariablePrice = false;
  std::string MinimumPrice;
  std::string MaximumPrice;
  std::optional<bool> AllowFractions;
  bool OnDemand = false;
  std::string HeadlineImage;
  std::string StationID;
  std::optional<std::vector<std::string>> ContentClasses;
  std::optional<int64_t> MinAge;
  bool IsExplicit = false;
};

template <class IO, wire::Is<checkoutProductAPI> T>
void WireFields(IO& io, T& p) {
  io.Text("id", p.ID);
  io.Text("name", p.Name);
  io.Text("price", p.Price);
  io.Text("barcode", p.Barcode);
  io.Text("category_id", p.CategoryID);
  io.Text("product_type", p.ProductType);
  io.Text("available_stock", p.AvailableStock);
  io("variable_price", p.VariablePrice);
  io.Text("minimum_price_point", p.MinimumPrice);
  io.Text("maximum_price_point", p.MaximumPrice);
  io("allow_fractions", p.AllowFractions);
  io("on_demand", p.OnDemand);
  io.Text("headline_image_url", p.HeadlineImage);
  io.Text("station_id", p.StationID);
  io("content_classes", p.ContentClasses);
  io("min_age", p.MinAge);
  io("is_explicit", p.IsExplicit);
}

base::Status DecodeJSON(const nlohmann::json& j, checkoutProductAPI& p) {
  return wire::DecodeFields(j, p, "checkoutProductAPI");
}

// A category as the cloud sends it; a missing or null child list stays
// distinguishable from an empty one.
struct checkoutCategoryAPI {
  CheckoutCategory Category;
  bool HasChildren = false;
};

base::Status DecodeJSON(const nlohmann::json& j, checkoutCategoryAPI& c) {
  BASE_TRY(DecodeJSON(j, c.Category));
  c.HasChildren = wire::Present(j, "child_ids") != nullptr;
  return {};
}

// Option groups by their key (data keys, matched exactly), as the cloud sends
// them for one product and as they are stored; null is none. A group's own
// id, when empty, is filled from its key by the caller.
base::Status decodeGroups(const nlohmann::json& j, const std::string& path,
                          std::map<std::string, ProductOptionGroup>& out) {
  BASE_TRY(wire::CheckObject(j, "map of option groups"));
  if (j.is_null()) return {};
  base::Status err;
  wire::Fields<nlohmann::json> in(j, path, &err);
  for (auto it = j.begin(); it != j.end() && err.ok(); ++it) {
    ProductOptionGroup& g = out[it.key()];
    in.Nested(it.key(), it.value(), [&](wire::Fields<nlohmann::json>& sub) {
      wire::FieldDecoder<nlohmann::json>::fill(sub, g);
    });
  }
  return err;
}

// The cloud's option groups of every product, by product id.
struct productOptionsAPI {
  std::map<std::string, std::map<std::string, ProductOptionGroup>> ByProduct;
};

base::Status DecodeJSON(const nlohmann::json& j, productOptionsAPI& o) {
  BASE_TRY(wire::CheckObject(j, "productOptionsAPI"));
  if (j.is_null()) return {};
  for (auto it = j.begin(); it != j.end(); ++it) {
    BASE_TRY(decodeGroups(it.value(), it.key() + ".", o.ByProduct[it.key()]));
  }
  return {};
}

// The stored form of a product's groups: keys sorted at every level, as the
// rows were always written.
std::string encodeGroups(const std::map<std::string, ProductOptionGroup>& groups) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, g] : groups) out[key] = nlohmann::json(wire::EncodeFields(g));
  return out.dump();
}

store::Value textOrNull(const std::string& s) {
  if (s.empty()) return store::Value();
  return store::Value(s);
}

// The page is chosen from checkout_products alone; only its rows are then
// joined to the label catalogue, whose restriction columns stand in for a
// plain product the cloud sent no class list for.
constexpr const char* kPageColumns =
    "SELECT product_id, name, price, currency, barcode, category_id, product_type, "
    "available_stock, variable_price, minimum_price_point, maximum_price_point, "
    "allow_fractions, on_demand, headline_image_url, station_id, content_classes, min_age, "
    "is_explicit FROM checkout_products";
constexpr const char* kProductColumns =
    "SELECT c.product_id, c.name, c.price, c.currency, c.barcode, c.category_id, "
    "c.product_type, c.available_stock, c.variable_price, c.minimum_price_point, "
    "c.maximum_price_point, c.allow_fractions, c.on_demand, c.headline_image_url, c.station_id, "
    "CASE WHEN c.content_classes IS NOT NULL THEN c.content_classes "
    "WHEN c.product_type = 'PRODUCT' THEN p.content_classes ELSE NULL END, "
    "CASE WHEN c.content_classes IS NOT NULL THEN c.min_age "
    "WHEN c.product_type = 'PRODUCT' THEN p.min_age ELSE NULL END, "
    "CASE WHEN c.content_classes IS NOT NULL THEN c.is_explicit "
    "WHEN c.product_type = 'PRODUCT' THEN COALESCE(p.is_explicit, 0) ELSE 0 END ";

struct Restriction {
  std::vector<std::string> ContentClasses;
  int64_t MinAge = 0;
  bool IsExplicit = false;
};

Restriction applyRestriction(const std::optional<std::string>& classes,
                             const std::optional<int64_t>& minAge,
                             const std::optional<int64_t>& isExplicit) {
  Restriction r;
  r.ContentClasses = decodeContentClasses(classes.value_or(""));
  if (minAge && *minAge > 0) r.MinAge = *minAge;
  r.IsExplicit = isExplicit && *isExplicit == 1;
  return r;
}

base::Status scanProduct(const store::Rows& rows, CheckoutProduct& p) {
  std::optional<std::string> price, currency, barcode, categoryID, productType, stock, minPrice,
      maxPrice, image, station, classes;
  std::optional<int64_t> variable, fractions, onDemand, minAge, isExplicit;
  BASE_TRY(rows.Scan(p.ProductID, p.Name, price, currency, barcode, categoryID, productType, stock,
                     variable, minPrice, maxPrice, fractions, onDemand, image, station, classes,
                     minAge, isExplicit));
  // Moved, not copied: a page reads thousands of these.
  p.Price = std::move(price).value_or("");
  p.Currency = std::move(currency).value_or("");
  p.Barcode = std::move(barcode).value_or("");
  p.CategoryID = std::move(categoryID).value_or("");
  p.ProductType = std::move(productType).value_or("");
  p.AvailableStock = std::move(stock).value_or("");
  p.VariablePrice = variable == 1;
  p.MinimumPrice = std::move(minPrice).value_or("");
  p.MaximumPrice = std::move(maxPrice).value_or("");
  p.AllowFractions = fractions == 1;
  p.OnDemand = onDemand == 1;
  p.ImageURL = std::move(image).value_or("");
  p.StationID = std::move(station).value_or("");
  Restriction r = applyRestriction(classes, minAge, isExplicit);
  p.ContentClasses = std::move(r.ContentClasses);
  p.MinAge = r.MinAge;
  p.IsExplicit = r.IsExplicit;
  return {};
}

// A category's stored child ids: a list of integers, or null for none.
base::Status decodeChildren(std::string_view text, std::vector<int64_t>& out) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(text));
  if (j.is_null()) return {};
  if (!j.is_array()) return wire::TypeError("child_ids", j, "array");
  for (const nlohmann::json& item : j)
    BASE_TRY(wire::ValueInt(item, "child_ids", out.emplace_back()));
  return {};
}

int orDefault(int limit, int fallback) { return limit <= 0 ? fallback : limit; }

// The page Browse and GetAll answer by default.
constexpr int kPageRows = 500;

}  // namespace

bool fractionsAllowedByDefault(std::optional<bool> allowFractions, std::string_view productType) {
  if (allowFractions) return *allowFractions;
  std::string type = base::ToUpperASCII(base::TrimASCIISpace(productType));
  return type != "PLAN" && type != "TICKET";
}

// --- CheckoutProductStore --------------------------------------------------

// The settings key naming the store the catalogue tables were synced for.
constexpr std::string_view kCatalogStoreSetting = "checkout_catalog_store_id";
// The sync stores the products with rowids from this base in name order and
// records the last rowid it gave here, so the name trigrams, which answer in
// rowid order, answer in name order too. A catalogue written any other way
// (an older sync numbers its rows from 1) fails the check and is searched as
// before.
constexpr int64_t kNameOrderBase = int64_t{1} << 40;
constexpr std::string_view kNameOrderSetting = "checkout_products_name_order_last";

CheckoutProductStore::CheckoutProductStore(store::Store& db, connect::APIClient& client,
                                           const auth::AuthState& auth, base::Logger logger)
    : db_(db), client_(client), auth_(auth), logger_(std::move(logger)) {}

base::Status CheckoutProductStore::Sync(const base::Context& ctx) {
  std::optional<auth::StoreInfo> chosen = auth_.Store();
  if (!chosen || chosen->ID.empty()) return base::Error(kNoStoreSelected);
  const std::string storeID = chosen->ID;

  std::vector<checkoutProductAPI> products;
  BASE_TRY_WRAP(
      client_.Get(ctx, fmt::format("/v1/api/orders/{}/checkout-products/", storeID), &products),
      "fetch checkout products");
  std::vector<checkoutCategoryAPI> categories;
  BASE_TRY_WRAP(
      client_.Get(ctx, fmt::format("/v1/api/product_categories/{}/checkout-categories/", storeID),
                  &categories),
      "fetch checkout categories");
  productOptionsAPI answer;
  BASE_TRY_WRAP(
      client_.Get(ctx, fmt::format("/v1/api/product-options/{}/products/all/", storeID), &answer),
      "fetch checkout product options");
  std::map<std::string, std::map<std::string, ProductOptionGroup>>& options = answer.ByProduct;
  for (auto& [_, groups] : options) {
    for (auto& [key, group] : groups) group.ID = key;
  }

  base::Status st = db_.Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    // The answers belong to the store they were asked for; a store switch
    // while they were in flight must not put them under the new one.
    std::optional<auth::StoreInfo> now = auth_.Store();
    if (!now || now->ID != storeID) return base::Error(kCatalogStoreChanged);

    BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_products"));
    BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_categories"));
    BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_product_options"));
    BASE_TRY(store::Settings(tx).SetString(ctx, kCatalogStoreSetting, storeID));
    // Byte order, as ORDER BY name sorts; equal names keep the cloud's order.
    std::vector<const checkoutProductAPI*> byName;
    byName.reserve(products.size());
    for (const checkoutProductAPI& p : products) byName.push_back(&p);
    std::stable_sort(
        byName.begin(), byName.end(),
        [](const checkoutProductAPI* a, const checkoutProductAPI* b) { return a->Name < b->Name; });
    int64_t rowid = kNameOrderBase;
    for (const checkoutProductAPI* row : byName) {
      const checkoutProductAPI& p = *row;
      std::string type = p.ProductType.empty() ? "PRODUCT" : p.ProductType;
      store::Value classes;
      if (p.ContentClasses) classes = encodeContentClasses(*p.ContentClasses);
      store::Value minAge;
      if (p.MinAge && *p.MinAge > 0) minAge = *p.MinAge;
      const store::Value args[] = {
          rowid++,
          p.ID,
          p.Name,
          p.Price,
          "",
          p.Barcode,
          p.CategoryID,
          type,
          p.AvailableStock,
          p.VariablePrice ? 1 : 0,
          textOrNull(p.HeadlineImage),
          p.OnDemand ? 1 : 0,
          textOrNull(p.StationID),
          p.MinimumPrice,
          p.MaximumPrice,
          fractionsAllowedByDefault(p.AllowFractions, type) ? 1 : 0,
          classes,
          minAge,
          p.IsExplicit ? 1 : 0,
      };
      BASE_TRY(tx.ExecArgs(
          ctx,
          "INSERT INTO checkout_products (rowid, product_id, name, price, currency, barcode, "
          "category_id, product_type, available_stock, variable_price, headline_image_url, "
          "synced_at, on_demand, station_id, minimum_price_point, maximum_price_point, "
          "allow_fractions, content_classes, min_age, is_explicit) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), ?, ?, ?, ?, ?, ?, ?, ?)",
          args));
    }
    for (const checkoutCategoryAPI& wire : categories) {
      const CheckoutCategory& c = wire.Category;
      std::string children = wire.HasChildren ? nlohmann::json(c.ChildIDs).dump() : "null";
      BASE_TRY(tx.Exec(ctx,
                       "INSERT INTO checkout_categories (category_id, name, slug, child_ids, "
                       "synced_at) VALUES (?, ?, ?, ?, datetime('now'))",
                       std::to_string(c.ID), c.Name, c.Slug, children));
    }
    for (const auto& [productID, groups] : options) {
      BASE_TRY(tx.Exec(ctx,
                       "INSERT INTO checkout_product_options (product_id, options_json, "
                       "synced_at) VALUES (?, ?, datetime('now'))",
                       productID, encodeGroups(groups)));
    }
    BASE_TRY(store::Settings(tx).SetInt(ctx, kNameOrderSetting, rowid - 1));
    // The name trigrams follow the products in the same commit.
    BASE_TRY(tx.Exec(
        ctx, "INSERT INTO checkout_products_fts (checkout_products_fts) VALUES ('rebuild')"));
    return base::OkStatus();
  });
  if (!st.ok()) return base::Wrap(st.error(), "store checkout products");
  logger_.Info("checkout products synced", {{"count", static_cast<int64_t>(products.size())}});
  return base::OkStatus();
}

bool CheckoutProductStore::IsChosenStores(const base::Context& ctx) const {
  std::optional<auth::StoreInfo> chosen = auth_.Store();
  if (!chosen || chosen->ID.empty()) return false;
  base::Result<std::optional<std::string>> synced =
      store::Settings(db_).GetString(ctx, kCatalogStoreSetting);
  return synced.ok() && *synced == chosen->ID;
}

base::Result<std::vector<CheckoutProduct>> CheckoutProductStore::queryProducts(
    const base::Context& ctx, std::string_view where, std::vector<std::string> args, int limit) {
  if (!IsChosenStores(ctx)) return std::vector<CheckoutProduct>{};
  std::string sql = kProductColumns;
  sql += "FROM (";
  sql += kPageColumns;
  if (!where.empty()) {
    sql += " WHERE ";
    sql += where;
  }
  sql += " ORDER BY name LIMIT ?) AS c LEFT JOIN products p ON p.id = c.product_id ORDER BY c.name";
  std::vector<store::Value> values;
  values.reserve(args.size() + 1);
  for (std::string& a : args) values.emplace_back(std::move(a));
  values.emplace_back(limit);
  store::Rows rows = BASE_TRY(db_.QueryArgs(ctx, sql, values));
  std::vector<CheckoutProduct> out;
  // A full page without growing, and no more for a caller asking for many.
  out.reserve(static_cast<size_t>(std::clamp(limit, 0, kPageRows)));
  while (rows.Next()) {
    BASE_TRY(scanProduct(rows, out.emplace_back()));
  }
  BASE_TRY(rows.Err());
  return out;
}

base::Result<std::vector<CheckoutProduct>> CheckoutProductStore::Search(const base::Context& ctx,
                                                                        std::string_view query,
                                                                        int limit) {
  return queryProducts(ctx, "name LIKE '%' || ? || '%'", {std::string(query)},
                       orDefault(limit, 20));
}

base::Result<std::vector<CheckoutProduct>> CheckoutProductStore::Browse(const base::Context& ctx,
                                                                        std::string_view query,
                                                                        std::string_view categoryID,
                                                                        int limit) {
  std::string where = "1 = 1";
  std::vector<std::string> args;
  std::string q(base::TrimASCIISpace(query));
  const int rows = orDefault(limit, kPageRows);
  if (!q.empty() && categoryID.empty() && HasTrigram(q) && namesInRowidOrder(ctx)) {
    // The trigrams answer in name order here, so the first page of names
    // holding the text is the first rows they give, however many names hold
    // it; each is checked with LIKE itself before it counts. The barcode
    // match joins them and the page is cut again by name.
    where += fmt::format(
        " AND rowid IN (SELECT rowid FROM (SELECT f.rowid AS rowid FROM checkout_products_fts f "
        "JOIN checkout_products n ON n.rowid = f.rowid WHERE f.name LIKE '%' || ? || '%' "
        "AND n.name LIKE '%' || ? || '%' ORDER BY f.rowid LIMIT {}) "
        "UNION ALL SELECT rowid FROM checkout_products WHERE barcode = ?) "
        "AND (name LIKE '%' || ? || '%' OR barcode = ?)",
        rows);
    args.insert(args.end(), {q, q, q, q, q});
    return queryProducts(ctx, where, std::move(args), rows);
  }
  bool candidates = false;
  if (!q.empty() && HasTrigram(q)) {
    int64_t found = kTrigramCandidates;
    base::Status st = db_.QueryRow(ctx,
                                   "SELECT count(*) FROM (SELECT 1 FROM checkout_products_fts "
                                   "WHERE name LIKE '%' || ? || '%' LIMIT ?)",
                                   q, kTrigramCandidates)
                          .Scan(found);
    if (!st.ok()) logger_.Warn("product name index", {{"error", st.error()}});
    candidates = found < kTrigramCandidates;
  }
  if (candidates) {
    // The few rows the trigrams and the barcode index name are read and
    // sorted; the trigram match is checked again with LIKE itself, so the
    // rows are those of the scan below. The category test must not lead the
    // plan (+), or every product of the category would be read.
    where +=
        " AND rowid IN (SELECT rowid FROM checkout_products_fts WHERE name LIKE '%' || ? || '%' "
        "UNION ALL SELECT rowid FROM checkout_products WHERE barcode = ?) "
        "AND (name LIKE '%' || ? || '%' OR barcode = ?)";
    args.insert(args.end(), {q, q, q, q});
  } else if (!q.empty()) {
    // The barcode test goes through the barcode index, so the name-ordered
    // scan decides each row from the name index alone instead of reading
    // every product row.
    where +=
        " AND (name LIKE '%' || ? || '%' OR rowid IN (SELECT rowid FROM checkout_products "
        "WHERE barcode = ?))";
    args.push_back(q);
    args.push_back(q);
  }
  if (!categoryID.empty()) {
    where += candidates ? " AND +category_id = ?" : " AND category_id = ?";
    args.emplace_back(categoryID);
  }
  return queryProducts(ctx, where, std::move(args), rows);
}

bool CheckoutProductStore::namesInRowidOrder(const base::Context& ctx) {
  base::Result<std::optional<int64_t>> last = store::Settings(db_).GetInt(ctx, kNameOrderSetting);
  if (!last.ok() || !*last) return false;
  std::optional<int64_t> first, max;
  base::Status st = db_.QueryRow(ctx,
                                 "SELECT (SELECT min(rowid) FROM checkout_products), "
                                 "(SELECT max(rowid) FROM checkout_products)")
                        .Scan(first, max);
  return st.ok() && first && max && *first >= kNameOrderBase && *max == **last;
}

base::Result<std::optional<CheckoutProduct>> CheckoutProductStore::LookupBarcode(
    const base::Context& ctx, std::string_view barcode) {
  std::vector<CheckoutProduct> rows =
      BASE_TRY(queryProducts(ctx, "barcode = ?", {std::string(barcode)}, 1));
  if (rows.empty()) return std::optional<CheckoutProduct>();
  return std::optional<CheckoutProduct>(std::move(rows.front()));
}

base::Result<std::vector<CheckoutProduct>> CheckoutProductStore::GetByCategory(
    const base::Context& ctx, std::string_view categoryID, int limit) {
  return queryProducts(ctx, "category_id = ?", {std::string(categoryID)}, orDefault(limit, 50));
}

base::Result<std::vector<CheckoutProduct>> CheckoutProductStore::GetAll(const base::Context& ctx,
                                                                        int limit) {
  return queryProducts(ctx, "", {}, orDefault(limit, kPageRows));
}

base::Result<std::vector<CheckoutCategory>> CheckoutProductStore::Categories(
    const base::Context& ctx) {
  if (!IsChosenStores(ctx)) return std::vector<CheckoutCategory>{};
  store::Rows rows = BASE_TRY(db_.Query(
      ctx, "SELECT category_id, name, slug, child_ids FROM checkout_categories ORDER BY name"));
  std::vector<CheckoutCategory> out;
  while (rows.Next()) {
    CheckoutCategory c;
    std::optional<std::string> slug;
    std::string children;
    BASE_TRY(rows.Scan(c.ID, c.Name, slug, children));
    c.Slug = slug.value_or("");
    base::Status st = decodeChildren(children, c.ChildIDs);
    if (!st.ok()) return base::Wrap(st.error(), fmt::format("decode category {} children", c.ID));
    out.push_back(std::move(c));
  }
  BASE_TRY(rows.Err());
  return out;
}

base::Result<std::vector<ProductOptionGroup>> CheckoutProductStore::Options(
    const base::Context& ctx, std::string_view productID) {
  if (!IsChosenStores(ctx)) return std::vector<ProductOptionGroup>{};
  std::string text;
  base::Status found = db_.QueryRow(ctx,
                                    "SELECT options_json FROM checkout_product_options WHERE "
                                    "product_id = ?",
                                    productID)
                           .Scan(text);
  if (!found.ok()) {
    if (base::Is(found.error(), store::kNoRows)) return std::vector<ProductOptionGroup>{};
    return found.error();
  }
  std::map<std::string, ProductOptionGroup> groups;
  base::Status st = [&]() -> base::Status {
    BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(text));
    return decodeGroups(j, "", groups);
  }();
  if (!st.ok()) return base::Wrap(st.error(), fmt::format("decode product {} options", productID));
  std::vector<ProductOptionGroup> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) {
    if (g.ID.empty()) g.ID = key;
    out.push_back(std::move(g));
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const ProductOptionGroup& a, const ProductOptionGroup& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::map<std::string, std::string>> CheckoutProductStore::GetStationMap(
    const base::Context& ctx, const std::vector<std::string>& productIDs) {
  std::map<std::string, std::string> out;
  if (productIDs.empty() || !IsChosenStores(ctx)) return out;
  std::string marks;
  std::vector<store::Value> args;
  args.reserve(productIDs.size());
  for (const std::string& id : productIDs) {
    if (!marks.empty()) marks += ",";
    marks += "?";
    args.emplace_back(id);
  }
  store::Rows rows = BASE_TRY(db_.QueryArgs(
      ctx,
      fmt::format("SELECT product_id, station_id FROM checkout_products WHERE product_id IN ({}) "
                  "AND station_id IS NOT NULL AND station_id != ''",
                  marks),
      args));
  while (rows.Next()) {
    std::string id, station;
    BASE_TRY(rows.Scan(id, station));
    out[std::move(id)] = std::move(station);
  }
  BASE_TRY(rows.Err());
  return out;
}

int64_t CheckoutProductStore::Count(const base::Context& ctx) {
  int64_t n = 0;
  if (!IsChosenStores(ctx)) return 0;
  if (!db_.QueryRow(ctx, "SELECT COUNT(*) FROM checkout_products").Scan(n).ok()) return 0;
  return n;
}

void CheckoutProductStore::enrichRestrictions(const base::Context& ctx,
                                              std::vector<SearchResult>& results) {
  for (SearchResult& r : results) {
    if (!r.ProductType.empty() && !base::EqualFoldASCII(r.ProductType, "PRODUCT")) continue;
    if (!r.ContentClasses.empty() && r.MinAge >= 1) continue;
    std::optional<std::string> classes;
    std::optional<int64_t> minAge, isExplicit;
    base::Status st = db_.QueryRow(ctx,
                                   "SELECT content_classes, min_age, is_explicit FROM products "
                                   "WHERE id = ? OR public_id = ? LIMIT 1",
                                   r.PublicID, r.PublicID)
                          .Scan(classes, minAge, isExplicit);
    if (!st.ok()) continue;
    Restriction got = applyRestriction(classes, minAge, isExplicit);
    if (r.ContentClasses.empty()) r.ContentClasses = std::move(got.ContentClasses);
    if (r.MinAge == 0) r.MinAge = got.MinAge;
    r.IsExplicit = r.IsExplicit || got.IsExplicit;
  }
}

}  // namespace viza::checkout
