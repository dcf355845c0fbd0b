/*
 * Turns the cloud's JSON for catalogue lists into typed records, and the till's requests into
 * JSON. A parse function parses the text, then DecodePage walks the result list and hands each
 * item to the Decode overload that fits the record type. Failures travel up as a status, and the
 * page is given out only when every step succeeded, so a caller never receives part of one. The
 * marshal functions write through a JSONWriter and return plain text. No state is kept between
 * calls.
 */
#include "internal/modules/connect/catalog.h"

#include "internal/base/json_read.h"
#include "internal/modules/connect/api_error.h"

namespace viza::connect {

namespace wire = base::wire;

namespace {

using base::JSONValue;

// Decimal text the cloud may also send as a JSON number.
base::Status ReadDecimal(const JSONValue& obj, std::string_view key,
                         std::optional<std::string>& out) {
  // A missing key and a null are treated alike: both clear the output, so a reused record does not
  // keep an old value.
  const JSONValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) {
    out.reset();
    return {};
  }
  // Booleans, arrays and objects are refused, with "string" named as the expected type.
  if (!v->IsString() && !v->IsNumber()) return wire::TypeError(key, *v, "string");
  out = v->Text();
  return {};
}

// For fields that are not optional. A missing or null value leaves the output as it was, which for
// a fresh record means empty text. The inner call picks the other overload by the type of v, so
// this does not call itself.
base::Status ReadDecimal(const JSONValue& obj, std::string_view key, std::string& out) {
  std::optional<std::string> v;
  BASE_TRY(ReadDecimal(obj, key, v));
  if (v) out = std::move(*v);
  return {};
}

// An id text that may come as a number.
base::Status ReadIDText(const JSONValue& obj, std::string_view key,
                        std::optional<std::string>& out) {
  // Ids follow the same rule as decimals: a string or a number gives text, null clears the field,
  // and other kinds are an error.
  return ReadDecimal(obj, key, out);
}

base::Status Decode(const JSONValue& v, Product& p) {
  BASE_TRY(wire::CheckObject(v, "Product"));
  BASE_TRY(wire::ReadInt(v, "id", p.ID));
  BASE_TRY(wire::ReadString(v, "public_id", p.PublicID));
  BASE_TRY(wire::ReadString(v, "name", p.Name));
  BASE_TRY(wire::ReadString(v, "label_title", p.LabelTitle));
  BASE_TRY(wire::ReadString(v, "label_description", p.LabelDescription));
  // Price is optional here, so this call picks the overload that can clear it;
  // CollectionMember::Price is a plain string and takes the other one.
  BASE_TRY(ReadDecimal(v, "price", p.Price));
  BASE_TRY(wire::ReadString(v, "currency", p.Currency));
  BASE_TRY(wire::ReadString(v, "barcode", p.Barcode));
  BASE_TRY(wire::ReadString(v, "category_name", p.CategoryName));
  // Kept as text because it may arrive as a string or a number, unlike id above, which goes into
  // an integer.
  BASE_TRY(ReadIDText(v, "category_id", p.CategoryID));
  BASE_TRY(wire::ReadString(v, "product_type", p.ProductType));
  BASE_TRY(wire::ReadString(v, "headline_image_url", p.HeadlineImageURL));
  BASE_TRY(wire::ReadBool(v, "enabled", p.Enabled));
  BASE_TRY(wire::ReadString(v, "updated_at", p.UpdatedAt));
  BASE_TRY(wire::ReadStrings(v, "content_classes", p.ContentClasses));
  BASE_TRY(wire::ReadInt(v, "min_age", p.MinAge));
  BASE_TRY(wire::ReadBool(v, "is_explicit", p.IsExplicit));
  return {};
}

// Reads the canonical fields and the material's own name side by side; no choice between the two
// names is made here.
base::Status Decode(const JSONValue& v, Material& m) {
  BASE_TRY(wire::CheckObject(v, "Material"));
  BASE_TRY(ReadIDText(v, "canonical_identity_id", m.CanonicalIdentityID));
  BASE_TRY(wire::ReadString(v, "canonical_display_name", m.CanonicalDisplayName));
  BASE_TRY(wire::ReadStrings(v, "canonical_aliases", m.CanonicalAliases));
  BASE_TRY(wire::ReadInt(v, "canonical_version", m.CanonicalVersion));
  BASE_TRY(wire::ReadBool(v, "canonical_preferred", m.CanonicalPreferred));
  BASE_TRY(wire::ReadBool(v, "requires_store_association", m.RequiresStoreAssociation));
  BASE_TRY(wire::ReadInt(v, "id", m.ID));
  BASE_TRY(wire::ReadString(v, "name", m.Name));
  BASE_TRY(wire::ReadString(v, "label_title", m.LabelTitle));
  BASE_TRY(wire::ReadString(v, "label_description", m.LabelDescription));
  BASE_TRY(ReadDecimal(v, "price", m.Price));
  BASE_TRY(wire::ReadString(v, "currency", m.Currency));
  BASE_TRY(wire::ReadString(v, "barcode", m.Barcode));
  BASE_TRY(wire::ReadString(v, "category_name", m.CategoryName));
  BASE_TRY(wire::ReadString(v, "unit", m.Unit));
  BASE_TRY(wire::ReadString(v, "headline_image_url", m.HeadlineImageURL));
  BASE_TRY(wire::ReadBool(v, "enabled", m.Enabled));
  BASE_TRY(wire::ReadString(v, "updated_at", m.UpdatedAt));
  return {};
}

base::Status Decode(const JSONValue& v, ApiAsset& a) {
  BASE_TRY(wire::CheckObject(v, "ApiAsset"));
  BASE_TRY(wire::ReadInt(v, "id", a.ID));
  BASE_TRY(wire::ReadString(v, "public_id", a.PublicID));
  BASE_TRY(wire::ReadString(v, "name", a.Name));
  BASE_TRY(wire::ReadString(v, "asset_code", a.AssetCode));
  BASE_TRY(wire::ReadString(v, "label_title", a.LabelTitle));
  BASE_TRY(wire::ReadString(v, "label_description", a.LabelDescription));
  BASE_TRY(wire::ReadString(v, "description", a.Description));
  BASE_TRY(wire::ReadString(v, "category_name", a.CategoryName));
  BASE_TRY(wire::ReadString(v, "serial_number", a.SerialNumber));
  BASE_TRY(wire::ReadString(v, "manufacturer", a.Manufacturer));
  BASE_TRY(wire::ReadString(v, "model_name", a.ModelName));
  BASE_TRY(wire::ReadString(v, "status", a.Status));
  BASE_TRY(wire::ReadString(v, "condition", a.Condition));
  BASE_TRY(wire::ReadString(v, "updated_at", a.UpdatedAt));
  return {};
}

// Also decodes the answer to a draft batch request, so a field added here reaches
// CreateDraftBatchResponse as well.
base::Status Decode(const JSONValue& v, ApiBatch& b) {
  BASE_TRY(wire::CheckObject(v, "ApiBatch"));
  // The batch's own id is kept as text, while material_id and product_id below are integers.
  BASE_TRY(ReadFlexID(v, "id", b.ID));
  BASE_TRY(wire::ReadString(v, "batch_number", b.BatchNumber));
  BASE_TRY(wire::ReadString(v, "batch_type", b.BatchType));
  BASE_TRY(wire::ReadInt(v, "material_id", b.MaterialID));
  BASE_TRY(wire::ReadString(v, "material_name", b.MaterialName));
  BASE_TRY(wire::ReadInt(v, "product_id", b.ProductID));
  BASE_TRY(wire::ReadString(v, "product_name", b.ProductName));
  BASE_TRY(wire::ReadString(v, "product_public_id", b.ProductPublicID));
  // The quantity is a plain string, so a null from the cloud leaves it empty, not "0".
  BASE_TRY(ReadDecimal(v, "current_quantity", b.CurrentQuantity));
  BASE_TRY(wire::ReadString(v, "unit", b.Unit));
  BASE_TRY(wire::ReadString(v, "status", b.Status));
  BASE_TRY(wire::ReadString(v, "expiry_date", b.ExpiryDate));
  BASE_TRY(wire::ReadString(v, "manufacture_date", b.ManufactureDate));
  BASE_TRY(wire::ReadString(v, "updated_at", b.UpdatedAt));
  return {};
}

base::Status Decode(const JSONValue& v, CollectionMember& m) {
  BASE_TRY(wire::CheckObject(v, "CollectionMember"));
  BASE_TRY(wire::ReadString(v, "product_public_id", m.ProductPublicID));
  BASE_TRY(wire::ReadInt(v, "position", m.Position));
  BASE_TRY(wire::ReadBool(v, "pinned", m.Pinned));
  BASE_TRY(wire::ReadString(v, "name", m.Name));
  BASE_TRY(ReadDecimal(v, "price", m.Price));
  BASE_TRY(wire::ReadString(v, "currency", m.Currency));
  BASE_TRY(wire::ReadString(v, "barcode", m.Barcode));
  BASE_TRY(wire::ReadString(v, "headline_image_url", m.HeadlineImageURL));
  return {};
}

base::Status Decode(const JSONValue& v, Collection& c) {
  BASE_TRY(wire::CheckObject(v, "Collection"));
  BASE_TRY(ReadFlexID(v, "id", c.ID));
  BASE_TRY(wire::ReadString(v, "name", c.Name));
  BASE_TRY(wire::ReadString(v, "sort_policy", c.SortPolicy));
  // Members are added in the order they arrive; position is stored but not used for sorting. The
  // list is appended to and not replaced, so c should be a fresh record, as DecodePage provides.
  BASE_TRY(wire::ReadList(v, "members", [&](const JSONValue& item) -> base::Status {
    CollectionMember m;
    // An error returns before push_back, so a half-decoded member never enters the list.
    BASE_TRY(Decode(item, m));
    c.Members.push_back(std::move(m));
    return {};
  }));
  BASE_TRY(wire::ReadString(v, "updated_at", c.UpdatedAt));
  return {};
}

// Taking CatalogPage<T>& lets T be deduced from a derived page: for a ProductPage it is Product.
template <class T>
base::Status DecodePage(const JSONValue& v, CatalogPage<T>& page) {
  BASE_TRY(wire::CheckObject(v, "page"));
  BASE_TRY(wire::ReadList(v, "results", [&](const JSONValue& item) -> base::Status {
    T rec;
    // T selects the overload. The Decode functions sit in the unnamed namespace, which
    // argument-dependent lookup does not search for types of viza::connect, so an overload for a
    // new record type must be declared above this template.
    BASE_TRY(Decode(item, rec));
    page.Results.push_back(std::move(rec));
    return {};
  }));
  BASE_TRY(wire::ReadInt(v, "page", page.Page));
  BASE_TRY(wire::ReadInt(v, "limit", page.Limit));
  BASE_TRY(wire::ReadInt(v, "total", page.Total));
  BASE_TRY(wire::ReadBool(v, "has_next", page.HasNext));
  return {};
}

// P is the named page type, such as AssetPage, so the caller gets that type back and not its
// CatalogPage base.
template <class P>
base::Result<P> ParsePage(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(text));
  P page;
  BASE_TRY(DecodePage(v, page));
  return page;
}

