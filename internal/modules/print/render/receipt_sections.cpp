/*
 * Turns a receipt's data into an ordered list of sections that measure and draw themselves.
 * buildReceiptSections chooses the sale layout or the station ticket; the frame then calls Height
 * on every section, allocates the page, and calls Draw with a running y that each section returns
 * moved past its own content. Both passes must wrap the same text at the same widths and count the
 * same gaps, so a change to one needs the same change in the other. Tables of names and amounts go
 * through receiptRow. The logo alone keeps state from Height for Draw.
 */
#include "internal/modules/print/render/receipt_sections.h"

#include <date/tz.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "internal/base/base64.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/render/barcode.h"
#include "internal/modules/print/render/imaging.h"
#include "internal/storetime/storetime.h"

namespace viza::print {

// Cuts down to whole pixels: 2 mm at 203 dpi is 15.98 and gives 15. Lengths converted apart can
// thus add up to less than their sum converted at once, as 1.5 mm and 1 mm give 11 + 7 = 18 px but
// 2.5 mm gives 19. Draw may split a length that Height converts whole, but not the other way
// round.
int MMToPx(double mm, int dpi) { return static_cast<int>(mm / 25.4 * dpi); }

// Plain ASCII skips ICU. Other text uses the root locale, so the result does not depend on the
// language of the machine. The result can be longer than the input, as ß becomes SS.
std::string Upper(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) return base::ToUpperASCII(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Looks at characters, not at a number, so it works for any mix of separators: "-0,00" and "0 000"
// are zero, and "1,000" is not because of its 1. Empty text counts as zero, which lets callers
// drop missing and zero amounts with one test. A letter makes it non-zero, so "free" still prints.
bool IsZeroAmount(std::string_view s) {
  auto cut = [](char32_t c) {
    return c == '0' || c == '.' || c == ',' || c == ' ' || c == 0x202F || c == '-';
  };
  for (std::size_t pos = 0; pos < s.size();) {
    // NextCodePoint moves pos past the character it reads, which is why the loop has no step of
    // its own. Reading whole characters is needed for U+202F, which takes three bytes in UTF-8.
    if (!cut(NextCodePoint(s, pos))) return false;
  }
  return true;
}

// Text that is not an RFC 3339 timestamp comes back unchanged, outer spaces included. A time that
// was already formatted, or a word in place of one, therefore passes through.
std::string ReceiptTimeText(std::string_view orderDate) {
  const std::string_view t = TrimSpace(orderDate);
  auto parsed = base::ParseRFC3339(t);
  if (!parsed.ok()) return std::string(orderDate);
  const storetime::ZonedTime zoned =
      storetime::In(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*parsed));
  // The time is floored to the minute before formatting, so 08:07:59 prints as 08:07. The zone's
  // short name is printed with it, so the reader can tell which clock is meant.
  return date::format(
      "%Y-%m-%d %H:%M %Z",
      date::zoned_time<std::chrono::minutes>(
          zoned.get_time_zone(), std::chrono::floor<std::chrono::minutes>(zoned.get_sys_time())));
}

// Without a dot nothing but outer spaces is removed, so "100" and "1,000" keep their zeros and
// empty text stays empty. With one, "2.500" becomes "2.5", and "3.0" becomes "3." and then "3". If
// nothing is left, as with ".0", the result is "0".
std::string stripTrailingZeros(std::string_view s) {
  s = TrimSpace(s);
  if (s.find('.') == std::string_view::npos) return std::string(s);
  while (!s.empty() && s.back() == '0') s.remove_suffix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s.empty() ? "0" : std::string(s);
}

// Everything up to the first comma goes, which takes off the head of a data URL. Plain base64 is
// unaffected, as its alphabet has no comma.
base::Result<std::string> decodeBase64String(std::string_view text) {
  if (const std::size_t comma = text.find(','); comma != std::string_view::npos) {
    text.remove_prefix(comma + 1);
  }
  return base::Base64Decode(text, {.skipLineBreaks = true, .canonical = false});
}

// ---------------------------------------------------------------------------
// Primitives

namespace {

Face& FaceFor(FontSession& fonts, FontID font, double size, int dpi) {
  return fonts.Get(font, size, dpi);
}

}  // namespace

// Counts at least one line, even for blank text. drawLeftLine advances the same way, while
// drawCentredBlockColour stays put on blank text and so uses less than was measured, not more.
int measureTextBlockHeight(FontSession& fonts, FontID font, std::string_view text, int width,
                           int dpi, double size) {
  Face& face = FaceFor(fonts, font, size, dpi);
  const auto lines = wrapTextMode(fonts, face, text, width, true);
  return static_cast<int>(std::max<std::size_t>(1, lines.size())) * face.LineHeight();
}

// Draws each wrapped line centred in width, counted from the canvas's left edge, and returns the y
// below the last one. Blank text wraps to no lines and returns y as it was.
int drawCentredBlockColour(const Canvas& canvas, FontSession& fonts, FontID font,
                           std::string_view text, int y, int width, int dpi, double size,
                           Colour colour) {
  Face& face = FaceFor(fonts, font, size, dpi);
  Face& fallback = fonts.Fallback(size, dpi);
  const auto lines = wrapTextMode(fonts, face, text, width, true);
  const int h = face.LineHeight();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int w = face.MeasurePx(lines[i]);
    // A line wider than the column would get a negative offset; it starts at the left edge instead
    // of left of it.
    const int x = canvas.x0 + std::max(0, (width - w) / 2);
    // The text is placed by its baseline, one ascent below the top of its line, so y can stay the
    // top edge throughout.
    drawTextColoured(canvas, face, &fallback, lines[i], x,
                     y + face.Ascent() + static_cast<int>(i) * h, colour);
  }
  return y + static_cast<int>(lines.size()) * h;
}

