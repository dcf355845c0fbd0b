// The payment overlay in a real X window on this binary's own Xvfb server, in
// both themes: the customer results with a credit line, the create form, the
// payment step offline and the confirm step with its station rows, and the
// scan checkout's QR card and till collection, checked at pixels (the QR
// decoded) and kept as screenshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/fileutil.h"
#include "internal/base/image/image.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/checkout/scan_fixture_test.h"

namespace viza::ui::checkout::payment_flow_window_test {
namespace {

namespace fs = std::filesystem;
namespace co = ::viza::checkout;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;

constexpr const char* kTitle = "Payment overlay";

bool Near(std::uint32_t px, gui::Color c) {
  auto d = [](int a, int b) { return std::abs(a - b) <= 3; };
  return d(int(px >> 24 & 0xFF), c.R) && d(int(px >> 16 & 0xFF), c.G) &&
         d(int(px >> 8 & 0xFF), c.B);
}

// A colour laid over `bg` at its own alpha, as the painter blends it.
gui::Color Over(gui::Color bg, gui::Color c) {
  auto ch = [&](int b, int f) { return std::uint8_t((b * (255 - c.A) + f * c.A) / 255); };
  return gui::Color{ch(bg.R, c.R), ch(bg.G, c.G), ch(bg.B, c.B), 255};
}

int CountNear(const base::Image& img, gui::Color c) {
  int n = 0;
  for (int y = 0; y < img.height; y += 2) {
    for (int x = 0; x < img.width; x += 2) n += Near(img.At(x, y), c) ? 1 : 0;
  }
  return n;
}

class PaymentFlowWindowTest : public PaymentFixture {
 protected:
  void TearDown() override {
    window_.reset();
    PaymentFixture::TearDown();
  }
  bool Pump(const std::function<bool()>& pred, gui::Duration bound = 10s) {
    // The overlay's answers come on its own frame, run here between events.
    return XvfbApp().ProcessEventsUntil(
        [&] {
          frame_.Drain();
          return pred();
        },
        bound);
  }
  // Draws a fresh frame and keeps it as `name`-`mode`.png.
  base::Image Shot(const std::string& name, const std::string& mode) {
    window_->Invalidate();
    const std::uint64_t frames = window_->Frames();
    EXPECT_TRUE(Pump([&] { return window_->Frames() > frames; }));
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path dir = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    EXPECT_THAT(
        gui::testing::WriteWindowPNG(*window_, (dir / (name + "-" + mode + ".png")).string()),
        IsOk());
    auto shot = gui::testing::GrabWindow(*window_);
    EXPECT_THAT(shot, IsOk());
    return shot.ok() ? *shot : base::Image{};
  }
  std::shared_ptr<gui::Window> window_;
};

TEST_F(PaymentFlowWindowTest, StepsInEachTheme) {
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    auto bt = NewBriskoTheme(mode);
    ASSERT_THAT(bt, IsOk());
    const gui::Theme& theme = *bt->Theme;
    const components::Palette pal = components::PaletteFor(theme);
    online_ = true;
    reach_->Observe(true);
    if (cart_.IsEmpty()) {
      ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), IsOk());
      ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), IsOk());
    }
    flow_.reset();
    Build();
    window_ = gui::Window::New(
        XvfbApp(), gui::WindowOptions{.Title = kTitle, .Size = {520, 900}, .Background = theme.Bg},
        [this, &theme](gui::Context& ctx) {
          if (flow_) flow_->Layout(ctx, theme);
        },
        nullptr);

    // The results, one of them with store credit.
    flow_->Start();
    SettleActions();
    flow_->customerField().Editor.SetText("0");
    flow_->triggerCustomerSearch("0");
    SettleActions();
    ASSERT_EQ(flow_->snapshotCustomerStep().Results.size(), 2u);
    base::Image results = Shot("payment-customers", mode);
    EXPECT_GT(CountNear(results, pal.Surface), 20000);
    EXPECT_GT(CountNear(results, components::RaisedRowBg(theme)), 2000);
    EXPECT_GT(CountNear(results, components::Success), 5);

    // The create form with its error line.
    flow_->handleClicks({.ShowCreate = true});
    flow_->createPhoneField().Editor.SetText(" ");
    flow_->handleClicks({.CreateSubmit = true});
    base::Image form = Shot("payment-create-form", mode);
    EXPECT_GT(CountNear(form, components::Danger), 5);
    EXPECT_GT(CountNear(form, components::Accent), 500);
    flow_->handleClicks({.CustomerBack = true});

    // The payment step offline.
    online_ = false;
    reach_->Observe(false);
    flow_->handleClicks({.Anonymous = true});
    base::Image offline = Shot("payment-offline", mode);
    const components::ToneColors warn = components::WarningColors(theme);
    EXPECT_GT(CountNear(offline, Over(Over(pal.Surface, warn.Border), warn.Fill)), 3000);

    // The confirm step with the strip of its two station rows.
    online_ = true;
    reach_->Observe(true);
    flow_->methodField(0).Editor.SetText("100");
    flow_->handleClicks({.PlaceOrder = true});
    SettleActions();
    ASSERT_EQ(flow_->step(), StepConfirm);
    base::Image confirm = Shot("payment-confirm", mode);
    EXPECT_GT(CountNear(confirm, Over(pal.Surface, components::SuccessColors(theme).Fill)), 300);
    EXPECT_THAT(stripRows_, ::testing::SizeIs(2));

    window_->Close();
    ASSERT_TRUE(Pump([&] { return !window_->IsOpen(); }));
    flow_.reset();
  }
}

