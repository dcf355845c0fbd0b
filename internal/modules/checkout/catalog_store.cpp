#include "internal/modules/checkout/catalog_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "internal/base/digest.h"
#include "internal/base/json.h"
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

CheckoutProductStore::CheckoutProductStore(store::Store& db, connect::APIClient& client,
                                           const auth::AuthState& auth, base::Logger logger,
                                           CheckoutProductStoreOptions opts)
    : db_(db), reader_(opts.Reader), client_(client), auth_(auth), logger_(std::move(logger)) {}

// The settings key naming the store the catalogue tables were synced for.
constexpr std::string_view kCatalogStoreSetting = "checkout_catalog_store_id";
// The sync stores the products with rowids from this base in name order and
// records the last rowid it gave here, so the name trigrams, which answer in
// rowid order, answer in name order too. A catalogue written any other way
// (an older sync numbers its rows from 1) fails the check and is searched as
// before.
constexpr int64_t kNameOrderBase = int64_t{1} << 40;
// A full write spaces the rowids this far apart (the name trigrams still
// store each gap in two bytes), so a later sync can give a
// new or renamed product a rowid between its neighbours in name order.
constexpr int64_t kRowidStride = int64_t{1} << 13;
constexpr std::string_view kNameOrderSetting = "checkout_products_name_order_last";

// Moves with every write of the catalogue, so a sync that read the stored
// rows before its transaction knows they are still those rows.
constexpr std::string_view kCatalogGenerationSetting = "checkout_catalog_generation";
// The digests of the answers the tables were last written from (Answers).
constexpr std::string_view kCatalogAnswersSetting = "checkout_catalog_answers";
// "1" once checkout_name_digits holds every long digit run of the names.
constexpr std::string_view kNameDigitsSetting = "checkout_name_digits_complete";
// A text of this many digits or more is a code: the names holding it are
// found through their stored digit runs.
constexpr size_t kCodeDigits = 8;
// Stored rows are read this many at a time, so a scan never waits for the
// whole table to be read.
constexpr int kReadBatch = 2048;

