// The receipt frame: defaults, bounds, geometry, the page budget, measuring,
// then drawing the sections into one image.

#include <fmt/format.h>

#include <algorithm>

#include "internal/modules/print/render/imaging.h"
#include "internal/modules/print/render/money.h"
#include "internal/modules/print/render/png.h"
#include "internal/modules/print/render/receipt_sections.h"
#include "internal/modules/print/render/renderer.h"

namespace viza::print {

namespace {

// Keeps an image at or under 24 million pixels (about 96 MB).
constexpr long long kMaxReceiptPixels = 24'000'000;

}  // namespace

// Zero and negative sizes take the defaults, so {0, 0, 0, 0, 0} becomes 80 mm paper at 203 dpi
// with 3 mm margins. A NaN compares false with <= 0 and passes through, left for the bounds check
// to refuse.
ReceiptConfig receiptConfigWithDefaults(ReceiptConfig c) {
  if (c.DPI <= 0) c.DPI = 203;
  if (c.PaperWidthMM <= 0) c.PaperWidthMM = 80;
  if (c.MarginMM <= 0) c.MarginMM = 3;
  if (c.LogoMaxHeightMM <= 0) c.LogoMaxHeightMM = 15;
  return c;
}

// cfg needs its defaults and bounds settled first, as w is a divisor below. All sections are
// measured before the first is drawn: the page height depends on the sum, and the logo loads its
// image in Height.
base::Result<std::string> renderReceiptSections(const Sections& sections, const ReceiptConfig& cfg,
                                                FontSession& fonts) {
  const int dpi = cfg.DPI;
  const int m = MMToPx(cfg.MarginMM, dpi);
  const int w = MMToPx(cfg.EffectiveWidthMM(), dpi);
  const int contentW = w - 2 * m;
  const long long budget = kMaxReceiptPixels / w;

  long long running = m;
  for (const auto& s : sections) {
    running += s->Height(contentW, dpi, fonts);
    if (running > budget) return kReceiptTooLong;
  }
  const int h = std::max<int>(MMToPx(20, dpi), static_cast<int>(running) + m);

  base::Image img = NewWhiteImage(w, h);
  // Only the side margins are cut off, not the top, so y stays a page coordinate in every section.
  const Canvas content = Canvas::Of(img).Sub(m, 0, contentW, h);
  int y = m;
  for (const auto& s : sections) {
    y = s->Draw(content, y, contentW, dpi, fonts);
    // A section that advances further than it measured would push later ones into the bottom
    // margin, so the whole page fails rather than print cut off.
    if (y > h - m) return kReceiptLayoutOverflow;
  }

  auto png = EncodePagePNG(img);
  if (!png.ok()) return base::Wrap(png.error(), "encode receipt PNG");
  return png;
}

base::Result<std::string> Renderer::RenderReceipt(const ReceiptPayload& payload,
                                                  const ReceiptConfig& config) const {
  const ReceiptConfig cfg = receiptConfigWithDefaults(config);
  BASE_TRY(validateReceiptBounds(cfg, payload));
  const ReceiptPayload display = receiptDisplayPayload(payload);
  const Sections sections = buildReceiptSections(cfg, display, links_);
  Session session(*this);
  return renderReceiptSections(sections, cfg, session.fonts());
}

}  // namespace viza::print
