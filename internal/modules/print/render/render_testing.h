// Test helpers: decoding rendered PNGs, counting ink and reading barcodes back
// with zbarimg. Test code only.
//
// Thread-safety: SharedRenderer is built once; the rest are reentrant.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/context.h"
#include "internal/base/fileutil.h"
#include "internal/base/image/image.h"
#include "internal/base/process.h"
#include "internal/modules/print/render/renderer.h"

namespace viza::print::testing {

inline const Renderer& SharedRenderer() {
  static const auto* renderer = [] {
    auto r = NewRenderer();
    if (!r.ok()) {
      ADD_FAILURE() << r.error().Message();
      std::abort();
    }
    return r->release();
  }();
  return *renderer;
}

inline base::Image DecodePNG(const std::string& png) {
  auto img = base::DecodeImage(png);
  EXPECT_TRUE(img.ok()) << (img.ok() ? "" : img.error().Message());
  return img.ok() ? *img : base::Image{};
}

// Pixels in the rectangle darker than mid grey.
inline int Ink(const base::Image& img, int x, int y, int w, int h) {
  int n = 0;
  for (int yy = std::max(0, y); yy < std::min(img.height, y + h); ++yy) {
    for (int xx = std::max(0, x); xx < std::min(img.width, x + w); ++xx) {
      if ((img.At(xx, yy) >> 24) < 128) ++n;
    }
  }
  return n;
}

// Pixels in the rectangle that are not pure white.
inline int NonWhite(const base::Image& img, int x, int y, int w, int h) {
  int n = 0;
  for (int yy = std::max(0, y); yy < std::min(img.height, y + h); ++yy) {
    for (int xx = std::max(0, x); xx < std::min(img.width, x + w); ++xx) {
      if (img.At(xx, yy) != 0xFFFFFFFFu) ++n;
    }
  }
  return n;
}

// The codes zbarimg reads from a PNG, one per line; empty when none.
inline std::string ReadCodes(const std::string& png) {
  const std::string dir = ::testing::TempDir();
  std::string path = dir + "/codes-XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  const std::string file = path + ".png";
  std::filesystem::rename(path, file);
  EXPECT_TRUE(base::WriteFileAtomic(file, png).ok());
  auto r = base::Run(base::Background(),
                     base::ProcessSpec{.argv = {"zbarimg", "--quiet", "--raw", "--nodbus", file},
                                       .timeout = std::chrono::seconds(30)});
  std::filesystem::remove(file);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  if (!r.ok()) return {};
  // Exit status 4: no code found.
  EXPECT_TRUE(r->exitCode == 0 || r->exitCode == 4) << r->stdErr;
  return r->stdOut;
}

}  // namespace viza::print::testing
