// The content and geometry of a label and their stored JSON forms: the
// payload and label_spec columns of a label job.
//
// The payload keeps the field names as keys ("ProductName", ...), the logo as
// standard Base64 (null when there is none) and the attribution under
// "_print" in the same form as a receipt's, which the activity ledger's
// triggers read with SQL.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/modules/print/model/attribution.h"

namespace viza::print {

using BarcodeType = std::string;
inline constexpr std::string_view kBarcodeQR = "qr";
inline constexpr std::string_view kBarcodeEAN13 = "ean13";
inline constexpr std::string_view kBarcodeCode128 = "code128";

using LayoutType = std::string;
inline constexpr std::string_view kLayoutColumn = "column";
inline constexpr std::string_view kLayoutSideBySide = "sidebyside";

// The geometry of a label.
struct LabelSpec {
  double WidthMM = 0;
  double HeightMM = 0;
  // 0 or less: 203.
  int DPI = 0;
  // "sidebyside"; anything else is the column layout.
  LayoutType Layout;
};

// The content of a label as drawn.
struct LabelPayload {
  print::Attribution Attribution;  // not drawn
  std::string ProductName;
  std::string Price;
  std::string Description;
  // An image file (PNG, JPEG, WebP, BMP, ICO or TIFF) or empty.
  std::string LogoImage;
  print::BarcodeType BarcodeType;
  std::string BarcodeData;
  std::string BatchNumber;
  std::string PrintDate;
};

// The label content stored in a job's payload, and the label geometry.
base::Result<std::string> MarshalLabelPayload(const LabelPayload& p);
// Lenient: keys without regard to case, unknown keys ignored; text that does
// not parse gives the fields read so far and no error.
LabelPayload UnmarshalLabelPayload(std::string_view json);
base::Result<std::string> MarshalLabelSpec(const LabelSpec& s);
LabelSpec UnmarshalLabelSpec(std::string_view json);

}  // namespace viza::print
