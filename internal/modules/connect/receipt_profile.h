// The store's receipt profile as the cloud sends it (the "receipt_profile"
// object of the viza configuration: store identity, the prepared logo and the
// receipt preferences), its settings row "receipt_profile", and the rules
// receipts apply to it. The row holds the literal null when the
// configuration has no profile; the prepared logo travels inside the row, so
// receipts print it without the network.
//
// Thread-safety: plain values and free functions; the row functions may be
// called from any thread (the store serialises them).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/store.h"

namespace viza::connect {

inline constexpr char kReceiptProfileSetting[] = "receipt_profile";
inline constexpr char kAudienceAdults[] = "adults";
inline constexpr char kContentRatingAdult[] = "adult";

// "settings" of the profile.
struct ReceiptPreferences {
  bool AutoPrintEnabled = false;   // "auto_print_enabled"
  int DefaultReceiptCopies = 0;    // "default_receipt_copies"
  std::string ReceiptHeaderText;   // "receipt_header_text"
  std::string ReceiptFooterText;   // "receipt_footer_text"
  bool ShowLogoOnReceipt = false;  // "show_logo_on_receipt"
  bool ShowCustomerName = false;   // "show_customer_name"
  bool ShowCashierName = false;    // "show_cashier_name"
  bool ShowOrderBarcode = false;   // "show_order_barcode"
  std::string BarcodeType;         // "barcode_type"
  std::string DiscreetDescriptor;  // "discreet_descriptor", omitted when empty
};

struct ReceiptProfile {
  bool SettingsConfigured = false;  // "settings_configured"
  std::string StoreID;              // "store_id"
  std::string StoreName;            // "store_name"
  std::string StoreAddress;         // "store_address"
  std::string StorePhone;           // "store_phone"
  std::string Currency;             // "currency"
  std::string LogoImageBase64;      // "logo_image_base64", omitted when empty
  std::string LogoURL;              // "logo_url", omitted when empty
  ReceiptPreferences Settings;      // "settings"
  std::string Audience;             // "audience", omitted when empty
  std::string ContentRating;        // "content_rating", omitted when empty
};

// Strict decoding of the cloud's profile (keys without regard to case).
base::Status DecodeJSON(const nlohmann::json& j, ReceiptProfile& v);

// The JSON text of a profile, or "null" for none; keys in the order above.
base::Result<std::string> EncodeReceiptProfile(const std::optional<ReceiptProfile>& profile);
// The inverse: "null" gives none.
base::Result<std::optional<ReceiptProfile>> DecodeReceiptProfile(std::string_view text);

// "audience" exactly "adults" or "content_rating" exactly "adult".
bool AdultAudience(const std::optional<ReceiptProfile>& profile);
// For an adult audience the trimmed "discreet_descriptor", else "".
std::string DiscreetName(const std::optional<ReceiptProfile>& profile);
// The name to print for a store: the profile's discreet name when the profile
// is this store's and it has one, else the store name unchanged.
std::string ReceiptStoreName(std::string_view storeID, std::string_view storeName,
                             const std::optional<ReceiptProfile>& profile);

// Writes the "receipt_profile" row (null for none) in one upsert statement.
// Without a store nothing happens.
base::Status persistReceiptProfile(const base::Context& ctx, store::Store* db,
                                   const std::optional<ReceiptProfile>& profile);

// What the stored row says, silently: none when there is nothing to apply (no
// store, no row, a failed read, text that does not decode); otherwise the
// profile to hold, which is itself empty for the stored null.
std::optional<std::optional<ReceiptProfile>> hydrateReceiptProfile(const base::Context& ctx,
                                                                   store::Store* db);

}  // namespace viza::connect
