// The Print Label screen's test fixture, shared by its test files.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/print/render/renderer.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/print/label_panel.h"

namespace viza::ui::print::label_panel_fixture {

namespace fs = std::filesystem;
namespace vp = viza::print;
using namespace std::chrono_literals;
using base::testing::IsOk;
using testing::fakecloud::FakeCloud;
using testing::fakecloud::Reply;

// A migrated store in a temporary folder, the printer and job repositories,
// a one-worker bus (events arrive in order), the embedded-font renderer, an
// in-memory configuration and a panel over them drawn by a frame runner.
class LabelPanelTest : public ::testing::Test {
 protected:
  // Later steps build on earlier ones: the repositories need a migrated store, the spooler needs
  // the repositories, the renderer and the bus. An ASSERT that fails returns from here at once and
  // leaves the remaining members null.
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time in separate folders. A
    // folder left by an earlier run under the same name is emptied first.
    dir_ = fs::temp_directory_path() /
           ("viza-label-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base::secret::SetKeyFileForTesting((dir_ / "secret.key").string());
    auto opened = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(opened, IsOk());
    db_ = std::shared_ptr<store::Store>(std::move(opened).value());
    ASSERT_THAT(store::RunMigrations(ctx_, *db_), IsOk());
    printers_ = std::make_unique<vp::PrinterRepo>(*db_);
    jobs_ = std::make_unique<vp::JobRepo>(*db_);
    bus_ = events::NewInMemoryBus(1, 64, log_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    auto r = vp::NewRenderer();
    ASSERT_THAT(r, IsOk());
    renderer_ = std::move(r).value();
    cfg_ = config::NewProvider("");
    // A queue that stores jobs but is not started: the test plays the events.
    spooler_ = std::make_unique<vp::Spooler>(*jobs_, *printers_, nullptr, renderer_.get(),
                                             bus_.get(), log_.Logger(), vp::SpoolerConfig{});
  }

  // Takes things down from the user to the used: the panel holds plain pointers to the spooler,
  // renderer and bus, and the module was given the bus and the store. The folder goes last, after
  // the store in it is closed.
  void TearDown() override {
    panel_.reset();
    frame_.Close();
    spooler_.reset();
    if (module_) {
      EXPECT_THAT(module_->Stop(ctx_), IsOk());
      module_.reset();
    }
    bus_->Stop();
    cloud_.reset();
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    base::secret::SetKeyFileForTesting("");
    fs::remove_all(dir_);
  }

  // Call it after MakeModule when the test needs a cloud link, since the panel is given module_ as
  // it is now. With a panel already present, the new one is built before the old one is destroyed;
  // a test that minds this resets panel_ first.
  void MakePanel(LabelPanelOptions opts = {}) {
    if (!opts.Clock) opts.Clock = &clock_;
    panel_ = std::make_unique<LabelPanel>(spooler_.get(), *printers_, renderer_.get(), bus_.get(),
                                          frame_, log_.Logger(), module_, cfg_, std::move(opts));
  }

  // A cloud link module over the fake cloud, paired or not.
  void MakeModule(bool paired) {
    // The fake cloud starts first because its address must be in the configuration before Init
    // receives the "connect" part of it.
    cloud_ = FakeCloud::Start();
    ASSERT_THAT(cfg_->Set("connect.base_url", cloud_->BaseURL()), IsOk());
    module_ = std::make_shared<connect::Module>();
    ASSERT_THAT(module_->Init(ctx_, core::ModuleDeps{.Store = db_,
                                                     .EventBus = bus_,
                                                     .Config = cfg_->Sub("connect"),
                                                     .Logger = log_.Logger(),
                                                     .DeviceID = "cfg-dev",
                                                     .AppVersion = "1.2.3"}),
                IsOk());
    if (!paired) return;
    // Through the module's own credentials, as pairing does.
    connect::AuthStore& auth = module_->AuthStore();
    ASSERT_THAT(auth.Save(ctx_, {"dev-1", "42", "acc-1", "ref-1", base::Now() + 1h, base::Now()}),
                IsOk());
    // The fake cloud gets the same device and token strings that were just saved in the store, so
    // the two sides agree on the pairing.
    cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
  }

  // Returns the ID that Save put into p, as none is set here. The save is checked with EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  std::string AddPrinter(const std::string& name, double w = 60, double h = 40,
                         const std::string& address = "queue") {
    vp::Printer p;
    p.Name = name;
    p.Driver = "os_driver";
    p.Address = address;
    p.Type = "label";
    p.LabelWidthMM = w;
    p.LabelHeightMM = h;
    p.DPI = 203;
    p.DefaultLayout = "column";
    p.Status = "unknown";
    EXPECT_THAT(printers_->Save(ctx_, p), IsOk());
    return p.ID;
  }

