// Preparing a receipt logo from a downloaded image: decode, Catmull-Rom fit
// into 360 x 180 over white, grayscale, PNG and Base64. A 2,000 x 2,000 PNG
// is the largest a logo may be (4 megapixels).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "internal/base/base64.h"
#include "internal/base/image/image.h"
#include "internal/modules/connect/receipt_logo.h"

namespace viza::connect {
namespace {

// A logo-like picture: gradients, a checker pattern, sparse noise and a
// transparent corner, so the PNG is neither trivially small nor above the
// 2 MiB a logo download may be.
std::string LogoPNG(int w, int h) {
  base::Image img = base::NewImage(w, h);
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 200 +
                                       (x % 16 == 0 ? (seed >> 24) & 0x1F : 0));
      p[3] = x < w / 8 && y < h / 8 ? 0 : 255;
    }
  }
  return base::EncodePNG(img).value();
}

void BM_PrepareReceiptLogo(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const std::string png = LogoPNG(side, side);
  for (auto _ : state) {
    base::Result<std::string> out = PrepareReceiptLogoPNG(png);
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    std::string b64 = base::Base64Encode(*out);
    benchmark::DoNotOptimize(b64);
  }
  state.counters["input_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_PrepareReceiptLogo)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace viza::connect