// Unlike the centred form this moves on by one line even when the text is blank. The spacer row
// after each line item and rows with an empty left side rely on that.
int drawLeftLine(const Canvas& canvas, FontSession& fonts, FontID font, std::string_view text,
                 int y, int width, int dpi, double size) {
  Face& face = FaceFor(fonts, font, size, dpi);
  Face& fallback = fonts.Fallback(size, dpi);
  const auto lines = wrapTextMode(fonts, face, text, width, true);
  const int h = face.LineHeight();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    drawTextWithFallback(canvas, face, &fallback, lines[i], canvas.x0,
                         y + face.Ascent() + static_cast<int>(i) * h);
  }
  return y + static_cast<int>(std::max<std::size_t>(1, lines.size())) * h;
}

// Splits what is left after the inset and the prefix column. On 593 px, an option row at 203 dpi
// with its 31 px inset and 19 px prefix has 543 px to share. The right text gets exactly its
// measured width and the left text the rest less a 2 mm gap.
receiptRow::Columns receiptRow::columns(int contentWidth, int dpi, FontSession& fonts) const {
  const int p = prefix.empty() ? 0 : MMToPx(2.5, dpi);
  const int a = contentWidth - inset - p;
  if (right.empty()) return {a, 0, false};
  Face& face = fonts.Get(bold ? FontID::kBold : FontID::kRegular, size, dpi);
  const int r = face.MeasurePx(right);
  // An amount wider than half the room would squeeze the name, so both take the full width and the
  // amount goes below it.
  if (r > a / 2) return {a, a, true};
  return {a - r - MMToPx(2, dpi), r, false};
}

// Follows draw step by step. Side by side the taller column counts; stacked, the two heights add
// up. The prefix wraps in its own 2.5 mm column and can be the tallest part.
int receiptRow::height(int contentWidth, int dpi, FontSession& fonts) const {
  const FontID font = bold ? FontID::kBold : FontID::kRegular;
  const Columns c = columns(contentWidth, dpi, fonts);
  int l = measureTextBlockHeight(fonts, font, left, c.left, dpi, size);
  if (!prefix.empty()) {
    l = std::max(l, measureTextBlockHeight(fonts, font, prefix, MMToPx(2.5, dpi), dpi, size));
  }
  if (right.empty()) return l + gap;
  const int rh = measureTextBlockHeight(fonts, font, right, c.right, dpi, size);
  return (c.stacked ? l + rh : std::max(l, rh)) + gap;
}

// Returns the y below the row, gap included. The narrower canvases keep the full height of the
// content, because Sub is given page coordinates here and y must keep its meaning inside them.
int receiptRow::draw(const Canvas& content, int y, int contentWidth, int dpi,
                     FontSession& fonts) const {
  const FontID font = bold ? FontID::kBold : FontID::kRegular;
  const Columns c = columns(contentWidth, dpi, fonts);
  int x0 = content.x0 + inset;
  int bottom = y;
  if (!prefix.empty()) {
    const int p = MMToPx(2.5, dpi);
    bottom = drawLeftLine(content.Sub(x0, content.y0, p, content.y1 - content.y0), fonts, font,
                          prefix, y, p, dpi, size);
    x0 += p;
  }
  bottom =
      std::max(bottom, drawLeftLine(content.Sub(x0, content.y0, c.left, content.y1 - content.y0),
                                    fonts, font, left, y, c.left, dpi, size));
  if (right.empty()) return bottom + gap;
  int end = 0;
  if (c.stacked) {
    // A stacked amount begins under the taller of prefix and left text, at the left text's own x.
    end = drawLeftLine(content.Sub(x0, content.y0, c.right, content.y1 - content.y0), fonts, font,
                       right, bottom, c.right, dpi, size);
  } else {
    // This column ends at the content's right edge and is as wide as the measured text, so drawing
    // from its left side sets the amount flush right.
    end = drawLeftLine(content.Sub(content.x0 + contentWidth - c.right, content.y0, c.right,
                                   content.y1 - content.y0),
                       fonts, font, right, y, c.right, dpi, size);
  }
  return std::max(bottom, end) + gap;
}

// ---------------------------------------------------------------------------
// Sections

namespace {

int RowsHeight(const std::vector<receiptRow>& rows, int w, int dpi, FontSession& fonts) {
  int h = 0;
  for (const receiptRow& r : rows) h += r.height(w, dpi, fonts);
  return h;
}

// Each row returns the top of the next one.
int DrawRows(const std::vector<receiptRow>& rows, const Canvas& c, int y, int w, int dpi,
             FontSession& fonts) {
  for (const receiptRow& r : rows) y = r.draw(c, y, w, dpi, fonts);
  return y;
}

// A section made of rows, followed by 1 mm.
class RowsSection : public ReceiptSection {
 public:
  int Height(int w, int dpi, FontSession& fonts) override {
    return RowsHeight(rows(dpi), w, dpi, fonts) + MMToPx(1, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& fonts) override {
    return DrawRows(rows(dpi), c, y, w, dpi, fonts) + MMToPx(1, dpi);
  }

 protected:
  // Called once for Height and again for Draw, so it must return the same rows for the same dpi.
  // Rows carry insets and gaps in pixels, which is why the dpi is passed in.
  virtual std::vector<receiptRow> rows(int dpi) const = 0;
};

// Decodes and scales the logo in Height and paints it in Draw, so Height must have run first. A
// logo that cannot be used takes no room and the receipt prints without it.
class logoSection : public ReceiptSection {
 public:
  logoSection(std::string logoData, int maxHeightPx)
      : logoData_(std::move(logoData)), maxHeightPx_(maxHeightPx) {}

