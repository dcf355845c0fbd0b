// The Print Label screen: the fingerprint check of an unchanged frame, one
// whole preview pass for a 100 × 150 mm label, a frame while typing, and
// the catalogue frames of a paired till: ten result rows, and a chosen
// product with its batches and the label options.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/image/image.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/module.h"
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
  // The values are matched to the fields by position, so their order has to follow the struct's.
  // The editors and the printer are passed by address and must outlive this object.
  const lp::FingerprintInputs in{&name, &price, 1, &title, &desc, 2,  0, &value, 2048,
                                 0,     true,   2, true,   1,     28, 2, 2026,   &printer};
  std::string last, scratch;
  lp::inputHash(last, in);
  // The hash in last is the one to compare with. Giving scratch the same capacity beforehand means
  // a result of equal length need not grow it inside the loop.
  scratch.reserve(last.capacity());
  for (auto _ : state) {
    lp::inputHash(scratch, in);
    // The comparison is timed along with the hash, since an unchanged frame is recognised by the
    // two together.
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
  // A fixed date keeps the label's content the same on any day the benchmark runs.
  f.Today = {2026, 2, 28};
  // The printer has to be set before the next two lines, which write the label size through it.
  f.Printer = print::Printer{};
  f.Printer->LabelWidthMM = 100;
  f.Printer->LabelHeightMM = 150;
  for (auto _ : state) {
    // Each stage feeds the next: form to payload, payload to PNG, PNG to pixels, pixels to a
    // drawable image. The renderer is made once outside the loop, so its set-up is not counted.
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
  // The process ID in the name keeps runs at the same time apart, but IDs are reused, so leftovers
  // of an earlier process are cleared first.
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
      // One character is added per frame. The word is 30 characters long and is gone through over
      // and over; the 61st character empties the field instead, so the text drawn is 0 to 60
      // characters long and differs from the frame before.
      typed += word[i++ % word.size()];
      if (typed.size() > 60) typed.clear();
      panel.Widgets().productName.Editor.SetText(typed);
      // Queued work is drained before the layout, so the frame that follows sees its effects.
      frame.Drain();
      fr.Advance(std::chrono::milliseconds(16));
      gui::Dimensions d = fr.Frame([&](gui::Context& ctx) { return panel.Layout(ctx, th); });
      benchmark::DoNotOptimize(d);
    }
  }
  // The panel went out of scope with the block above, so it is gone before the store closes; the
  // files are removed after that.
  if (!(*db)->Close().ok()) state.SkipWithError("close");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LabelFrameWhileTyping)->Unit(benchmark::kMillisecond);