namespace {

base::Status done(base::Result<store::ExecResult> r) {
  if (!r.ok()) return r.error();
  return base::OkStatus();
}

// The columns a sync writes for a product, after its rowid and before
// synced_at; the first two are product_id and name.
constexpr size_t kProductFields = 18;
constexpr const char* kProductFieldNames =
    "product_id, name, price, currency, barcode, category_id, product_type, available_stock, "
    "variable_price, headline_image_url, on_demand, station_id, minimum_price_point, "
    "maximum_price_point, allow_fractions, content_classes, min_age, is_explicit";
using ProductFields = std::array<store::Value, kProductFields>;
// name, slug, child_ids.
using CategoryFields = std::array<store::Value, 3>;

// The three tables as the cloud's answers would have them.
struct Wanted {
  std::vector<ProductFields> products;  // by name, equal names in the cloud's order
  std::vector<std::pair<std::string, CategoryFields>> categories;  // the cloud's order
  std::vector<std::pair<std::string, std::string>> options;        // product id, options_json
};

const std::string& textOf(const store::Value& v) { return std::get<std::string>(v.storage()); }

bool sameValue(const store::Value& a, const store::Value& b) {
  const store::Value::Storage& x = a.storage();
  const store::Value::Storage& y = b.storage();
  if (x.index() != y.index()) return false;
  return std::visit(
      [&](const auto& l) {
        using T = std::decay_t<decltype(l)>;
        const T& r = std::get<T>(y);
        if constexpr (std::is_same_v<T, store::Blob>) {
          return l.bytes == r.bytes;
        } else {
          return l == r;
        }
      },
      x);
}

template <size_t N>
bool sameFields(const std::array<store::Value, N>& a, const std::array<store::Value, N>& b) {
  for (size_t i = 0; i < N; ++i) {
    if (!sameValue(a[i], b[i])) return false;
  }
  return true;
}

Wanted wantedRows(const std::vector<checkoutProductAPI>& products,
                  const std::vector<checkoutCategoryAPI>& categories,
                  const std::map<std::string, std::map<std::string, ProductOptionGroup>>& options) {
  Wanted w;
  // Byte order, as ORDER BY name sorts; equal names keep the cloud's order.
  std::vector<const checkoutProductAPI*> byName;
  byName.reserve(products.size());
  for (const checkoutProductAPI& p : products) byName.push_back(&p);
  std::stable_sort(
      byName.begin(), byName.end(),
      [](const checkoutProductAPI* a, const checkoutProductAPI* b) { return a->Name < b->Name; });
  w.products.reserve(byName.size());
  for (const checkoutProductAPI* row : byName) {
    const checkoutProductAPI& p = *row;
    std::string type = p.ProductType.empty() ? "PRODUCT" : p.ProductType;
    store::Value classes;
    if (p.ContentClasses) classes = encodeContentClasses(*p.ContentClasses);
    store::Value minAge;
    if (p.MinAge && *p.MinAge > 0) minAge = *p.MinAge;
    const bool fractions = fractionsAllowedByDefault(p.AllowFractions, type);
    w.products.push_back(ProductFields{
        p.ID,
        p.Name,
        p.Price,
        "",
        p.Barcode,
        p.CategoryID,
        std::move(type),
        p.AvailableStock,
        p.VariablePrice ? 1 : 0,
        textOrNull(p.HeadlineImage),
        p.OnDemand ? 1 : 0,
        textOrNull(p.StationID),
        p.MinimumPrice,
        p.MaximumPrice,
        fractions ? 1 : 0,
        std::move(classes),
        std::move(minAge),
        p.IsExplicit ? 1 : 0,
    });
  }
  for (const checkoutCategoryAPI& wire : categories) {
    const CheckoutCategory& c = wire.Category;
    std::string children = wire.HasChildren ? nlohmann::json(c.ChildIDs).dump() : "null";
    w.categories.emplace_back(std::to_string(c.ID),
                              CategoryFields{c.Name, c.Slug, std::move(children)});
  }
  for (const auto& [productID, groups] : options) {
    w.options.emplace_back(productID, encodeGroups(groups));
  }
  return w;
}

base::Status insertProduct(const base::Context& ctx, store::TxHandle& tx, int64_t rowid,
                           const ProductFields& f) {
  static const std::string sql = [] {
    std::string marks;
    for (size_t i = 0; i < kProductFields; ++i) marks += ", ?";
    return fmt::format(
        "INSERT INTO checkout_products (rowid, {}, synced_at) VALUES (?{}, datetime('now'))",
        kProductFieldNames, marks);
  }();
  std::array<store::Value, kProductFields + 1> args;
  args[0] = rowid;
  std::copy(f.begin(), f.end(), args.begin() + 1);
  return done(tx.ExecArgs(ctx, sql, args));
}

// Sets only the columns that changed, so the indexes of the others are left
// alone.
base::Status updateProduct(const base::Context& ctx, store::TxHandle& tx, int64_t rowid,
                           const ProductFields& before, const ProductFields& after) {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    std::string_view rest = kProductFieldNames;
    while (!rest.empty()) {
      const size_t comma = rest.find(", ");
      out.push_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    return out;
  }();
  std::string sql = "UPDATE checkout_products SET ";
  std::vector<store::Value> args;
  for (size_t i = 0; i < kProductFields; ++i) {
    if (sameValue(before[i], after[i])) continue;
    sql += names[i];
    sql += " = ?, ";
    args.push_back(after[i]);
  }
  sql += "synced_at = datetime('now') WHERE rowid = ?";
  args.emplace_back(rowid);
  return done(tx.ExecArgs(ctx, sql, args));
}

// The name trigrams index the content table's names by rowid; they are told
// of each name that leaves or joins it.
base::Status unindexName(const base::Context& ctx, store::TxHandle& tx, int64_t rowid,
                         const store::Value& name) {
  return done(tx.Exec(ctx,
                      "INSERT INTO checkout_products_fts (checkout_products_fts, rowid, name) "
                      "VALUES ('delete', ?, ?)",
                      rowid, name));
}
base::Status indexName(const base::Context& ctx, store::TxHandle& tx, int64_t rowid,
                       const store::Value& name) {
  return done(
      tx.Exec(ctx, "INSERT INTO checkout_products_fts (rowid, name) VALUES (?, ?)", rowid, name));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The runs of at least kCodeDigits ASCII digits in a name: the only places a
// code can stand in it.
std::vector<std::string_view> digitRuns(std::string_view name) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < name.size()) {
    if (!isDigit(name[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < name.size() && isDigit(name[end])) ++end;
    if (end - i >= kCodeDigits) out.push_back(name.substr(i, end - i));
    i = end;
  }
  return out;
}

bool isCode(std::string_view text) {
  return text.size() >= kCodeDigits && std::all_of(text.begin(), text.end(), isDigit);
}

base::Status indexDigits(const base::Context& ctx, store::TxHandle& tx, int64_t rowid,
                         const store::Value& name) {
  for (std::string_view run : digitRuns(textOf(name))) {
    BASE_TRY(tx.Exec(ctx, "INSERT INTO checkout_name_digits (product_rowid, digits) VALUES (?, ?)",
                     rowid, run));
  }
  return base::OkStatus();
}
base::Status unindexDigits(const base::Context& ctx, store::TxHandle& tx, int64_t rowid,
                           const store::Value& name) {
  if (digitRuns(textOf(name)).empty()) return base::OkStatus();
  return done(tx.Exec(ctx, "DELETE FROM checkout_name_digits WHERE product_rowid = ?", rowid));
}

// Fills checkout_name_digits from the products as written and marks it
// complete.
base::Status rebuildDigits(const base::Context& ctx, store::TxHandle& tx, const Wanted& w,
                           const std::vector<int64_t>& rowids) {
  BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_name_digits"));
  for (size_t i = 0; i < w.products.size(); ++i) {
    BASE_TRY(indexDigits(ctx, tx, rowids[i], w.products[i][1]));
  }
  return store::Settings(tx).SetString(ctx, kNameDigitsSetting, "1");
}

// Replaces the three tables whole, rowids spaced in name order.
base::Status writeAll(const base::Context& ctx, store::TxHandle& tx, const Wanted& w,
                      int64_t& lastRowid) {
  BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_products"));
  BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_categories"));
  BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_product_options"));
  int64_t rowid = kNameOrderBase;
  std::vector<int64_t> rowids;
  rowids.reserve(w.products.size());
  for (const ProductFields& f : w.products) {
    rowid += kRowidStride;
    BASE_TRY(insertProduct(ctx, tx, rowid, f));
    rowids.push_back(rowid);
  }
  lastRowid = rowid;
  BASE_TRY(rebuildDigits(ctx, tx, w, rowids));
  for (const auto& [id, f] : w.categories) {
    BASE_TRY(tx.Exec(ctx,
                     "INSERT INTO checkout_categories (category_id, name, slug, child_ids, "
                     "synced_at) VALUES (?, ?, ?, ?, datetime('now'))",
                     id, f[0], f[1], f[2]));
  }
  for (const auto& [productID, json] : w.options) {
    BASE_TRY(tx.Exec(ctx,
                     "INSERT INTO checkout_product_options (product_id, options_json, "
                     "synced_at) VALUES (?, ?, datetime('now'))",
                     productID, json));
  }
  // The name trigrams follow the products in the same commit.
  return done(
      tx.Exec(ctx, "INSERT INTO checkout_products_fts (checkout_products_fts) VALUES ('rebuild')"));
}

struct StoredProduct {
  int64_t rowid = 0;
  ProductFields fields;
};

// What a sync changes in a stored catalogue of the same store, planned from
// the rows read before its transaction.
struct Diff {
  std::vector<size_t> removed;         // stored rows to delete (gone, or moving)
  std::vector<size_t> updated;         // wanted rows kept at their rowid with new values
  std::vector<size_t> renamed;         // of those, the ones whose name changed
  std::vector<size_t> inserted;        // wanted rows written at a new rowid
  std::vector<int64_t> rowids;         // per wanted row
  std::vector<ptrdiff_t> storedIndex;  // per wanted row, -1 when new
  int64_t lastRowid = 0;
  std::vector<std::pair<std::string, const CategoryFields*>> categoryUpserts;
  std::vector<bool> categoryIsNew;
  std::vector<std::string> categoryDeletes;
  std::vector<std::pair<std::string, const std::string*>> optionUpserts;
  std::vector<bool> optionIsNew;
  std::vector<std::string> optionDeletes;
  bool Empty() const {
    return removed.empty() && updated.empty() && inserted.empty() && categoryUpserts.empty() &&
           categoryDeletes.empty() && optionUpserts.empty() && optionDeletes.empty();
  }
};

// The positions of a longest strictly increasing run of values (skipping
// -1s): the stored rows that can keep their rowids.
std::vector<bool> keepable(const std::vector<int64_t>& values) {
  std::vector<size_t> tails;  // index of the smallest tail of each run length
  std::vector<ptrdiff_t> prev(values.size(), -1);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] < 0) continue;
    auto it = std::lower_bound(tails.begin(), tails.end(), values[i],
                               [&](size_t t, int64_t v) { return values[t] < v; });
    if (it != tails.begin()) prev[i] = static_cast<ptrdiff_t>(*(it - 1));
    if (it == tails.end()) {
      tails.push_back(i);
    } else {
      *it = i;
    }
  }
  std::vector<bool> keep(values.size(), false);
  for (ptrdiff_t i = tails.empty() ? -1 : static_cast<ptrdiff_t>(tails.back()); i >= 0;
       i = prev[static_cast<size_t>(i)]) {
    keep[static_cast<size_t>(i)] = true;
  }
  return keep;
}

