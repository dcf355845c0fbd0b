// The window's own screens behind the small interfaces the frame draws
// through: the mode chooser, the pairing screen and the incoming-orders
// banner, each built over its real module.
//
// Thread-safety: as the screens they wrap (Layout on the frame task).
#pragma once

#include <memory>

#include "cmd/brisko-viza/app_window.h"
#include "internal/ui/incoming_banner.h"
#include "internal/ui/mode_screen.h"
#include "internal/ui/splash_screen.h"

namespace viza::entry {

class ModeScreenChooser final : public ModeChooser {
 public:
  explicit ModeScreenChooser(std::unique_ptr<ui::ModeScreen> s) : s_(std::move(s)) {}
  std::optional<ui::AppMode> TakeChoice() override {
    ui::AppMode m = s_->Chosen();
    if (m.empty()) return std::nullopt;
    return m;
  }
  void Reset() override { s_->Reset(); }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override {
    return s_->Layout(ctx, th);
  }

 private:
  std::unique_ptr<ui::ModeScreen> s_;
};

class SplashFullScreen final : public FullScreen {
 public:
  explicit SplashFullScreen(std::unique_ptr<ui::SplashScreen> s) : s_(std::move(s)) {}
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override {
    return s_->Layout(ctx, th);
  }

 private:
  std::unique_ptr<ui::SplashScreen> s_;
};

class IncomingBannerView final : public BannerView {
 public:
  explicit IncomingBannerView(std::unique_ptr<ui::IncomingBanner> b) : b_(std::move(b)) {}
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override {
    return b_->Layout(ctx, th);
  }
  ui::IncomingBanner& Banner() { return *b_; }

 private:
  std::unique_ptr<ui::IncomingBanner> b_;
};

}  // namespace viza::entry
