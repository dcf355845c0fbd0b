// Reads a window back from the X server.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstring>

#include "internal/base/fileutil.h"
#include "internal/ui/gui/testing/xvfb.h"

namespace viza::ui::gui::testing {

base::Result<base::Image> GrabWindow(const Window& window) {
  std::uint64_t id = window.NativeId();
  if (id == 0) return base::Error("the window is gone");
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return base::Error("no screen");
  // This format fixes the byte order as red, green, blue, alpha on any machine. A failed grab
  // gives a null pixmap, which stays null through both conversions and is caught below.
  QImage img = screen->grabWindow(WId(id)).toImage().convertToFormat(QImage::Format_RGBA8888);
  if (img.isNull()) return base::Error("the window could not be read back");
  base::Image out;
  out.width = img.width();
  out.height = img.height();
  out.pixels.resize(std::size_t(out.width) * std::size_t(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    // Copied row by row, so the result is tightly packed whatever stride QImage uses: in an image
    // 100 pixels wide, row 2 starts at byte 800.
    std::memcpy(out.pixels.data() + std::size_t(y) * std::size_t(out.width) * 4,
                img.constScanLine(y), std::size_t(out.width) * 4);
  }
  return out;
}

// An error from the grab or the encoder returns before the file is touched.
base::Status WriteWindowPNG(const Window& window, const std::string& path) {
  BASE_ASSIGN_OR_RETURN(base::Image img, GrabWindow(window));
  BASE_ASSIGN_OR_RETURN(std::string png, base::EncodePNG(img));
  return base::WriteFileAtomic(path, png);
}

}  // namespace viza::ui::gui::testing