// Plans the products' part of a diff; false when the rows cannot keep name
// order within the rowids' gaps (a full write then renumbers them).
bool planProducts(const Wanted& w, const std::vector<StoredProduct>& stored, Diff& d) {
  std::unordered_map<std::string_view, size_t> byID;
  byID.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) byID.emplace(textOf(stored[i].fields[0]), i);
  const size_t n = w.products.size();
  std::vector<int64_t> storedRowid(n, -1);
  d.storedIndex.assign(n, -1);
  std::vector<bool> wantedStored(stored.size(), false);
  for (size_t i = 0; i < n; ++i) {
    auto it = byID.find(textOf(w.products[i][0]));
    if (it == byID.end()) continue;
    d.storedIndex[i] = static_cast<ptrdiff_t>(it->second);
    storedRowid[i] = stored[it->second].rowid;
    wantedStored[it->second] = true;
  }
  std::vector<bool> keep = keepable(storedRowid);
  d.rowids.assign(n, 0);
  int64_t lo = kNameOrderBase;
  for (size_t i = 0; i < n;) {
    if (keep[i]) {
      d.rowids[i] = lo = storedRowid[i];
      const ProductFields& before = stored[static_cast<size_t>(d.storedIndex[i])].fields;
      if (!sameFields(before, w.products[i])) {
        d.updated.push_back(i);
        if (!sameValue(before[1], w.products[i][1])) d.renamed.push_back(i);
      }
      ++i;
      continue;
    }
    // A run of rows needing new rowids between two kept ones.
    size_t end = i;
    while (end < n && !keep[end]) ++end;
    const int64_t count = static_cast<int64_t>(end - i);
    if (end == n) {
      for (int64_t k = 0; k < count; ++k)
        d.rowids[i + static_cast<size_t>(k)] = lo + kRowidStride * (k + 1);
    } else {
      const int64_t hi = storedRowid[end];
      if (hi - lo - 1 < count) return false;
      for (int64_t k = 0; k < count; ++k) {
        d.rowids[i + static_cast<size_t>(k)] = lo + (hi - lo) * (k + 1) / (count + 1);
      }
    }
    for (size_t k = i; k < end; ++k) {
      d.inserted.push_back(k);
      if (d.storedIndex[k] >= 0) d.removed.push_back(static_cast<size_t>(d.storedIndex[k]));
    }
    lo = d.rowids[end - 1];
    i = end;
  }
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!wantedStored[i]) d.removed.push_back(i);
  }
  d.lastRowid = n == 0 ? kNameOrderBase : d.rowids[n - 1];
  return true;
}

