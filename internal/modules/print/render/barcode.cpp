/*
 * Turns data into a barcode image in two stages: zint encodes it into a grid of modules, then the
 * grid is painted onto a new image at a whole number of pixels per module. Both public functions
 * run Encode and then Scale, and the QR type is forwarded to GenerateQR with its default options.
 * An encoding error is returned before the target size is looked at.
 */
#include "internal/modules/print/render/barcode.h"

#include <fmt/format.h>
#include <zint.h>

#include <algorithm>
#include <memory>

namespace viza::print {

namespace {

struct SymbolDeleter {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};
using Symbol = std::unique_ptr<zint_symbol, SymbolDeleter>;

// The modules of an encoded symbol, row by row.
struct Modules {
  int width = 0;
  int rows = 0;
  std::vector<bool> set;

  // Rows lie end to end: with width 21, module (3, 2) is at index 2 * 21 + 3 = 45. Bounds are not
  // checked, so callers must stay inside width and rows.
  bool At(int x, int y) const { return set[static_cast<std::size_t>(y) * width + x]; }
};

base::Result<Modules> Encode(int symbology, int inputMode, int option1, std::string_view data) {
  Symbol sym(ZBarcode_Create());
  if (!sym) return base::Error("out of memory");
  sym->symbology = symbology;
  sym->input_mode = inputMode;
  // The linear codes pass 0 to keep zint's default; QR passes its level, 1 to 4.
  if (option1 > 0) sym->option_1 = option1;
  const int rc = ZBarcode_Encode(sym.get(), reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size()));
  // Nonzero codes below ZINT_ERROR are warnings, and their symbol is still used.
  if (rc >= ZINT_ERROR) {
    // The text is copied because errtxt belongs to the symbol, which is freed on return.
    return base::Error(sym->errtxt[0] != '\0' ? std::string(sym->errtxt)
                                              : fmt::format("zint error {}", rc));
  }
  Modules m;
  m.width = sym->width;
  m.rows = sym->rows;
  if (m.width <= 0 || m.rows <= 0) return base::Error("empty symbol");
  m.set.resize(static_cast<std::size_t>(m.width) * m.rows);
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.width; ++x) {
      // zint packs eight modules per byte, lowest bit first: x = 10 is bit 2 of byte 1.
      m.set[static_cast<std::size_t>(y) * m.width + x] =
          ((sym->encoded_data[y][x >> 3] >> (x & 7)) & 1) != 0;
    }
  }
  return m;
}

void Fill(base::Image& img, Colour c) {
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = c.r;
    img.pixels[i + 1] = c.g;
    img.pixels[i + 2] = c.b;
    img.pixels[i + 3] = c.a;
  }
}

// Whole pixels per module, centred; a linear code's single row of bars
// stretches over the full height.
base::Result<base::Image> Scale(const Modules& m, bool linear, int width, int height, Colour fg,
                                Colour bg) {
  // Encode has ruled out zero modules, so the divisions are defined. They round down: the 95
  // modules of an EAN-13 get 3 pixels each in 300, but 0 in 94, which the check below rejects.
  const int sx = width / m.width;
  const int sy = linear ? height : height / m.rows;
  const int s = linear ? sx : std::min(sx, sy);
  if (width <= 0 || height <= 0 || s < 1 || (!linear && sy < 1)) {
    return base::Wrap(
        base::Error(fmt::format("target {}x{} is smaller than the symbol of {}x{} modules", width,
                                height, m.width, m.rows)),
        "scale barcode");
  }
  base::Image img = base::NewImage(width, height);
  Fill(img, bg);
  const int drawW = m.width * s;
  const int drawH = linear ? height : m.rows * s;
  // An odd remainder goes right or below: 285 drawn pixels in 300 start at 7 and leave 8.
  const int ox = (width - drawW) / 2;
  const int oy = (height - drawH) / 2;
  Canvas canvas = Canvas::Of(img);
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.width; ++x) {
      if (!m.At(x, y)) continue;
      if (linear) {
        canvas.FillRect(ox + x * s, 0, s, height, fg);
      } else {
        canvas.FillRect(ox + x * s, oy + y * s, s, s, fg);
      }
    }
  }
  return img;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Result<base::Image> GenerateQR(std::string_view data, int width, int height,
                                     const QROptions& options) {
  auto m = Encode(BARCODE_QRCODE, DATA_MODE, static_cast<int>(options.level), data);
  if (!m.ok()) return base::Wrap(m.error(), "encode barcode (qr)");
  const int side = std::min(width, height);
  return Scale(*m, false, side, side, options.foreground, options.background);
}

base::Result<base::Image> generateBarcode(std::string_view type, std::string_view data, int width,
                                          int height) {
  if (type == kBarcodeQR) return GenerateQR(data, width, height);
  base::Result<Modules> m = base::Error("");
  if (type == kBarcodeEAN13) {
    // zint would read shorter input as EAN-8 or an add-on; only EAN-13 is asked for.
    if ((data.size() != 12 && data.size() != 13) || !AllDigits(data)) {
      // Stored rather than returned, so it gets the same prefix as a zint failure.
      m = base::Error("EAN-13 data must be 12 or 13 digits");
    } else {
      m = Encode(BARCODE_EANX, DATA_MODE, 0, data);
    }
  } else if (type == kBarcodeCode128) {
    m = Encode(BARCODE_CODE128, UNICODE_MODE, 0, data);
  } else {
    return base::Error(fmt::format("unsupported barcode type: {}", type));
  }
  if (!m.ok()) return base::Wrap(m.error(), fmt::format("encode barcode ({})", type));
  return Scale(*m, true, width, height, kBlack, kWhite);
}

}  // namespace viza::print
