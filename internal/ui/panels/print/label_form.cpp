/*
 * Checks the label and printer forms, turns typed prices and dates into label text, and builds
 * from one LabelForm the payload and request that a print submits. The validators fill a map with
 * at most one message per field key, so an empty map means the form passed. validate and
 * buildPayload both read the same form, and buildRequest then wraps the payload with printer
 * geometry, batch and item ids. printFingerprint runs that same path to compare two prints by
 * content. Nothing here keeps state between calls: the date and the nanosecond time come in from
 * the caller.
 */
#include "internal/ui/panels/print/label_form.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/base/utf8.h"
#include "internal/modules/print/model/label_payload.h"

namespace viza::ui::print {
namespace {

// Callers keep the result as a view, so the text passed in must outlive it.
std::string_view trimmed(std::string_view s) { return base::TrimUnicodeSpace(s); }

// By currency index.
constexpr std::string_view kSymbols[] = {"\u20a6", "$", "\u20ac", "\u00a3"};

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Keeps the table index within 0 to 11; a month outside the year gets the longest length, so no
  // day up to 31 is lowered.
  if (month < 1 || month > 12) return 31;
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// An empty text passes, so callers check the length first.
bool allASCIIDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A size that parses as a finite real above zero.
bool positiveReal(std::string_view s) {
  auto v = base::ParseReal(s);
  // The finite check turns away infinity, which would pass the comparison with zero.
  return v.ok() && std::isfinite(*v) && *v > 0;
}

}  // namespace

FieldErrors ValidateLabelForm(std::string_view productName, std::string_view price,
                              bool priceRequired, std::string_view barcodeType,
                              std::string_view barcodeValue, bool hasPrinter) {
  FieldErrors out;
  // Each rule writes its own key, so one call reports every failing field at once instead of
  // stopping at the first.
  if (trimmed(productName).empty()) out["productName"] = "Product name is required";
  const std::string_view p = trimmed(price);
  // A price that is not required may be blank, but once typed it must still parse. Zero and
  // negative amounts pass.
  if (priceRequired && p.empty()) {
    out["price"] = "Price is required";
  } else if (!p.empty() && !ParseAmount(p)) {
    out["price"] = "Invalid price";
  }
  // Emptiness is tested before trimming: an empty value is let through, while one made of spaces
  // goes on to ValidateEAN13 and gets the length message.
  if (barcodeType == viza::print::kBarcodeEAN13 && !barcodeValue.empty()) {
    if (std::string msg = ValidateEAN13(barcodeValue); !msg.empty()) out["barcode"] = msg;
  }
  if (!hasPrinter) out["printer"] = "No printers configured";
  return out;
}

std::string ValidateEAN13(std::string_view value) {
  const std::string_view v = trimmed(value);
  // The size counts bytes, which equals digits only once the ASCII check below has passed.
  if (v.size() != 12 && v.size() != 13) return "EAN-13 requires 12 or 13 digits";
  // Only 0 to 9 can be encoded: digits of another script would print a label
  // without its barcode.
  if (!allASCIIDigits(v)) return "EAN-13 must contain only digits";
  // The encoder refuses a thirteenth digit that does not check, and the label
  // would print without its barcode.
  if (v.size() == 13) {
    int sum = 0;
    // Weights alternate 1 and 3 from the left. For 123456789012 the sum is 26 + 3 * 22 = 92.
    for (std::size_t i = 0; i < 12; ++i) sum += (v[i] - '0') * (i % 2 == 0 ? 1 : 3);
    // The amount that lifts the sum to the next multiple of ten: 92 gives 8. The outer modulo
    // turns 10 into 0 when the sum already ends in 0.
    const char want = char('0' + (10 - sum % 10) % 10);
    if (v[12] != want) return fmt::format("EAN-13 check digit should be {}", want);
  }
  return "";
}

FieldErrors ValidatePrinterForm(std::string_view name, std::string_view printerType,
                                std::string_view width, std::string_view height,
                                std::string_view dpi) {
  FieldErrors out;
  if (trimmed(name).empty()) out["name"] = "Printer name is required";
  // Receipt printers need no label geometry, so the size and DPI texts are not looked at. The type
  // is compared exactly, without trimming.
  if (printerType == viza::print::kPrinterTypeReceipt) return out;
  const std::string_view w = trimmed(width), h = trimmed(height), d = trimmed(dpi);
  if (w.empty()) {
    out["width"] = "Label width is required";
  } else if (!positiveReal(w)) {
    out["width"] = "Invalid label width";
  }
  if (h.empty()) {
    out["height"] = "Label height is required";
  } else if (!positiveReal(h)) {
    out["height"] = "Invalid label height";
  }
  if (d.empty()) {
    out["dpi"] = "DPI is required";
  } else if (auto n = base::ParseInt(d); !n.ok() || *n <= 0) {
    out["dpi"] = "Invalid DPI";
  }
  return out;
}

// Parses the text twice: the decimal is the value returned, and the double serves only as a range
// check, so no binary rounding reaches the amount.
std::optional<base::Decimal> ParseAmount(std::string_view text) {
  const std::string_view t = trimmed(text);
  auto d = base::Decimal::Parse(t);
  if (!d.ok()) return std::nullopt;
  // The decimal reader takes exponents a double cannot hold.
  auto r = base::ParseReal(t);
  if (!r.ok() || !std::isfinite(*r)) return std::nullopt;
  return *d;
}

std::string formatNumber(const base::Decimal& amount) {
  // Rounding the absolute value keeps the sign out of the digit grouping; it is put back below
  // from the unrounded amount.
  const std::string fixed = amount.Abs().StringFixed(2);
  const std::size_t dot = fixed.find('.');
  const std::string_view whole = std::string_view(fixed).substr(0, dot);
  const std::string_view cents =
      dot == std::string::npos ? std::string_view("00") : std::string_view(fixed).substr(dot + 1);
  std::string out;
  out.reserve(fixed.size() + fixed.size() / 3 + 2);
  if (amount.Sign() < 0) out += '-';
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: in "1234567" before
    // positions 1 and 4, giving "1,234,567". The test on i stops a leading comma for lengths such
    // as 3 or 6.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  out += '.';
  out += cents;
  return out;
}

std::string priceText(std::string_view price, int currencyIndex) {
  const std::string_view p = trimmed(price);
  if (p.empty()) return "";
  auto amount = ParseAmount(p);
  // Text that does not parse is shown as typed and without a symbol, unlike catalogPriceText,
  // which keeps the symbol.
  if (!amount) return std::string(p);
  const std::string_view symbol =
      currencyIndex >= 0 && currencyIndex < 4 ? kSymbols[currencyIndex] : kSymbols[0];
  return std::string(symbol) + formatNumber(*amount);
}

std::string catalogPriceText(std::string_view price, std::string_view currencyCode) {
  if (price.empty()) return "";
  // The index comes from kCurrencyCodes and is used on kSymbols, so both arrays must keep the same
  // order and length.
  const std::string symbol(kSymbols[currencyIndexFromCode(currencyCode)]);
  auto amount = ParseAmount(price);
  return symbol + (amount ? formatNumber(*amount) : std::string(price));
}

int currencyIndexFromCode(std::string_view code) {
  const std::string upper = base::ToUpperASCII(trimmed(code));
  for (std::size_t i = 0; i < kCurrencyCodes.size(); ++i) {
    if (upper == kCurrencyCodes[i]) return int(i);
  }
  return 0;
}

// Suggests a type from length and digits alone. A 13-digit value with a wrong check digit still
// gives 2, and ValidateEAN13 reports the digit.
int detectBarcodeType(std::string_view value) {
  const std::string_view v = trimmed(value);
  if (v.empty()) return 0;
  if (v.size() != 12 && v.size() != 13) return 1;
  return allASCIIDigits(v) ? 2 : 1;
}

std::string_view barcodeCode(int index) {
  switch (index) {
    case 1:
      return viza::print::kBarcodeCode128;
    case 2:
      return viza::print::kBarcodeEAN13;
    case 3:
      return viza::print::kBarcodeQR;
    // Covers "None" and any index out of range; buildPayload then leaves both barcode fields
    // unset.
    default:
      return "";
  }
}

std::string printDateText(CivilDate d) {
  const int day = std::min(d.Day, daysIn(d.Year, d.Month));
  // Adding 100 before the second modulo keeps the two-digit year from going negative: year -1
  // gives 99.
  return fmt::format("{:02d}-{:02d}-{:02d}", day, d.Month, ((d.Year % 100) + 100) % 100);
}

std::string draftBatchNumber(CivilDate localDate, std::int64_t unixNanos) {
  // The same double modulo keeps the tail within 0 to 9999 for times before the epoch, so -1 gives
  // 9999.
  const std::int64_t tail = ((unixNanos % 10000) + 10000) % 10000;
  return fmt::format("E-{:02d}{:02d}{:02d}-{:04d}", ((localDate.Year % 100) + 100) % 100,
                     localDate.Month, localDate.Day, tail);
}

bool priceRequired(const LabelForm& f) {
  return (f.Mode == kModeProduct || f.Mode == kModeManual) && f.ShowPrice;
}

FieldErrors validate(const LabelForm& f) {
  return ValidateLabelForm(f.ProductName, f.Price, priceRequired(f), barcodeCode(f.Barcode),
                           f.BarcodeValue, f.HasPrinters);
}

std::string currentPrintDate(const LabelForm& f) {
  return printDateText(f.DateMode == kDateCustom ? f.Custom : f.Today);
}

std::optional<viza::print::LabelPayload> buildPayload(const LabelForm& f) {
  // A typed title is what the label is headed with; the chosen item's name
  // stands until one is typed.
  std::string_view name = trimmed(f.Title);
  if (name.empty()) name = trimmed(f.ProductName);
  // A form with neither a name nor a price has nothing to print, and callers must handle the
  // missing payload.
  if (name.empty() && trimmed(f.Price).empty()) return std::nullopt;
  viza::print::LabelPayload p;
  p.ProductName = std::string(name);
  if (f.ShowPrice) p.Price = priceText(f.Price, f.Currency);
  p.Description = std::string(trimmed(f.Description));
  p.LogoImage = f.Logo;
  // Type and data are set together, so the data is not sent without a type.
  if (std::string_view code = barcodeCode(f.Barcode); !code.empty()) {
    p.BarcodeType = std::string(code);
    p.BarcodeData = std::string(trimmed(f.BarcodeValue));
  }
  // A batch chosen earlier may still be in the form, so the mode decides whether it counts.
  // buildRequest applies the same test to the batch id.
  if (f.BatchMode != kBatchNone && f.Batch) p.BatchNumber = f.Batch->BatchNumber;
  if (f.IncludePrintDate) p.PrintDate = currentPrintDate(f);
  return p;
}

std::string batchItemText(const connect::LocalBatch& b) {
  if (b.ExpiryDate.empty()) return b.BatchNumber;
  return b.BatchNumber + " (exp: " + b.ExpiryDate + ")";
}

std::string joinDetails(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    // The separator is added only once something has been written, so skipped parts leave no stray
    // separators.
    if (!out.empty()) out += "  \u00b7  ";
    out += p;
  }
  return out;
}