class ScanWindowTest : public ScanFixture {
 protected:
  void TearDown() override {
    window_.reset();
    ScanFixture::TearDown();
  }
  bool Pump(const std::function<bool()>& pred, gui::Duration bound = 10s) {
    // The overlay's answers come on its own frame, run here between events.
    return XvfbApp().ProcessEventsUntil(
        [&] {
          frame_.Drain();
          return pred();
        },
        bound);
  }
  // Draws a fresh frame and keeps it as `name`-`mode`.png; gives its path.
  std::string Shot(const std::string& name, const std::string& mode) {
    window_->Invalidate();
    const std::uint64_t frames = window_->Frames();
    EXPECT_TRUE(Pump([&] { return window_->Frames() > frames; }));
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    const fs::path dir =
        keep != nullptr && *keep != '\0' ? fs::path(keep) : fs::path(::testing::TempDir());
    const std::string path = (dir / (name + "-" + mode + ".png")).string();
    EXPECT_THAT(gui::testing::WriteWindowPNG(*window_, path), IsOk());
    return path;
  }
  std::string Decode(const std::string& png) {
    auto out =
        base::Run(base::Background(), base::ProcessSpec{.argv = {"zbarimg", "--raw", "-q", png}});
    EXPECT_THAT(out, IsOk());
    return out.ok() ? std::string(base::TrimASCIISpace(out->stdOut)) : std::string();
  }
  std::shared_ptr<gui::Window> window_;
};

TEST_F(ScanWindowTest, QRCardAndTillCollectionInEachTheme) {
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    auto bt = NewBriskoTheme(mode);
    ASSERT_THAT(bt, IsOk());
    const gui::Theme& theme = *bt->Theme;
    if (cart_.IsEmpty()) {
      ASSERT_THAT(cart_.AddItem(Product("p-k", "60.00")), IsOk());
      ASSERT_THAT(cart_.AddItem(Product("p-bar", "40.00")), IsOk());
    }
    flow_.reset();
    Build();
    window_ = gui::Window::New(
        XvfbApp(), gui::WindowOptions{.Title = kTitle, .Size = {520, 980}, .Background = theme.Bg},
        [this, &theme](gui::Context& ctx) {
          if (flow_) flow_->Layout(ctx, theme);
        },
        nullptr);
    flow_->Start();
    SettleActions();
    ASSERT_TRUE(Pump([&] { return Scan() && Scan()->qrReady; }));
    const std::string url = Scan()->session->TillURL;
    // Past the fade-in, the code on screen reads back as the till address.
    const auto shown = std::chrono::steady_clock::now() + 300ms;
    Pump([&] { return std::chrono::steady_clock::now() > shown; }, 1s);
    EXPECT_EQ(Decode(Shot("scan-qr", mode)), url);

    // Handed to the till: the collection screen.
    const std::string id = Scan()->session->ID;
    pay_->PatchSession(id, R"({"status":"cash_handoff","customer_name":"Ada Obi","revision":20})");
    Scan()->refresh();
    ASSERT_TRUE(Pump([&] { return flow_->step() == StepAppPayment; }));
    const std::string collection = Shot("scan-collection", mode);
    auto img = base::DecodeImage(*base::ReadFile(collection));
    ASSERT_THAT(img, IsOk());
    EXPECT_GT(CountNear(*img, components::Accent), 500);

    window_->Close();
    ASSERT_TRUE(Pump([&] { return !window_->IsOpen(); }));
    flow_.reset();
    // The next theme starts from an empty database row.
    ASSERT_THAT(co::PosPayRecoveryStore(db_.get(), state_).Clear(base::Background(), "7", "u1"),
                IsOk());
  }
}

}  // namespace
}  // namespace viza::ui::checkout::payment_flow_window_test
