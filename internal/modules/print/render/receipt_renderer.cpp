// The receipt frame: defaults, bounds, geometry, the page budget, measuring,
// then drawing the sections into one image.

#include <fmt/format.h>

#include <algorithm>

#include "internal/modules/print/render/money.h"
#include "internal/modules/print/render/receipt_sections.h"
#include "internal/modules/print/render/renderer.h"

namespace viza::print {

namespace {

// Keeps an image at or under 24 million pixels (about 96 MB).
constexpr long long kMaxReceiptPixels = 24'000'000;

ReceiptConfig WithDefaults(ReceiptConfig c) {
  if (c.DPI <= 0) c.DPI = 203;
  if (c.PaperWidthMM <= 0) c.PaperWidthMM = 80;
  if (c.MarginMM <= 0) c.MarginMM = 3;
  if (c.LogoMaxHeightMM <= 0) c.LogoMaxHeightMM = 15;
  return c;
}

}  // namespace

base::Result<std::string> Renderer::RenderReceipt(const ReceiptPayload& payload,
                                                  const ReceiptConfig& config) const {
  const ReceiptConfig cfg = WithDefaults(config);
  BASE_TRY(validateReceiptBounds(cfg, payload));
  const ReceiptPayload display = receiptDisplayPayload(payload);
  Sections sections = buildReceiptSections(cfg, display, links_);

  const int dpi = cfg.DPI;
  const int m = MMToPx(cfg.MarginMM, dpi);
  const int w = MMToPx(cfg.EffectiveWidthMM(), dpi);
  const int contentW = w - 2 * m;
  const long long budget = kMaxReceiptPixels / w;

  FontSession fonts(fonts_);
  long long running = m;
  for (const auto& s : sections) {
    running += s->Height(contentW, dpi, fonts);
    if (running > budget) return kReceiptTooLong;
  }
  const int h = std::max<int>(MMToPx(20, dpi), static_cast<int>(running) + m);

  base::Image img = base::NewImage(w, h);
  std::fill(img.pixels.begin(), img.pixels.end(), 0xFF);
  const Canvas content = Canvas::Of(img).Sub(m, 0, contentW, h);
  int y = m;
  for (const auto& s : sections) {
    y = s->Draw(content, y, contentW, dpi, fonts);
    if (y > h - m) return kReceiptLayoutOverflow;
  }

  auto png = base::EncodePNG(img);
  if (!png.ok()) return base::Wrap(png.error(), "encode receipt PNG");
  return png;
}

}  // namespace viza::print
