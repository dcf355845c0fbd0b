// The sign-in screen's hot paths at 1280 × 800: the country search run
// twice a frame while its dialog is open, a whole frame with the dialog
// open, and a frame of the store step holding 300 stores.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/modules/auth/module.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/auth/login_screen.h"

namespace {

namespace gui = viza::ui::gui;
namespace auth = viza::auth;
using namespace viza;
using viza::ui::auth_screen::LoginBackend;
using viza::ui::auth_screen::LoginScreen;

// Answers every call at once; the profile holds `stores` stores in ten
// organisations.
class InstantBackend final : public LoginBackend {
 public:
  // Store i gets i as its id and, unless i is a multiple of ten, the organisation numbered i % 10:
  // store 13 goes to "Org 3", while stores 0, 10 and 20 carry no organisation at all, so the list
  // mixes both kinds.
  explicit InstantBackend(int stores) {
    for (int i = 0; i < stores; ++i) {
      auth::UserStore s{std::to_string(i), "Store " + std::to_string(i), "NGN", std::nullopt};
      if (i % 10 != 0)
        s.Organization =
            auth::Organization{std::to_string(i % 10), "Org " + std::to_string(i % 10)};
      profile_.Stores.push_back(std::move(s));
    }
  }
  base::Status RequestCode(const base::Context&, const auth::LoginIdentifier&) override {
    return {};
  }
  base::Status VerifyCode(const base::Context&, const auth::LoginIdentifier&,
                          std::string_view) override {
    return {};
  }
  base::Result<auth::UserByUIDResult> FetchUser(const base::Context&) override { return profile_; }
  base::Status CreateSession(const base::Context&, const auth::UserStore&,
                             auth::UserInfo) override {
    return {};
  }
  void RememberStore(const base::Context&, std::string_view) override {}

 private:
  auth::UserByUIDResult profile_;
};

// Members are built in declaration order before the constructor body runs, so the backend, module
// and frame exist when the screen is created from them. The screen is declared last and therefore
// destroyed first, while the objects it was given are still alive; keep it last when adding
// members.
struct Fixture {
  explicit Fixture(int stores) : backend(stores) {
    gui::testing::EnsureGuiApplication();
    auto th = ui::NewBriskoTheme("light");
    if (!th.ok()) std::abort();
    theme = std::move(*th);
    screen = ui::auth_screen::NewLoginScreen(*module, frame, base::Logger(),
                                             LoginScreen::Options{.Backend = &backend});
  }
  // Draining comes before the layout so that whatever tasks have posted to the frame is applied
  // first and shows in this same pass. Without it, results would stay queued however many frames
  // were drawn.
  void Frame() {
    frame.Drain();
    runner.Frame([&](gui::Context& c) { return screen->Layout(c, *theme.Theme); });
  }

  InstantBackend backend;
  std::shared_ptr<auth::Module> module = auth::NewModule(auth::NewAuthState(), nullptr, nullptr);
  gui::QueuedFrame frame;
  ui::BriskoTheme theme;
  gui::testing::FrameRunner runner{{1280, 800}};
  std::unique_ptr<LoginScreen> screen;
};

void BM_FilteredCountryIndexes(benchmark::State& state) {
  Fixture f(0);
  f.screen->CountrySearch().Editor.SetText("an");
  for (auto _ : state) benchmark::DoNotOptimize(f.screen->filteredCountryIndexes());
}
BENCHMARK(BM_FilteredCountryIndexes);

void BM_CountryDialogFrame(benchmark::State& state) {
  Fixture f(0);
  f.screen->setLoginMethod("phone");
  f.screen->openCountryDialog();
  // One frame is laid out untimed, so work done only on the first showing of the dialog stays out
  // of the figures.
  f.Frame();
  for (auto _ : state) f.Frame();
}
BENCHMARK(BM_CountryDialogFrame)->Unit(benchmark::kMillisecond);

void BM_StoreStepFrame300(benchmark::State& state) {
  Fixture f(300);
  f.screen->ShowStoreSelector();
  // The list arrives through the frame from the flow's task.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each pass drains the frame, which is how the list gets in; the ten-second limit keeps a list
  // that never arrives from hanging the run.
  while (f.screen->Flow().Stores().size() != 300 && std::chrono::steady_clock::now() < until) {
    f.Frame();
  }
  // The loop also ends on the time limit, so the size is checked again; stopping here avoids
  // reporting the time of a shorter list under this name.
  if (f.screen->Flow().Stores().size() != 300) std::abort();
  for (auto _ : state) f.Frame();
}
BENCHMARK(BM_StoreStepFrame300)->Unit(benchmark::kMillisecond);

}  // namespace
