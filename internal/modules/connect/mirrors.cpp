/*
 * Copies the cloud's products, materials, assets, batches and collections into local tables and
 * answers look-ups from those tables alone. A Sync takes its starting point from the database,
 * pulls pages from the cloud and upserts their rows. Products, assets, batches and collections
 * share PullPages and start from the newest stored updated_at, so the pages committed before a
 * failure move the next start forward. Materials keep a cursor of their own and store it with the
 * rows in one transaction. The look-ups pair a column list with a scan function that must name the
 * columns in the same order.
 */
#include "internal/modules/connect/mirrors.h"

#include <utility>
#include <vector>

#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/station_sync.h"
#include "internal/store/settings.h"

namespace viza::connect {

namespace {

// ProductSync::Sync checks whether this setting exists, not what it holds. It is written once a
// full pull that was started for rows without content_classes has succeeded.
constexpr std::string_view kSettingContentBackfillDone = "product_content_backfill_done";

// Zero or a negative limit means the caller's default. Passed on to SQLite, 0 would give no rows
// and a negative value would lift the limit altogether.
int LimitOr(int limit, int fallback) { return limit > 0 ? limit : fallback; }

// Turns a text into a "contains" pattern: "bre" becomes "%bre%". An empty text gives "%%", which
// matches every name that is not NULL.
std::string Like(std::string_view text) { return "%" + std::string(text) + "%"; }

// The newest stored "updated_at" of a table: the next since value.
std::string MaxUpdatedAt(const base::Context& ctx, store::Store& db, std::string_view table) {
  // MAX over an empty table still gives one row, holding NULL, hence the optional. NULL and a
  // failed query both end as "", which makes the pull a full one. The maximum is taken over text,
  // so updated_at must be stored in a form that sorts by time.
  std::optional<std::string> since;
  // A table name cannot be bound as a parameter, so it is joined into the SQL; the callers in this
  // file pass literals.
  if (!db.QueryRow(ctx, "SELECT MAX(updated_at) FROM " + std::string(table)).Scan(since).ok()) {
    return {};
  }
  return since.value_or("");
}

// How a page's transaction commits: synced, or without a disk sync of its
// own (made durable, in order, by the next synced commit).
enum class PageCommit { kSynced, kDeferred };

// Pulls pages 1, 2, ... while the cloud says there are more. A synced pull
// commits each page in its own transaction, a deferred one the pages it
// gathered up to groupRows rows; either way the pages fetched
// before a failure are committed first. fetch(page) gives the page or an
// error; stop(err) says whether a failed request ends the pull with
// success.
template <class Page, class Fetch, class Upsert>
base::Result<size_t> PullPages(const base::Context& ctx, store::Store& db, Fetch fetch,
                               Upsert upsert, bool (*stop)(const base::Error&) = nullptr,
                               PageCommit commit = PageCommit::kSynced, size_t groupRows = 0) {
  // Counts committed rows only. Rows that were fetched but not yet written are in heldRows and
  // move over here after their transaction succeeds.
  size_t count = 0;
  std::vector<Page> held;
  size_t heldRows = 0;
  // Writes the held pages in one transaction. The state is reset only after the commit, so a
  // failed write leaves count without those rows and ends the pull with the error.
  auto flush = [&]() -> base::Status {
    // Nothing is held when the first request fails or when the failure comes straight after a
    // commit; no transaction is opened then.
    if (held.empty()) return {};
    auto write = [&](store::TxHandle& tx) -> base::Status {
      for (const Page& p : held) BASE_TRY(upsert(tx, p));
      return {};
    };
    BASE_TRY(commit == PageCommit::kDeferred ? db.TxDeferred(ctx, write) : db.Tx(ctx, write));
    count += heldRows;
    held.clear();
    heldRows = 0;
    return {};
  };
  for (int page = 1;; ++page) {
    base::Result<Page> got = fetch(page);
    if (!got.ok()) {
      // Pages already fetched are stored before the error is looked at. They carry newer
      // updated_at values, so the next pull starts behind them instead of fetching them again. If
      // this commit fails, its error is returned in place of the request's.
      BASE_TRY(flush());
      if (stop != nullptr && stop(got.error())) return count;
      return got.error();
    }
    // A server that keeps claiming more pages without giving rows would keep
    // the pull going for ever.
    if (got->HasNext && got->Results.empty()) {
      BASE_TRY(flush());
      return base::Error(kCatalogEmptyUnfinishedPage);
    }
    // HasNext and the row count must be read before the page is moved into held.
    const bool more = got->HasNext;
    heldRows += got->Results.size();
    held.push_back(std::move(got).value());
    // groupRows is the mark at which a group closes, not a cap: with 250 and pages of 100 rows,
    // the commit comes after the third page with 300 rows. At 0, each page is committed by itself,
    // even when deferred. The last page commits whatever is held.
    if (!more || commit == PageCommit::kSynced || heldRows >= groupRows) {
      BASE_TRY(flush());
    }
    if (!more) return count;
  }
}

// True only for an error that carries an APIError with status 404. Any other error, such as one
// that holds no APIError, gives false and so fails the pull that uses this as its stop test.
bool IsNotFound(const base::Error& err) {
  const APIError* api = base::As<APIError>(err);
  return api != nullptr && api->StatusCode == 404;
}

// ---------------------------------------------------------------------------
// Upserts

base::Status UpsertProduct(const base::Context& ctx, store::TxHandle& tx, const Product& p) {
  // Zero or a negative age is stored as NULL, meaning no age limit: 18 stays 18, 0 becomes NULL.
  std::optional<int64_t> minAge;
  if (p.MinAge && *p.MinAge > 0) minAge = p.MinAge;
  // Rows are matched on public_id, and id is not in the update list, so a stored row keeps the id
  // it was inserted with. synced_at is filled by datetime('now') in the middle of VALUES: the
  // twelve values up to UpdatedAt stand before it, and CategoryID is the first one after it. A new
  // column has to be added to the column list, VALUES, the update list and the arguments at
  // matching places.
  BASE_TRY(
      tx.Exec(ctx,
              "INSERT INTO products (id, public_id, name, label_title, label_description, price, "
              "price_currency, barcode, category_name, headline_image_url, enabled, updated_at, "
              "synced_at, category_id, product_type, content_classes, min_age, is_explicit) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), ?, ?, ?, ?, ?) "
              "ON CONFLICT(public_id) DO UPDATE SET name = excluded.name, "
              "label_title = excluded.label_title, label_description = excluded.label_description, "
              "price = excluded.price, price_currency = excluded.price_currency, "
              "barcode = excluded.barcode, category_name = excluded.category_name, "
              "headline_image_url = excluded.headline_image_url, enabled = excluded.enabled, "
              "updated_at = excluded.updated_at, synced_at = datetime('now'), "
              "category_id = excluded.category_id, product_type = excluded.product_type, "
              "content_classes = excluded.content_classes, min_age = excluded.min_age, "
              "is_explicit = excluded.is_explicit",
              std::to_string(p.ID), p.PublicID, p.Name, p.LabelTitle, p.LabelDescription, p.Price,
              p.Currency, p.Barcode, p.CategoryName, p.HeadlineImageURL, p.Enabled, p.UpdatedAt,
              p.CategoryID, p.ProductType, MarshalStrings(p.ContentClasses), minAge, p.IsExplicit));
  return {};
}

base::Status UpsertMaterial(const base::Context& ctx, store::TxHandle& tx, const Material& m) {
  // A missing name is stored as "", and a missing CanonicalPreferred counts as true; otherwise
  // SearchMaterials would hide a material that has a canonical_id but came without the flag. The
  // six values after UpdatedAt belong behind synced_at, which takes no argument.
  BASE_TRY(tx.Exec(
      ctx,
      "INSERT INTO materials (id, name, label_title, label_description, price, price_currency, "
      "barcode, category_name, unit, headline_image_url, enabled, updated_at, synced_at, "
      "canonical_id, canonical_name, canonical_aliases, canonical_version, "
      "canonical_preferred, requires_store_association) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'), ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, label_title = excluded.label_title, "
      "label_description = excluded.label_description, price = excluded.price, "
      "price_currency = excluded.price_currency, barcode = excluded.barcode, "
      "category_name = excluded.category_name, unit = excluded.unit, "
      "headline_image_url = excluded.headline_image_url, enabled = excluded.enabled, "
      "updated_at = excluded.updated_at, synced_at = datetime('now'), "
      "canonical_id = excluded.canonical_id, canonical_name = excluded.canonical_name, "
      "canonical_aliases = excluded.canonical_aliases, "
      "canonical_version = excluded.canonical_version, "
      "canonical_preferred = excluded.canonical_preferred, "
      "requires_store_association = excluded.requires_store_association",
      m.ID, m.Name.value_or(""), m.LabelTitle, m.LabelDescription, m.Price, m.Currency, m.Barcode,
      m.CategoryName, m.Unit, m.HeadlineImageURL, m.Enabled, m.UpdatedAt, m.CanonicalIdentityID,
      m.CanonicalDisplayName, MarshalStrings(m.CanonicalAliases), m.CanonicalVersion,
      m.CanonicalPreferred.value_or(true), m.RequiresStoreAssociation));
  return {};
}

base::Status UpsertAsset(const base::Context& ctx, store::TxHandle& tx, const ApiAsset& a) {
  // Assets are matched on id, so public_id is updated like the other columns; for products it is
  // public_id that identifies the row.
  BASE_TRY(tx.Exec(
      ctx,
      "INSERT INTO assets (id, public_id, name, asset_code, label_title, label_description, "
      "description, category_name, serial_number, manufacturer, model_name, status, "
      "condition, updated_at, synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET public_id = excluded.public_id, name = excluded.name, "
      "asset_code = excluded.asset_code, label_title = excluded.label_title, "
      "label_description = excluded.label_description, description = excluded.description, "
      "category_name = excluded.category_name, serial_number = excluded.serial_number, "
      "manufacturer = excluded.manufacturer, model_name = excluded.model_name, "
      "status = excluded.status, condition = excluded.condition, "
      "updated_at = excluded.updated_at, synced_at = datetime('now')",
      a.ID, a.PublicID, a.Name, a.AssetCode, a.LabelTitle, a.LabelDescription, a.Description,
      a.CategoryName, a.SerialNumber, a.Manufacturer, a.ModelName, a.Status, a.Condition,
      a.UpdatedAt));
  return {};
}

base::Status UpsertBatch(const base::Context& ctx, store::TxHandle& tx, const ApiBatch& b) {
  // The update replaces every column except id. A batch that is no longer 'available' keeps its
  // row with the new status and so drops out of the look-ups by product and material, while
  // GetBatch still finds it.
  BASE_TRY(tx.Exec(
      ctx,
      "INSERT INTO batches (id, batch_number, batch_type, material_id, material_name, "
      "product_id, product_name, product_public_id, current_quantity, unit, status, "
      "expiry_date, manufacture_date, updated_at, synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET batch_number = excluded.batch_number, "
      "batch_type = excluded.batch_type, material_id = excluded.material_id, "
      "material_name = excluded.material_name, product_id = excluded.product_id, "
      "product_name = excluded.product_name, product_public_id = excluded.product_public_id, "
      "current_quantity = excluded.current_quantity, unit = excluded.unit, "
      "status = excluded.status, expiry_date = excluded.expiry_date, "
      "manufacture_date = excluded.manufacture_date, updated_at = excluded.updated_at, "
      "synced_at = datetime('now')",
      b.ID, b.BatchNumber, b.BatchType, b.MaterialID, b.MaterialName, b.ProductID, b.ProductName,
      b.ProductPublicID, b.CurrentQuantity, b.Unit, b.Status, b.ExpiryDate, b.ManufactureDate,
      b.UpdatedAt));
  return {};
}

base::Status UpsertCollection(const base::Context& ctx, store::TxHandle& tx, const Collection& c) {
  BASE_TRY(tx.Exec(ctx,
                   "INSERT INTO collections (id, name, sort_policy, updated_at, synced_at) "
                   "VALUES (?, ?, ?, ?, datetime('now')) "
                   "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                   "sort_policy = excluded.sort_policy, updated_at = excluded.updated_at, "
                   "synced_at = datetime('now')",
                   c.ID, c.Name, c.SortPolicy, c.UpdatedAt));
  // The member list is replaced as a whole, which is how members removed in the cloud disappear
  // here. Delete and inserts share the page's transaction, so a failed insert does not commit a
  // half-filled list. The record must carry its complete list: one with no members empties the
  // collection.
  BASE_TRY(tx.Exec(ctx, "DELETE FROM collection_members WHERE collection_id = ?", c.ID));
  for (const CollectionMember& m : c.Members) {
    // Position comes from the cloud's record, not from the loop, and is what GetCollection sorts
    // by. Pinned is written as 1 or 0, and only 1 is read back as true.
    BASE_TRY(tx.Exec(ctx,
                     "INSERT INTO collection_members (collection_id, position, "
                     "product_public_id, name, price, currency, pinned, barcode, "
                     "headline_image_url) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     c.ID, m.Position, m.ProductPublicID, m.Name, m.Price, m.Currency,
                     m.Pinned ? 1 : 0, m.Barcode, m.HeadlineImageURL));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Look-up rows

// Reads every row of a query through scan(rows, out).
template <class T, class Scan, class... A>
base::Result<std::vector<T>> ReadAll(const base::Context& ctx, store::Store& db,
                                     std::string_view sql, Scan scan, A&&... args) {
  BASE_ASSIGN_OR_RETURN(store::Rows rows, db.Query(ctx, sql, std::forward<A>(args)...));
  std::vector<T> out;
  while (rows.Next()) {
    // A fresh record for each row, so a field that a scan leaves alone cannot keep the value of
    // the row before.
    T rec;
    BASE_TRY(scan(rows, rec));
    out.push_back(std::move(rec));
  }
  // Asked after the loop so that a read that broke off is reported as an error and not returned as
  // a shorter list.
  BASE_TRY(rows.Err());
  return out;
}

// No matching row is a success with an empty optional; an error means that the query or a scan
// failed. The whole result is read and the first row kept, so it suits queries on a key.
template <class T, class Scan, class... A>
base::Result<std::optional<T>> ReadOne(const base::Context& ctx, store::Store& db,
                                       std::string_view sql, Scan scan, A&&... args) {
  BASE_ASSIGN_OR_RETURN(std::vector<T> all,
                        ReadAll<T>(ctx, db, sql, scan, std::forward<A>(args)...));
  if (all.empty()) return std::optional<T>();
  return std::optional<T>(std::move(all.front()));
}

// NULL texts read as empty.
struct Text {
  std::optional<std::string> v;
  // Moves the text out, so call it once for each Text.
  std::string get() { return std::move(v).value_or(""); }
};

// The order must match the arguments of rows.Scan in ScanProduct. The space at the end is needed
// because the callers append "WHERE ..." directly; the other column lists rely on the same.
constexpr std::string_view kProductColumns =
    "SELECT public_id, name, label_title, label_description, price, price_currency, barcode, "
    "category_name, category_id, product_type, headline_image_url, enabled FROM products ";

base::Status ScanProduct(const store::Rows& rows, LocalProduct& p) {
  Text title, desc, price, currency, barcode, category, categoryID, type, image;
  // Only a stored 1 counts as enabled; NULL reads as disabled.
  std::optional<int64_t> enabled;
  BASE_TRY(rows.Scan(p.PublicID, p.Name, title.v, desc.v, price.v, currency.v, barcode.v,
                     category.v, categoryID.v, type.v, image.v, enabled));
  p.LabelTitle = title.get();
  p.LabelDescription = desc.get();
  p.Price = price.get();
  p.Currency = currency.get();
  p.Barcode = barcode.get();
  p.CategoryName = category.get();
  p.CategoryID = categoryID.get();
  p.ProductType = type.get();
  p.HeadlineImageURL = image.get();
  p.Enabled = enabled.value_or(0) == 1;
  return {};
}

// The second column is the name to show: canonical_name if it has text, otherwise name. With name
// "Flour", a canonical_name of NULL or '' gives "Flour", and "Wheat flour" gives "Wheat flour".
// SearchMaterials sorts by the same expression, so change both together.
constexpr std::string_view kMaterialColumns =
    "SELECT id, COALESCE(NULLIF(canonical_name, ''), name), label_title, label_description, "
    "price, price_currency, barcode, category_name, unit, headline_image_url, enabled "
    "FROM materials ";

base::Status ScanMaterial(const store::Rows& rows, LocalMaterial& m) {
  Text title, desc, price, currency, barcode, category, unit, image;
  std::optional<int64_t> enabled;
  // m.Name receives the computed display name, so LocalMaterial does not tell which of the two
  // columns it came from.
  BASE_TRY(rows.Scan(m.ID, m.Name, title.v, desc.v, price.v, currency.v, barcode.v, category.v,
                     unit.v, image.v, enabled));
  m.LabelTitle = title.get();
  m.LabelDescription = desc.get();
  m.Price = price.get();
  m.Currency = currency.get();
  m.Barcode = barcode.get();
  m.CategoryName = category.get();
  m.Unit = unit.get();
  m.HeadlineImageURL = image.get();
  m.Enabled = enabled.value_or(0) == 1;
  return {};
}

constexpr std::string_view kAssetColumns =
    "SELECT id, public_id, name, asset_code, label_title, label_description, description, "
    "category_name, serial_number, manufacturer, model_name, status, condition FROM assets ";

base::Status ScanAsset(const store::Rows& rows, LocalAsset& a) {
  // desc holds label_description and description the asset's own description. They are neighbours
  // in the query and of the same type, so swapping them would go unnoticed by the compiler.
  Text title, desc, description, category, serial, manufacturer, model, condition;
  BASE_TRY(rows.Scan(a.ID, a.PublicID, a.Name, a.AssetCode, title.v, desc.v, description.v,
                     category.v, serial.v, manufacturer.v, model.v, a.Status, condition.v));
  a.LabelTitle = title.get();
  a.LabelDescription = desc.get();
  a.Description = description.get();
  a.CategoryName = category.get();
  a.SerialNumber = serial.get();
  a.Manufacturer = manufacturer.get();
  a.ModelName = model.get();
  a.Condition = condition.get();
  return {};
}

// Both ids come before the two names here, unlike in the insert of UpsertBatch, where each id is
// followed by its name. ScanBatch follows the order of this list.
constexpr std::string_view kBatchColumns =
    "SELECT id, batch_number, batch_type, material_id, product_id, material_name, "
    "product_name, product_public_id, current_quantity, unit, status, expiry_date, "
    "manufacture_date FROM batches ";

base::Status ScanBatch(const store::Rows& rows, LocalBatch& b) {
  Text materialName, productName, productPublicID, unit, expiry, manufacture;
  BASE_TRY(rows.Scan(b.ID, b.BatchNumber, b.BatchType, b.MaterialID, b.ProductID, materialName.v,
                     productName.v, productPublicID.v, b.CurrentQuantity, unit.v, b.Status,
                     expiry.v, manufacture.v));
  b.MaterialName = materialName.get();
  b.ProductName = productName.get();
  b.ProductPublicID = productPublicID.get();
  b.Unit = unit.get();
  b.ExpiryDate = expiry.get();
  b.ManufactureDate = manufacture.get();
  return {};
}

}  // namespace

// Gives the time a row of the table was last written, so a pull that brought no rows does not move
// it. An empty table, a failed query and a text that does not parse all give nullopt. MAX works on
// the text because datetime('now') writes year to second in fixed width.
std::optional<base::Time> Mirror::lastSyncAt(const base::Context& ctx, std::string_view table) {
  std::optional<std::string> text;
  if (!db_.QueryRow(ctx, "SELECT MAX(synced_at) FROM " + std::string(table)).Scan(text).ok() ||
      !text) {
    return std::nullopt;
  }
  auto t = base::ParseSQLiteTime(*text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// ---------------------------------------------------------------------------
// ProductSync

base::Status ProductSync::Sync(const base::Context& ctx) {
  // Normally only products changed since the newest stored row are pulled; the backfill check
  // below may clear this to pull them all.
  std::string since = MaxUpdatedAt(ctx, db_, "products");

  bool backfill = false;
  base::Result<std::optional<std::string>> done =
      store::Settings(db_).GetString(ctx, kSettingContentBackfillDone);
  // A setting that cannot be read is treated as not set: the count below then decides, at the cost
  // of one query.
  if (!done.ok() || !done->has_value()) {
    int64_t missing = 0;
    auto counted = db_.QueryRow(ctx, "SELECT COUNT(*) FROM products WHERE content_classes IS NULL")
                       .Scan(missing);
    if (!counted.ok()) {
      logger_.Warn("content backfill check failed, doing a full product sync",
                   {{"error", counted.error()}});
      // Without a count it is unknown whether rows lack content classes, so the full pull is
      // chosen: it costs time but leaves no row out.
      backfill = true;
    } else {
      // An empty table, or one with no NULL left, needs no backfill. The setting then stays unset
      // and the count runs again at the next Sync.
      backfill = missing > 0;
    }
  }
  // An incremental pull would skip old products that have not changed since, and those are the
  // ones whose content_classes is still NULL.
  if (backfill) since.clear();

  // A disk sync a page made a large catalogue's first pull wait on the disk
  // more than it worked. Rows a power cut loses are pulled again: the next
  // pull starts after the newest stored row, and the log keeps commits in
  // order, so what survives is always a prefix of the pull.
  BASE_ASSIGN_OR_RETURN(
      size_t count, PullPages<ProductPage>(
                        ctx, db_, [&](int page) { return api_.GetProducts(ctx, since, page, ""); },
                        [&](store::TxHandle& tx, const ProductPage& p) -> base::Status {
                          for (const Product& prod : p.Results)
                            BASE_TRY(UpsertProduct(ctx, tx, prod));
                          return {};
                        },
                        nullptr, PageCommit::kDeferred, commitRows_));

  // Reached only when the whole pull succeeded; an error has already returned and leaves the
  // setting unset, so the next Sync counts again. Once it is set, rows still at NULL, for example
  // products the cloud did not send, no longer cause a full pull each time.
  if (backfill) {
    // Failing to store the setting does not fail the Sync, since the products themselves are
    // already committed.
    if (auto st = store::Settings(db_).SetString(ctx, kSettingContentBackfillDone, "1"); !st.ok()) {
      logger_.Warn("could not record content backfill; it will run again", {{"error", st.error()}});
    }
  }
  if (count > 0) logger_.Info("product sync complete", {{"synced", count}});
  return {};
}

std::optional<base::Time> ProductSync::LastSyncAt(const base::Context& ctx) {
  return lastSyncAt(ctx, "products");
}

base::Result<std::vector<LocalProduct>> ProductSync::SearchProducts(const base::Context& ctx,
                                                                    std::string_view text,
                                                                    int limit) {
  // The arguments after ScanProduct are bound to the question marks in order: first the pattern,
  // then the limit. SQLite's LIKE ignores case for ASCII letters only.
  return ReadAll<LocalProduct>(
      ctx, db_,
      std::string(kProductColumns) + "WHERE enabled = 1 AND name LIKE ? ORDER BY name LIMIT ?",
      ScanProduct, Like(text), LimitOr(limit, 20));
}

base::Result<std::vector<LocalProduct>> ProductSync::GetProductsByCategory(
    const base::Context& ctx, std::string_view categoryID, int limit) {
  return ReadAll<LocalProduct>(
      ctx, db_,
      std::string(kProductColumns) + "WHERE enabled = 1 AND category_id = ? ORDER BY name LIMIT ?",
      ScanProduct, categoryID, LimitOr(limit, 50));
}

base::Result<std::vector<LocalProduct>> ProductSync::GetAllProducts(const base::Context& ctx,
                                                                    int limit) {
  return ReadAll<LocalProduct>(
      ctx, db_, std::string(kProductColumns) + "WHERE enabled = 1 ORDER BY name LIMIT ?",
      ScanProduct, LimitOr(limit, 500));
}

base::Result<std::optional<LocalProduct>> ProductSync::GetProduct(const base::Context& ctx,
                                                                  std::string_view publicID) {
  // Does not filter on enabled, unlike the lists above: a disabled product is still found by its
  // id, and the caller has to look at Enabled.
  return ReadOne<LocalProduct>(ctx, db_, std::string(kProductColumns) + "WHERE public_id = ?",
                               ScanProduct, publicID);
}

// ---------------------------------------------------------------------------
// MaterialSync

base::Status MaterialSync::Sync(const base::Context& ctx) {
  // The cursor comes from supply_sync_state, not from the newest row. A failed read or a NULL
  // gives an empty since, and the pull starts from the beginning.
  std::optional<std::string> stored;
  if (!db_.QueryRow(ctx, "SELECT cursor FROM supply_sync_state WHERE name = 'materials'")
           .Scan(stored)
           .ok()) {
    stored.reset();
  }
  const std::string since = stored.value_or("");

  // All pages are gathered in memory before anything is written, so a pull that fails on a later
  // page changes neither the materials nor the cursor, and the next Sync repeats it from the same
  // since.
  std::vector<Material> collected;
  std::string snapshot;
  std::string until;
  int64_t afterID = 0;
  for (int page = 1;; ++page) {
    // The first request goes out with afterID 0 and an empty until. The later ones send the
    // snapshot cursor of page 1 as until and continue after the last NextAfterID.
    BASE_ASSIGN_OR_RETURN(MaterialPage p,
                          api_.GetMaterialSnapshot(ctx, since, afterID, until, page));
    if (page == 1) {
      snapshot = p.SyncCursor;
      until = snapshot;
    } else if (p.SyncCursor != snapshot) {
      // A different cursor means that this page belongs to another snapshot. Mixing the two could
      // miss changes between them, so the pull ends without storing anything.
      return base::Error(kMaterialCursorChanged);
    }
    for (Material& m : p.Results) collected.push_back(std::move(m));
    if (!p.HasNext) break;
    // Checked after HasNext, so an empty last page is fine, while an empty page that promises more
    // would let the loop run on.
    if (p.Results.empty()) return base::Error(kMaterialEmptyUnfinishedPage);
    // With a snapshot cursor, NextAfterID must grow from page to page: after 40, a page that
    // answers 40 again would lead to the same rows being asked for once more. Without a cursor
    // this test is skipped and only the page number advances.
    if (!p.SyncCursor.empty() && afterID >= p.NextAfterID) {
      return base::Error(kMaterialCursorStuck);
    }
    afterID = p.NextAfterID;
  }

  std::string cursor = snapshot;
  // Without a snapshot cursor the newest UpdatedAt takes its place. The search starts from since,
  // so the cursor cannot move back: since "2025-01-02" with rows of "2025-01-01" and "2025-01-03"
  // gives "2025-01-03", and no rows leave it unchanged. The comparison is by text.
  if (cursor.empty()) {
    cursor = since;
    for (const Material& m : collected) {
      if (m.UpdatedAt > cursor) cursor = m.UpdatedAt;
    }
  }
  // Rows and cursor are committed together. A cursor stored without its rows would make the next
  // pull skip them. It is written even when no material came, so that a newer snapshot is still
  // remembered.
  BASE_TRY(db_.Tx(ctx, [&](store::TxHandle& tx) -> base::Status {
    for (const Material& m : collected) BASE_TRY(UpsertMaterial(ctx, tx, m));
    BASE_TRY(tx.Exec(ctx,
                     "INSERT INTO supply_sync_state(name, cursor) VALUES ('materials', ?) "
                     "ON CONFLICT(name) DO UPDATE SET cursor=excluded.cursor",
                     cursor));
    return {};
  }));
  if (!collected.empty()) logger_.Info("material sync complete", {{"synced", collected.size()}});
  return {};
}

std::optional<base::Time> MaterialSync::LastSyncAt(const base::Context& ctx) {
  return lastSyncAt(ctx, "materials");
}

base::Result<std::vector<LocalMaterial>> MaterialSync::SearchMaterials(const base::Context& ctx,
                                                                       std::string_view text,
                                                                       int limit) {
  // One pattern is bound three times, for name, canonical_name and the stored text of the alias
  // list, so a material is also found by an alias that the result does not show.
  const std::string like = Like(text);
  // Materials that need a store association are left out. Of those with a canonical_id only the
  // preferred ones appear, so several entries for one identity do not crowd the list. The id
  // settles the order of equal names.
  return ReadAll<LocalMaterial>(
      ctx, db_,
      std::string(kMaterialColumns) +
          "WHERE enabled = 1 AND requires_store_association = 0 "
          "AND (canonical_id IS NULL OR canonical_preferred = 1) "
          "AND (name LIKE ? OR canonical_name LIKE ? OR canonical_aliases LIKE ?) "
          "ORDER BY COALESCE(NULLIF(canonical_name, ''), name), id LIMIT ?",
      ScanMaterial, like, like, like, LimitOr(limit, 20));
}

base::Result<std::optional<LocalMaterial>> MaterialSync::GetMaterial(const base::Context& ctx,
                                                                     int64_t id) {
  // None of the search filters apply here: a material that is disabled, not preferred or still
  // without its store association is found by id.
  return ReadOne<LocalMaterial>(ctx, db_, std::string(kMaterialColumns) + "WHERE id = ?",
                                ScanMaterial, id);
}

// ---------------------------------------------------------------------------
// AssetSync

base::Status AssetSync::Sync(const base::Context& ctx) {
  const std::string since = MaxUpdatedAt(ctx, db_, "assets");
  // IsNotFound makes a 404 end the pull as a success with what was committed so far; other errors
  // are returned. No commit mode is given, so each page is committed, synced, in its own
  // transaction.
  BASE_ASSIGN_OR_RETURN(
      size_t count, PullPages<AssetPage>(
                        ctx, db_, [&](int page) { return api_.GetAssets(ctx, since, page, ""); },
                        [&](store::TxHandle& tx, const AssetPage& p) -> base::Status {
                          for (const ApiAsset& a : p.Results) BASE_TRY(UpsertAsset(ctx, tx, a));
                          return {};
                        },
                        IsNotFound));
  if (count > 0) logger_.Info("asset sync complete", {{"synced", count}});
  return {};
}

std::optional<base::Time> AssetSync::LastSyncAt(const base::Context& ctx) {
  return lastSyncAt(ctx, "assets");
}

base::Result<std::vector<LocalAsset>> AssetSync::SearchAssets(const base::Context& ctx,
                                                              std::string_view text, int limit) {
  const std::string like = Like(text);
  // The same pattern is tried on name and asset code. The asset rows have no enabled column, so
  // assets of every status are returned and the caller must look at Status.
  return ReadAll<LocalAsset>(
      ctx, db_,
      std::string(kAssetColumns) + "WHERE name LIKE ? OR asset_code LIKE ? ORDER BY name LIMIT ?",
      ScanAsset, like, like, LimitOr(limit, 20));
}

base::Result<std::optional<LocalAsset>> AssetSync::GetAsset(const base::Context& ctx,
                                                            std::string_view publicID) {
  return ReadOne<LocalAsset>(ctx, db_, std::string(kAssetColumns) + "WHERE public_id = ?",
                             ScanAsset, publicID);
}

// ---------------------------------------------------------------------------
// BatchSync

base::Status BatchSync::Sync(const base::Context& ctx) {
  const std::string since = MaxUpdatedAt(ctx, db_, "batches");
  // No stop test is passed, so a 404 fails this pull, unlike the one for assets. The pages stored
  // before it remain.
  BASE_ASSIGN_OR_RETURN(size_t count,
                        PullPages<BatchPage>(
                            ctx, db_, [&](int page) { return api_.GetBatches(ctx, since, page); },
                            [&](store::TxHandle& tx, const BatchPage& p) -> base::Status {
                              for (const ApiBatch& b : p.Results) BASE_TRY(UpsertBatch(ctx, tx, b));
                              return {};
                            }));
  if (count > 0) logger_.Info("batch sync complete", {{"synced", count}});
  return {};
}

std::optional<base::Time> BatchSync::LastSyncAt(const base::Context& ctx) {
  return lastSyncAt(ctx, "batches");
}

base::Result<std::vector<LocalBatch>> BatchSync::GetBatchesForProduct(
    const base::Context& ctx, std::string_view productPublicID) {
  // Batches that expire first come first, those without an expiry date last, and equal dates are
  // ordered by the older synced_at. There is no limit on the number of rows.
  return ReadAll<LocalBatch>(ctx, db_,
                             std::string(kBatchColumns) +
                                 "WHERE product_public_id = ? AND status = 'available' "
                                 "ORDER BY expiry_date ASC NULLS LAST, synced_at ASC",
                             ScanBatch, productPublicID);
}

base::Result<std::vector<LocalBatch>> BatchSync::GetBatchesForMaterial(const base::Context& ctx,
                                                                       int64_t materialID) {
  // Same filter and order as for products, but matched on the numeric material id.
  return ReadAll<LocalBatch>(ctx, db_,
                             std::string(kBatchColumns) +
                                 "WHERE material_id = ? AND status = 'available' "
                                 "ORDER BY expiry_date ASC NULLS LAST, synced_at ASC",
                             ScanBatch, materialID);
}

base::Result<std::optional<LocalBatch>> BatchSync::GetBatch(const base::Context& ctx,
                                                            std::string_view id) {
  return ReadOne<LocalBatch>(ctx, db_, std::string(kBatchColumns) + "WHERE id = ?", ScanBatch, id);
}

// ---------------------------------------------------------------------------
// CollectionSync

base::Status CollectionSync::Sync(const base::Context& ctx) {
  const std::string since = MaxUpdatedAt(ctx, db_, "collections");
  // Each collection of a page is written with its members in the page's transaction, so a page is
  // stored completely or not at all.
  BASE_ASSIGN_OR_RETURN(
      size_t count, PullPages<CollectionPage>(
                        ctx, db_, [&](int page) { return api_.GetCollections(ctx, since, page); },
                        [&](store::TxHandle& tx, const CollectionPage& p) -> base::Status {
                          for (const Collection& c : p.Results)
                            BASE_TRY(UpsertCollection(ctx, tx, c));
                          return {};
                        }));
  if (count > 0) logger_.Info("collection sync complete", {{"synced", count}});
  return {};
}

std::optional<base::Time> CollectionSync::LastSyncAt(const base::Context& ctx) {
  return lastSyncAt(ctx, "collections");
}

base::Result<std::optional<LocalCollection>> CollectionSync::GetCollection(const base::Context& ctx,
                                                                           std::string_view id) {
  BASE_ASSIGN_OR_RETURN(std::optional<LocalCollection> c,
                        ReadOne<LocalCollection>(
                            ctx, db_, "SELECT id, name, sort_policy FROM collections WHERE id = ?",
                            [](const store::Rows& rows, LocalCollection& out) {
                              return rows.Scan(out.ID, out.Name, out.SortPolicy);
                            },
                            id));
  // An unknown id is a success with an empty optional, and the members are not queried.
  if (!c) return c;
  // Members come back in the cloud's order by position. A failure here fails the whole look-up, so
  // a collection is not returned with a partial list.
  BASE_ASSIGN_OR_RETURN(
      c->Members, ReadAll<LocalCollectionMember>(
                      ctx, db_,
                      "SELECT product_public_id, position, pinned, name, price, currency, barcode, "
                      "headline_image_url FROM collection_members WHERE collection_id = ? "
                      "ORDER BY position ASC",
                      [](const store::Rows& rows, LocalCollectionMember& m) -> base::Status {
                        int64_t pinned = 0;
                        Text barcode, image;
                        BASE_TRY(rows.Scan(m.ProductPublicID, m.Position, pinned, m.Name, m.Price,
                                           m.Currency, barcode.v, image.v));
                        m.Pinned = pinned == 1;
                        m.Barcode = barcode.get();
                        m.HeadlineImageURL = image.get();
                        return {};
                      },
                      id));
  return c;
}

}  // namespace viza::connect