  int Height(int w, int dpi, FontSession&) override {
    // Once loaded, the height comes back without a look at w or dpi, so one section object serves
    // one page geometry. A failure is not kept, and another call would try again.
    if (cachedImg_) return cachedHeight_;
    constexpr std::int64_t kMaxLogoPixels = 4'000'000;
    // The pixel limit goes to the decoder and an image over it is refused, so an oversized logo
    // ends up as height 0.
    auto img = decodeImage(logoData_, kMaxLogoPixels);
    if (!img.ok()) return 0;
    // The box is half the content width by the configured height. At 593 px and 15 mm that is 296
    // x 119, and a 2000 x 1000 logo comes out 119 px high, while a smaller one keeps its size.
    auto fitted = fitWithinBounds(std::move(*img), w / 2, maxHeightPx_);
    if (!fitted.ok()) return 0;
    cachedImg_ = std::move(*fitted);
    cachedHeight_ = cachedImg_->height + MMToPx(2, dpi);
    return cachedHeight_;
  }
  int Draw(const Canvas& c, int y, int w, int, FontSession&) override {
    // Matches the height of 0 that a failed load reports.
    if (!cachedImg_) return y;
    drawImageOver(c, *cachedImg_, c.x0 + (w - cachedImg_->width) / 2, y);
    return y + cachedHeight_;
  }

 private:
  std::string logoData_;
  int maxHeightPx_;
  int cachedHeight_ = 0;
  std::optional<base::Image> cachedImg_;
};

class storeHeaderSection : public ReceiptSection {
 public:
  storeHeaderSection(std::string name, std::string address, std::string phone)
      : storeName_(std::move(name)),
        storeAddress_(std::move(address)),
        storePhone_(std::move(phone)) {}

  // The small point gap belongs to the address and phone lines and goes with them when they are
  // empty. The name is measured even if blank, though drawing it then takes no room.
  int Height(int w, int dpi, FontSession& f) override {
    int h = measureTextBlockHeight(f, FontID::kBold, storeName_, w, dpi, 11);
    if (!storeAddress_.empty()) {
      h += PointPx(dpi) + measureTextBlockHeight(f, FontID::kRegular, storeAddress_, w, dpi, 8);
    }
    if (!storePhone_.empty()) {
      h += PointPx(dpi) + measureTextBlockHeight(f, FontID::kRegular, storePhone_, w, dpi, 8);
    }
    return h + MMToPx(2, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    y = drawCentredBlock(c, f, FontID::kBold, storeName_, y, w, dpi, 11);
    if (!storeAddress_.empty()) {
      y = drawCentredBlock(c, f, FontID::kRegular, storeAddress_, y + PointPx(dpi), w, dpi, 8);
    }
    if (!storePhone_.empty()) {
      y = drawCentredBlock(c, f, FontID::kRegular, storePhone_, y + PointPx(dpi), w, dpi, 8);
    }
    return y + MMToPx(2, dpi);
  }

 private:
  std::string storeName_, storeAddress_, storePhone_;
};

class dividerSection : public ReceiptSection {
 public:
  int Height(int, int dpi, FontSession&) override { return MMToPx(2, dpi); }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession&) override {
    // At 203 dpi a dash is 11 px and the gap 7, so dashes start every 18 px; the last is cut at
    // the right edge by the min below.
    const int dash = MMToPx(1.5, dpi), gap = MMToPx(1, dpi);
    const int row = y + MMToPx(0.8, dpi);
    const int right = c.x0 + w;
    // At very low dpi dash and gap both come to 0 and x would stand still; testing dash ends the
    // loop at once.
    for (int x = c.x0; x < right && dash > 0; x += dash + gap) {
      c.FillRect(x, row, std::min(dash, right - x), 1, kBlack);
    }
    return y + MMToPx(2, dpi);
  }
};

class orderInfoSection : public ReceiptSection {
 public:
  orderInfoSection(std::string id, std::string date, std::string cashier, std::string customer)
      : orderID_(std::move(id)),
        orderDate_(std::move(date)),
        cashierName_(std::move(cashier)),
        customerName_(std::move(customer)) {}

  int Height(int w, int dpi, FontSession& f) override {
    // Converts 2.5 mm whole where Draw converts 1.5 mm and 1 mm. At 203 dpi that is 19 px against
    // 18, so Draw ends a pixel short of the measure, not past it.
    int h = MMToPx(2.5, dpi);
    if (!orderID_.empty()) {
      h += measureTextBlockHeight(f, FontID::kBold, "Order #" + orderID_, w, dpi, 11) +
           MMToPx(1, dpi);
    }
    for (const std::string& l : lines()) {
      h += measureTextBlockHeight(f, FontID::kRegular, l, w, dpi, 8);
    }
    return h;
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    y += MMToPx(1.5, dpi);
    if (!orderID_.empty()) {
      y = drawCentredBlock(c, f, FontID::kBold, "Order #" + orderID_, y, w, dpi, 11) +
          MMToPx(1, dpi);
    }
    for (const std::string& l : lines()) y = drawLeftLine(c, f, FontID::kRegular, l, y, w, dpi, 8);
    return y + MMToPx(1, dpi);
  }

 private:
  // Shared by both passes so that they see the same lines. Station tickets reuse the section with
  // only the customer set, and the empty fields then leave no trace.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!orderDate_.empty()) out.push_back("Sold at: " + orderDate_);
    if (!cashierName_.empty()) out.push_back("Cashier: " + cashierName_);
    if (!customerName_.empty()) out.push_back("Customer: " + customerName_);
    return out;
  }

  std::string orderID_, orderDate_, cashierName_, customerName_;
};

class lineItemsSection : public RowsSection {
 public:
  explicit lineItemsSection(std::vector<ReceiptLineItem> items) : items_(std::move(items)) {}

 protected:
  // Built on each call because the insets and gaps of line items depend on the dpi.
  std::vector<receiptRow> rows(int dpi) const override { return lineItemRows(items_, dpi); }

 private:
  std::vector<ReceiptLineItem> items_;
};

class totalsSection : public RowsSection {
 public:
  // None of these rows has an inset or gap that depends on the dpi, so they are built once, when
  // the section is made.
  explicit totalsSection(const ReceiptPayload& d) : rows_(totalsRows(d)) {}

 protected:
  std::vector<receiptRow> rows(int) const override { return rows_; }

