// What the job screens' tests stand on: a migrated SQLite file in a
// temporary folder, the printer and job repositories, a one-worker bus, a
// label spooler that stores jobs without printing them, the print activity
// ledger over a driver of the test's choice, and a frame runner.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/secret.h"
#include "internal/base/task.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/activity_ledger.h"
#include "internal/modules/print/drivers/win_print_driver.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/model/label_payload.h"
#include "internal/modules/print/printer.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/fakecloud.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::print::jobs_fixture {

namespace fs = std::filesystem;
namespace vp = viza::print;
using namespace std::chrono_literals;
using base::testing::IsOk;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("viza-jobs-" + std::to_string(::getpid()) + "-" +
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
    bus_ = events::NewInMemoryBus(1, 256, log_.Logger());
    ASSERT_THAT(bus_->Start(), IsOk());
    cfg_ = config::NewProvider("");
    spooler_ = std::make_unique<vp::Spooler>(*jobs_, *printers_, nullptr, nullptr, bus_.get(),
                                             log_.Logger(), vp::SpoolerConfig{});
  }

  void TearDown() override {
    if (holder_.joinable()) holder_.join();
    StopPanels();
    frame_.Close();
    spooler_.reset();
    ledgerAdapter_.reset();
    ledger_.reset();
    if (module_) {
      EXPECT_THAT(module_->Stop(ctx_), IsOk());
      module_.reset();
    }
    bus_->Stop();
    labelHost_.reset();
    cloud_.reset();
    if (db_) {
      EXPECT_THAT(db_->Close(), IsOk());
    }
    base::secret::SetKeyFileForTesting("");
    fs::remove_all(dir_);
  }

  // Each test's screens end here, before the services go.
  virtual void StopPanels() {}

  // The ledger over `driver`, attached to the label spooler.
  void MakeLedger(vp::drivers::PrinterDriver& driver) {
    ledger_ = std::make_unique<vp::Activity>(*db_, driver, nullptr, clock_, log_.Logger());
    ledgerAdapter_ = std::make_unique<vp::ActivityLedger>(*ledger_);
    spooler_->SetActivity(ledgerAdapter_.get());
  }

  // A cloud link module over the fake cloud, paired or not.
  void MakeModule(bool paired) {
    cloud_ = testing::fakecloud::FakeCloud::Start();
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
    cloud_->IssueDeviceTokens("dev-1", "acc-1", "ref-1");
  }

  std::string AddPrinter(const std::string& name, const std::string& address,
                         const std::string& type = "label") {
    vp::Printer p;
    p.Name = name;
    p.Driver = "os_driver";
    p.Address = address;
    p.Type = type;
    p.LabelWidthMM = 100;
    p.LabelHeightMM = 150;
    p.DPI = 203;
    p.DefaultLayout = "column";
    p.Status = "online";
    EXPECT_THAT(printers_->Save(ctx_, p), IsOk());
    return p.ID;
  }

  // A label job stored as it stands, created `age` ago.
  vp::PrintJob SaveJob(const std::string& status, int copies = 1, std::chrono::seconds age = 0s,
                       const std::string& product = "Honey") {
    if (printerID_.empty()) printerID_ = AddPrinter("Label", "label-queue");
    vp::PrintJob j;
    j.IdempotencyKey = "key-" + std::to_string(++keys_);
    j.PrinterID = printerID_;
    j.Status = status;
    vp::LabelPayload payload;
    payload.ProductName = product;
    j.Payload = vp::MarshalLabelPayload(payload).value();
    j.LabelSpec = vp::MarshalLabelSpec(vp::LabelSpec{60, 40, 203, "column"}).value();
    j.Copies = copies;
    j.MaxRetries = 3;
    EXPECT_THAT(jobs_->Save(ctx_, j), IsOk());
    // Save stores every new job as pending.
    Exec("UPDATE print_jobs SET status = '" + status + "', created_at = '" +
         base::FormatRFC3339(clock_.Now() - age, base::TimeFraction::kMillis) + "' WHERE id = '" +
         j.ID + "'");
    return j;
  }

  // Takes the database in a transaction until release is raised, so the
  // screens' writes wait; returns once it is held.
  void HoldStore(base::Signal& release) {
    base::Signal holding;
    holder_ = std::jthread([this, &release, &holding] {
      EXPECT_THAT(db_->Tx(base::Background(),
                          [&](store::TxHandle&) -> base::Status {
                            holding.Raise();
                            release.Wait();
                            return {};
                          }),
                  IsOk());
    });
    holding.Wait();
  }

  void Exec(const std::string& sql) { EXPECT_THAT(db_->Exec(ctx_, sql), IsOk()) << sql; }
  std::string Col(const std::string& sql) {
    std::string v;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(v), IsOk()) << sql;
    return v;
  }
  int Count(const std::string& sql) {
    int64_t v = -1;
    EXPECT_THAT(db_->QueryRow(ctx_, sql).Scan(v), IsOk()) << sql;
    return int(v);
  }

  gui::Dimensions Frame(const std::function<gui::Dimensions(gui::Context&)>& layout) {
    frame_.Drain();
    return fr_.Frame([&](gui::Context& ctx) { return layout(ctx); });
  }
  // Frames until pred holds (the screens' tasks run on their own threads;
  // a loaded machine under the sanitizers is slow).
  bool Until(const std::function<gui::Dimensions(gui::Context&)>& layout,
             const std::function<bool()>& pred) {
    return viza::testing::Eventually(
        [&] {
          Frame(layout);
          return pred();
        },
        120s, 2ms);
  }
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  bool HasTextPart(const std::string& s) const {
    for (const auto& t : fr_.Texts()) {
      if (t.Text.find(s) != std::string::npos) return true;
    }
    return false;
  }
  gui::Color TextColor(const std::string& s) const {
    auto all = components::TextsOf(fr_, s);
    return all.empty() ? gui::Color{} : all.front().Color;
  }
  // Clicks the middle of the first text run reading s.
  void ClickText(const std::string& s, int nth = 0) {
    auto all = components::TextsOf(fr_, s);
    ASSERT_GT(int(all.size()), nth) << "no text " << s;
    const gui::RectF b = all[std::size_t(nth)].Bounds;
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
  }

  base::Context ctx_ = base::Background();
  std::jthread holder_;
  fs::path dir_;
  std::shared_ptr<store::Store> db_;
  std::unique_ptr<vp::PrinterRepo> printers_;
  std::unique_ptr<vp::JobRepo> jobs_;
  viza::testing::LogCapture log_;
  std::shared_ptr<events::InMemoryBus> bus_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::unique_ptr<vp::Spooler> spooler_;
  std::unique_ptr<vp::Activity> ledger_;
  std::unique_ptr<vp::ActivityLedger> ledgerAdapter_;
  std::unique_ptr<testing::fakecloud::FakeCloud> cloud_;
  std::unique_ptr<testing::fakecloud::FakeCloud> labelHost_;
  std::shared_ptr<connect::Module> module_;
  // The printer of the jobs SaveJob stores; one is added when empty.
  std::string printerID_;
  int keys_ = 0;
  base::FakeClock clock_{base::Now()};
  gui::QueuedFrame frame_;
  // The rows at which the last frame's input areas start: a status that
  // pushes the page down changes them; a button that comes or goes in a
  // row does not.
  std::set<float> AreaTops() const {
    std::set<float> out;
    for (const auto& a : fr_.Areas()) out.insert(a.Bounds.Min.Y);
    return out;
  }
  gui::testing::FrameRunner fr_{{1400, 1000}};
  gui::Theme th_ = components::KitTheme(false);
};

}  // namespace viza::ui::print::jobs_fixture
