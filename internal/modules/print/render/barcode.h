// Barcodes and QR codes as images: QR (colours and error-correction level),
// EAN-13 and Code 128, enlarged by whole pixels per module without smoothing
// and centred in an image of exactly the asked size.
//
// Thread-safety: the functions are reentrant; each call owns its symbol.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/image/image.h"
#include "internal/modules/print/model/label_payload.h"
#include "internal/modules/print/render/text.h"

namespace viza::print {

enum class QRErrorCorrection { kL = 1, kM = 2, kQ = 3, kH = 4 };

struct QROptions {
  Colour foreground = kBlack;
  Colour background = kWhite;
  QRErrorCorrection level = QRErrorCorrection::kM;
};

// A QR code made square (both sides min(width, height)), encoding mode chosen
// automatically, the data's bytes as they are.
base::Result<base::Image> GenerateQR(std::string_view data, int width, int height,
                                     const QROptions& options = {});

// "qr" (level M, black on white), "ean13" (12 digits, or 13 with a correct
// check digit) or "code128", black on white. Bars of the linear codes take
// the full height. Errors: "unsupported barcode type: %s", "encode barcode
// (%s): %w" for data the symbology rejects, "scale barcode: %w" for a target
// smaller than one pixel per module.
base::Result<base::Image> generateBarcode(std::string_view type, std::string_view data, int width,
                                          int height);

}  // namespace viza::print