 private:
  std::vector<receiptRow> rows_;
};

class paymentsSection : public RowsSection {
 public:
  explicit paymentsSection(const ReceiptPayload& d) : rows_(paymentRows(d)) {}

 protected:
  std::vector<receiptRow> rows(int) const override { return rows_; }

 private:
  std::vector<receiptRow> rows_;
};

class loyaltyPointsSection : public RowsSection {
 public:
  loyaltyPointsSection(std::string earned, std::string total)
      : pointsEarned_(std::move(earned)), totalPoints_(std::move(total)) {}

 protected:
  // Either figure may be missing. The builder adds the section when at least one of them is there.
  std::vector<receiptRow> rows(int) const override {
    std::vector<receiptRow> r;
    if (!pointsEarned_.empty()) {
      r.push_back({"Points earned", "+" + pointsEarned_ + " pts", "", 8, 0, true, 0});
    }
    if (!totalPoints_.empty())
      r.push_back({"Points balance", totalPoints_ + " pts", "", 8, 0, false, 0});
    return r;
  }

 private:
  std::string pointsEarned_, totalPoints_;
};

// Small centred text, used well beyond the footer: for the header text, document status, reprint
// line, tax registrations and the caption over the lookup code. Empty text takes no room.
class footerSection : public ReceiptSection {
 public:
  explicit footerSection(std::string text) : text_(std::move(text)) {}
  int Height(int w, int dpi, FontSession& f) override {
    if (text_.empty()) return 0;
    return measureTextBlockHeight(f, FontID::kRegular, text_, w, dpi, 7) + MMToPx(1, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    if (text_.empty()) return y;
    return drawCentredBlock(c, f, FontID::kRegular, text_, y, w, dpi, 7) + MMToPx(1, dpi);
  }

 private:
  std::string text_;
};

class orderTypeSection : public ReceiptSection {
 public:
  explicit orderTypeSection(std::string orderType) : orderType_(std::move(orderType)) {}
  int Height(int w, int dpi, FontSession& f) override {
    if (orderType_.empty()) return 0;
    // Measured in capitals, as it is drawn. Capitals are mostly wider and Upper can lengthen the
    // text, so measuring the original could count too few lines.
    return measureTextBlockHeight(f, FontID::kBold, Upper(orderType_), w, dpi, 10) + MMToPx(2, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    if (orderType_.empty()) return y;
    return drawCentredBlock(c, f, FontID::kBold, Upper(orderType_), y, w, dpi, 10) + MMToPx(2, dpi);
  }

 private:
  std::string orderType_;
};

constexpr std::string_view kOfferHeading = "~ SPECIAL OFFER ~";

class promoSection : public ReceiptSection {
 public:
  explicit promoSection(std::string text) : text_(std::move(text)) {}
  int Height(int w, int dpi, FontSession& f) override {
    if (text_.empty()) return 0;
    // Heading and text are wrapped separately, in their own font and size, just as Draw sets them.
    return measureTextBlockHeight(f, FontID::kBold, kOfferHeading, w, dpi, 8) +
           measureTextBlockHeight(f, FontID::kRegular, text_, w, dpi, 7) + MMToPx(2, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    if (text_.empty()) return y;
    y = drawCentredBlock(c, f, FontID::kBold, kOfferHeading, y, w, dpi, 8);
    y = drawCentredBlock(c, f, FontID::kRegular, text_, y, w, dpi, 7);
    return y + MMToPx(2, dpi);
  }

 private:
  std::string text_;
};

// Draws a QR code of `side` pixels centred across the width; false when it
// cannot be made.
bool DrawQR(const Canvas& c, std::string_view data, int y, int w, int side) {
  auto img = GenerateQR(data, side, side);
  if (!img.ok()) return false;
  drawImageOver(c, *img, c.x0 + (w - img->width) / 2, y);
  return true;
}

class digitalArtifactSection : public ReceiptSection {
 public:
  explicit digitalArtifactSection(std::vector<ReceiptDigitalArtifact> a)
      : artifacts_(std::move(a)) {}
  // Each part counts only if present, but the closing 2 mm is added for every artifact, even one
  // with all parts empty.
  int Height(int w, int dpi, FontSession& f) override {
    int h = 0;
    for (const ReceiptDigitalArtifact& a : artifacts_) {
      if (!a.label.empty()) h += measureTextBlockHeight(f, FontID::kBold, a.label, w, dpi, 9);
      if (!a.code_text.empty())
        h += measureTextBlockHeight(f, FontID::kBold, a.code_text, w, dpi, 13);
      if (!a.qr_payload.empty()) h += MMToPx(20, dpi);
      if (!a.instructions.empty()) {
        h += measureTextBlockHeight(f, FontID::kRegular, a.instructions, w, dpi, 7);
      }
      h += MMToPx(2, dpi);
    }
    return h;
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    for (const ReceiptDigitalArtifact& a : artifacts_) {
      if (!a.label.empty()) y = drawCentredBlock(c, f, FontID::kBold, a.label, y, w, dpi, 9);
      if (!a.code_text.empty())
        y = drawCentredBlock(c, f, FontID::kBold, a.code_text, y, w, dpi, 13);
      if (!a.qr_payload.empty()) {
        // The space stays even when the code cannot be made.
        DrawQR(c, a.qr_payload, y, w, MMToPx(20, dpi));
        y += MMToPx(20, dpi);
      }
      if (!a.instructions.empty()) {
        y = drawCentredBlock(c, f, FontID::kRegular, a.instructions, y, w, dpi, 7);
      }
      y += MMToPx(2, dpi);
    }
    return y;
  }

