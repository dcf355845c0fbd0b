#include "internal/ui/panels/scale/scale_panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/config/config.h"
#include "internal/modules/scale/registry.h"
#include "internal/testing/eventually.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::scale_screen::scale_panel_test {
namespace {

constexpr const char* kNotConnected =
    "The scale is not connected. Check its cable and the port below, then save.";

namespace fs = std::filesystem;
namespace sc = ::viza::scale;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
using base::testing::ErrorIs;
using base::testing::IsOk;

constexpr auto kBound = 20s;

// What the held protocols below let a test see and decide.
struct Hold {
  base::Signal entered;  // a held open or read has begun
  base::Signal release;  // a held open may finish
  base::Signal readDone;
  base::Status readEnd;  // how the held read's context ended; set before readDone
};
std::atomic<Hold*> gHold{nullptr};

// A scale that never answers: a read waits for its context.
class HeldReadDriver final : public sc::Driver {
 public:
  base::Status Close() override { return {}; }
  base::Status Read(const base::Context& ctx, sc::WeightReading*) override {
    Hold* h = gHold.load();
    h->entered.Raise();
    ctx.Wait();  // the screen's limit ends it at the latest
    h->readEnd = ctx.Err();
    h->readDone.Raise();
    return ctx.Err();
  }
  base::Status Stream(const base::Context& ctx, sc::ReadingChannel&) override { return ctx.Err(); }
  base::Status Tare() override { return {}; }
  base::Status Zero() override { return {}; }
};

// The program's registry, once per process: "test_held_open" builds its
// driver only once released (a port slow to open), "test_held_read" gives
// the driver above.
void RegisterHeldProtocols() {
  static base::Once once;
  once.Do([] {
    sc::DefaultRegistry().Register(
        "test_held_open", [](const sc::Config& cfg) -> base::Result<std::shared_ptr<sc::Driver>> {
          if (Hold* h = gHold.load()) {
            h->entered.Raise();
            h->release.WaitFor(30s);
          }
          return sc::NewMockDriverFromConfig(cfg);
        });
    sc::DefaultRegistry().Register(
        "test_held_read", [](const sc::Config&) -> base::Result<std::shared_ptr<sc::Driver>> {
          return std::shared_ptr<sc::Driver>(std::make_shared<HeldReadDriver>());
        });
  });
}

TEST(ScaleConfigFromTest, FormOverTheCurrentSettings) {
  sc::Config current;
  current.Baud = 19200;
  current.UnitOverride = "g";
  current.TareOffsetG = 7;
  struct Case {
    const char* name;
    ScaleForm form;
    bool ok;
    std::string protocol;
    double tare;
  } cases[] = {
      {"empty protocol is mock", {true, "", "COM3", "12.5"}, true, "mock", 12.5},
      {"protocol as typed", {false, "nci_7800", "", "0"}, true, "nci_7800", 0},
      {"empty tare is 0", {false, "mock", "", ""}, true, "mock", 0},
      {"not a number", {false, "mock", "", "abc"}, false, "", 0},
      {"blanks around", {false, "mock", "", " 5 "}, false, "", 0},
      {"not a number word", {false, "mock", "", "NaN"}, false, "", 0},
      {"too large", {false, "mock", "", "1e999"}, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sc::Config> got = scaleConfigFrom(c.form, current);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->Enabled, c.form.Enabled);
    EXPECT_EQ(got->Protocol, c.protocol);
    EXPECT_EQ(got->Port, c.form.Port);
    EXPECT_EQ(got->TareOffsetG, c.tare);
    // What the screen has no field for stays as it was.
    EXPECT_EQ(got->Baud, 19200);
    EXPECT_EQ(got->UnitOverride, "g");
  }
  EXPECT_EQ(parseNumber("0.512"), 0.512);
  EXPECT_EQ(parseNumber(""), std::nullopt);
  EXPECT_EQ(parseNumber("1e999"), std::nullopt);
}

// A real configuration file, the scale module over it and the screen drawn
// by a frame runner.
class ScalePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("viza-scale-panel-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "viza.toml").string();
    provider_ = config::NewProvider(path_);
  }
  void TearDown() override {
    panel_.reset();
    frame_.Close();
    module_.reset();
    gHold = nullptr;
    fs::remove_all(dir_);
  }
  void Make(PanelOptions opts = {}) {
    auto m = sc::Module::NewModule(provider_, log_.Logger());
    ASSERT_THAT(m, IsOk());
    module_ = *m;
    panel_ = std::make_unique<Panel>(module_, frame_, log_.Logger(), opts);
  }
  void Frame() {
    frame_.Drain();
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Frames until the running action has answered.
  void Settle() {
    Eventually(
        [&] {
          Frame();
          return !panel_->busy();
        },
        20s, 1ms);
    ASSERT_FALSE(panel_->busy());
    Frame();
  }
  void Press(const std::string& label) {
    auto all = components::TextsOf(fr_, label);
    ASSERT_EQ(all.size(), 1u) << label;
    const gui::RectF b = all[0].Bounds;
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
  }
  void Click(const std::string& label) {
    Frame();
    Press(label);
    Settle();
  }
  std::string File() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The banner's text and whether it shows in the danger tone's colour.
  std::string Banner() const {
    return panel_->lastError().empty() ? panel_->lastStatus() : panel_->lastError();
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<config::LayeredProvider> provider_;
  viza::testing::LogCapture log_;
  std::shared_ptr<sc::Module> module_;
  gui::QueuedFrame frame_;
  gui::testing::FrameRunner fr_{{1280, 900}};
  gui::Theme th_ = components::KitTheme(false);
  std::unique_ptr<Panel> panel_;
};

TEST_F(ScalePanelTest, FormIsFilledOnceFromTheSettings) {
  ASSERT_THAT(provider_->Set("scale.tare_offset_grams", 12.5), IsOk());
  Make();
  Frame();
  EXPECT_EQ(panel_->protocolEditor.Text(), "mock");
  EXPECT_EQ(panel_->tareGramsEditor.Text(), "12.5");
  EXPECT_EQ(panel_->manualUnitEditor.Text(), "kg");
  EXPECT_EQ(panel_->manualWeightField.Text(), "");
  EXPECT_TRUE(components::TextsOf(fr_, "Scale").size() >= 1);
  EXPECT_EQ(components::TextsOf(fr_, "Mock driver").size(), 1u);
  // A change made elsewhere does not reach the form.
  sc::Config other = module_->Config();
  other.TareOffsetG = 40;
  ASSERT_THAT(module_->SaveAndReconfigure(other), IsOk());
  Frame();
  EXPECT_EQ(panel_->tareGramsEditor.Text(), "12.5");
}

TEST_F(ScalePanelTest, TheEnabledSwitchIsNamedForScreenReaders) {
  Make();
  Frame();
  std::vector<std::string> switches;
  for (const auto& s : fr_.Semantics()) {
    if (s.Role == gui::Role::kSwitch) switches.push_back(s.Description);
  }
  EXPECT_THAT(switches, ::testing::ElementsAre("scale enabled"));
}

TEST_F(ScalePanelTest, SaveWritesTheFormAndKeepsBaudAndUnitOverride) {
  ASSERT_THAT(provider_->Set("scale.baud", int64_t(19200)), IsOk());
  ASSERT_THAT(provider_->Set("scale.unit_override", "g"), IsOk());
  Make();
  Frame();
  panel_->protocolEditor.SetText("");
  panel_->tareGramsEditor.SetText("");
  Click("Save scale settings");
  EXPECT_EQ(panel_->lastStatus(), "Saved (protocol=mock)");
  EXPECT_EQ(panel_->lastError(), "");
  EXPECT_EQ(provider_->GetString("scale.protocol"), "mock");
  EXPECT_EQ(provider_->GetInt("scale.baud"), 19200);
  EXPECT_EQ(provider_->GetString("scale.unit_override"), "g");
  EXPECT_NE(File().find("protocol = \"mock\""), std::string::npos) << File();
  ASSERT_EQ(log_.Named("scale config saved").size(), 1u);
  EXPECT_EQ(components::TextsOf(fr_, "Saved (protocol=mock)").size(), 1u);
}

TEST_F(ScalePanelTest, BadInputWritesNothing) {
  Make();
  Frame();
  const std::string before = File();
  struct Case {
    const char* tare;
    const char* weight;
    const char* button;
    std::string want;
  } cases[] = {
      {"abc", "", "Save scale settings", "Tare must be a number"},
      {" 5 ", "", "Save scale settings", "Tare must be a number"},
      {"0", "", "Set manual weight", "Weight must be a number"},
      {"0", "1e999", "Set manual weight", "Weight must be a number"},
      {"0", "heavy", "Set manual weight", "Weight must be a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.button) + " " + c.tare + "/" + c.weight);
    panel_->enabledToggle.Value = true;
    panel_->tareGramsEditor.SetText(c.tare);
    panel_->manualWeightField.SetText(c.weight);
    Click(c.button);
    EXPECT_EQ(panel_->lastError(), c.want);
    EXPECT_EQ(components::TextsOf(fr_, c.want).size(), 1u);
  }
  EXPECT_EQ(File(), before);
  EXPECT_FALSE(module_->Config().Enabled);
}

TEST_F(ScalePanelTest, MockManualWeightReadTareAndZero) {
  Make();
  Frame();
  panel_->manualWeightField.SetText("0.512");
  Click("Set manual weight");
  EXPECT_EQ(Banner(), "Manual weight set: 0.512 kg");
  Click("Test read");
  EXPECT_EQ(Banner(), "Read: 0.512 kg (stable)");
  Click("Tare");
  EXPECT_EQ(Banner(), "tare ok");
  Click("Test read");
  EXPECT_EQ(panel_->lastError(), "scale: reading not stable");
  EXPECT_EQ(panel_->lastStatus(), "tare ok");  // kept for when an action succeeds
  auto shown = components::TextsOf(fr_, "scale: reading not stable");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Color, components::ToneForeground(th_, components::ToneDanger));
  Click("Zero");
  EXPECT_EQ(Banner(), "zero ok");
  // An empty unit is kilograms; a unit is taken as typed.
  panel_->manualWeightField.SetText("2");
  panel_->manualUnitEditor.SetText("");
  Click("Set manual weight");
  EXPECT_EQ(Banner(), "Manual weight set: 2 kg");
}

TEST_F(ScalePanelTest, ProtocolsWithoutTheMock) {
  Make();
  Frame();
  // No driver knows it: refused, named, and the mock stays in use.
  panel_->protocolEditor.SetText("stone_age");
  Click("Save scale settings");
  EXPECT_NE(panel_->lastError().find("stone_age"), std::string::npos) << panel_->lastError();
  EXPECT_EQ(module_->Mode(), "mock");
  // A port that is no serial device: saved, and the scale is not configured.
  panel_->protocolEditor.SetText("nci_7800");
  panel_->portEditor.SetText((dir_ / "not-a-tty").string());
  panel_->enabledToggle.Value = true;
  Click("Save scale settings");
  EXPECT_EQ(Banner(), "Saved (protocol=nci_7800)");
  panel_->manualWeightField.SetText("1");
  Click("Set manual weight");
  // Staff read what to do; the driver's detail goes to the log.
  EXPECT_EQ(panel_->lastError(), kNotConnected);
  Click("Test read");
  EXPECT_EQ(panel_->lastError(), kNotConnected);
  Click("Zero");
  EXPECT_EQ(panel_->lastError(), kNotConnected);
  EXPECT_GE(log_.Named("scale not configured").size(), 3u);
}

// Unknown protocols at start leave the module without a driver; a unit is
// taken as typed.
TEST_F(ScalePanelTest, NoDriverAndUnitsAsTyped) {
  struct Step {
    const char* button;
    std::string want;
  };
  struct Case {
    const char* name;
    const char* protocol;  // in the file before the module starts
    const char* unit;
    std::vector<Step> steps;
  } cases[] = {
      {"no driver",
       "stone_age",
       "kg",
       {{"Test read", kNotConnected},
        {"Tare", kNotConnected},
        {"Zero", kNotConnected},
        {"Set manual weight", kNotConnected}}},
      {"unit stone",
       "mock",
       "stone",
       {{"Set manual weight", "Manual weight set: 2 stone"},
        {"Test read", "Read: 2 stone (stable)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.reset();
    module_.reset();
    ASSERT_THAT(provider_->Set("scale.protocol", c.protocol), IsOk());
    Make();
    Frame();
    const std::string before = File();
    panel_->manualWeightField.SetText("2");
    panel_->manualUnitEditor.SetText(c.unit);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.button);
      Click(s.button);
      EXPECT_EQ(Banner(), s.want);
    }
    EXPECT_EQ(File(), before);
  }
}

// The test read's limit hangs from the screen's context: Stop ends it, and
// its result is dropped.
TEST_F(ScalePanelTest, StopEndsATestRead) {
  RegisterHeldProtocols();
  Hold hold;
  gHold = &hold;
  ASSERT_THAT(provider_->Set("scale.protocol", "test_held_read"), IsOk());
  Make();
  Frame();
  Press("Test read");
  Frame();
  ASSERT_TRUE(hold.entered.WaitFor(kBound));
  const std::uint64_t posts = frame_.Invalidations();
  panel_->Stop();
  ASSERT_TRUE(hold.readDone.IsRaised());
  EXPECT_THAT(hold.readEnd, ErrorIs(base::kCanceled));
  Frame();
  EXPECT_EQ(frame_.Invalidations(), posts);
  EXPECT_EQ(Banner(), "");
}

// A save takes no context: Stop waits for it only so long, and the save
// then finishes alone, touching nothing of the screen (gone by then).
TEST_F(ScalePanelTest, StopLeavesAHeldSaveToFinishAlone) {
  RegisterHeldProtocols();
  Hold hold;
  gHold = &hold;
  Make({.StopWait = 1ms});
  Frame();
  panel_->protocolEditor.SetText("test_held_open");
  Press("Save scale settings");
  Frame();
  ASSERT_TRUE(hold.entered.WaitFor(kBound));
  const std::uint64_t posts = frame_.Invalidations();
  panel_->Stop();
  EXPECT_EQ(module_->Config().Protocol, "mock");  // Stop returned with the save held
  panel_.reset();
  hold.release.Raise();
  // The task lets go of the module once it has ended.
  ASSERT_TRUE(Eventually([&] { return module_.use_count() == 1; }, 20s, 1ms));
  EXPECT_EQ(module_->Config().Protocol, "test_held_open");
  EXPECT_EQ(provider_->GetString("scale.protocol"), "test_held_open");
  frame_.Drain();
  EXPECT_EQ(frame_.Invalidations(), posts);
}

TEST_F(ScalePanelTest, OneActionAtATime) {
  Make();
  Frame();
  // Both clicks land in one frame: the read starts, the tare is dropped.
  Press("Test read");
  Press("Tare");
  Settle();
  EXPECT_EQ(panel_->lastError(), "scale: reading not stable");
  EXPECT_EQ(panel_->lastStatus(), "");
}

TEST_F(ScalePanelTest, TheBannerCanBeScrolledIntoAShortWindow) {
  Make();
  Frame();
  Click("Test read");
  ASSERT_EQ(panel_->lastError(), "scale: reading not stable");
  fr_.Resize({1280, 480});
  Frame();
  auto below = [&] {
    auto shown = components::TextsOf(fr_, "scale: reading not stable");
    return shown.empty() || shown[0].Bounds.Max.Y > 480;
  };
  ASSERT_TRUE(below());
  for (int i = 0; i < 20 && below(); ++i) {
    fr_.Wheel({640, 300}, {0, 120});
    Frame();
  }
  EXPECT_FALSE(below());
}

TEST(ScalePanelNoModuleTest, SaysSo) {
  gui::QueuedFrame frame;
  Panel p(nullptr, frame, base::Logger());
  gui::testing::FrameRunner fr({800, 600});
  const gui::Theme th = components::KitTheme(true);
  fr.Frame([&](gui::Context& ctx) { return p.Layout(ctx, th); });
  EXPECT_EQ(components::TextsOf(fr, "Scale module not initialised.").size(), 1u);
  EXPECT_EQ(p.ID(), "scale");
  EXPECT_EQ(p.Title(), "Hardware → Scale");
}

}  // namespace
}  // namespace viza::ui::scale_screen::scale_panel_test