std::optional<LabelEdit> labelEdit(std::string_view title, std::string_view description,
                                   std::string_view storedTitle, std::string_view storedDesc) {
  const std::string_view t = trimmed(title), d = trimmed(description);
  const bool titleChanged = !t.empty() && t != trimmed(storedTitle);
  const bool descChanged = !d.empty() && d != trimmed(storedDesc);
  // A blank text counts as unchanged, so clearing a field alone queues nothing.
  if (!titleChanged && !descChanged) return std::nullopt;
  LabelEdit e;
  // Once either text differs, both non-blank texts go into the edit, including one that matches
  // the stored text.
  if (!t.empty()) e.Title = std::string(t);
  if (!d.empty()) e.Description = std::string(d);
  return e;
}

std::string_view itemType(int mode) {
  switch (mode) {
    case kModeProduct:
      return "product";
    case kModeMaterial:
      return "material";
    case kModeAsset:
      return "asset";
    default:
      return "manual";
  }
}

viza::print::SubmitRequest buildRequest(const LabelForm& f, viza::print::LabelPayload payload,
                                        std::int64_t unixNanos) {
  viza::print::SubmitRequest r;
  // The key depends only on the time passed in, so repeating a call with the same time repeats the
  // key.
  r.IdempotencyKey = fmt::format("ui-{}", unixNanos);
  // Without a printer the id and sizes keep their defaults.
  if (f.Printer) {
    r.PrinterID = f.Printer->ID;
    r.LabelSpec.WidthMM = f.Printer->LabelWidthMM;
    r.LabelSpec.HeightMM = f.Printer->LabelHeightMM;
    r.LabelSpec.DPI = f.Printer->DPI;
  }
  r.LabelSpec.Layout =
      std::string(f.Layout == 1 ? viza::print::kLayoutSideBySide : viza::print::kLayoutColumn);
  r.Payload = std::move(payload);
  r.Copies = f.Copies;
  if (f.BatchMode != kBatchNone && f.Batch) r.BatchID = f.Batch->ID;
  r.ItemType = std::string(itemType(f.Mode));
  // Manual labels carry no item id even if the form still holds one from an earlier mode.
  if (f.Mode != kModeManual) r.ItemPublicID = f.ItemPublicID;
  if (f.IncludePrintDate) r.PrintDate = currentPrintDate(f);
  return r;
}