// The marshal functions return plain strings and have no status to report a writer failure, so it
// comes out as the JSON text null.
std::string Finish(base::JSONWriter& w) {
  auto text = w.Finish();
  return text.ok() ? std::move(text).value() : std::string("null");
}

}  // namespace

base::Result<ProductPage> ParseProductPage(std::string_view text) {
  return ParsePage<ProductPage>(text);
}
base::Result<AssetPage> ParseAssetPage(std::string_view text) { return ParsePage<AssetPage>(text); }
base::Result<BatchPage> ParseBatchPage(std::string_view text) { return ParsePage<BatchPage>(text); }
base::Result<CollectionPage> ParseCollectionPage(std::string_view text) {
  return ParsePage<CollectionPage>(text);
}

// Does not go through ParsePage because a material page has two more top-level fields, which are
// read from the same v after DecodePage has checked that it is an object.
base::Result<MaterialPage> ParseMaterialPage(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(text));
  MaterialPage page;
  BASE_TRY(DecodePage(v, page));
  BASE_TRY(wire::ReadString(v, "sync_cursor", page.SyncCursor));
  BASE_TRY(wire::ReadInt(v, "next_after_id", page.NextAfterID));
  return page;
}

base::Result<CreateDraftBatchResponse> ParseCreateDraftBatchResponse(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(JSONValue v, base::ParseJSONValue(text));
  CreateDraftBatchResponse r;
  // The response adds no fields to ApiBatch, so filling the base part fills the whole record.
  BASE_TRY(Decode(v, static_cast<ApiBatch&>(r)));
  return r;
}

