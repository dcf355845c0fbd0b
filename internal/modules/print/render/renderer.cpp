/*
 * Turns a label payload into PNG bytes, builds renderers around checked font bytes, and makes up a
 * sample receipt. RenderLabel settles the pixel size, paints a dotted page, asks a layout for
 * zones and then fills those the payload calls for, so later drawing lands on top of earlier
 * drawing. Text goes through a size search that measures wrapped lines with faces from a font
 * session. Sessions are borrowed from a mutex-guarded pool shared by concurrent calls and returned
 * when the borrowing scope ends.
 */
#include "internal/modules/print/render/renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "embed/viza_print_fonts.h"
#include "internal/base/money.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/layouts/layouts.h"
#include "internal/modules/print/render/imaging.h"
#include "internal/modules/print/render/png.h"
#include "internal/storetime/storetime.h"

namespace viza::print {

namespace {

// Stands in when a label spec gives a DPI of 0 or less.
constexpr int kDefaultLabelDPI = 203;
constexpr Colour kDotGrey{232, 232, 232, 255};

// Returns a view of the embedded bytes, not a copy. An unknown name gives an empty view, which
// NewRendererFromFonts then rejects through CheckFonts.
std::string_view Embedded(std::string_view name) {
  auto bytes = fonts::Files().Find(name);
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

void DrawDots(const Canvas& c, int w, int h, int dpi) {
  // The spacing grows with the resolution but integer division rounds it down: 203 DPI gives 6
  // pixels, 300 DPI gives 1800 / 203 = 8.
  const int s = std::max(6, dpi * 6 / 203);
  // Stopping before h - 1 and w - 1 keeps both pixels of a 2 × 2 dot on the page.
  for (int y = s; y < h - 1; y += s) {
    for (int x = s; x < w - 1; x += s) c.FillRect(x, y, 2, 2, kDotGrey);
  }
}

// The largest size from minPt to maxPt at which the wrapped text fits the
// zone; the smallest, overflowing, when none does.
void DrawAutoSized(const Canvas& c, FontSession& fonts, FontID font, std::string_view text,
                   const layouts::Zone& zone, double minPt, double maxPt, int dpi) {
  double lo = minPt, hi = maxPt;
  double best = -1;
  std::vector<std::string> bestLines;
  // Bisects until the bracket is half a point or less. For 8 to 48 the first try is 28, and seven
  // tries narrow 40 points to about 0.31.
  while (hi - lo > 0.5) {
    const double mid = (lo + hi) / 2;
    Face& face = fonts.Get(font, mid, dpi);
    // Long words are kept whole, so a word wider than the zone fails the width test and pushes the
    // search to smaller sizes.
    auto lines = wrapTextMode(fonts, face, text, zone.Width, false);
    if (maxLineWidth(face, lines) <= zone.Width && textHeight(face, lines.size()) <= zone.Height) {
      // lo only moves up to a size that fitted, so best and bestLines describe the largest fitting
      // size tried so far.
      bestLines = std::move(lines);
      best = mid;
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // The loop never tries minPt itself, so when nothing fitted the text is wrapped at that size
  // without a further check.
  if (best < 0) {
    best = minPt;
    bestLines = wrapTextMode(fonts, fonts.Get(font, minPt, dpi), text, zone.Width, false);
  }
  drawCentredText(c, fonts.Get(font, best, dpi), &fonts.Fallback(best, dpi), bestLines, zone);
}

// Scales the logo down to the zone if needed and centres it both ways. The return on a failed
// decode or fit leaves the rest of the label to be drawn as usual.
void DrawLogo(const Canvas& c, std::string_view bytes, const layouts::Zone& z) {
  auto img = decodeImage(bytes);
  if (!img.ok()) return;
  auto fitted = fitWithinBounds(std::move(*img), z.Width, z.Height);
  if (!fitted.ok()) return;
  drawImageOver(c, *fitted, z.X + (z.Width - fitted->width) / 2,
                z.Y + (z.Height - fitted->height) / 2);
}

void DrawBarcode(const Canvas& c, FontSession& fonts, std::string_view type, std::string_view data,
                 const layouts::Zone& z, int dpi) {
  // Clearing comes before the barcode is generated, so the grey dots are gone from behind the
  // bars, and a failed barcode leaves plain white.
  c.FillRect(z.X, z.Y, z.Width, z.Height, kWhite);
  const bool qr = type == kBarcodeQR;
  // The caption takes a fifth of the height but at least 10 pixels: a zone 39 high gives 7, raised
  // to 10, leaving 29 for the bars. A QR code has no caption and gets the full height.
  const int textH = qr ? 0 : std::max(10, z.Height * 20 / 100);
  const int barH = z.Height - textH;
  auto img = generateBarcode(type, data, z.Width, barH);
  if (!img.ok()) return;
  drawImageOver(c, *img, z.X + (z.Width - img->width) / 2, z.Y + (barH - img->height) / 2);
  if (!qr) {
    DrawAutoSized(c, fonts, FontID::kRegular, data, {z.X, z.Y + barH, z.Width, textH}, 5, 12, dpi);
  }
}

void DrawMetadata(const Canvas& c, FontSession& fonts, const LabelPayload& p,
                  const layouts::Zone& z, int dpi) {
  Face& face = fonts.Regular(7, dpi);
  Face& fallback = fonts.Fallback(7, dpi);
  // Centres the ascent, not the full line height, within the zone. Batch number and date share
  // this baseline.
  const int baseline = z.Y + (z.Height + face.Ascent()) / 2;
  if (!p.BatchNumber.empty())
    drawTextWithFallback(c, face, &fallback, p.BatchNumber, z.X, baseline);
  if (!p.PrintDate.empty()) {
    // Right-aligns the date, but a date wider than the zone starts at the left edge instead of
    // left of it.
    const int x = std::max(z.X, z.X + z.Width - face.MeasurePx(p.PrintDate));
    drawTextWithFallback(c, face, &fallback, p.PrintDate, x, baseline);
  }
}

}  // namespace

struct Renderer::SessionPool {
  // As many as renders ran at once, up to a few.
  static constexpr size_t kKept = 8;
  // Guards idle only. A session that has been taken out belongs to one caller and is used without
  // the lock.
  std::mutex mu;
  std::vector<std::unique_ptr<FontSession>> idle;
};

std::unique_ptr<FontSession> Renderer::takeSession() const {
  {
    std::lock_guard lock(sessions_->mu);
    if (!sessions_->idle.empty()) {
      // Takes the session returned last. It must be moved out before pop_back destroys its slot.
      std::unique_ptr<FontSession> s = std::move(sessions_->idle.back());
      sessions_->idle.pop_back();
      return s;
    }
  }
  // Built after the lock is released, so other threads are not held up meanwhile.
  return std::make_unique<FontSession>(fonts_);
}

void Renderer::giveBack(std::unique_ptr<FontSession> s) const {
  std::lock_guard lock(sessions_->mu);
  // Beyond kKept the session is not stored and is destroyed with the parameter, which caps the
  // memory held after a burst of renders.
  if (sessions_->idle.size() < SessionPool::kKept) sessions_->idle.push_back(std::move(s));
}

// A shared_ptr remembers how to delete its object, so the header can leave SessionPool incomplete.
Renderer::Renderer(const FontFiles& fonts, ReceiptLinks links)
    : fonts_(fonts), links_(std::move(links)), sessions_(std::make_shared<SessionPool>()) {}

base::Result<std::unique_ptr<Renderer>> NewRendererFromFonts(const FontFiles& fonts,
                                                             ReceiptLinks links) {
  // Font sessions open faces lazily and go on without one that fails, so bad bytes have to be
  // reported here.
  BASE_TRY(CheckFonts(fonts));
  // The constructor is private, and this function is a friend, so make_unique could not call it.
  return std::unique_ptr<Renderer>(new Renderer(fonts, std::move(links)));
}

base::Result<std::unique_ptr<Renderer>> NewRenderer(ReceiptLinks links) {
  return NewRendererFromFonts(
      {Embedded("Inter-Regular.ttf"), Embedded("Inter-Bold.ttf"), Embedded("NotoSans-Regular.ttf")},
      std::move(links));
}

base::Result<std::string> Renderer::RenderLabel(const LabelPayload& p,
                                                const LabelSpec& spec) const {
  const int dpi = spec.DPI > 0 ? spec.DPI : kDefaultLabelDPI;
  const double wf = spec.WidthMM / 25.4 * dpi;
  const double hf = spec.HeightMM / 25.4 * dpi;
  // Sizes that give no pixels, or absurd ones, never reach the allocator.
  if (!(wf >= 1) || !(hf >= 1)) {
    // The negated comparisons also send NaN here, as NaN fails any >= test. Encoding an empty
    // image supplies the encoder's own error, with a fixed text as the fallback.
    auto png = EncodePagePNG(base::Image{});
    return base::Wrap(png.ok() ? base::Error("label has no pixels") : png.error(), "encode PNG");
  }
  // Compared as doubles before the casts, since a huge side would not fit an int. Both sides are
  // at least 1 here, so the product also bounds each side.
  if (wf * hf > static_cast<double>(base::kDefaultMaxImagePixels)) {
    return base::Wrap(
        base::WrapWithText(base::Error(base::kImageTooLarge),
                           fmt::format("label of {:.0f}x{:.0f} pixels is too large", wf, hf)),
        "encode PNG");
  }
  // Truncates: 60 mm at 203 DPI is 479.53, so 479 pixels.
  const int w = static_cast<int>(wf), h = static_cast<int>(hf);

  base::Image img = NewWhiteImage(w, h);
  const Canvas c = Canvas::Of(img);
  DrawDots(c, w, h, dpi);

  layouts::LayoutOpts opts;
  opts.HasLogo = !p.LogoImage.empty();
  opts.HasDesc = !p.Description.empty();
  // A barcode needs both its type and its data, while one of the two metadata fields is enough for
  // that zone.
  opts.HasBarcode = !p.BarcodeType.empty() && !p.BarcodeData.empty();
  opts.HasPrice = !p.Price.empty();
  opts.HasMetadata = !p.BatchNumber.empty() || !p.PrintDate.empty();
  // Both layouts are locals so the reference below can bind to either. Only the exact side-by-side
  // name selects that one, and any other name, empty included, falls to the column.
  const layouts::ColumnLayout column;
  const layouts::SideBySideLayout side;
  const layouts::Layout& layout =
      spec.Layout == kLayoutSideBySide ? static_cast<const layouts::Layout&>(side) : column;
  const layouts::LayoutResult zones = layout.Calculate(w, h, opts);

  // Borrowed only after the size checks, and returned by the destructor on both the success and
  // the error path.
  Session session(*this);
  FontSession& fonts = session.fonts();
  if (zones.Logo) DrawLogo(c, p.LogoImage, *zones.Logo);
  DrawAutoSized(c, fonts, FontID::kBold, p.ProductName, zones.ProductName, 8, 48, dpi);
  if (zones.Description) {
    DrawAutoSized(c, fonts, FontID::kRegular, p.Description, *zones.Description, 6, 20, dpi);
  }
  if (zones.Price) DrawAutoSized(c, fonts, FontID::kBold, p.Price, *zones.Price, 10, 60, dpi);
  if (zones.Barcode) DrawBarcode(c, fonts, p.BarcodeType, p.BarcodeData, *zones.Barcode, dpi);
  if (zones.Metadata) DrawMetadata(c, fonts, p, *zones.Metadata, dpi);

  auto png = EncodePagePNG(img);
  if (!png.ok()) return base::Wrap(png.error(), "encode PNG");
  return png;
}

ReceiptPayload TestReceiptPayload(std::string_view currency) {
  ReceiptPayload p;
  p.store_name = "Brisko Viza";
  p.store_address = "123 Sample Street";
  p.store_phone = "+1 555 0100";
  p.order_id = "TEST-001";
  const storetime::ZonedTime now = storetime::Now();
  // The instant is passed with the store zone's current UTC offset, so the text shows local time.
  p.order_date = base::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(now.get_sys_time()),
      now.get_info().offset);
  p.cashier_name = "Test";
  // One money form per currency: the store's code, as its sale receipts.
  p.currency = std::string(currency);
  p.currency_symbol = currency.empty() ? "$" : base::CurrencySymbol(currency);
  auto item = [](std::string name, std::string qty, std::string unit, std::string total) {
    ReceiptLineItem l;
    l.name = std::move(name);
    l.quantity = std::move(qty);
    l.unit_price = std::move(unit);
    l.total = std::move(total);
    return l;
  };
  p.line_items.push_back(item("Jollof Rice Special", "2", "4,500.00", "9,000.00"));
  p.line_items.push_back(item("Chicken Suya Wrap", "1", "3,200.00", "3,200.00"));
  // Attaches to the item pushed just before, so it must stay directly after that push.
  p.line_items.back().options = {"Extra pepper", "No onions"};
  p.line_items.push_back(item("Chapman Drink", "3", "1,500.00", "4,500.00"));
  p.line_items.push_back(item("Moi Moi", "1", "800.00", "800.00"));
  // The amounts are fixed strings that have to agree: 9,000 + 3,200 + 4,500 + 800 = 17,500, plus
  // 1,312.50 tax is 18,812.50, and 20,000 in cash leaves 1,187.50.
  p.subtotal = "17,500.00";
  p.tax_amount = "1,312.50";
  p.tax_label = "VAT";
  p.total = "18,812.50";
  p.payments.push_back({"Cash", "20,000.00"});
  p.change = "1,187.50";
  p.footer_text = "Thank you for your visit!";
  return p;
}

}  // namespace viza::print
