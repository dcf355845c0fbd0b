#include "internal/modules/connect/receipt_profile.h"

#include "internal/base/json_read.h"
#include "internal/base/utf8.h"
#include "internal/store/settings.h"

namespace viza::connect {

namespace wire = base::wire;

template <class IO, wire::Is<ReceiptPreferences> T>
void WireFields(IO& io, T& v) {
  io("auto_print_enabled", v.AutoPrintEnabled);
  io("default_receipt_copies", v.DefaultReceiptCopies);
  io("receipt_header_text", v.ReceiptHeaderText);
  io("receipt_footer_text", v.ReceiptFooterText);
  io("show_logo_on_receipt", v.ShowLogoOnReceipt);
  io("show_customer_name", v.ShowCustomerName);
  io("show_cashier_name", v.ShowCashierName);
  io("show_order_barcode", v.ShowOrderBarcode);
  io("barcode_type", v.BarcodeType);
  io.OmitEmpty("discreet_descriptor", v.DiscreetDescriptor);
}

template <class IO, wire::Is<ReceiptProfile> T>
void WireFields(IO& io, T& v) {
  io("settings_configured", v.SettingsConfigured);
  io("store_id", v.StoreID);
  io("store_name", v.StoreName);
  io("store_address", v.StoreAddress);
  io("store_phone", v.StorePhone);
  io("currency", v.Currency);
  io.OmitEmpty("logo_image_base64", v.LogoImageBase64);
  io.OmitEmpty("logo_url", v.LogoURL);
  io("settings", v.Settings);
  io.OmitEmpty("audience", v.Audience);
  io.OmitEmpty("content_rating", v.ContentRating);
}

base::Status DecodeJSON(const nlohmann::json& j, ReceiptProfile& v) {
  return wire::DecodeFields(j, v, "ReceiptProfile");
}

base::Result<std::string> EncodeReceiptProfile(const std::optional<ReceiptProfile>& profile) {
  if (!profile.has_value()) return std::string("null");
  return base::WriteJSON(wire::EncodeFields(*profile));
}

base::Result<std::optional<ReceiptProfile>> DecodeReceiptProfile(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(text));
  if (j.is_null()) return std::optional<ReceiptProfile>();
  ReceiptProfile v;
  BASE_TRY(DecodeJSON(j, v));
  return std::optional<ReceiptProfile>(std::move(v));
}

bool AdultAudience(const std::optional<ReceiptProfile>& profile) {
  return profile.has_value() &&
         (profile->Audience == kAudienceAdults || profile->ContentRating == kContentRatingAdult);
}

std::string DiscreetName(const std::optional<ReceiptProfile>& profile) {
  if (!AdultAudience(profile)) return "";
  return std::string(base::TrimUnicodeSpace(profile->Settings.DiscreetDescriptor));
}

std::string ReceiptStoreName(std::string_view storeID, std::string_view storeName,
                             const std::optional<ReceiptProfile>& profile) {
  if (!profile.has_value() || profile->StoreID != storeID) return std::string(storeName);
  std::string discreet = DiscreetName(profile);
  return discreet.empty() ? std::string(storeName) : discreet;
}

base::Status persistReceiptProfile(const base::Context& ctx, store::Store* db,
                                   const std::optional<ReceiptProfile>& profile) {
  if (db == nullptr) return {};
  BASE_ASSIGN_OR_RETURN(std::string text, EncodeReceiptProfile(profile));
  return store::Settings(*db).SetString(ctx, kReceiptProfileSetting, text);
}

std::optional<std::optional<ReceiptProfile>> hydrateReceiptProfile(const base::Context& ctx,
                                                                   store::Store* db) {
  if (db == nullptr) return std::nullopt;
  base::Result<std::optional<std::string>> text =
      store::Settings(*db).GetString(ctx, kReceiptProfileSetting);
  if (!text.ok() || !text->has_value()) return std::nullopt;
  base::Result<std::optional<ReceiptProfile>> profile = DecodeReceiptProfile(**text);
  if (!profile.ok()) return std::nullopt;
  return *std::move(profile);
}

}  // namespace viza::connect
