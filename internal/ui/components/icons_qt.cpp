/*
 * Decodes SVG text with Qt and turns it into tinted pixel images. A handle resolves to a shared
 * record, its own or a slot in the lazily built kit table, and Raster consults that record's map
 * before it paints. The map sits in the record and not in the handle, so copies of a handle reuse
 * each other's rasters.
 */
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "embed/viza_components_icons.h"
#include "internal/base/log.h"
#include "internal/ui/components/icons.h"

namespace viza::ui::components {

struct IconData {
  // Parsed once; rendering reads it.
  std::unique_ptr<QSvgRenderer> Renderer;
  // Rasters by pixel size and colour. Frame loop only.
  mutable std::map<std::pair<int, std::uint32_t>, gui::ImageRef> Rasters;
};

namespace {

// Position i is the file behind Icon{i}, so this order and the constants in the header must change
// together.
constexpr std::array<std::string_view, 8> kIconFiles = {
    "check.svg",         "arrow_drop_down.svg", "arrow_drop_up.svg", "credit_card.svg",
    "error_outline.svg", "warning.svg",         "close.svg",         "chat_bubble.svg",
};

std::atomic<std::uint64_t> rasterCount{0};

std::unique_ptr<IconData> Decode(std::string_view svg) {
  auto r = std::make_unique<QSvgRenderer>(QByteArray(svg.data(), qsizetype(svg.size())));
  // A document can parse and still have no area; both cases end as an absent icon.
  if (!r->isValid() || r->defaultSize().isEmpty()) return nullptr;
  auto d = std::make_unique<IconData>();
  d->Renderer = std::move(r);
  return d;
}

struct KitIcons {
  std::array<std::unique_ptr<IconData>, kIconFiles.size()> Icons;
  int Decoded = 0;
};

const KitIcons& Kit() {
  // A function-local static is initialised once even under concurrent calls, so the kit is not
  // decoded twice.
  static const KitIcons kit = [] {
    KitIcons k;
    for (std::size_t i = 0; i < kIconFiles.size(); ++i) {
      std::optional<std::string_view> svg = icons::Files().FindText(kIconFiles[i]);
      if (svg) k.Icons[i] = Decode(*svg);
      if (k.Icons[i]) {
        ++k.Decoded;
      } else {
        base::DefaultLogger().Warn("icon does not decode", {{"icon", std::string(kIconFiles[i])}});
      }
    }
    return k;
  }();
  return kit;
}

std::uint32_t Key(Color c) {
  // Alpha is part of the key: opaque 0x0B0A13 packs to 0x0B0A13FF, and a fainter one gets its own
  // raster.
  return std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | c.A;
}

}  // namespace

Icon Icon::FromSVG(std::string_view svg) {
  Icon icon;
  icon.own_ = Decode(svg);
  return icon;
}

const IconData* Icon::data() const {
  if (own_) return own_.get();
  if (builtin_ < 0 || std::size_t(builtin_) >= kIconFiles.size()) return nullptr;
  return Kit().Icons[std::size_t(builtin_)].get();
}

gui::ImageRef Icon::Raster(int px, Color color) const {
  const IconData* d = data();
  if (d == nullptr || px <= 0) return nullptr;
  auto key = std::make_pair(px, Key(color));
  if (auto it = d->Rasters.find(key); it != d->Rasters.end()) return it->second;

  // The glyphs are black shapes: render their coverage, then paint the
  // colour through it.
  QImage img(px, px, QImage::Format_RGBA8888_Premultiplied);
  // A new QImage is uninitialised, and leftover bytes would count as coverage.
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    d->Renderer->render(&p, QRectF(0, 0, px, px));
    // SourceIn scales the colour by the alpha already there, so a half-covered edge pixel gets the
    // colour at half strength and an empty one stays empty.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRect(0, 0, px, px), QColor(color.R, color.G, color.B, color.A));
  }
  auto out = std::make_shared<gui::PremulImage>();
  out->Width = px;
  out->Height = px;
  out->Pixels.resize(std::size_t(px) * std::size_t(px) * 4);
  for (int y = 0; y < px; ++y) {
    // Copied by scan line into a packed buffer: at 24 px a row is 96 bytes, so row 2 starts at
    // byte 192.
    const uchar* row = img.constScanLine(y);
    std::copy(row, row + std::size_t(px) * 4, out->Pixels.begin() + std::ptrdiff_t(y) * px * 4);
  }
  rasterCount.fetch_add(1, std::memory_order_relaxed);
  d->Rasters.emplace(key, out);
  return out;
}

int LoadIcons() { return Kit().Decoded; }

std::uint64_t IconRasterCount() { return rasterCount.load(std::memory_order_relaxed); }

}  // namespace viza::ui::components