template <class F>
void planKeyed(const std::vector<std::pair<std::string, F>>& wanted,
               const std::map<std::string, F, std::less<>>& stored,
               std::vector<std::pair<std::string, const F*>>& upserts, std::vector<bool>& isNew,
               std::vector<std::string>& deletes, bool (*same)(const F&, const F&)) {
  std::unordered_map<std::string_view, bool> seen;
  for (const auto& [key, value] : wanted) {
    seen.emplace(key, true);
    auto it = stored.find(key);
    if (it == stored.end()) {
      upserts.emplace_back(key, &value);
      isNew.push_back(true);
    } else if (!same(it->second, value)) {
      upserts.emplace_back(key, &value);
      isNew.push_back(false);
    }
  }
  for (const auto& [key, _] : stored) {
    if (!seen.contains(key)) deletes.push_back(key);
  }
}

bool sameCategory(const CategoryFields& a, const CategoryFields& b) { return sameFields(a, b); }
bool sameText(const std::string& a, const std::string& b) { return a == b; }

template <class T>
bool hasDuplicateKeys(const std::vector<T>& items, const auto& key) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (const T& item : items) {
    if (!seen.insert(key(item)).second) return true;
  }
  return false;
}

// digits: whether checkout_name_digits is complete, and so kept row by row;
// otherwise it is filled whole.
base::Status applyDiff(const base::Context& ctx, store::TxHandle& tx, const Wanted& w,
                       const std::vector<StoredProduct>& stored, const Diff& d, bool digits) {
  for (size_t i : d.removed) {
    BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_products WHERE rowid = ?", stored[i].rowid));
    BASE_TRY(unindexName(ctx, tx, stored[i].rowid, stored[i].fields[1]));
    if (digits) BASE_TRY(unindexDigits(ctx, tx, stored[i].rowid, stored[i].fields[1]));
  }
  for (size_t i : d.renamed) {
    const StoredProduct& before = stored[static_cast<size_t>(d.storedIndex[i])];
    BASE_TRY(unindexName(ctx, tx, before.rowid, before.fields[1]));
    if (digits) BASE_TRY(unindexDigits(ctx, tx, before.rowid, before.fields[1]));
  }
  for (size_t i : d.updated) {
    BASE_TRY(updateProduct(ctx, tx, d.rowids[i],
                           stored[static_cast<size_t>(d.storedIndex[i])].fields, w.products[i]));
  }
  for (size_t i : d.renamed) {
    BASE_TRY(indexName(ctx, tx, d.rowids[i], w.products[i][1]));
    if (digits) BASE_TRY(indexDigits(ctx, tx, d.rowids[i], w.products[i][1]));
  }
  for (size_t i : d.inserted) {
    BASE_TRY(insertProduct(ctx, tx, d.rowids[i], w.products[i]));
    BASE_TRY(indexName(ctx, tx, d.rowids[i], w.products[i][1]));
    if (digits) BASE_TRY(indexDigits(ctx, tx, d.rowids[i], w.products[i][1]));
  }
  if (!digits) BASE_TRY(rebuildDigits(ctx, tx, w, d.rowids));
  for (size_t i = 0; i < d.categoryUpserts.size(); ++i) {
    const auto& [id, f] = d.categoryUpserts[i];
    if (d.categoryIsNew[i]) {
      BASE_TRY(tx.Exec(ctx,
                       "INSERT INTO checkout_categories (category_id, name, slug, child_ids, "
                       "synced_at) VALUES (?, ?, ?, ?, datetime('now'))",
                       id, (*f)[0], (*f)[1], (*f)[2]));
    } else {
      BASE_TRY(tx.Exec(ctx,
                       "UPDATE checkout_categories SET name = ?, slug = ?, child_ids = ?, "
                       "synced_at = datetime('now') WHERE category_id = ?",
                       (*f)[0], (*f)[1], (*f)[2], id));
    }
  }
  for (const std::string& id : d.categoryDeletes) {
    BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_categories WHERE category_id = ?", id));
  }
  for (size_t i = 0; i < d.optionUpserts.size(); ++i) {
    const auto& [id, json] = d.optionUpserts[i];
    if (d.optionIsNew[i]) {
      BASE_TRY(tx.Exec(ctx,
                       "INSERT INTO checkout_product_options (product_id, options_json, "
                       "synced_at) VALUES (?, ?, datetime('now'))",
                       id, *json));
    } else {
      BASE_TRY(tx.Exec(ctx,
                       "UPDATE checkout_product_options SET options_json = ?, "
                       "synced_at = datetime('now') WHERE product_id = ?",
                       *json, id));
    }
  }
  for (const std::string& id : d.optionDeletes) {
    BASE_TRY(tx.Exec(ctx, "DELETE FROM checkout_product_options WHERE product_id = ?", id));
  }
  return base::OkStatus();
}

