// The catalogue records of the label mirrors: the cloud's wire records and
// pages (products, materials, assets, batches, collections, the draft batch
// request), their JSON decoding, and the records the look-ups read back from
// the database (NULL texts read as empty texts).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace viza::connect {

// ---------------------------------------------------------------------------
// Wire records. An optional is a field the cloud may send as null.

struct Product {
  // LocalProduct has no counterpart for this integer; it carries only the public id.
  int64_t ID = 0;
  std::string PublicID;
  std::string Name;
  // An absent label text can be told from an empty one here; LocalProduct has plain strings, so
  // the difference is lost there.
  std::optional<std::string> LabelTitle;
  std::optional<std::string> LabelDescription;
  std::optional<std::string> Price;  // decimal text
  std::optional<std::string> Currency;
  std::optional<std::string> Barcode;
  std::optional<std::string> CategoryName;
  std::optional<std::string> CategoryID;
  std::optional<std::string> ProductType;
  std::optional<std::string> HeadlineImageURL;
  bool Enabled = false;
  // Kept as the text that was received; decoding does not check that it is a time.
  std::string UpdatedAt;
  std::vector<std::string> ContentClasses;
  // Absent means that no age was given, which is not the same as an age of 0.
  std::optional<int64_t> MinAge;
  bool IsExplicit = false;
};

// Holds a canonical identity next to the material's own name, and either name may be absent.
// LocalMaterial has a single Name in their place.
struct Material {
  std::optional<std::string> CanonicalIdentityID;
  std::optional<std::string> CanonicalDisplayName;
  std::vector<std::string> CanonicalAliases;
  int64_t CanonicalVersion = 0;
  // Has three states, true, false and not given, whereas RequiresStoreAssociation below falls back
  // to false.
  std::optional<bool> CanonicalPreferred;
  bool RequiresStoreAssociation = false;
  int64_t ID = 0;
  std::optional<std::string> Name;
  std::optional<std::string> LabelTitle;
  std::optional<std::string> LabelDescription;
  std::optional<std::string> Price;
  std::optional<std::string> Currency;
  std::optional<std::string> Barcode;
  std::optional<std::string> CategoryName;
  std::optional<std::string> Unit;
  std::optional<std::string> HeadlineImageURL;
  bool Enabled = false;
  std::string UpdatedAt;
};

// Only the label texts and the category can be absent; the other texts start out empty, so code
// using them cannot tell a missing value from an empty one.
struct ApiAsset {
  int64_t ID = 0;
  std::string PublicID;
  std::string Name;
  std::string AssetCode;
  std::optional<std::string> LabelTitle;
  std::optional<std::string> LabelDescription;
  std::string Description;
  std::optional<std::string> CategoryName;
  std::string SerialNumber;
  std::string Manufacturer;
  std::string ModelName;
  std::string Status;
  std::string Condition;
  std::string UpdatedAt;
};

// Has room for both a material and a product, each with an optional id and name. Decoding does not
// demand that exactly one is set, so code using it must cope with both or neither.
struct ApiBatch {
  std::string ID;
  std::string BatchNumber;
  std::string BatchType;
  std::optional<int64_t> MaterialID;
  std::optional<std::string> MaterialName;
  std::optional<int64_t> ProductID;
  std::optional<std::string> ProductName;
  std::optional<std::string> ProductPublicID;
  // Stays empty when the cloud sends null, so a reader that turns it into a number must accept
  // empty text.
  std::string CurrentQuantity;  // decimal text
  std::optional<std::string> Unit;
  std::string Status;
  std::optional<std::string> ExpiryDate;
  std::optional<std::string> ManufactureDate;
  std::string UpdatedAt;
};

// Refers to its product by public id and carries its own copy of the name, price and barcode,
// which may therefore differ from those in the Product record.
struct CollectionMember {
  std::string ProductPublicID;
  // Members stay in the order of arrival, so sorting by position is left to the code that uses
  // them.
  int64_t Position = 0;
  bool Pinned = false;
  std::string Name;
  std::string Price;
  std::string Currency;
  std::optional<std::string> Barcode;
  std::optional<std::string> HeadlineImageURL;
};

struct Collection {
  std::string ID;
  std::string Name;
  // Passed on as text; decoding does not compare it with a set of known policies.
  std::string SortPolicy;
  std::vector<CollectionMember> Members;
  std::string UpdatedAt;
};

// T must be default constructible and have a Decode overload in catalog.cpp, as each record is
// built empty and then filled.
template <class T>
struct CatalogPage {
  std::vector<T> Results;
  int64_t Page = 0;
  int64_t Limit = 0;
  int64_t Total = 0;
  bool HasNext = false;
};

