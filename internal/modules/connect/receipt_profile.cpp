#include "internal/modules/connect/receipt_profile.h"

#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/modules/connect/lenient_json.h"
#include "internal/store/settings.h"

namespace viza::connect {

void from_json(const nlohmann::json& j, ReceiptPreferences& v) {
  lenient::ExpectObject(j, "ReceiptPreferences");
  lenient::Read(j, "auto_print_enabled", v.AutoPrintEnabled);
  lenient::Read(j, "default_receipt_copies", v.DefaultReceiptCopies);
  lenient::Read(j, "receipt_header_text", v.ReceiptHeaderText);
  lenient::Read(j, "receipt_footer_text", v.ReceiptFooterText);
  lenient::Read(j, "show_logo_on_receipt", v.ShowLogoOnReceipt);
  lenient::Read(j, "show_customer_name", v.ShowCustomerName);
  lenient::Read(j, "show_cashier_name", v.ShowCashierName);
  lenient::Read(j, "show_order_barcode", v.ShowOrderBarcode);
  lenient::Read(j, "barcode_type", v.BarcodeType);
  lenient::Read(j, "discreet_descriptor", v.DiscreetDescriptor);
}

void from_json(const nlohmann::json& j, ReceiptProfile& v) {
  lenient::ExpectObject(j, "ReceiptProfile");
  lenient::Read(j, "settings_configured", v.SettingsConfigured);
  lenient::Read(j, "store_id", v.StoreID);
  lenient::Read(j, "store_name", v.StoreName);
  lenient::Read(j, "store_address", v.StoreAddress);
  lenient::Read(j, "store_phone", v.StorePhone);
  lenient::Read(j, "currency", v.Currency);
  lenient::Read(j, "logo_image_base64", v.LogoImageBase64);
  lenient::Read(j, "logo_url", v.LogoURL);
  lenient::Read(j, "settings", v.Settings);
  lenient::Read(j, "audience", v.Audience);
  lenient::Read(j, "content_rating", v.ContentRating);
}

void to_json(nlohmann::ordered_json& j, const ReceiptPreferences& v) {
  j = nlohmann::ordered_json::object();
  j["auto_print_enabled"] = v.AutoPrintEnabled;
  j["default_receipt_copies"] = v.DefaultReceiptCopies;
  j["receipt_header_text"] = v.ReceiptHeaderText;
  j["receipt_footer_text"] = v.ReceiptFooterText;
  j["show_logo_on_receipt"] = v.ShowLogoOnReceipt;
  j["show_customer_name"] = v.ShowCustomerName;
  j["show_cashier_name"] = v.ShowCashierName;
  j["show_order_barcode"] = v.ShowOrderBarcode;
  j["barcode_type"] = v.BarcodeType;
  if (!v.DiscreetDescriptor.empty()) j["discreet_descriptor"] = v.DiscreetDescriptor;
}

void to_json(nlohmann::ordered_json& j, const ReceiptProfile& v) {
  j = nlohmann::ordered_json::object();
  j["settings_configured"] = v.SettingsConfigured;
  j["store_id"] = v.StoreID;
  j["store_name"] = v.StoreName;
  j["store_address"] = v.StoreAddress;
  j["store_phone"] = v.StorePhone;
  j["currency"] = v.Currency;
  if (!v.LogoImageBase64.empty()) j["logo_image_base64"] = v.LogoImageBase64;
  if (!v.LogoURL.empty()) j["logo_url"] = v.LogoURL;
  j["settings"] = v.Settings;
  if (!v.Audience.empty()) j["audience"] = v.Audience;
  if (!v.ContentRating.empty()) j["content_rating"] = v.ContentRating;
}

base::Result<std::string> EncodeReceiptProfile(const std::optional<ReceiptProfile>& profile) {
  if (!profile.has_value()) return std::string("null");
  return base::WriteJSON(nlohmann::ordered_json(*profile));
}

base::Result<std::optional<ReceiptProfile>> DecodeReceiptProfile(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(text));
  if (j.is_null()) return std::optional<ReceiptProfile>();
  try {
    return std::optional<ReceiptProfile>(j.get<ReceiptProfile>());
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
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
