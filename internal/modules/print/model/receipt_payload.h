// The one document model of everything printed on a receipt printer
// (customer receipts, reprints, void slips, station tickets, cancel tickets,
// duplicates), its JSON form, its content checks and its helpers.
//
// Money fields hold plain decimal text as the producer computed it; they are
// formatted only when drawn (the renderer's money display). Quantities and dates are display text.
//
// Thread-safety: the types are plain values; every function is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/modules/print/model/attribution.h"
#include "internal/modules/print/model/receipt_config.h"

namespace viza::print {

inline constexpr base::Sentinel kReceiptTooManyItems{
    "receipt exceeds 1000 items; split the document"};
inline constexpr base::Sentinel kReceiptTooLarge{
    "receipt content exceeds 256 KB; split the document"};

inline constexpr std::size_t kMaxReceiptItems = 1000;
inline constexpr std::size_t kMaxReceiptJSONBytes = 262144;
inline constexpr std::size_t kMaxLogoBase64 = 102400;

// StationEvidenceLine, StationSnapshot and Attribution (the object under
// "_print") are shared with the activity ledger.

struct ReceiptTaxLine {
  std::string label;
  std::string amount;
  bool included = false;

  friend bool operator==(const ReceiptTaxLine&, const ReceiptTaxLine&) = default;
};

struct ReceiptPayment {
  std::string method;
  std::string amount;

  friend bool operator==(const ReceiptPayment&, const ReceiptPayment&) = default;
};

struct ReceiptDigitalArtifact {
  std::string label;
  std::string code_text;
  std::string qr_payload;    // omitted when empty
  std::string instructions;  // omitted when empty

  friend bool operator==(const ReceiptDigitalArtifact&, const ReceiptDigitalArtifact&) = default;
};

struct ReceiptLineItem {
  std::string evidence_key;  // omitted when empty
  std::string name;
  std::string quantity;
  std::string unit_price;
  std::string total;
  std::vector<std::string> options;        // omitted when empty
  std::vector<std::string> option_prices;  // omitted when empty
  std::string discount_amount;             // omitted when empty
  std::string unit;                        // omitted when empty

  friend bool operator==(const ReceiptLineItem&, const ReceiptLineItem&) = default;
};

// Fields in the order of the JSON form; the JSON keys are the field names
// (print is "_print").
struct ReceiptPayload {
  std::int64_t schema_version = 0;
  std::string store_id;
  std::string sale_id;
  std::string currency;
  std::string locale;
  std::string header_text;
  std::string document_status;
  std::string reprinted_at;
  std::string reconstruction_note;
  std::string customer_fees;
  std::string balance_due;
  std::vector<ReceiptTaxLine> tax_lines;
  Attribution print;  // JSON key "_print"
  std::string store_name;
  std::string store_address;
  std::string store_phone;
  std::string logo_url;
  std::string logo_image_base64;
  std::string order_id;
  std::string order_date;
  std::string cashier_name;
  std::string customer_name;
  std::string currency_symbol;
  std::vector<ReceiptLineItem> line_items;  // null when empty
  std::string subtotal;
  std::string discount_amount;
  std::string discount_label;
  std::string tax_amount;
  std::string tax_label;
  std::vector<std::string> tax_registrations;
  std::string fulfillment_cost;
  std::string total;
  std::vector<ReceiptPayment> payments;  // null when empty
  std::string amount_received;
  std::string change;
  std::string footer_text;
  std::string barcode_data;
  std::string barcode_type;
  std::vector<ReceiptDigitalArtifact> digital_artifacts;
  std::string order_type;
  std::string customer_brand;
  std::string loyalty_points;
  std::string loyalty_total;
  std::string promo_text;
  std::string feedback_url;
  std::string feedback_label;
  bool is_station_ticket = false;
  std::string station_name;
  std::string order_number;
  std::string duplicate_banner;
  std::string cancel_banner;
  std::vector<std::string> cancel_notes;
  std::string void_banner;
  std::vector<std::string> void_notes;
  std::string order_notes;

  friend bool operator==(const ReceiptPayload&, const ReceiptPayload&) = default;

  // Every failed content rule, at once: "receipt payload validation: " and
  // the messages joined by "; ". Size bounds are checked when drawn.
  base::Status Validate() const;
  // A station ticket, or a cancel ticket (cancel_banner not blank).
  bool IsPrepLayout() const;
  // The order notes as printed: trimmed, empty lines skipped, each at most
  // 200 code points (then "…"), at most 20 lines (the 20th then ends " …").
  std::vector<std::string> OrderNoteLines() const;
};

// The compact JSON form as stored. Keys marked "omitted when empty" are left
// out for "", 0, false and empty lists; _print is always an object.
base::Result<std::string> MarshalReceiptPayload(const ReceiptPayload& p);
// Reads the JSON form: keys without regard to case, unknown keys ignored,
// null as empty; a value of the wrong type fails.
base::Result<ReceiptPayload> UnmarshalReceiptPayload(std::string_view json);

// The evidence of a payload's lines, from the payload as stored.
StationSnapshot StationEvidence(const ReceiptPayload& p);

// The size bounds, first failure returned: the paper profile
// (ValidateReceiptConfig), at most 1,000 lines, at most 262,144 bytes of JSON.
base::Status validateReceiptBounds(const ReceiptConfig& config, const ReceiptPayload& p);

}  // namespace viza::print