// The stored products, read a batch at a time in rowid order.
base::Status readStoredProducts(const base::Context& ctx, store::Store& db,
                                std::vector<StoredProduct>& out) {
  const std::string sql =
      fmt::format("SELECT rowid, {} FROM checkout_products WHERE rowid > ? ORDER BY rowid LIMIT ?",
                  kProductFieldNames);
  int64_t after = std::numeric_limits<int64_t>::min();
  for (;;) {
    store::Rows rows = BASE_TRY(db.Query(ctx, sql, after, kReadBatch));
    int got = 0;
    while (rows.Next()) {
      StoredProduct& p = out.emplace_back();
      BASE_TRY(rows.Scan(p.rowid));
      for (size_t i = 0; i < kProductFields; ++i) p.fields[i] = rows.Column(i + 1);
      after = p.rowid;
      ++got;
    }
    BASE_TRY(rows.Err());
    if (got < kReadBatch) return base::OkStatus();
  }
}

base::Status readStoredOptions(const base::Context& ctx, store::Store& db,
                               std::map<std::string, std::string, std::less<>>& out) {
  int64_t after = std::numeric_limits<int64_t>::min();
  for (;;) {
    store::Rows rows = BASE_TRY(db.Query(ctx,
                                         "SELECT rowid, product_id, options_json FROM "
                                         "checkout_product_options WHERE rowid > ? ORDER BY "
                                         "rowid LIMIT ?",
                                         after, kReadBatch));
    int got = 0;
    while (rows.Next()) {
      std::string id, json;
      BASE_TRY(rows.Scan(after, id, json));
      out.emplace(std::move(id), std::move(json));
      ++got;
    }
    BASE_TRY(rows.Err());
    if (got < kReadBatch) return base::OkStatus();
  }
}

