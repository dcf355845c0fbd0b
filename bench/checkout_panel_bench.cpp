// The sell screen's catalogue side. Budgets: a frame of the catalogue side
// with 500 results (only the visible cards laid out) and 60 categories at
// 1600 × 1000 under 4 ms, painted in software; Enter on a known barcode to
// the product ready for the sale under 5 ms on 50,000 products (the look-up's
// task and its answer through the frame's queue); the event pass of one
// keystroke under 50 µs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/net/http_client.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/catalog_store.h"
#include "internal/modules/checkout/search.h"
#include "internal/modules/connect/api_client.h"
#include "internal/store/store.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/checkout_panel.h"
#include "internal/ui/panels/checkout/print_attention.h"
#include "internal/ui/panels/checkout/product_configurator.h"

namespace {

using namespace viza;
namespace fs = std::filesystem;

// Each field follows from the index, so a run can be repeated and a product can be found again by
// its number. With 60 categories, product 42 has id prod-00042, price 2.42, barcode 4000000000042,
// category 43 and stock 6. The category count is a divisor and must not be zero.
std::string Products(int n, int categories) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"id", fmt::format("prod-{:05}", i)},
                    {"name", fmt::format("Product {:05}", i)},
                    {"price", fmt::format("{}.{:02}", i % 40, i % 100)},
                    {"barcode", fmt::format("{:013}", 4000000000000LL + i)},
                    {"category_id", fmt::format("{}", 1 + i % categories)},
                    {"available_stock", fmt::format("{}", i % 9)},
                    {"on_demand", i % 11 == 0}});
  }
  return list.dump();
}

// Ids run from 1 to n inclusive, because Products assigns its category numbers from 1.
std::string Categories(int n) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= n; ++i) {
    list.push_back({{"id", i}, {"name", fmt::format("Category {:02}", i)}, {"slug", "c"}});
  }
  return list.dump();
}

// A synced catalogue of `n` products in a temporary database, from the fake
// cloud.
struct Catalogue {
  // Members are initialised in the order they are declared, so the cloud is already running when
  // the fake catalogue and the API client take it. The body then goes from storage to session to
  // served data, and only then syncs.
  Catalogue(int n, int categories)
      : cloud(testing::fakecloud::FakeCloud::Start()),
        catalog(*cloud),
        http(std::make_shared<base::HttpClient>(
            base::HttpClientOptions{.timeout = std::chrono::seconds(60)})),
        api(cloud->BaseURL(), http, nullptr, base::Logger(), "bench") {
    // The process id and the product count keep catalogues of different sizes apart within one
    // process. Two live catalogues of the same size would share a directory, and the second would
    // delete the first one's database.
    dir = fs::temp_directory_path() / fmt::format("viza-checkout-panel-bench-{}-{}", ::getpid(), n);
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = std::move(store::Open((dir / "viza.db").string())).value();
    store::RunMigrations(base::Background(), *db).value();
    api.SetUserTokenWithExpiry("id", base::Now() + std::chrono::hours(1));
    api.SetSessionToken("sess");
    // The session token equals the one given to the API client, and store id 1 is the id the fake
    // catalogue is filled under below.
    state.SetSession("sess", auth::UserInfo{.ID = "u"},
                     auth::StoreInfo{.ID = "1", .Currency = "EUR"});
    // The fake cloud must hold its products, categories, options and inventory before Sync runs,
    // since the sync is what brings them into the local database.
    catalog.SetProducts("1", Products(n, categories));
    catalog.SetCategories("1", Categories(categories));
    catalog.SetOptions("1", "{}");
    catalog.SetInventory("1", "[]");
    products = std::make_unique<checkout::CheckoutProductStore>(*db, api, state, base::Logger());
    products->Sync(base::Background()).value();
    // The search service is built last because it works on the synced product store.
    search = std::make_unique<checkout::SearchService>(*products, api, state, base::Logger());
  }
  ~Catalogue() {
    // The search goes before the products it refers to, and the products before the database they
    // were built on. Left to the members' own destruction, both would still be alive when the
    // database closes, since members are destroyed after this body.
    search.reset();
    products.reset();
    // A failed close is only reported, as a destructor has no caller to hand the error to; the
    // directory is removed either way.
    if (auto st = db->Close(); !st.ok()) std::fprintf(stderr, "close: %s\n", st.error().what());
    fs::remove_all(dir);
  }
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud;
  testing::fakecloud::FakeCatalog catalog;
  std::shared_ptr<base::HttpClient> http;
  connect::APIClient api;
  auth::AuthState state;
  fs::path dir;
  std::unique_ptr<store::SQLiteStore> db;
  std::unique_ptr<checkout::CheckoutProductStore> products;
  std::unique_ptr<checkout::SearchService> search;
};

