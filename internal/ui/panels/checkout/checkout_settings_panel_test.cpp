/*
 * Drives the settings page frame by frame over a real TOML file and checks what the switch shows,
 * what reaches the file and what is said when a write fails. Each page writes through held_, which
 * wraps cfg_, so a test can park a write or list the writes asked for, and still read the value in
 * force from cfg_. Frame drains the queued frame tasks before laying the page out, so an answered
 * write is seen by the frame that follows. Click draws without waiting for the write, while Flip
 * also settles; a test that needs several writes queued must use Click.
 */
#include "internal/ui/panels/checkout/checkout_settings_panel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/base/matchers.h"
#include "internal/config/held_provider_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::checkout::checkout_settings_panel_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::IsOk;
using ::viza::testing::Eventually;

// The page over a real configuration file whose checkout section has no
// service type key.
class CheckoutSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's file;
    // remove_all then clears what an earlier run with the same id left.
    dir_ = fs::temp_directory_path() /
           ("viza-checkout-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "viza.toml").string();
    // The section is present but empty, so a page's first read meets a missing key rather than a
    // stored value.
    std::ofstream(path_) << "[app]\nlog_level = \"info\"\n\n[checkout]\n";
    auto p = config::LoadFrom(path_);
    ASSERT_THAT(p, IsOk());
    // LoadFrom hands out a base pointer; the cast gives null for another kind of provider, and the
    // assertion in SetUp then keeps the test body from running.
    cfg_ = std::dynamic_pointer_cast<config::LayeredProvider>(*p);
    ASSERT_NE(cfg_, nullptr);
    // Shares cfg_ instead of loading the file again, so what is written through held_ can be read
    // back from cfg_.
    held_ = std::make_shared<config::testing::HeldProvider>(cfg_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Frame(CheckoutSettingsPanel& p) {
    frame_.Drain();
    fr_.Frame([&](gui::Context& ctx) { return p.Layout(ctx, th_); });
  }
  // Until the flips made so far are written and answered.
  void Settle(CheckoutSettingsPanel& p) {
    // No frame is drawn during the wait, so the condition drains the queue itself. The result of
    // Eventually is dropped here because the check below reports a timeout.
    Eventually(
        [&] {
          frame_.Drain();
          return !p.Writing();
        },
        60s, 1ms);
    EXPECT_FALSE(p.Writing()) << "a flip is still not written";
    Frame(p);
  }
  // The switch's track, the one 44-dp rounded fill of the page.
  gui::PointF Switch() const {
    // Finds the switch by shape in the last drawn frame, so a frame must have been drawn first. A
    // track from x 800 to 844 is 44 wide and gives 822 as the place to press.
    for (const auto& f : fr_.Fills()) {
      if (f.Kind == gui::ShapeKind::kRoundedRect && f.Bounds.Dx() == 44 && f.Bounds.Dy() < 30) {
        return {(f.Bounds.Min.X + f.Bounds.Max.X) / 2, (f.Bounds.Min.Y + f.Bounds.Max.Y) / 2};
      }
    }
    // ADD_FAILURE does not stop the test: the caller goes on with the point (0, 0).
    ADD_FAILURE() << "no switch";
    return {};
  }
  void Click(CheckoutSettingsPanel& p) {
    // Two frames, so that what changes while the first one handles the press is drawn by the
    // second.
    fr_.Click(Switch());
    Frame(p);
    Frame(p);
  }
  void Flip(CheckoutSettingsPanel& p) {
    Click(p);
    Settle(p);
  }
  // Opens the file anew on each call; a file that cannot be opened gives an empty string.
  std::string Slurp() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<config::LayeredProvider> cfg_;
  std::shared_ptr<config::testing::HeldProvider> held_;
  // The page keeps references to this and to the provider. It is a local of each test body, so it
  // is gone before these members are.
  gui::QueuedFrame frame_;
  viza::testing::LogCapture log_;
  gui::testing::FrameRunner fr_{{900, 600}};
  gui::Theme th_ = components::KitTheme(false);
};

TEST_F(CheckoutSettingsTest, AMissingKeyShowsOnAndEachFlipIsWritten) {
  CheckoutSettingsPanel page(held_.get(), frame_, log_.Logger());
  EXPECT_EQ(page.ID(), "checkout_settings");
  EXPECT_EQ(page.Title(), "Checkout Settings");
  Frame(page);
  EXPECT_TRUE(page.ServiceTypeShown());
  const auto title = components::TextsOf(fr_, "Checkout Settings");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].Weight, 600);
  EXPECT_EQ(components::TextsOf(fr_, "Service type picker").size(), 1u);

  Flip(page);
  EXPECT_FALSE(page.ServiceTypeShown());
  // Asked of cfg_, not of the page: the switch could show off without the value being in force.
  EXPECT_FALSE(cfg_->GetBool(std::string(kKeyServiceTypeEnabled)));
  const std::string text = Slurp();
  const size_t section = text.find("[checkout]");
  const size_t line = text.find("service_type_enabled = false");
  ASSERT_NE(section, std::string::npos);
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_GT(line, section);
  // When no section follows, find gives npos, the largest size_t, and the comparison still holds.
  EXPECT_LT(line, text.find("\n[", section + 1)) << "the key is in the checkout section";

  Flip(page);
  // Loaded afresh from disk, so the value cannot come from the first provider's memory.
  auto again = config::LoadFrom(path_);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE((*again)->GetBool(std::string(kKeyServiceTypeEnabled)));
}