// Derived structs and not aliases, so that one page type can add fields, as MaterialPage does,
// while DecodePage still fills the shared part through the base.
struct ProductPage : CatalogPage<Product> {};
struct AssetPage : CatalogPage<ApiAsset> {};
struct BatchPage : CatalogPage<ApiBatch> {};
struct CollectionPage : CatalogPage<Collection> {};
struct MaterialPage : CatalogPage<Material> {
  std::string SyncCursor;
  // Stands beside the page counters of the base and does not replace them; 0 is its value until
  // decoding sets it.
  int64_t NextAfterID = 0;
};

// Whether a material, a product or both are named is up to the caller; each one that is present
// gets written.
struct CreateDraftBatchRequest {
  std::string BatchNumber;
  std::string BatchType;
  std::optional<int64_t> MaterialID;           // omitted when absent
  std::optional<std::string> ProductPublicID;  // omitted when absent
  std::string ExpiryDate;                      // omitted when empty
};

// The created batch, as a batch of the batch list.
struct CreateDraftBatchResponse : ApiBatch {};

// The records hold std::string copies, so the text passed to a parse function may go away once the
// call returns.
base::Result<ProductPage> ParseProductPage(std::string_view text);
base::Result<MaterialPage> ParseMaterialPage(std::string_view text);
base::Result<AssetPage> ParseAssetPage(std::string_view text);
base::Result<BatchPage> ParseBatchPage(std::string_view text);
base::Result<CollectionPage> ParseCollectionPage(std::string_view text);
base::Result<CreateDraftBatchResponse> ParseCreateDraftBatchResponse(std::string_view text);
std::string MarshalCreateDraftBatchRequest(const CreateDraftBatchRequest& req);

// The body of a label PATCH: "label_title" and "label_description", each
// only when given; {} with neither.
std::string MarshalLabelFields(const std::optional<std::string>& title,
                               const std::optional<std::string>& description);

// A JSON array of texts.
std::string MarshalStrings(const std::vector<std::string>& list);

// ---------------------------------------------------------------------------
// Records read back from the mirror tables.

struct LocalProduct {
  std::string PublicID;
  std::string Name;
  std::string LabelTitle;
  std::string LabelDescription;
  // Empty means that no price is known, which must not be read as a price of 0.
  std::string Price;
  std::string Currency;
  std::string Barcode;
  std::string CategoryName;
  std::string CategoryID;
  std::string ProductType;
  std::string HeadlineImageURL;
  bool Enabled = false;
};

// Leaves out the canonical id, aliases and version of Material as well as its update time.
struct LocalMaterial {
  int64_t ID = 0;
  std::string Name;  // the canonical name when there is one
  std::string LabelTitle;
  std::string LabelDescription;
  std::string Price;
  std::string Currency;
  std::string Barcode;
  std::string CategoryName;
  std::string Unit;
  std::string HeadlineImageURL;
  bool Enabled = false;
};

// Matches ApiAsset field for field except for UpdatedAt, with the optional texts flattened to
// plain strings.
struct LocalAsset {
  int64_t ID = 0;
  std::string PublicID;
  std::string Name;
  std::string AssetCode;
  std::string LabelTitle;
  std::string LabelDescription;
  std::string Description;
  std::string CategoryName;
  std::string SerialNumber;
  std::string Manufacturer;
  std::string ModelName;
  std::string Status;
  std::string Condition;
};

struct LocalBatch {
  std::string ID;
  std::string BatchNumber;
  std::string BatchType;
  // The ids stay optional while the texts fall back to empty, because a default of 0 could be
  // mistaken for an id.
  std::optional<int64_t> MaterialID;
  std::optional<int64_t> ProductID;
  std::string MaterialName;
  std::string ProductName;
  std::string ProductPublicID;
  std::string CurrentQuantity;
  std::string Unit;
  std::string Status;
  std::string ExpiryDate;
  std::string ManufactureDate;
};

// Has the same fields as CollectionMember; a missing barcode or image address shows up as empty
// text.
struct LocalCollectionMember {
  std::string ProductPublicID;
  int64_t Position = 0;
  bool Pinned = false;
  std::string Name;
  std::string Price;
  std::string Currency;
  std::string Barcode;
  std::string HeadlineImageURL;
};

struct LocalCollection {
  std::string ID;
  std::string Name;
  std::string SortPolicy;
  // Held by value, so copying a collection copies its whole member list.
  std::vector<LocalCollectionMember> Members;
};

}  // namespace viza::connect