  // Work that other threads posted to the frame runs before the layout, so the frame drawn already
  // shows its result.
  gui::Dimensions Frame() {
    frame_.Drain();
    return fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Frames, on the frame runner's clock standing still, until pred holds
  // (tasks of the panel finish on their own threads).
  bool Until(const std::function<bool()>& pred) {
    // The 30 seconds are real time. pred runs on the test's thread after each frame, so it may
    // read the panel and the drawn text without a lock.
    return viza::testing::Eventually(
        [&] {
          Frame();
          return pred();
        },
        30s, 1ms);
  }
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  // Aims at the middle of the text as the last frame drew it, so the text must be on screen
  // already: edges at 10 and 30 give a click at 20. The frame afterwards lets the panel act on the
  // click.
  void ClickText(const std::string& s) {
    gui::RectF b = components::TextBounds(fr_, s);
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
    Frame();
  }
  void Fill(const std::string& name, const std::string& price) {
    panel_->Widgets().productName.Editor.SetText(name);
    panel_->Widgets().price.Editor.SetText(price);
  }
  // Steps the copies up with the stepper's "+".
  void SetCopies(int n) {
    // Draws first so that "+" is found where it is now. Going from 1 to 3 takes two clicks; the
    // limit of 1000 ends the loop if the stepper stops short, and a value already above n fails
    // the check.
    Frame();
    for (int i = 0; i < 1000 && panel_->Widgets().copyStepper.Value < n; ++i) ClickText("+");
    ASSERT_EQ(panel_->Widgets().copyStepper.Value, n);
  }
  // Clicks "Print", past the last press's double-click time, and waits for
  // the print task's answer.
  void Print() {
    fr_.Advance(gui::kDoubleClick);
    Frame();
    ClickText("Print");
    ASSERT_TRUE(Until([&] { return !panel_->printing(); }));
  }
  // Reads one value as text, so a count is compared with "2" and not with 2. Use Nullable for a
  // column that can be NULL.
  std::string Col(const std::string& sql) {
    std::string v;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(v), IsOk());
    return v;
  }
  // A column that may be NULL, read as "<null>".
  std::string Nullable(const std::string& sql) {
    std::optional<std::string> v;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(v), IsOk());
    return v.value_or("<null>");
  }
  void Exec(const std::string& sql) { ASSERT_THAT(db_->Exec(ctx_, sql), IsOk()); }
  // The topic and the event's Status come from the same argument and so cannot disagree. Handlers
  // run on the bus's worker, so wait with Until before checking what the event did.
  void Publish(std::string_view status, std::string id, int attempts = 0, std::string err = "") {
    vp::PrintJobEvent ev;
    ev.JobID = std::move(id);
    ev.Status = std::string(status);
    ev.Attempts = attempts;
    ev.Error = std::move(err);
    ASSERT_THAT(bus_->Publish(ctx_, vp::PrintJobTopic(status), ev), IsOk());
  }

  base::Context ctx_ = base::Background();
  fs::path dir_;
  std::shared_ptr<store::Store> db_;
  std::unique_ptr<vp::PrinterRepo> printers_;
  std::unique_ptr<vp::JobRepo> jobs_;
  viza::testing::LogCapture log_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::unique_ptr<vp::Renderer> renderer_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::unique_ptr<vp::Spooler> spooler_;
  std::unique_ptr<FakeCloud> cloud_;
  // Null until MakeModule runs, which is how a test gets a panel without a cloud link.
  std::shared_ptr<connect::Module> module_;
  // 2 June 2025, 10:00 UTC.
  base::FakeClock clock_{base::Time(std::chrono::sys_days(std::chrono::year{2025} / 6 / 2) + 10h)};
  gui::QueuedFrame frame_;
  // Keeps a time of its own, apart from clock_: the preview's wait and the double-click time go by
  // fr_.Advance, the panel's dates and print keys by clock_.
  gui::testing::FrameRunner fr_{{1400, 1000}};
  gui::Theme th_ = components::KitTheme(false);
  std::unique_ptr<LabelPanel> panel_;
};

}  // namespace viza::ui::print::label_panel_fixture