// The returned function drops both the delay and the callback, and its cancel function does
// nothing. Work that waits on a timer, such as a debounced search, therefore does not run in the
// middle of a measurement.
ui::checkout::AfterFunc NoTimers() {
  return
      [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); };
}

// The work is finished when the call returns, so no background thread competes with the timed
// frames. The task's name is ignored.
void Inline(std::string, std::function<void()> fn) { fn(); }

// Painted as the window paints: into one reused backing store. A screenshot
// (FrameRunner::Paint) allocates and converts three full-size images a frame,
// which would be timed instead of the screen.
void PaintFrame(const ui::gui::testing::FrameRunner& fr, std::vector<std::uint8_t>& pixels) {
  // A row is 1600 pixels of 4 bytes, or 6,400 bytes, so the caller's buffer must hold 6,400,000
  // bytes for the 1000 rows. What is painted is the operation list of the runner's latest frame.
  ui::gui::PaintInto(fr.Ops(), pixels.data(), {1600, 1000}, 1600 * 4,
                     ui::gui::PixelFormat::kARGB32Premultiplied);
  benchmark::DoNotOptimize(pixels.data());
}

// Lays the sell screen out at 1600 x 1000 until the listing has landed
// through the frame's queue, then times a frame, painted in software when
// the argument is 1.
template <class Listed>
void TimeScreenFrames(benchmark::State& state, ui::gui::QueuedFrame& frame,
                      ui::checkout::CheckoutPanel& panel, const ui::gui::Theme& th, Listed listed) {
  ui::gui::testing::FrameRunner fr({1600, 1000});
  auto layout = [&](ui::gui::Context& ctx) { return panel.Layout(ctx, th); };
  // The deadline turns a listing that does not arrive into a reported error instead of an endless
  // loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Answers from other threads wait in the queue until it is drained here, so draining comes
    // before the frame that should show them.
    frame.Drain();
    fr.Frame(layout);
    // A full listing alone isn't enough: while the search is still working, its remaining answers
    // could change the screen during the timed frames.
    if ((listed() && !panel.Search().working()) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more drain and frame take in what the last pass left in the queue, so that this work isn't
  // charged to the first timed frame.
  frame.Drain();
  fr.Frame(layout);
  // The loop above also ends on its deadline, so the listing is checked again before anything is
  // timed.
  if (!listed()) {
    state.SkipWithError("catalogue not listed");
    return;
  }
  // Argument 0 times layout alone and argument 1 adds painting; the difference between the two is
  // the cost of the paint.
  const bool paint = state.range(0) != 0;
  std::vector<std::uint8_t> pixels(std::size_t(1600) * 1000 * 4);
  for (auto _ : state) {
    // The queue isn't drained inside the loop, so only the drawing of a settled screen is
    // measured.
    fr.Frame(layout);
    if (paint) PaintFrame(fr, pixels);
  }
}

void BM_CatalogueSideFrame(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  // The benchmark library may call this function several times, for each argument and while it
  // settles the iteration count. Being static, the catalogue is synced once and reused by those
  // calls.
  static Catalogue c(500, 60);
  auto th = ui::NewBriskoTheme("light").value();
  // The queue and the cart are declared before the panel, which keeps pointers to them, so they
  // are destroyed after it.
  ui::gui::QueuedFrame frame;
  checkout::Cart cart;
  ui::checkout::CheckoutPanelOptions o;
  o.After = NoTimers();
  o.Run = Inline;
  o.Search = [] { return c.search.get(); };
  o.Customers = []() -> checkout::CustomerService* { return nullptr; };
  o.Cart = &cart;
  auto panel =
      ui::checkout::NewCheckoutPanel(nullptr, &frame, base::Logger(), nullptr, std::move(o));
  // The panel lists one category entry more than the 60 the cloud serves, hence 61. Changing the
  // catalogue's size means changing both numbers here, or the wait runs into its deadline.
  TimeScreenFrames(state, frame, *panel, *th.Theme, [&] {
    return panel->Search().results().size() == 500 && panel->Search().categories().size() == 61;
  });
}
BENCHMARK(BM_CatalogueSideFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What painting a 1600 × 1000 frame costs by itself: the baseline of the
// painted catalogue frame above.
void BM_PaintBaseline(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  ui::gui::testing::FrameRunner fr({1600, 1000});
  // The single filled frame is recorded once, outside the loop, so the loop repeats the painting
  // without any layout.
  fr.Frame([](ui::gui::Context& ctx) {
    return ui::gui::FillMin(ctx, ui::gui::Color{250, 250, 250, 255});
  });
  std::vector<std::uint8_t> pixels(std::size_t(1600) * 1000 * 4);
  for (auto _ : state) PaintFrame(fr, pixels);
}
BENCHMARK(BM_PaintBaseline)->Unit(benchmark::kMillisecond);

void BM_ScanEnterToStaged50k(benchmark::State& state) {
  static Catalogue c(50000, 25);
  ui::gui::QueuedFrame frame;
  ui::checkout::CatalogSearch search(ui::checkout::CatalogSearchDeps{
      .Search = [] { return c.search.get(); },
      .Frame = &frame,
      .After = NoTimers(),
  });
  int i = 0;
  for (auto _ : state) {
    // Stepping by 7919 scatters the look-ups over the catalogue instead of walking it in order.
    // Round 7 gives 55433, which wraps to 5433 and barcode 4000000005433.
    search.handleSearchSubmit(fmt::format("{:013}", 4000000000000LL + (i++ * 7919) % 50000), false);
    std::optional<checkout::SearchResult> scanned;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait ends when a scan has been taken, when none is pending any more, or at the deadline.
    // The last two leave the result empty, which is reported below.
    while (!scanned && search.scanPending() && std::chrono::steady_clock::now() < until) {
      // Draining delivers the look-up's answer on this thread, and only then can takeScan find it.
      frame.Drain();
      scanned = search.takeScan();
      // This wait is inside the timed region, so the thread yields; a sleep of a millisecond would
      // show up in a result measured against 5 ms.
      if (!scanned) std::this_thread::yield();
    }
    if (!scanned) {
      state.SkipWithError("scan not staged");
      return;
    }
    benchmark::DoNotOptimize(scanned);
  }
}
BENCHMARK(BM_ScanEnterToStaged50k)->Unit(benchmark::kMicrosecond);

// The frame-side work of one typed character: the debounce restarted, the
// staged answers taken.
void BM_KeystrokeEventPass(benchmark::State& state) {
  ui::gui::QueuedFrame frame;
  // No search service is supplied and timers are dropped, so a keystroke costs only the work done
  // on this thread.
  ui::checkout::CatalogSearch search(
      ui::checkout::CatalogSearchDeps{.Frame = &frame, .After = NoTimers()});
  std::string text;
  for (auto _ : state) {
    // The letter follows from the current length, running from a to z and starting over at the
    // 27th character.
    text.push_back(char('a' + text.size() % 26));
    // Lengths run from 1 to 40; the 41st character empties the text, so the cleared box is
    // measured as well.
    if (text.size() > 40) text.clear();
    search.textChanged(text);
    benchmark::DoNotOptimize(search.drainStaged());
  }
}
BENCHMARK(BM_KeystrokeEventPass)->Unit(benchmark::kMicrosecond);

}  // namespace

// The sale side. Budgets: a sell-screen frame with 40 cart lines and 200
// results at 1600 × 1000 under 8 ms painted in software (warm text cache);
// the event pass over 40 lines with one click under 100 µs; 30 parked-tab
// chips under 1 ms.
namespace {

checkout::SearchResult Line(int i) {
  return checkout::SearchResult{.PublicID = fmt::format("line-{:02}", i),
                                .Name = fmt::format("Cart line {:02}", i),
                                .Price = fmt::format("{}.50", 1 + i),
                                .Currency = "EUR"};
}

void FillCart(checkout::Cart& cart, int n) {
  for (int i = 0; i < n; ++i) {
    // A cart with fewer lines than asked for would give a flattering time, and there is no
    // benchmark state here to report through, so the process stops.
    if (!cart.AddItem(Line(i)).ok()) std::abort();
  }
}

void BM_SaleFrame40Lines200Results(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  static Catalogue c(200, 12);
  auto th = ui::NewBriskoTheme("light").value();
  ui::gui::QueuedFrame frame;
  checkout::Cart cart;
  checkout::DraftTabManager tabs;
  // The cart is filled before the panel is built, so the frames that wait for the listing already
  // draw the 40 lines and warm their text.
  FillCart(cart, 40);
  ui::checkout::CheckoutPanelOptions o;
  o.After = NoTimers();
  o.Run = Inline;
  o.Search = [] { return c.search.get(); };
  o.Customers = []() -> checkout::CustomerService* { return nullptr; };
  o.Cart = &cart;
  o.Tabs = &tabs;
  auto panel =
      ui::checkout::NewCheckoutPanel(nullptr, &frame, base::Logger(), nullptr, std::move(o));
  TimeScreenFrames(state, frame, *panel, *th.Theme,
                   [&] { return panel->Search().results().size() == 200; });
}
BENCHMARK(BM_SaleFrame40Lines200Results)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The cart column's event pass over 40 lines holding one click on a "+";
// the frame that records the buttons is not timed.
void BM_CartEventPassOneClick(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  auto th = ui::NewBriskoTheme("light").value();
  ui::gui::QueuedFrame frame;
  checkout::Cart cart;
  FillCart(cart, 40);
  ui::checkout::CartLines lines(ui::checkout::CartColumnDeps{.Cart = &cart, .Frame = &frame});
  ui::gui::testing::FrameRunner fr({640, 4000});
  auto draw = [&](ui::gui::Context& ctx) { return lines.layoutCartPanel(ctx, *th.Theme); };
  // The button's position is read from this frame's recorded texts, so it has to be drawn before
  // the search below.
  fr.Frame(draw);
  // The first "+" of the column.
  std::optional<ui::gui::PointF> plus;
  for (const auto& t : fr.Texts()) {
    if (t.Text == "+") {
      // The click goes to the middle of the label: bounds from 10 to 20 give 15.
      plus = ui::gui::PointF{(t.Bounds.Min.X + t.Bounds.Max.X) / 2,
                             (t.Bounds.Min.Y + t.Bounds.Max.Y) / 2};
      break;
    }
  }
  if (!plus) {
    state.SkipWithError("no + button");
    return;
  }
  bool acted = false;
  for (auto _ : state) {
    state.PauseTiming();
    // Queuing the click is untimed; the frame that follows delivers it.
    fr.Click(*plus);
    state.ResumeTiming();
    fr.Frame([&](ui::gui::Context& ctx) {
      // Events are handled before the layout, against the buttons recorded by the previous frame.
      // The layout must still run, with the clock stopped, so that the next round has buttons to
      // hit.
      acted = lines.handleCartEvents(ctx);
      state.PauseTiming();
      auto d = lines.layoutCartPanel(ctx, *th.Theme);
      state.ResumeTiming();
      return d;
    });
    // A pass in which the click hits nothing does less work, so the run is given up instead of
    // reporting that time.
    if (!acted) {
      state.SkipWithError("the click did not reach the line");
      return;
    }
  }
}
BENCHMARK(BM_CartEventPassOneClick)->Unit(benchmark::kMicrosecond);

void BM_ThirtyChips(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  auto th = ui::NewBriskoTheme("light").value();
  checkout::Cart cart;
  checkout::DraftTabManager tabs;
  // The carts to be parked are filled with 1, 2 and 3 lines in turn, so the chips don't all stand
  // for the same sale.
  for (int i = 0; i < 30; ++i) {
    FillCart(cart, 1 + i % 3);
    tabs.ParkCurrent(cart);
  }
  ui::gui::QueuedFrame frame;
  ui::checkout::DraftTabBar bar(ui::checkout::TabBarDeps{.Tabs = &tabs, .Cart = &cart});
  ui::gui::testing::FrameRunner fr({640, 200});
  auto draw = [&](ui::gui::Context& ctx) { return bar.layoutDraftTabBar(ctx, *th.Theme); };
  // The first frame is left untimed, which keeps the first shaping of the chips' text out of the
  // result.
  fr.Frame(draw);
  for (auto _ : state) fr.Frame(draw);
}
BENCHMARK(BM_ThirtyChips)->Unit(benchmark::kMicrosecond);

}  // namespace

// The configurator and the print alerts. Budgets: the dialog with 8 groups
// of 12 options under 2 ms; plainPrintError on 2 KB under 20 µs; while
// 1,000 job events arrive from four threads, no frame of the alerts over
// 100 µs (the "max_us" counter).
namespace {

void BM_ConfiguratorDialog8x12(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  auto th = ui::NewBriskoTheme("light").value();
  std::vector<checkout::ProductOptionGroup> groups;
  // Groups with an even index are required and the others optional, so both kinds are laid out.
  for (int g = 0; g < 8; ++g) {
    checkout::ProductOptionGroup grp{.ID = fmt::format("g{}", g),
                                     .Name = fmt::format("Group {}", g),
                                     .Required = g % 2 == 0,
                                     .MinSelect = 0,
                                     .MaxSelect = 3};
    // Option ids o0 to o11 repeat in each group, so an option is identified only together with its
    // group. Options 4 and 9 are unavailable, which puts both states in the dialog.
    for (int o = 0; o < 12; ++o) {
      grp.Options.push_back(checkout::ProductOption{.ID = fmt::format("o{}", o),
                                                    .Name = fmt::format("Option {} {}", g, o),
                                                    .Price = fmt::format("{}.25", o),
                                                    .Available = o % 5 != 4});
    }
    groups.push_back(std::move(grp));
  }
  ui::checkout::productConfigurator dialog;
  dialog.Open(groups, checkout::SearchResult{
                          .PublicID = "p", .Name = "Platter", .Price = "9.00", .Currency = "EUR"});
  // One available option of the first group is toggled before timing, so the dialog is measured
  // after a choice has been made.
  dialog.toggle(groups[0], groups[0].Options[1]);
  ui::gui::testing::FrameRunner fr({1600, 1000});
  auto draw = [&](ui::gui::Context& ctx) { return dialog.Layout(ctx, *th.Theme); };
  fr.Frame(draw);
  fr.Advance(std::chrono::seconds(1));  // past the reveal
  fr.Frame(draw);
  for (auto _ : state) fr.Frame(draw);
}
BENCHMARK(BM_ConfiguratorDialog8x12)->Unit(benchmark::kMicrosecond);

void BM_PlainPrintError2KB(benchmark::State& state) {
  std::string err;
  // Whole messages of 77 bytes are appended until the limit is reached, so the text ends at 27
  // copies, or 2,079 bytes.
  while (err.size() < 2048) {
    err += "write to printer \"3f2b9c1e-4a5d-4e6f-8a9b-0c1d2e3f4a5b\" failed: device busy; ";
  }
  // The station name holds "$&", which in a regular expression's replacement text stands for the
  // whole match, so the input includes a name with special characters.
  for (auto _ : state) benchmark::DoNotOptimize(ui::checkout::plainPrintError(err, "Grill $&"));
}
BENCHMARK(BM_PlainPrintError2KB)->Unit(benchmark::kMicrosecond);

void BM_AlertFramesUnderJobEvents(benchmark::State& state) {
  ui::gui::testing::EnsureGuiApplication();
  auto th = ui::NewBriskoTheme("light").value();
  // One round publishes 4 times 250 events, 1,000 in all, which fits in the queue of 4,096 even if
  // nothing has been handled yet.
  auto bus = events::NewInMemoryBus(4, 4096, base::Logger());
  if (!bus->Start().ok()) std::abort();
  ui::checkout::printAttention attention(ui::checkout::PrintAttentionDeps{.Bus = bus.get()});
  ui::gui::testing::FrameRunner fr({900, 600});
  auto draw = [&](ui::gui::Context& ctx) { return attention.Layout(ctx, *th.Theme); };
  // Job ids repeat every 30 events, so a round brings 120 different jobs, each reported several
  // times. Event 31 of thread 2 is again job t2-1.
  auto event = [](int t, int i) {
    return print::ReceiptJobEvent{.JobID = fmt::format("t{}-{}", t, i % 30),
                                  .Status = "failed",
                                  .Error = "printer \"3f2b9c1e-4a5d-4e6f-8a9b-0c1d2e3f4a5b\" jam",
                                  .StationName = "Grill"};
  };
  // A till has drawn text before its first alert: the first card's text is
  // shaped untimed, so the worst frame is one under the events, not the
  // process's first shaping.
  attention.onJobEvent(true, event(9, 0));
  fr.Frame(draw);
  // Publishers use thread numbers 0 to 3, so the warm-up job t9-0 can't be one of theirs. It is
  // dismissed so that the timed part starts without its card.
  attention.dismissAlert(event(9, 0).JobID);
  fr.Frame(draw);
  // Kept outside the loop, so it holds the worst frame of all rounds.
  double worst = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          (void)bus->Publish(base::Background(), print::ReceiptJobTopic("failed"), event(t, i));
        }
      });
    }
    // Joining the publishers on this thread would stop the drawing, so a helper waits for them and
    // raises the flag that ends the frame loop.
    std::thread joiner([&] {
      for (auto& p : publishers) p.join();
      done.store(true);
    });
    while (!done.load()) {
      // The library reports an average over a round, which would hide a single slow frame, so each
      // frame is timed by hand.
      const auto t0 = std::chrono::steady_clock::now();
      fr.Frame(draw);
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      worst = std::max(worst, us);
    }
    // The helper uses this round's publishers and flag by reference and must finish before they go
    // out of scope.
    joiner.join();
  }
  state.counters["max_us"] = worst;
  bus->Stop();
}
// The iteration count is fixed because one iteration is already a burst of 1,000 events with many
// frames.
BENCHMARK(BM_AlertFramesUnderJobEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