// The number and the type are written even when empty. Number "B-1", type "raw" and material 7
// give {"batch_number":"B-1","batch_type":"raw","material_id":7}.
std::string MarshalCreateDraftBatchRequest(const CreateDraftBatchRequest& req) {
  base::JSONWriter w;
  w.BeginObject().Key("batch_number").String(req.BatchNumber);
  w.Key("batch_type").String(req.BatchType);
  // Tests whether an id is present, not its value, so an id of 0 would still be written.
  if (req.MaterialID) w.Key("material_id").Int(*req.MaterialID);
  if (req.ProductPublicID) w.Key("product_public_id").String(*req.ProductPublicID);
  if (!req.ExpiryDate.empty()) w.Key("expiry_date").String(req.ExpiryDate);
  w.EndObject();
  return Finish(w);
}

std::string MarshalLabelFields(const std::optional<std::string>& title,
                               const std::optional<std::string>& description) {
  base::JSONWriter w;
  w.BeginObject();
  // A title that is given but empty is still written: it yields {"label_title":""}, which is a
  // different request from {}.
  if (title) w.Key("label_title").String(*title);
  if (description) w.Key("label_description").String(*description);
  w.EndObject();
  return Finish(w);
}

// The order and any duplicates of the list are kept, and an empty list gives [].
std::string MarshalStrings(const std::vector<std::string>& list) {
  base::JSONWriter w;
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
  return Finish(w);
}

}  // namespace viza::connect