std::string printFingerprint(const LabelForm& f) {
  std::optional<viza::print::LabelPayload> payload = buildPayload(f);
  // An empty fingerprint means the form has nothing to print.
  if (!payload) return {};
  // The zero time only fills the key, which is left out of the text below.
  const viza::print::SubmitRequest r = buildRequest(f, *payload, 0);
  auto p = viza::print::MarshalLabelPayload(r.Payload);
  auto spec = viza::print::MarshalLabelSpec(r.LabelSpec);
  // The unit separator keeps neighbouring fields apart: without it 1 copy with batch "23" would
  // read the same as 12 copies with batch "3". With the print date included, the text also changes
  // when the date does.
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", r.PrinterID,
                     spec.ok() ? *spec : std::string(), r.Copies, r.BatchID, r.ItemType,
                     r.ItemPublicID, r.PrintDate, p.ok() ? *p : std::string());
}

viza::print::LabelSpec previewSpec(const LabelForm& f) {
  viza::print::LabelSpec s;
  s.WidthMM = f.Printer ? f.Printer->LabelWidthMM : 60;
  s.HeightMM = f.Printer ? f.Printer->LabelHeightMM : 40;
  s.DPI = 150;
  s.Layout =
      std::string(f.Layout == 1 ? viza::print::kLayoutSideBySide : viza::print::kLayoutColumn);
  return s;
}

}  // namespace viza::ui::print