base::Status readStoredCategories(const base::Context& ctx, store::Store& db,
                                  std::map<std::string, CategoryFields, std::less<>>& out) {
  store::Rows rows =
      BASE_TRY(db.Query(ctx, "SELECT category_id, name, slug, child_ids FROM checkout_categories"));
  while (rows.Next()) {
    std::string id;
    BASE_TRY(rows.Scan(id));
    out.emplace(std::move(id), CategoryFields{rows.Column(1), rows.Column(2), rows.Column(3)});
  }
  return rows.Err();
}

// The digests of the three answers a write was made from, with the store
// and the product count, kept beside the rows in the same commit.
struct Answers {
  bool Known = false;
  int64_t Count = 0;
  std::string Products, Categories, Options;
};

std::string encodeAnswers(const std::string& storeID, const Answers& a) {
  return nlohmann::json{{"store", storeID},
                        {"count", a.Count},
                        {"products", a.Products},
                        {"categories", a.Categories},
                        {"options", a.Options}}
      .dump();
}

Answers storedAnswers(const base::Context& ctx, store::Querier& db, const std::string& storeID) {
  Answers a;
  base::Result<std::optional<std::string>> text =
      store::Settings(db).GetString(ctx, kCatalogAnswersSetting);
  if (!text.ok() || !*text) return a;
  base::Result<nlohmann::json> j = base::ParseJSON(**text);
  if (!j.ok() || !j->is_object() || j->value("store", "") != storeID) return a;
  a.Count = j->value("count", int64_t{0});
  a.Products = j->value("products", "");
  a.Categories = j->value("categories", "");
  a.Options = j->value("options", "");
  a.Known = !a.Products.empty() && !a.Categories.empty() && !a.Options.empty();
  return a;
}

// One answer as fetched: its digest, and its body kept undecoded while it is
// the one the tables were written from.
struct Fetched {
  std::string Digest = base::SHA256Hex("");
  std::string Kept;
  bool Decoded = false;

  template <class T>
  connect::JSONTarget Target(T* out, const std::string& before) {
    return connect::JSONTarget::Func([this, out, &before](std::string_view body) -> base::Status {
      Digest = base::SHA256Hex(body);
      if (Digest == before) {
        Kept.assign(body);
        return base::OkStatus();
      }
      Decoded = true;
      return connect::JSONTarget(out).Decode(body);
    });
  }
  // Decodes a kept body after all, for a sync that writes.
  template <class T>
  base::Status DecodeKept(T* out) {
    if (Decoded || Kept.empty()) return base::OkStatus();
    Decoded = true;
    if (base::Status st = connect::JSONTarget(out).Decode(Kept); !st.ok()) {
      return base::Wrap(st.error(), "unmarshal response");
    }
    return base::OkStatus();
  }
};

// Whether the rows are numbered in name order by the last sync.
bool storedInNameOrder(const base::Context& ctx, store::Querier& db) {
  base::Result<std::optional<int64_t>> last = store::Settings(db).GetInt(ctx, kNameOrderSetting);
  if (!last.ok() || !*last) return false;
  std::optional<int64_t> first, max;
  base::Status st = db.QueryRow(ctx,
                                "SELECT (SELECT min(rowid) FROM checkout_products), "
                                "(SELECT max(rowid) FROM checkout_products)")
                        .Scan(first, max);
  return st.ok() && first && max && *first >= kNameOrderBase && *max == **last;
}