// The list's scrollbar is drawn over its right edge: the switch keeps clear.
TEST_F(CheckoutSettingsTest, TheSwitchKeepsClearOfTheScrollbar) {
  CheckoutSettingsPanel page(held_.get(), frame_, log_.Logger());
  Frame(page);
  std::optional<gui::RectF> list;
  for (const auto& a : fr_.Areas()) {
    // The list is known by its taking vertical scroll; were there several such areas, the last
    // would be used.
    if ((a.Filters & gui::kTakeScrollY) != 0) list = a.Bounds;
  }
  ASSERT_TRUE(list.has_value()) << "no scrolling list";
  int controls = 0;
  for (const auto& a : fr_.Areas()) {
    // Leaves out areas that take no press, and the scrolling list itself, which reaches under its
    // own scrollbar.
    if ((a.Filters & gui::kTakePress) == 0 || (a.Filters & gui::kTakeScrollY) != 0) continue;
    ++controls;
    EXPECT_LE(a.Bounds.Max.X, list->Max.X - gui::kScrollbarGutterDp)
        << "a control at " << a.Bounds.Min.X << "," << a.Bounds.Min.Y << " ends at "
        << a.Bounds.Max.X << ", under the scrollbar of a list ending at " << list->Max.X;
  }
  // Without this the loop would pass on a page that drew no control.
  EXPECT_GT(controls, 0);
}

TEST_F(CheckoutSettingsTest, TheKeyIsReadOnceOnTheFirstFrame) {
  CheckoutSettingsPanel page(held_.get(), frame_, log_.Logger());
  Frame(page);
  // Set behind the page's back after its first frame; the page must go on showing the value it
  // read then.
  ASSERT_THAT(cfg_->Set(std::string(kKeyServiceTypeEnabled), false), IsOk());
  Frame(page);
  EXPECT_TRUE(page.ServiceTypeShown());
}

TEST_F(CheckoutSettingsTest, AFailedWriteShowsTheValueInForceAndWhy) {
  CheckoutSettingsPanel page(held_.get(), frame_, log_.Logger());
  Frame(page);
  // With its directory gone the file cannot be written. The switch goes from on to off, the write
  // fails, and it must come back to on.
  fs::remove_all(dir_);
  Flip(page);
  EXPECT_TRUE(page.ServiceTypeShown()) << "the switch shows a value not in force";
  EXPECT_TRUE(cfg_->GetBool(std::string(kKeyServiceTypeEnabled)));
  // rfind with position 0 can match only at the start, so 0 means that the text begins with the
  // prefix.
  EXPECT_EQ(page.WriteError().rfind("Not saved: ", 0), 0u) << page.WriteError();
  EXPECT_EQ(components::TextsOf(fr_, page.WriteError()).size(), 1u) << "shown under the switch";
  const auto logged = log_.Named("action failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "WARN");
  EXPECT_EQ(logged[0]["subject"], std::string(kKeyServiceTypeEnabled));

  // The directory alone is enough for the next write to work. The switch was put back to on, so
  // this one flip ends at off and clears the earlier message.
  fs::create_directories(dir_);
  Flip(page);
  EXPECT_FALSE(page.ServiceTypeShown());
  EXPECT_EQ(page.WriteError(), "");
  EXPECT_FALSE(cfg_->GetBool(std::string(kKeyServiceTypeEnabled)));
}

// Off the frame, one write per flip in order; the last flip is what stays.
TEST_F(CheckoutSettingsTest, FlipsAreWrittenOffTheFrameInOrder) {
  CheckoutSettingsPanel page(held_.get(), frame_, log_.Logger());
  Frame(page);
  held_->Hold();
  Click(page);
  Click(page);
  Click(page);
  // Three flips are made but a single write waits in the provider: the next is not handed over
  // until the one before it is answered.
  ASSERT_TRUE(Eventually([&] { return held_->Waiting() == 1; }, 60s, 1ms));
  EXPECT_FALSE(page.ServiceTypeShown()) << "the frame drew three flips while a write was held";
  held_->Release();
  Settle(page);
  // From on, the flips give off, on, off. The final value alone would look the same had only one
  // write been made, so the whole list is compared.
  EXPECT_EQ(held_->Asked(), (std::vector<std::string>{"checkout.service_type_enabled=false",
                                                      "checkout.service_type_enabled=true",
                                                      "checkout.service_type_enabled=false"}));
  auto again = config::LoadFrom(path_);
  ASSERT_THAT(again, IsOk());
  EXPECT_FALSE((*again)->GetBool(std::string(kKeyServiceTypeEnabled)));
}

// With no provider the switch starts at off, so one flip turns it on: it still moves although
// there is nowhere to write.
TEST_F(CheckoutSettingsTest, WithoutAProviderTheSwitchIsOffAndNothingIsWritten) {
  CheckoutSettingsPanel page(nullptr, frame_, log_.Logger());
  Frame(page);
  EXPECT_FALSE(page.ServiceTypeShown());
  Flip(page);
  EXPECT_TRUE(page.ServiceTypeShown());
  EXPECT_TRUE(cfg_->GetBool(std::string(kKeyServiceTypeEnabled)));
  EXPECT_FALSE(page.Writing());
  EXPECT_TRUE(log_.Named("action failed").empty());
}

}  // namespace
}  // namespace viza::ui::checkout::checkout_settings_panel_test
