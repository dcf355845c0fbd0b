/*
 * Translates between the printer form's raw text and indexes and the print package's Printer and
 * ReceiptConfig values, and words what the panel displays about printers and hosted stations.
 * Input goes through checkPrinterForm first, because the functions that then build a Printer
 * report no errors and turn an unreadable number into 0. Stored values travel back to form text
 * through receiptFields and labelFields. The functions keep no state between calls.
 */
#include "internal/ui/panels/print/printer_form.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/base/utf8.h"

namespace viza::ui::print {

namespace vp = viza::print;

namespace {

std::string_view trimmed(std::string_view s) { return base::TrimUnicodeSpace(s); }

// Rejecting NaN here matters to the range checks in receiptFormConfig: NaN compares false with
// both bounds and would pass them.
std::optional<double> finiteReal(std::string_view s) {
  auto v = base::ParseReal(trimmed(s));
  if (!v.ok() || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

std::string capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = base::ToUpperASCII(out[0]);
  return out;
}

}  // namespace

// An index that matches neither case counts as a label printer, and printerTypeIndex falls back
// the same way for an unknown type.
std::string_view printerTypeFor(int index) {
  switch (index) {
    case kTypeReceipt:
      return vp::kPrinterTypeReceipt;
    case kTypeBoth:
      return vp::kPrinterTypeBoth;
    default:
      return vp::kPrinterTypeLabel;
  }
}

std::string_view printerLayoutFor(int index) { return index == 1 ? "sidebyside" : "column"; }

int printerTypeIndex(std::string_view type) {
  if (type == vp::kPrinterTypeBoth) return kTypeBoth;
  if (type == vp::kPrinterTypeReceipt) return kTypeReceipt;
  return kTypeLabel;
}

// Must stay the inverse of printerLayoutFor; any text other than "sidebyside" selects column.
int printerLayoutIndex(std::string_view layout) { return layout == "sidebyside" ? 1 : 0; }

// Stops at the first bad field, in the order width, resolution, margin. Settings the form does not
// offer keep their defaults.
base::Result<vp::ReceiptConfig> receiptFormConfig(std::string_view width, std::string_view dpi,
                                                  std::string_view margin) {
  vp::ReceiptConfig cfg = vp::DefaultReceiptConfig();
  std::optional<double> w = finiteReal(width);
  if (!w || *w < 30 || *w > 112) {
    return base::Error("receipt printable width must be 30–112 mm");
  }
  auto d = base::ParseInt(trimmed(dpi));
  if (!d.ok() || *d < 150 || *d > 600) {
    return base::Error("receipt resolution must be 150–600 DPI");
  }
  std::optional<double> m = finiteReal(margin);
  // The upper limit depends on the width just checked: 80 mm allows a margin of up to 20 mm.
  if (!m || *m < 0.5 || *m > *w / 4) {
    return base::Error("receipt margin must be 0.5 mm to one quarter of printable width");
  }
  cfg.PrintableWidthMM = *w;
  cfg.DPI = int(*d);
  cfg.MarginMM = *m;
  return cfg;
}

ReceiptFields receiptFields(const vp::ReceiptConfig& cfg) {
  // A config without a positive printable width shows its paper width instead.
  const double w = cfg.PrintableWidthMM > 0 ? cfg.PrintableWidthMM : cfg.PaperWidthMM;
  return ReceiptFields{base::FormatReal(w), std::to_string(cfg.DPI),
                       base::FormatReal(cfg.MarginMM)};
}

std::string printerSizeText(const vp::Printer& p) {
  if (p.Type == vp::kPrinterTypeReceipt) return "";
  return fmt::format("{}×{}mm  {} DPI", base::FormatFixed0(p.LabelWidthMM),
                     base::FormatFixed0(p.LabelHeightMM), p.DPI);
}

std::string printerDetailsText(const vp::Printer& p) {
  std::string out = capitalised(p.Type);
  if (p.Type != vp::kPrinterTypeReceipt) {
    out += "  |  " + capitalised(p.DefaultLayout) + " layout";
  }
  if (p.IsDefault) out += "  |  Default";
  return out;
}

// Every status but "online" gets the offline colour, including the "unknown" that newPrinterFrom
// sets.
gui::Color printerStatusColor(std::string_view status) {
  return status == "online" ? kPrinterOnline : kPrinterOffline;
}

std::string deleteConfirmText(const std::optional<std::string>& name) {
  return fmt::format("Delete {}? Pending jobs for this printer will fail.",
                     name ? base::Quote(*name) : std::string("this printer"));
}

// The distributed flag changes only the explanation, while the station list decides tone and
// title. Two stations, the first with a printer, read "This till hosts: Grill (on P1), Bar".
HostingBanner hostingBanner(const std::vector<HostedStationInfo>& stations, bool distributed) {
  if (stations.empty()) {
    return HostingBanner{
        components::ToneInfo, "Station tickets",
        distributed ? "This till hosts no stations. Its printers print only this till's own sales."
                    : "Every till prints its own orders' station tickets (store setting: not "
                      "distributed)."};
  }
  std::string title = "This till hosts: ";
  for (std::size_t i = 0; i < stations.size(); ++i) {
    if (i > 0) title += ", ";
    title += stations[i].Station;
    if (!stations[i].Printer.empty()) title += " (on " + stations[i].Printer + ")";
  }
  return HostingBanner{
      components::ToneSuccess, std::move(title),
      distributed
          ? "Every till sends these stations' tickets here. Keep this till on and its printer "
            "stocked."
          : "Hosting takes effect when the store's station printing is set to Distributed."};
}

// A type that prints both must pass both checks. After a receipt error, Fields is left as
// constructed, so callers need to look at ReceiptErr first.
PrinterFormCheck checkPrinterForm(const PrinterFormInput& in) {
  PrinterFormCheck out;
  const std::string_view type = printerTypeFor(in.Type);
  // The receipt fields are checked first; their message stands alone.
  if (type != vp::kPrinterTypeLabel) {
    auto cfg = receiptFormConfig(in.ReceiptWidth, in.ReceiptDPI, in.ReceiptMargin);
    if (!cfg.ok()) {
      out.ReceiptErr = cfg.error().Message();
      return out;
    }
    out.Receipt = *cfg;
  }
  out.Fields = ValidatePrinterForm(in.Name, type, in.Width, in.Height, in.DPI);
  return out;
}

namespace {

void applyLabelSettings(vp::Printer& p, const PrinterFormInput& in) {
  p.Name = std::string(trimmed(in.Name));
  p.Type = std::string(printerTypeFor(in.Type));
  // Clearing these values means that a label printer edited into a receipt printer does not keep
  // its old label size.
  if (p.Type == vp::kPrinterTypeReceipt) {
    p.LabelWidthMM = 0;
    p.LabelHeightMM = 0;
    p.DPI = 0;
    p.DefaultLayout = "column";
    return;
  }
  p.LabelWidthMM = finiteReal(in.Width).value_or(0);
  // A blank height is stored as 0, which labelFields turns back into a blank field.
  p.LabelHeightMM = finiteReal(in.Height).value_or(0);
  auto dpi = base::ParseInt(trimmed(in.DPI));
  p.DPI = dpi.ok() ? int(*dpi) : 0;
  p.DefaultLayout = std::string(printerLayoutFor(in.Layout));
}

}  // namespace

vp::Printer newPrinterFrom(const PrinterFormInput& in,
                           const std::vector<vp::drivers::PrinterInfo>& discovered, int selected) {
  vp::Printer p;
  // A selection outside the list, such as -1, leaves driver and address unset.
  if (selected >= 0 && std::size_t(selected) < discovered.size()) {
    p.Driver = discovered[std::size_t(selected)].Driver;
    p.Address = discovered[std::size_t(selected)].Name;
  }
  p.Status = "unknown";
  applyLabelSettings(p, in);
  return p;
}

// Works on its own copy, so driver, address, status and the default flag carry over from the
// printer passed in.
vp::Printer editedPrinter(vp::Printer p, const PrinterFormInput& in) {
  applyLabelSettings(p, in);
  return p;
}

LabelFields labelFields(const vp::Printer& p) {
  return LabelFields{base::FormatReal(p.LabelWidthMM),
                     p.LabelHeightMM > 0 ? base::FormatReal(p.LabelHeightMM) : "",
                     std::to_string(p.DPI)};
}

}  // namespace viza::ui::print
