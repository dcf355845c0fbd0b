// The receipt as a column of sections: the measure-then-draw contract, the
// drawing primitives the sections share (text blocks, the two-column row),
// every section type, and the builders of the customer and prep layouts.
//
// Thread-safety: sections are made per render and used by one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/image/image.h"
#include "internal/modules/print/model/receipt_config.h"
#include "internal/modules/print/model/receipt_payload.h"
#include "internal/modules/print/render/text.h"

namespace viza::print {

// Deployment addresses printed on customer receipts.
struct ReceiptLinks {
  std::string ConsumerAppURL = "https://zestoria.app/download";
  std::string ConsumerShopURL = "zestoria.app";
  std::string SignUpURL = "brisko.app/signup";
};

// The integer part of mm ÷ 25.4 × dpi.
int MMToPx(double mm, int dpi);
// One point of space: dpi ÷ 72.
inline int PointPx(int dpi) { return dpi / 72; }

// Unicode upper case.
std::string Upper(std::string_view s);
// Whether an amount's display text is zero: nothing left after trimming
// "0", ".", ",", " ", U+202F and "-" from both ends.
bool IsZeroAmount(std::string_view amount);

// The order time as a receipt prints it: an RFC 3339 timestamp (as the
// incoming orders and pages on this PC send it) becomes the store-zone minute
// with the zone, "2026-03-05 14:07 WAT", as sale receipts print it; any other
// text is already a display form and prints as it is.
std::string ReceiptTimeText(std::string_view orderDate);
// "2.500" → "2.5", "3.0" → "3", "0.0" → "0"; text without "." is kept.
std::string stripTrailingZeros(std::string_view s);
// Standard Base64 with padding; everything up to the first comma is skipped.
base::Result<std::string> decodeBase64String(std::string_view text);

// ---------------------------------------------------------------------------
// Primitives. Every text uses Noto Sans as the fallback face.

// Wrapped (breaking long words), at least one line, × line height.
int measureTextBlockHeight(FontSession& fonts, FontID font, std::string_view text, int width,
                           int dpi, double size);
// Centred lines from the canvas's left edge; blank text draws nothing and
// returns y.
int drawCentredBlockColour(const Canvas& canvas, FontSession& fonts, FontID font,
                           std::string_view text, int y, int width, int dpi, double size,
                           Colour colour);
inline int drawCentredBlock(const Canvas& canvas, FontSession& fonts, FontID font,
                            std::string_view text, int y, int width, int dpi, double size) {
  return drawCentredBlockColour(canvas, fonts, font, text, y, width, dpi, size, kBlack);
}
// Lines from the canvas's left edge; blank text still takes one line.
int drawLeftLine(const Canvas& canvas, FontSession& fonts, FontID font, std::string_view text,
                 int y, int width, int dpi, double size);

// The two-column row most sections are made of.
struct receiptRow {
  std::string left;
  std::string right;
  std::string prefix;
  double size = 9;
  int inset = 0;
  bool bold = false;
  int gap = 0;

  struct Columns {
    int left = 0;
    int right = 0;
    bool stacked = false;
  };
  Columns columns(int contentWidth, int dpi, FontSession& fonts) const;
  int height(int contentWidth, int dpi, FontSession& fonts) const;
  int draw(const Canvas& content, int y, int contentWidth, int dpi, FontSession& fonts) const;
};

class ReceiptSection {
 public:
  virtual ~ReceiptSection() = default;
  // Runs for every section before the first Draw; 0 when there is nothing.
  virtual int Height(int contentWidth, int dpi, FontSession& fonts) = 0;
  // Draws from y into the content canvas and returns the y below, at most
  // y + Height.
  virtual int Draw(const Canvas& content, int y, int contentWidth, int dpi, FontSession& fonts) = 0;
};

using Sections = std::vector<std::unique_ptr<ReceiptSection>>;

// The logo section of a payload, or null when its Base64 gives no bytes.
std::unique_ptr<ReceiptSection> newLogoSection(const ReceiptConfig& config,
                                               const ReceiptPayload& p);

// The sections of the display copy, customer or prep layout.
Sections buildReceiptSections(const ReceiptConfig& config, const ReceiptPayload& display,
                              const ReceiptLinks& links = {});
Sections buildStationTicketSections(const ReceiptPayload& display);

// Row lists, for the sections that are made of rows.
std::vector<receiptRow> lineItemRows(const std::vector<ReceiptLineItem>& items, int dpi);
std::vector<receiptRow> totalsRows(const ReceiptPayload& display);
std::vector<receiptRow> paymentRows(const ReceiptPayload& display);

// The banner text of the station banner: station name trimmed, upper-cased,
// "STATION" when blank; from a "STATION:" order type when the name is empty.
std::string stationBannerLabel(const ReceiptPayload& p);

}  // namespace viza::print