// Writes the wanted catalogue for storeID in one transaction: only the rows
// that differ when the stored catalogue is that store's in name order, else
// the three tables whole. The stored rows are read before the transaction,
// a batch at a time, so readers wait only for the writes.
base::Status writeCatalogue(const base::Context& ctx, store::Store& db, const auth::AuthState& auth,
                            const std::string& storeID, const Wanted& w, const Answers& answers) {
  bool diff =
      !w.products.empty() &&
      !hasDuplicateKeys(w.products,
                        [](const ProductFields& f) -> std::string_view { return textOf(f[0]); }) &&
      !hasDuplicateKeys(w.categories, [](const auto& c) -> std::string_view { return c.first; });
  int64_t generation = 0;
  if (diff) {
    base::Result<std::optional<std::string>> synced =
        store::Settings(db).GetString(ctx, kCatalogStoreSetting);
    base::Result<std::optional<int64_t>> gen =
        store::Settings(db).GetInt(ctx, kCatalogGenerationSetting);
    diff = synced.ok() && *synced == storeID && gen.ok() && storedInNameOrder(ctx, db);
    if (diff) generation = gen->value_or(0);
  }
  std::vector<StoredProduct> stored;
  Diff d;
  std::map<std::string, CategoryFields, std::less<>> storedCategories;
  std::map<std::string, std::string, std::less<>> storedOptions;
  if (diff) {
    BASE_TRY(readStoredProducts(ctx, db, stored));
    diff = !stored.empty() && planProducts(w, stored, d);
  }
  if (diff) {
    BASE_TRY(readStoredCategories(ctx, db, storedCategories));
    planKeyed(w.categories, storedCategories, d.categoryUpserts, d.categoryIsNew, d.categoryDeletes,
              &sameCategory);
    BASE_TRY(readStoredOptions(ctx, db, storedOptions));
    planKeyed(w.options, storedOptions, d.optionUpserts, d.optionIsNew, d.optionDeletes, &sameText);
  }
  return db.Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    // The answers belong to the store they were asked for; a store switch
    // while they were in flight must not put them under the new one.
    std::optional<auth::StoreInfo> now = auth.Store();
    if (!now || now->ID != storeID) return base::Error(kCatalogStoreChanged);
    store::Settings settings(tx);
    base::Result<std::optional<int64_t>> gen = settings.GetInt(ctx, kCatalogGenerationSetting);
    if (!gen.ok()) return gen.error();
    const int64_t current = gen->value_or(0);
    // Another writer since the rows were read: the plan is stale.
    const bool useDiff = diff && current == generation;
    base::Result<std::optional<std::string>> digits = settings.GetString(ctx, kNameDigitsSetting);
    if (!digits.ok()) return digits.error();
    const bool digitsComplete = *digits == "1";
    BASE_TRY(settings.SetString(ctx, kCatalogAnswersSetting, encodeAnswers(storeID, answers)));
    if (useDiff && d.Empty() && digitsComplete) return base::OkStatus();
    int64_t last = 0;
    if (useDiff) {
      BASE_TRY(applyDiff(ctx, tx, w, stored, d, digitsComplete));
      last = d.lastRowid;
    } else {
      BASE_TRY(settings.SetString(ctx, kCatalogStoreSetting, storeID));
      BASE_TRY(writeAll(ctx, tx, w, last));
    }
    BASE_TRY(settings.SetInt(ctx, kNameOrderSetting, last));
    return settings.SetInt(ctx, kCatalogGenerationSetting, current + 1);
  });
}

}  // namespace

base::Status CheckoutProductStore::Sync(const base::Context& ctx) {
  // Syncs asked for while one runs (sign-in asks from the module, the
  // screen and the ticket fan-out at once) share its fetch and its outcome.
  std::shared_ptr<SyncFlight> flight;
  bool leader = false;
  {
    std::lock_guard lock(sync_->mu);
    if (!sync_->current) {
      sync_->current = std::make_shared<SyncFlight>();
      leader = true;
    }
    flight = sync_->current;
  }
  if (!leader) {
    if (!flight->done.Wait(ctx)) return ctx.Err();
    return flight->result;
  }
  flight->result = syncOnce(ctx);
  {
    std::lock_guard lock(sync_->mu);
    sync_->current = nullptr;
  }
  flight->done.Raise();
  return flight->result;
}

