// The Printers screen's model without a window: the receipt paper check,
// the printer card's texts, the station hosting banner, and the two forms
// turned into a printer record. The form is captured on the frame task into
// PrinterFormInput so that a save task never reads the widgets.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/modules/print/drivers/driver.h"
#include "internal/modules/print/model/receipt_config.h"
#include "internal/modules/print/printer.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/panels/print/label_form.h"

namespace viza::ui::print {

// The type dropdown's items; index 0, 1, 2.
inline constexpr std::array<std::string_view, 3> kPrinterTypeItems = {"Label", "Receipt", "Both"};
inline constexpr int kTypeLabel = 0;
inline constexpr int kTypeReceipt = 1;
inline constexpr int kTypeBoth = 2;

inline constexpr gui::Color kPrinterOnline = gui::Rgb(0x10B981);
inline constexpr gui::Color kPrinterOffline = gui::Rgb(0xEF4444);

// "label" for any index but 1 and 2.
std::string_view printerTypeFor(int index);
// "sidebyside" for 1, else "column".
std::string_view printerLayoutFor(int index);
int printerTypeIndex(std::string_view type);
int printerLayoutIndex(std::string_view layout);

// Checks and converts the three receipt texts (each trimmed): width 30–112,
// resolution 150–600, margin 0.5 to a quarter of the width; paper 80 and
// logo 15 always.
base::Result<viza::print::ReceiptConfig> receiptFormConfig(std::string_view width,
                                                           std::string_view dpi,
                                                           std::string_view margin);

// A profile as the receipt fields show it.
struct ReceiptFields {
  std::string Width;
  std::string DPI;
  std::string Margin;
};
ReceiptFields receiptFields(const viza::print::ReceiptConfig& cfg);

// "62×40mm  203 DPI"; empty for a receipt printer.
std::string printerSizeText(const viza::print::Printer& p);
// "Both  |  Column layout  |  Default".
std::string printerDetailsText(const viza::print::Printer& p);
// Green only for "online".
gui::Color printerStatusColor(std::string_view status);
// The delete confirmation; none: the printer is no longer listed.
std::string deleteConfirmText(const std::optional<std::string>& name);

// One station this till prints tickets for.
struct HostedStationInfo {
  std::string Station;
  // The printer that prints its tickets; may be empty.
  std::string Printer;
};

struct HostingBanner {
  components::StatusTone Tone = components::ToneInfo;
  std::string Title;
  std::string Message;
};
HostingBanner hostingBanner(const std::vector<HostedStationInfo>& stations, bool distributed);

// One form as it stood when Save was pressed.
struct PrinterFormInput {
  std::string Name;
  int Type = kTypeLabel;
  std::string Width;
  std::string Height;
  std::string DPI;
  int Layout = 0;
  std::string ReceiptWidth;
  std::string ReceiptDPI;
  std::string ReceiptMargin;
};

// What a save checks before it writes: the receipt profile (none for a
// label printer), or the one status message, or the field errors.
struct PrinterFormCheck {
  std::optional<viza::print::ReceiptConfig> Receipt;
  // The receipt check's message; when set nothing else was checked.
  std::string ReceiptErr;
  FieldErrors Fields;

  bool ok() const { return ReceiptErr.empty() && Fields.empty(); }
};
PrinterFormCheck checkPrinterForm(const PrinterFormInput& in);

// A new printer from the add form, bound to the discovered printer at
// `selected` when that lies within `discovered`. Status "unknown".
viza::print::Printer newPrinterFrom(
    const PrinterFormInput& in, const std::vector<viza::print::drivers::PrinterInfo>& discovered,
    int selected);
// The printer with the edit form's name, type and label settings applied;
// every other field kept.
viza::print::Printer editedPrinter(viza::print::Printer p, const PrinterFormInput& in);

// The edit form's texts for a printer: its label sizes in their shortest
// form (so 62.5 stays 62.5), an empty height for 0.
struct LabelFields {
  std::string Width;
  std::string Height;
  std::string DPI;
};
LabelFields labelFields(const viza::print::Printer& p);

}  // namespace viza::ui::print