 private:
  std::vector<ReceiptDigitalArtifact> artifacts_;
};

// Prints the order lookup code. The exact Code 128 type gives bars, and any other type, the empty
// one included, gives a QR code.
class receiptBarcodeSection : public ReceiptSection {
 public:
  receiptBarcodeSection(std::string data, std::string type)
      : data_(std::move(data)), barcodeType_(std::move(type)) {}
  int Height(int, int dpi, FontSession&) override {
    if (data_.empty()) return 0;
    return band(dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession&) override {
    if (data_.empty()) return y;
    // The QR type gets half the width and a 20 mm band; the rest get three quarters of the width
    // and 12 mm. A type that is neither known value therefore has a QR code drawn in the lower,
    // wider box.
    const bool qr = barcodeType_ == kBarcodeQR;
    const int boxW = qr ? w / 2 : w * 3 / 4;
    // Takes off the 2 mm that band adds for the space below: for 12 mm at 203 dpi, 110 - 15 = 95
    // px are left for the code.
    const int boxH = band(dpi) - MMToPx(2, dpi);
    auto img = barcodeType_ == kBarcodeCode128 ? generateBarcode(kBarcodeCode128, data_, boxW, boxH)
                                               : GenerateQR(data_, boxW, boxH);
    // If the code cannot be made, the sections after it move up and the measured room is left over
    // at the foot of the page. The artifact section instead keeps its space.
    if (!img.ok()) return y;
    drawImageOver(c, *img, c.x0 + (w - img->width) / 2, y);
    return y + band(dpi);
  }

 private:
  int band(int dpi) const {
    return MMToPx(barcodeType_ == kBarcodeQR ? 20 : 12, dpi) + MMToPx(2, dpi);
  }
  std::string data_, barcodeType_;
};

class feedbackQRSection : public ReceiptSection {
 public:
  feedbackQRSection(std::string url, std::string label)
      : url_(std::move(url)), label_(std::move(label)) {}
  int Height(int w, int dpi, FontSession& f) override {
    if (url_.empty()) return 0;
    return measureTextBlockHeight(f, FontID::kRegular, caption(), w, dpi, 7) + MMToPx(1, dpi) +
           MMToPx(22, dpi) + MMToPx(2, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    if (url_.empty()) return y;
    y = drawCentredBlock(c, f, FontID::kRegular, caption(), y, w, dpi, 7) + MMToPx(1, dpi);
    // The caption has been drawn by now and stays; only the room for the code is given up.
    if (!DrawQR(c, url_, y, w, MMToPx(22, dpi))) return y;
    return y + MMToPx(22, dpi) + MMToPx(2, dpi);
  }

 private:
  // Used by both passes, so that the default caption is measured as well as drawn.
  std::string caption() const { return label_.empty() ? "Scan for feedback & ordering" : label_; }
  std::string url_, label_;
};

class notesSection : public ReceiptSection {
 public:
  notesSection(std::vector<std::string> lines, double sizePt, bool bold)
      : lines_(std::move(lines)), sizePt_(sizePt), bold_(bold) {}
  int Height(int w, int dpi, FontSession& f) override {
    int h = 0;
    for (const std::string& l : lines_) {
      // Blank lines must be skipped in both passes, since measuring one would count a full line of
      // height.
      if (!IsBlank(l)) h += measureTextBlockHeight(f, font(), l, w, dpi, sizePt_);
    }
    return h + MMToPx(1.5, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    for (const std::string& l : lines_) {
      if (!IsBlank(l)) y = drawLeftLine(c, f, font(), l, y, w, dpi, sizePt_);
    }
    return y + MMToPx(1.5, dpi);
  }

 private:
  FontID font() const { return bold_ ? FontID::kBold : FontID::kRegular; }
  std::vector<std::string> lines_;
  double sizePt_;
  bool bold_;
};

class stationBannerSection : public ReceiptSection {
 public:
  explicit stationBannerSection(std::string label) : label_(std::move(label)) {}
  int Height(int w, int dpi, FontSession& f) override {
    // The 1.5 mm is the space above the text. The 4 mm covers the black below the text and a 2 mm
    // white strip under the band.
    return measureTextBlockHeight(f, FontID::kBold, label_, w, dpi, 18) + MMToPx(1.5, dpi) +
           MMToPx(4, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    // Reuses the measure so that the band grows with a label that wraps. At 203 dpi the black
    // reaches 11 px above the text and 16 px below it.
    const int h = Height(w, dpi, f);
    // The band has to be filled before the white text, which it would otherwise cover.
    c.FillRect(c.x0, y, w, h - MMToPx(2, dpi), kBlack);
    drawCentredBlockColour(c, f, FontID::kBold, label_, y + MMToPx(1.5, dpi), w, dpi, 18, kWhite);
    return y + h;
  }

 private:
  std::string label_;
};

// A black band with white text inset 2 mm at each side.
class bandSection : public ReceiptSection {
 public:
  // padMM is the black space above and below the text; the 2 mm at the sides is fixed.
  bandSection(std::string label, double sizePt, double padMM)
      : label_(std::move(label)), sizePt_(sizePt), padMM_(padMM) {}
  int Height(int w, int dpi, FontSession& f) override {
    return text(w, dpi, f) + 2 * MMToPx(padMM_, dpi) + MMToPx(2, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    const int pad = MMToPx(padMM_, dpi);
    const int t = text(w, dpi, f);
    c.FillRect(c.x0, y, w, t + 2 * pad, kBlack);
    const int side = MMToPx(2, dpi);
    const int inner = w - 2 * side;
    // The canvas is narrowed by the side inset and the text is centred in that narrower width. It
    // is the same width that text() measures with, 593 - 30 = 563 px at 203 dpi, so both passes
    // wrap alike.
    drawCentredBlockColour(c.Sub(c.x0 + side, c.y0, inner, c.y1 - c.y0), f, FontID::kBold, label_,
                           y + pad, inner, dpi, sizePt_, kWhite);
    return y + t + 2 * pad + MMToPx(2, dpi);
  }

 private:
  int text(int w, int dpi, FontSession& f) const {
    return measureTextBlockHeight(f, FontID::kBold, label_, w - 2 * MMToPx(2, dpi), dpi, sizePt_);
  }
  std::string label_;
  double sizePt_;
  double padMM_;
};

class duplicateBannerSection : public bandSection {
 public:
  explicit duplicateBannerSection(std::string text) : bandSection(std::move(text), 11, 1.5) {}
};

// The size is left to the caller: 22 pt for a voided sale, 16 pt for a cancelled station ticket.
class invertedBannerSection : public bandSection {
 public:
  invertedBannerSection(std::string text, double sizePt)
      : bandSection(std::move(text), sizePt, 2) {}
};

class stationOrderBlockSection : public ReceiptSection {
 public:
  explicit stationOrderBlockSection(std::string number) : orderNumber_(std::move(number)) {}
  int Height(int w, int dpi, FontSession& f) override {
    return MMToPx(2, dpi) + measureTextBlockHeight(f, FontID::kRegular, "ORDER", w, dpi, 7) +
           measureTextBlockHeight(f, FontID::kBold, numberLine(), w, dpi, 22) +
           2 * MMToPx(1.5, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    // Kept for the frame, which is drawn last because its lower edge is known only after the
    // number has wrapped.
    const int top = y;
    y += MMToPx(1.5, dpi);
    y = drawCentredBlock(c, f, FontID::kRegular, "ORDER", y, w, dpi, 7);
    y = drawCentredBlock(c, f, FontID::kBold, numberLine(), y, w, dpi, 22);
    y += MMToPx(1.5, dpi);
    // In pixels, not millimetres, so the frame gets thinner on paper as the dpi rises. It is drawn
    // inward from the box edge, into the 1.5 mm of padding.
    constexpr int kFrame = 2;
    c.FillRect(c.x0, top, w, kFrame, kBlack);
    c.FillRect(c.x0, y - kFrame, w, kFrame, kBlack);
    c.FillRect(c.x0, top, kFrame, y - top, kBlack);
    c.FillRect(c.x0 + w - kFrame, top, kFrame, y - top, kBlack);
    return y + MMToPx(2, dpi);
  }

 private:
  // Without a number the box still prints, with a dash after the #.
  std::string numberLine() const { return "#" + (orderNumber_.empty() ? "—" : orderNumber_); }
  std::string orderNumber_;
};

// Each item has a 12 mm quantity column with the name beside it, and its options below, indented
// to line up with the name. With struck set, the names are crossed out but the quantities and
// options are not.
class stationItemsSection : public ReceiptSection {
 public:
  stationItemsSection(std::vector<ReceiptLineItem> items, bool struck)
      : items_(std::move(items)), struck_(struck) {}
  int Height(int w, int dpi, FontSession& f) override {
    const int q = MMToPx(12, dpi);
    int h = 0;
    for (const ReceiptLineItem& l : items_) {
      // Quantity and name have different sizes and may wrap separately, so the taller one sets the
      // height.
      h += std::max(measureTextBlockHeight(f, FontID::kBold, quantity(l), q, dpi, 14),
                    measureTextBlockHeight(f, FontID::kBold, l.name, w - q, dpi, 13));
      h += RowsHeight(optionRows(l, q), w, dpi, f) + MMToPx(1.5, dpi);
    }
    return h;
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    const int q = MMToPx(12, dpi);
    const int full = c.y1 - c.y0;
    for (const ReceiptLineItem& l : items_) {
      const int qEnd =
          drawLeftLine(c.Sub(c.x0, c.y0, q, full), f, FontID::kBold, quantity(l), y, q, dpi, 14);
      const Canvas names = c.Sub(c.x0 + q, c.y0, w - q, full);
      const int nEnd = drawLeftLine(names, f, FontID::kBold, l.name, y, w - q, dpi, 13);
      if (struck_) {
        const int h = f.Bold(13, dpi).LineHeight();
        // One bar for each line of the name. With lines of 40 px, a name from y 100 to 180 gets
        // bars at 120 and 160, each across the whole name column. The test on h keeps a zero line
        // height from looping forever.
        for (int a = y; h > 0 && a + h <= nEnd; a += h) {
          names.FillRect(names.x0, a + h / 2, w - q, 2, kBlack);
        }
      }
      // Options start under the taller column, so a wrapped quantity does not run into them.
      y = DrawRows(optionRows(l, q), c, std::max(qEnd, nEnd), w, dpi, f) + MMToPx(1.5, dpi);
    }
    return y;
  }

