// The Print Label screen: the fingerprint check of an unchanged frame, one
// whole preview pass for a 100 × 150 mm label, and a frame while typing.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/base/image.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/store/store.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/print/label_panel.h"

namespace {

namespace gui = viza::ui::gui;
namespace kit = viza::ui::components;
namespace lp = viza::ui::print;
using namespace viza;

void BM_LabelFingerprintUnchanged(benchmark::State& state) {
  gui::Editor name, price, title, desc, value;
  name.SetText("Organic Wildflower Honey 500g");
  price.SetText("1250");
  title.SetText("Harvest of the season");
  desc.SetText("Raw, unfiltered and cold extracted from our own hives.");
  value.SetText("1234567890128");
  print::Printer printer;
  printer.ID = "0b7e2c1e-6a57-4e0e-9f5e-1d1c2f3a4b5c";
  printer.LabelWidthMM = 60;
  printer.LabelHeightMM = 40;
  const lp::FingerprintInputs in{&name, &price, 1, &title, &desc, 2,  0, &value, 2048,
                                 0,     true,   2, true,   1,     28, 2, 2026,   &printer};
  std::string last, scratch;
  lp::inputHash(last, in);
  scratch.reserve(last.capacity());
  for (auto _ : state) {
    lp::inputHash(scratch, in);
    bool same = scratch == last;
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_LabelFingerprintUnchanged);

void BM_LabelPreviewPass100x150(benchmark::State& state) {
  auto renderer = print::NewRenderer();
  if (!renderer.ok()) {
    state.SkipWithError("renderer");
    return;
  }
  lp::LabelForm f;
  f.ProductName = "Organic Wildflower Honey 500g";
  f.Price = "1250";
  f.Description = "Raw, unfiltered and cold extracted.";
  f.Barcode = 2;
  f.BarcodeValue = "1234567890128";
  f.Today = {2026, 2, 28};
  f.Printer = print::Printer{};
  f.Printer->LabelWidthMM = 100;
  f.Printer->LabelHeightMM = 150;
  for (auto _ : state) {
    auto payload = lp::buildPayload(f);
    auto png = (*renderer)->RenderLabel(*payload, lp::previewSpec(f));
    auto img = base::DecodeImage(*png);
    gui::ImageRef op = gui::MakeImage(*img);
    benchmark::DoNotOptimize(op);
  }
}
BENCHMARK(BM_LabelPreviewPass100x150)->Unit(benchmark::kMillisecond);

void BM_LabelFrameWhileTyping(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("viza-label-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto db = store::Open((dir / "viza.db").string());
  if (!db.ok() || !store::RunMigrations(base::Background(), **db).ok()) {
    state.SkipWithError("store");
    return;
  }
  print::PrinterRepo printers(**db);
  gui::QueuedFrame frame;
  const kit::Theme th = kit::KitThemeFor(gui::testing::EmbeddedShaper(), false);
  {
    // The renderer is left out: a frame must not render, whatever it costs.
    lp::LabelPanel panel(nullptr, printers, nullptr, nullptr, frame, base::DefaultLogger(), nullptr,
                         nullptr);
    gui::testing::FrameRunner fr({1400, 900});
    const std::string word = "Organic Wildflower Honey 500g ";
    std::string typed;
    std::size_t i = 0;
    for (auto _ : state) {
      typed += word[i++ % word.size()];
      if (typed.size() > 60) typed.clear();
      panel.Widgets().productName.Editor.SetText(typed);
      frame.Drain();
      fr.Advance(std::chrono::milliseconds(16));
      gui::Dimensions d = fr.Frame([&](gui::Context& ctx) { return panel.Layout(ctx, th); });
      benchmark::DoNotOptimize(d);
    }
  }
  if (!(*db)->Close().ok()) state.SkipWithError("close");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LabelFrameWhileTyping)->Unit(benchmark::kMillisecond);

}  // namespace