// A paired till's label screen over a mirror of 30 products, each with
// three batches.
class CatalogueScreen {
 public:
  // Builds the pieces in order of need: store, config and bus, module, sign-in, printers, panel. A
  // failed step marks the benchmark as skipped and returns with ok_ still false, so callers must
  // check ok() before they use panel() or Frame().
  explicit CatalogueScreen(benchmark::State& state)
      : dir_(std::filesystem::temp_directory_path() /
             ("viza-label-catalog-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Set before the module and the sign-in are made, so that the key is kept in the scratch
    // directory and goes when the destructor deletes it.
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    const base::Context ctx = base::Background();
    auto db = store::Open((dir_ / "viza.db").string());
    if (!db.ok() || !store::RunMigrations(ctx, **db).ok()) {
      state.SkipWithError("store");
      return;
    }
    // Ownership becomes shared because the module is handed the store as well.
    db_ = std::shared_ptr<store::Store>(std::move(db).value());
    for (int i = 0; i < 30; ++i) {
      // Product 7 has the ID 7, the public ID p-7 and a name ending in "Honey 7". The searches
      // below rely on these names.
      const std::string id = std::to_string(i);
      (void)db_->Exec(ctx,
                      "INSERT INTO products (id, public_id, name, price, price_currency, "
                      "category_name, barcode) VALUES (?, ?, ?, '1250.00', 'USD', 'Pantry', "
                      "'4006381333931')",
                      id, "p-" + id, "Organic Wildflower Honey " + id);
      // Batches refer to a product by its public ID. Product 7 gets 7-0, 7-1 and 7-2, which expire
      // in the middle of January, February and March 2026.
      for (int b = 0; b < 3; ++b) {
        (void)db_->Exec(ctx,
                        "INSERT INTO batches (id, batch_number, batch_type, product_public_id, "
                        "status, expiry_date) VALUES (?, ?, 'production', ?, 'available', ?)",
                        id + "-" + std::to_string(b), "B" + std::to_string(b), "p-" + id,
                        "2026-0" + std::to_string(b + 1) + "-15");
      }
    }
    // The base URL set next is on the loopback interface, so requests to it stay on this machine.
    cfg_ = config::NewProvider("");
    (void)cfg_->Set("connect.base_url", "http://127.0.0.1:9");
    bus_ = events::NewInMemoryBus(1, 64, base::DefaultLogger());
    module_ = std::make_shared<connect::Module>();
    if (!module_
             ->Init(ctx, core::ModuleDeps{.Store = db_,
                                          .EventBus = bus_,
                                          .Config = cfg_->Sub("connect"),
                                          .Logger = base::DefaultLogger(),
                                          .DeviceID = "bench-dev",
                                          .AppVersion = "1.0.0"})
             .ok()) {
      state.SkipWithError("module");
      return;
    }
    // The saved sign-in expires an hour from now, so it is still current while the benchmark runs.
    connect::AuthStore auth(*db_, base::DefaultLogger());
    (void)auth.Save(
        ctx, {"dev-1", "42", "acc", "ref", base::Now() + std::chrono::hours(1), base::Now()});
    printers_ = std::make_unique<print::PrinterRepo>(*db_);
    panel_ = std::make_unique<lp::LabelPanel>(nullptr, *printers_, nullptr, nullptr, frame_,
                                              base::DefaultLogger(), module_, cfg_);
    // Set last, so true means that each step above was reached and the panel exists.
    ok_ = true;
  }
  // The panel goes first, as it was built on the printers, the frame queue and the module. The
  // module is stopped while its store is still open, and the directory is deleted last. The null
  // checks cover a constructor that returned early.
  ~CatalogueScreen() {
    panel_.reset();
    frame_.Close();
    if (module_) (void)module_->Stop(base::Background());
    if (db_) (void)db_->Close();
    base::secret::SetKeyFileForTesting("");
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  lp::LabelPanel& panel() { return *panel_; }
  gui::Dimensions Frame() {
    frame_.Drain();
    fr_.Advance(std::chrono::milliseconds(16));
    return fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Frames until pred holds, bounded.
  template <class F>
  bool Until(F pred) {
    // The 1 ms sleep gives background work real time to finish between frames, while the frame
    // clock moves 16 ms a turn. 5000 turns are 80 seconds on that clock and at least 5 real
    // seconds of sleeping before it gives up with false.
    for (int i = 0; i < 5000; ++i) {
      Frame();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<store::Store> db_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::shared_ptr<connect::Module> module_;
  std::unique_ptr<print::PrinterRepo> printers_;
  // Declared ahead of panel_, which is built with it, so it is also destroyed after the panel.
  gui::QueuedFrame frame_;
  gui::testing::FrameRunner fr_{{1400, 900}};
  kit::Theme th_ = kit::KitThemeFor(gui::testing::EmbeddedShaper(), false);
  std::unique_ptr<lp::LabelPanel> panel_;
  bool ok_ = false;
};

void BM_LabelFrameWithTenResults(benchmark::State& state) {
  CatalogueScreen s(state);
  if (!s.ok()) return;
  // "Honey" is in all 30 product names, so the result list fills up to kSearchLimit. Waiting for
  // that here keeps the search itself out of the timing.
  s.panel().Widgets().searchField.Editor.SetText("Honey");
  if (!s.Until([&] { return s.panel().searchResults().size() == lp::kSearchLimit; })) {
    state.SkipWithError("search");
    return;
  }
  for (auto _ : state) {
    gui::Dimensions d = s.Frame();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_LabelFrameWithTenResults)->Unit(benchmark::kMicrosecond);

void BM_LabelFrameChosenWithBatchesAndOptions(benchmark::State& state) {
  CatalogueScreen s(state);
  if (!s.ok()) return;
  // This text is in one name only: products 17 and 27 end in "Honey 17" and "Honey 27", which do
  // not contain "Honey 7". The wait below therefore expects a single result.
  s.panel().Widgets().searchField.Editor.SetText("Honey 7");
  if (!s.Until([&] { return s.panel().searchResults().size() == 1; })) {
    state.SkipWithError("search");
    return;
  }
  s.panel().selectProduct(s.panel().searchResults()[0]);
  // Timing starts once the product's three batches have arrived, so the loop does not include
  // frames drawn without them.
  if (!s.Until([&] { return s.panel().batches().size() == 3; })) {
    state.SkipWithError("batches");
    return;
  }
  for (auto _ : state) {
    gui::Dimensions d = s.Frame();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_LabelFrameChosenWithBatchesAndOptions)->Unit(benchmark::kMicrosecond);

// A keystroke in the search field: the frame that takes it restarts the
// wait and starts nothing.
void BM_LabelSearchKeystroke(benchmark::State& state) {
  CatalogueScreen s(state);
  if (!s.ok()) return;
  const std::string word = "Organic Wildflower Honey ";
  std::string typed;
  std::size_t i = 0;
  for (auto _ : state) {
    // The word is 25 characters long and repeats. On passing 40 characters the text restarts at
    // "O" and not at nothing, so the field is never empty and its text changes with each frame.
    typed += word[i++ % word.size()];
    if (typed.size() > 40) typed = "O";
    s.panel().Widgets().searchField.Editor.SetText(typed);
    gui::Dimensions d = s.Frame();
    benchmark::DoNotOptimize(d);
  }
  // Checked after the loop: frames are 16 ms apart and each brings new text, so the wait should
  // never run out. A search started on the way would have put its own cost into the figures.
  if (s.panel().searchesStarted() != 0) state.SkipWithError("a keystroke started a search");
}
BENCHMARK(BM_LabelSearchKeystroke)->Unit(benchmark::kMicrosecond);

}  // namespace