 private:
  // "2.000" prints as "2×", and an item without a quantity counts as one.
  static std::string quantity(const ReceiptLineItem& l) {
    std::string q = stripTrailingZeros(l.quantity);
    if (q.empty()) q = "1";
    return q + "×";
  }
  static std::vector<receiptRow> optionRows(const ReceiptLineItem& l, int q) {
    std::vector<receiptRow> rows;
    for (const std::string& o : l.options) rows.push_back({o, "", "•", 9, q, false, 0});
    return rows;
  }
  std::vector<ReceiptLineItem> items_;
  bool struck_;
};

class stationFooterSection : public ReceiptSection {
 public:
  explicit stationFooterSection(std::string date) : orderDate_(std::move(date)) {}
  int Height(int w, int dpi, FontSession& f) override {
    return measureTextBlockHeight(f, FontID::kRegular, text(), w, dpi, 8) + MMToPx(3, dpi);
  }
  int Draw(const Canvas& c, int y, int w, int dpi, FontSession& f) override {
    return drawCentredBlock(c, f, FontID::kRegular, text(), y, w, dpi, 8) + MMToPx(3, dpi);
  }

 private:
  // Kitchen staff see a plain sentence when the date is blank, instead of a label with nothing
  // after it.
  std::string text() const {
    const std::string_view d = TrimSpace(orderDate_);
    return d.empty() ? "Sale time unavailable" : "Sold at: " + std::string(d);
  }
  std::string orderDate_;
};

// Sections print in the order they are added. Arguments are forwarded, so a moved vector reaches
// the constructor without a copy.
template <class T, class... A>
void Add(Sections& s, A&&... args) {
  s.push_back(std::make_unique<T>(std::forward<A>(args)...));
}

std::string JoinStrings(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(v[i]);
  }
  return out;
}

// Expects text already in capitals; both callers pass it through Upper first. Searching back from
// position 0 finds the word only at the very start.
bool StartsWithStation(const std::string& upper) { return upper.rfind("STATION:", 0) == 0; }

}  // namespace

// The heading comes first, then for each item its name and total, the quantity line if there is a
// unit price, the options, a discount if not zero, and a spacer. Only the unit price, options and
// discount are optional.
std::vector<receiptRow> lineItemRows(const std::vector<ReceiptLineItem>& items, int dpi) {
  std::vector<receiptRow> rows;
  rows.push_back({"ITEM", "AMOUNT", "", 7, 0, true, MMToPx(1, dpi)});
  for (const ReceiptLineItem& l : items) {
    rows.push_back({l.name, l.total, "", 9, 0, true, 0});
    if (!l.unit_price.empty()) {
      // Trimming covers a missing unit or quantity, so "2 " becomes "2". The text joined here is a
      // temporary, and its trimmed part has to be copied into qty within the same statement.
      std::string qty(TrimSpace(l.quantity + " " + l.unit));
      rows.push_back({qty + " × " + l.unit_price, "", "", 8, MMToPx(2, dpi), false, 0});
    }
    for (std::size_t i = 0; i < l.options.size(); ++i) {
      std::string right;
      // Prices belong to options by position and the list may be shorter. A missing or zero price
      // leaves the right column empty, which gives the option name the full width.
      if (i < l.option_prices.size() && !IsZeroAmount(l.option_prices[i])) {
        right = "(" + l.option_prices[i] + "/unit included)";
      }
      rows.push_back({l.options[i], right, "•", 8, MMToPx(4, dpi), false, 0});
    }
    if (!IsZeroAmount(l.discount_amount)) {
      rows.push_back({"Item discount", "-" + l.discount_amount, "", 8, MMToPx(2, dpi), false, 0});
    }
    // Blank text still counts as one line, so this row takes a 1 pt line plus 1 mm to set the
    // items apart.
    rows.push_back({"", "", "", 1, 0, false, MMToPx(1, dpi)});
  }
  return rows;
}

// Amounts are printed as they were given and nothing is added up here. The order of the calls is
// the order on paper.
std::vector<receiptRow> totalsRows(const ReceiptPayload& d) {
  std::vector<receiptRow> rows;
  auto row = [&](std::string l, std::string r, double size = 9, bool bold = false) {
    rows.push_back({std::move(l), std::move(r), "", size, 0, bold, 0});
  };
  // Dropped only when empty, so a subtotal of "0.00" still prints. The discount, fees and balance
  // below also drop zero amounts.
  if (!d.subtotal.empty()) row("Subtotal", d.subtotal);
  if (!IsZeroAmount(d.discount_amount)) {
    row(d.discount_label.empty() ? "Discount" : d.discount_label, "-" + d.discount_amount);
  }
  // Itemised taxes replace the single tax amount, so the two do not both print. Each listed line
  // prints even if its amount is zero.
  if (!d.tax_lines.empty()) {
    for (const ReceiptTaxLine& t : d.tax_lines) {
      row(t.included ? t.label + " (included)" : t.label, t.amount);
    }
  } else if (!IsZeroAmount(d.tax_amount)) {
    row(d.tax_label.empty() ? "Tax" : d.tax_label, d.tax_amount);
  }
  if (!IsZeroAmount(d.fulfillment_cost)) row("Delivery", d.fulfillment_cost);
  if (!IsZeroAmount(d.customer_fees)) row("Customer fees", d.customer_fees);
  // The currency code in capitals comes first, then the symbol. With neither, the row reads just
  // TOTAL.
  const std::string currency = !d.currency.empty() ? Upper(d.currency) : d.currency_symbol;
  row(currency.empty() ? "TOTAL" : "TOTAL (" + currency + ")", d.total, 11, true);
  if (!IsZeroAmount(d.balance_due)) row("Balance due", d.balance_due, 9, true);
  return rows;
}

// Every payment is listed, even one of zero, while tendered cash and change print only if not
// zero.
std::vector<receiptRow> paymentRows(const ReceiptPayload& d) {
  std::vector<receiptRow> rows;
  for (const ReceiptPayment& p : d.payments)
    rows.push_back({p.method, p.amount, "", 9, 0, false, 0});
  if (!IsZeroAmount(d.amount_received)) {
    rows.push_back({"Cash tendered", d.amount_received, "", 9, 0, false, 0});
  }
  if (!IsZeroAmount(d.change)) rows.push_back({"Change", d.change, "", 9, 0, true, 0});
  return rows;
}

// station_name wins over the order type. A station_name of spaces only is not empty, so the order
// type is not looked at and the label falls back to STATION.
std::string stationBannerLabel(const ReceiptPayload& p) {
  std::string name = p.station_name;
  if (name.empty()) {
    const std::string type = Upper(p.order_type);
    // Skips the eight characters of "STATION:". Spaces after the colon go in the trim below, so
    // "station: grill " ends up as GRILL.
    if (StartsWithStation(type)) name = type.substr(8);
  }
  const std::string label = Upper(TrimSpace(name));
  return label.empty() ? "STATION" : label;
}

// Returns null when the text is empty or no valid base64, and the caller then adds no section.
// Whether the bytes are an image is not known until Height decodes them.
std::unique_ptr<ReceiptSection> newLogoSection(const ReceiptConfig& config,
                                               const ReceiptPayload& p) {
  auto bytes = decodeBase64String(p.logo_image_base64);
  if (!bytes.ok() || bytes->empty()) return nullptr;
  return std::make_unique<logoSection>(std::move(*bytes),
                                       MMToPx(config.LogoMaxHeightMM, config.DPI));
}

// A ticket for the kitchen or bar: large type, and no prices, totals or codes.
Sections buildStationTicketSections(const ReceiptPayload& d) {
  Sections s;
  // Decides three things at once: the extra band, the struck names and which notes are printed.
  const bool cancel = !IsBlank(d.cancel_banner);
  Add<stationBannerSection>(s, stationBannerLabel(d));
  if (cancel) Add<invertedBannerSection>(s, Upper(TrimSpace(d.cancel_banner)), 16);
  if (!IsBlank(d.duplicate_banner))
    Add<duplicateBannerSection>(s, Upper(TrimSpace(d.duplicate_banner)));
  Add<stationOrderBlockSection>(s, d.order_number.empty() ? d.order_id : d.order_number);
  if (!d.customer_name.empty()) Add<orderInfoSection>(s, "", "", "", d.customer_name);
  // An order type that starts with "station:" carries a station name, not a kind of order, so it
  // gets no line of its own.
  if (!d.order_type.empty() && !StartsWithStation(Upper(d.order_type))) {
    Add<orderTypeSection>(s, d.order_type);
  }
  Add<dividerSection>(s);
  Add<stationItemsSection>(s, d.line_items, cancel);
  Add<dividerSection>(s);
  const std::vector<std::string> notes = d.OrderNoteLines();
  // Preparation notes make no sense on a cancelled order, so they give way to the cancel notes
  // below.
  if (!notes.empty() && !cancel) {
    std::vector<std::string> lines{"NOTE:"};
    lines.insert(lines.end(), notes.begin(), notes.end());
    Add<notesSection>(s, std::move(lines), 12, true);
    Add<dividerSection>(s);
  }
  if (cancel && !d.cancel_notes.empty()) {
    Add<notesSection>(s, d.cancel_notes, 10, true);
    Add<dividerSection>(s);
  }
  Add<stationFooterSection>(s, ReceiptTimeText(d.order_date));
  return s;
}

// The order of the calls is the order on paper. Optional blocks bring their own divider or
// spacing, so one that is absent leaves no double rule behind.
Sections buildReceiptSections(const ReceiptConfig& config, const ReceiptPayload& d,
                              const ReceiptLinks& links) {
  // Prep layouts return here and get none of the parts below: no logo, totals, payments or codes.
  if (d.IsPrepLayout()) return buildStationTicketSections(d);
  Sections s;
  if (auto logo = newLogoSection(config, d)) s.push_back(std::move(logo));
  Add<storeHeaderSection>(s, d.store_name, d.store_address, d.store_phone);
  if (!d.header_text.empty()) Add<footerSection>(s, d.header_text);
  if (!d.document_status.empty()) Add<footerSection>(s, d.document_status);
  if (!d.reprinted_at.empty()) Add<footerSection>(s, "REPRINT · " + d.reprinted_at);
  if (!d.reconstruction_note.empty()) Add<footerSection>(s, d.reconstruction_note);
  // A banner of spaces only counts as none here, so neither the band nor the void notes are
  // printed.
  const bool voidBanner = !IsBlank(d.void_banner);
  if (voidBanner) {
    Add<invertedBannerSection>(s, Upper(TrimSpace(d.void_banner)), 22);
    if (!d.void_notes.empty()) Add<notesSection>(s, d.void_notes, 9, true);
  }
  Add<dividerSection>(s);
  if (!d.order_type.empty()) Add<orderTypeSection>(s, d.order_type);
  Add<orderInfoSection>(s, d.order_id, ReceiptTimeText(d.order_date), d.cashier_name,
                        d.customer_name);
  Add<dividerSection>(s);
  Add<lineItemsSection>(s, d.line_items);
  Add<dividerSection>(s);
  const std::vector<std::string> notes = d.OrderNoteLines();
  if (!notes.empty()) {
    std::vector<std::string> lines{"Note:"};
    lines.insert(lines.end(), notes.begin(), notes.end());
    Add<notesSection>(s, std::move(lines), 9, false);
    Add<dividerSection>(s);
  }
  Add<totalsSection>(s, d);
  if (!d.tax_registrations.empty()) {
    Add<footerSection>(s, "Tax reg: " + JoinStrings(d.tax_registrations, ", "));
  }
  // Tendered cash and change are part of this section, so without a payment in the list they do
  // not print either.
  if (!d.payments.empty()) {
    Add<dividerSection>(s);
    Add<paymentsSection>(s, d);
  }
  if (!d.loyalty_points.empty() || !d.loyalty_total.empty()) {
    Add<dividerSection>(s);
    Add<loyaltyPointsSection>(s, d.loyalty_points, d.loyalty_total);
  }
  if (!d.footer_text.empty()) {
    Add<dividerSection>(s);
    Add<footerSection>(s, d.footer_text);
  }
  if (!d.promo_text.empty()) {
    Add<dividerSection>(s);
    Add<promoSection>(s, d.promo_text);
  }
  if (!d.digital_artifacts.empty()) {
    Add<dividerSection>(s);
    Add<digitalArtifactSection>(s, d.digital_artifacts);
  }
  // Asks for an empty banner, not a blank one: a banner of spaces draws no band above and still
  // leaves out the lookup code.
  if (!d.barcode_data.empty() && d.void_banner.empty()) {
    Add<footerSection>(s, "Order lookup");
    Add<receiptBarcodeSection>(s, d.barcode_data, d.barcode_type);
  }
  if (!d.feedback_url.empty()) {
    Add<dividerSection>(s);
    Add<feedbackQRSection>(s, d.feedback_url, d.feedback_label);
  }
  // Customers of this one brand get a second code with its own caption, whether or not there was a
  // feedback code. The newlines split the caption into separate centred lines.
  if (d.customer_brand == "Zestoria") {
    Add<dividerSection>(s);
    Add<feedbackQRSection>(s, links.ConsumerAppURL,
                           "More deals on the Zestoria app\nScan to download\nShop online at " +
                               links.ConsumerShopURL);
  }
  // Closes every sale receipt, without a divider before it. Station tickets returned earlier and
  // do not carry it.
  Add<footerSection>(s, "Powered by Brisko\nSet up your business: " + links.SignUpURL);
  return s;
}

}  // namespace viza::print
