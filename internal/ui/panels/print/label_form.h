// The Print Label screen's model without a window: the form checks, the
// price and date texts, and the one value a print or a preview is built
// from (LabelForm), captured on the frame task so that a task never reads
// the widgets.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/decimal.h"
#include "internal/modules/connect/catalog.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/model/label_payload.h"
#include "internal/modules/print/printer.h"

namespace viza::ui::print {

// labelMode.
inline constexpr int kModeProduct = 0;
inline constexpr int kModeMaterial = 1;
inline constexpr int kModeManual = 2;
inline constexpr int kModeAsset = 3;

// batchMode and dateMode.
inline constexpr int kBatchNone = 0;
inline constexpr int kBatchExisting = 1;
inline constexpr int kBatchNew = 2;
inline constexpr int kDateToday = 0;
inline constexpr int kDateCustom = 1;

// The dropdowns' items, in order.
inline constexpr std::array<std::string_view, 4> kCurrencyCodes = {"NGN", "USD", "EUR", "GBP"};
inline constexpr std::array<std::string_view, 4> kBarcodeItems = {"None", "Code 128", "EAN-13",
                                                                  "QR"};
inline constexpr std::array<std::string_view, 2> kLayoutItems = {"Column", "Side-by-Side"};

// From a field key to its one message; empty: valid.
using FieldErrors = std::map<std::string, std::string, std::less<>>;

// barcodeType is the payload's code ("ean13") or empty.
FieldErrors ValidateLabelForm(std::string_view productName, std::string_view price,
                              bool priceRequired, std::string_view barcodeType,
                              std::string_view barcodeValue, bool hasPrinter);
// Empty when the value is valid. The check digit is not verified.
std::string ValidateEAN13(std::string_view value);
FieldErrors ValidatePrinterForm(std::string_view name, std::string_view printerType,
                                std::string_view width, std::string_view height,
                                std::string_view dpi);

// A price or size as typed, trimmed: a decimal that a double can hold.
// "Inf", "NaN", "1 250" and "1e400" give none.
std::optional<base::Decimal> ParseAmount(std::string_view text);

// 1,234,567.89: thousands commas, cents rounded half away from zero, the
// sign taken from the amount, so -0.001 gives "-0.00".
std::string formatNumber(const base::Decimal& amount);
// The currency symbol and formatNumber of a price that parses, else the
// trimmed price as typed; empty for an empty price.
std::string priceText(std::string_view price, int currencyIndex);

// A catalogue price (a result row, an item card): the symbol of the code
// (unknown codes count as NGN) and formatNumber of a price that parses,
// else the symbol and the price as stored; empty for an empty price.
std::string catalogPriceText(std::string_view price, std::string_view currencyCode);

int currencyIndexFromCode(std::string_view code);
// The barcode dropdown's index that suits a value: 0 none, 1 Code 128, 2
// EAN-13 (12 or 13 ASCII digits). QR is never detected.
int detectBarcodeType(std::string_view value);
// The payload's code for a barcode dropdown index; empty for "None".
std::string_view barcodeCode(int index);

struct CivilDate {
  int Year = 0;
  int Month = 0;
  int Day = 0;
};
// "dd-mm-yy", the day lowered to the month's last.
std::string printDateText(CivilDate d);
// "E-yymmdd-nnnn": the date and the time's nanoseconds modulo 10000.
std::string draftBatchNumber(CivilDate localDate, std::int64_t unixNanos);

// A batch as the batch dropdown lists it: "B3 (exp: 2026-01-31)", or the
// number alone when it has no expiry.
std::string batchItemText(const connect::LocalBatch& b);

// The non-empty parts joined by "  ·  ".
std::string joinDetails(std::initializer_list<std::string_view> parts);

// A label text edit as it is queued: each trimmed text only when it is not
// empty, so an emptied text never erases what the catalogue holds.
struct LabelEdit {
  std::optional<std::string> Title;
  std::optional<std::string> Description;
};
// The edit of the texts typed against the texts the catalogue holds (both
// compared trimmed); none when no non-empty text differs from them.
std::optional<LabelEdit> labelEdit(std::string_view title, std::string_view description,
                                   std::string_view storedTitle, std::string_view storedDesc);

// One consistent copy of the form.
struct LabelForm {
  int Mode = kModeManual;
  std::string ProductName;
  std::string Price;
  int Currency = 0;
  std::string Title;
  std::string Description;
  int Barcode = 0;
  std::string BarcodeValue;
  int Layout = 0;
  std::string Logo;
  bool ShowPrice = true;
  bool IncludePrintDate = true;
  int BatchMode = kBatchNone;
  // The chosen batch of the batch dropdown, when it lies within the list.
  std::optional<connect::LocalBatch> Batch;
  int DateMode = kDateToday;
  CivilDate Custom;
  // The store clock's date when the form was taken.
  CivilDate Today;
  bool HasPrinters = false;
  // The chosen printer, when the dropdown's index lies within the list.
  std::optional<viza::print::Printer> Printer;
  int Copies = 1;
  // The chosen catalogue item's id as the job stores it; empty for none.
  std::string ItemPublicID;
};

// In product and manual modes only with "Show price on label"; never in
// material and asset modes.
bool priceRequired(const LabelForm& f);
FieldErrors validate(const LabelForm& f);
std::string currentPrintDate(const LabelForm& f);
// None when the product name and the price are both empty after trimming.
std::optional<viza::print::LabelPayload> buildPayload(const LabelForm& f);
std::string_view itemType(int mode);
// Needs f.Printer.
viza::print::SubmitRequest buildRequest(const LabelForm& f, viza::print::LabelPayload payload,
                                        std::int64_t unixNanos);
// What a print of the form asks for, its key left out: two presses with the
// same print are one intent.
std::string printFingerprint(const LabelForm& f);
// The preview's geometry: the chosen printer's size, else 60 × 40 mm, at
// 150 dpi.
viza::print::LabelSpec previewSpec(const LabelForm& f);

}  // namespace viza::ui::print