base::Status CheckoutProductStore::syncOnce(const base::Context& ctx) {
  std::optional<auth::StoreInfo> chosen = auth_.Store();
  if (!chosen || chosen->ID.empty()) return base::Error(kNoStoreSelected);
  const std::string storeID = chosen->ID;

  // The answers of the last write; three answers alike are decoded and
  // compared no further, since the tables still hold what they gave.
  const Answers before = storedAnswers(ctx, db_, storeID);
  Answers now;
  std::vector<checkoutProductAPI> products;
  Fetched fetchedProducts, fetchedCategories, fetchedOptions;
  BASE_TRY_WRAP(client_.Get(ctx, fmt::format("/v1/api/orders/{}/checkout-products/", storeID),
                            fetchedProducts.Target(&products, before.Products)),
                "fetch checkout products");
  std::vector<checkoutCategoryAPI> categories;
  BASE_TRY_WRAP(
      client_.Get(ctx, fmt::format("/v1/api/product_categories/{}/checkout-categories/", storeID),
                  fetchedCategories.Target(&categories, before.Categories)),
      "fetch checkout categories");
  productOptionsAPI answer;
  BASE_TRY_WRAP(client_.Get(ctx, fmt::format("/v1/api/product-options/{}/products/all/", storeID),
                            fetchedOptions.Target(&answer, before.Options)),
                "fetch checkout product options");
  now.Products = fetchedProducts.Digest;
  now.Categories = fetchedCategories.Digest;
  now.Options = fetchedOptions.Digest;
  if (before.Known && before.Products == now.Products && before.Categories == now.Categories &&
      before.Options == now.Options && digitsComplete(ctx)) {
    std::optional<auth::StoreInfo> still = auth_.Store();
    if (!still || still->ID != storeID) {
      return base::Wrap(base::Error(kCatalogStoreChanged), "store checkout products");
    }
    logger_.Info("checkout products synced", {{"count", before.Count}});
    return base::OkStatus();
  }
  BASE_TRY_WRAP(fetchedProducts.DecodeKept(&products), "fetch checkout products");
  BASE_TRY_WRAP(fetchedCategories.DecodeKept(&categories), "fetch checkout categories");
  BASE_TRY_WRAP(fetchedOptions.DecodeKept(&answer), "fetch checkout product options");
  now.Count = static_cast<int64_t>(products.size());
  std::map<std::string, std::map<std::string, ProductOptionGroup>>& options = answer.ByProduct;
  for (auto& [_, groups] : options) {
    for (auto& [key, group] : groups) group.ID = key;
  }

  base::Status st =
      writeCatalogue(ctx, db_, auth_, storeID, wantedRows(products, categories, options), now);
  if (!st.ok()) return base::Wrap(st.error(), "store checkout products");
  logger_.Info("checkout products synced", {{"count", static_cast<int64_t>(products.size())}});
  return base::OkStatus();
}

bool CheckoutProductStore::IsChosenStores(const base::Context& ctx) const {
  std::optional<auth::StoreInfo> chosen = auth_.Store();
  if (!chosen || chosen->ID.empty()) return false;
  base::Result<std::optional<std::string>> synced =
      store::Settings(reads()).GetString(ctx, kCatalogStoreSetting);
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
  store::Rows rows = BASE_TRY(reads().QueryArgs(ctx, sql, values));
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
  if (isCode(q) && digitsComplete(ctx)) {
    // A scanned code: the names holding it are among the few with a digit
    // run that long, and the product it is the barcode of comes from the
    // barcode index; each is checked with the filter itself.
    where +=
        " AND rowid IN (SELECT product_rowid FROM checkout_name_digits WHERE digits LIKE '%' || ? "
        "|| '%' UNION ALL SELECT rowid FROM checkout_products WHERE barcode = ?) "
        "AND (name LIKE '%' || ? || '%' OR barcode = ?)";
    args.insert(args.end(), {q, q, q, q});
    if (!categoryID.empty()) {
      where += " AND +category_id = ?";
      args.emplace_back(categoryID);
    }
    return queryProducts(ctx, where, std::move(args), rows);
  }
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
    base::Status st = reads()
                          .QueryRow(ctx,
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
  return storedInNameOrder(ctx, reads());
}

bool CheckoutProductStore::digitsComplete(const base::Context& ctx) {
  base::Result<std::optional<std::string>> v =
      store::Settings(reads()).GetString(ctx, kNameDigitsSetting);
  return v.ok() && *v == "1";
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
  store::Rows rows = BASE_TRY(reads().Query(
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
  base::Status found = reads()
                           .QueryRow(ctx,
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
  store::Rows rows = BASE_TRY(reads().QueryArgs(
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
  if (!reads().QueryRow(ctx, "SELECT COUNT(*) FROM checkout_products").Scan(n).ok()) return 0;
  return n;
}

void CheckoutProductStore::enrichRestrictions(const base::Context& ctx,
                                              std::vector<SearchResult>& results) {
  for (SearchResult& r : results) {
    if (!r.ProductType.empty() && !base::EqualFoldASCII(r.ProductType, "PRODUCT")) continue;
    if (!r.ContentClasses.empty() && r.MinAge >= 1) continue;
    std::optional<std::string> classes;
    std::optional<int64_t> minAge, isExplicit;
    base::Status st = reads()
                          .QueryRow(ctx,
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
