// Text: the 18 faces checked and registered; a label shaped cold and taken
// from the cache; a key typed into a 5,000-character multi-line editor.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/gui/text.h"

namespace {

namespace gui = viza::ui::gui;

void BM_LoadEighteenFaces(benchmark::State& state) {
  gui::testing::EnsureGuiApplication();
  std::vector<gui::FontFace> faces = gui::EmbeddedFaces();
  for (auto _ : state) {
    auto made = gui::Shaper::New(faces);
    if (!made.ok()) state.SkipWithError("faces did not load");
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_LoadEighteenFaces)->Unit(benchmark::kMillisecond);

gui::TextStyle LabelStyle() {
  gui::TextStyle s;
  s.Typeface = std::string(gui::kBodyFace);
  s.Size = 14;
  s.Weight = 500;
  return s;
}

void BM_LabelCold(benchmark::State& state) {
  auto shaper = gui::testing::EmbeddedShaper();
  gui::TextStyle style = LabelStyle();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        shaper->LayoutUncached("Receipt printer ready", style, 300, gui::Metric{}));
  }
}
BENCHMARK(BM_LabelCold)->Unit(benchmark::kMicrosecond);

// 300 short labels of a screen, every one from the cache.
void BM_ThreeHundredLabelsWarm(benchmark::State& state) {
  auto shaper = gui::testing::EmbeddedShaper();
  gui::TextStyle style = LabelStyle();
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("Item " + std::to_string(i));
  for (const auto& t : texts) shaper->Layout(t, style, 300, gui::Metric{});
  for (auto _ : state) {
    for (const auto& t : texts)
      benchmark::DoNotOptimize(shaper->Layout(t, style, 300, gui::Metric{}));
  }
}
BENCHMARK(BM_ThreeHundredLabelsWarm)->Unit(benchmark::kMicrosecond);

// One key typed into a 5,000-character multi-line editor: the frame that
// takes it, reshapes and draws.
void BM_TypeIntoLongEditor(benchmark::State& state) {
  auto shaper = gui::testing::EmbeddedShaper();
  gui::Editor ed;
  std::string text;
  while (text.size() < 5000) text += "Twelve words of an order note, line after line. ";
  text.resize(5000);
  ed.SetText(text);
  ed.Focus();
  gui::TextStyle style = LabelStyle();
  gui::testing::FrameRunner fr({600, 800});
  auto frame = [&](gui::Context& ctx) {
    return ed.Layout(ctx, *shaper, style, "", gui::Color{}, gui::Color{100, 100, 255, 80});
  };
  fr.Frame(frame);
  int n = 0;
  for (auto _ : state) {
    fr.Type((++n % 2) != 0 ? "x" : " ");
    fr.Frame(frame);
  }
}
BENCHMARK(BM_TypeIntoLongEditor)->Unit(benchmark::kMillisecond);

}  // namespace
