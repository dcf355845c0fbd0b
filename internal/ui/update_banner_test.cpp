#include "internal/ui/update_banner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace viza::ui::update_banner_test {
namespace {

TEST(UpdateBanner, PercentAndDetail) {
  struct Case {
    double fraction;
    int percent;
  } cases[] = {{0, 0}, {0.42, 42}, {0.999, 99}, {1.0, 100}, {7, 100}, {-1, 0}, {std::nan(""), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fraction);
    UpdateBanner b;
    b.HandleUpdateAvailable("2.4.0", "48 MB");
    b.HandleDownloadProgress(c.fraction);
    EXPECT_EQ(b.UpdateState, UpdateBannerDownloading);
    EXPECT_EQ(b.Percent(), c.percent);
  }
  UpdateBanner b;
  b.HandleUpdateAvailable("2.4.0", "48 MB");
  EXPECT_EQ(b.Copy().Detail, "v2.4.0 \u2022 48 MB  \u2022  Preparing download\u2026");
  b.HandleDownloadProgress(0.42);
  EXPECT_EQ(b.Copy().Title, "Update available");
  EXPECT_EQ(b.Copy().Detail, "v2.4.0 \u2022 48 MB  \u2022  Downloading\u2026 42%");
  b.UpdateVersion.clear();
  EXPECT_EQ(b.Copy().Detail, "Downloading\u2026 42%");
  b.UpdateVersion = "2.4.0";
  b.UpdateFileSizeHuman.clear();
  EXPECT_EQ(b.Copy().Detail, "v2.4.0  \u2022  Downloading\u2026 42%");
}

TEST(UpdateBanner, EventTable) {
  UpdateBanner b;
  b.HandleDownloadProgress(0.5);
  EXPECT_EQ(b.UpdateState, UpdateBannerNone) << "progress alone does not show the banner";
  b.HandleUpdateAvailable("2.0", "1 MB");
  EXPECT_EQ(b.UpdateState, UpdateBannerAvailable);
  b.HandleUpdateReady("2.0", "1 MB");
  EXPECT_EQ(b.UpdateState, UpdateBannerReady);
  EXPECT_TRUE(b.UpdateReady);
  EXPECT_EQ(b.UpdateProgress, 1.0);
  b.HandleDownloadProgress(0.3);
  EXPECT_EQ(b.UpdateState, UpdateBannerReady) << "only the fraction changes";
  EXPECT_EQ(b.UpdateProgress, 0.3);

  struct Fail {
    const char* text;  // null: the payload was not text
    std::string detail;
    bool readyAfter;
  } fails[] = {
      {"checksum mismatch", "checksum mismatch", true},
      {"install failed: signature", "install failed: signature", false},
      {"", "Update download failed", true},
      {nullptr, "Update download failed", true},
  };
  for (const Fail& f : fails) {
    SCOPED_TRACE(f.detail);
    b.HandleUpdateReady("2.0", "1 MB");
    b.UpdateInstalling = true;
    std::string text = f.text ? f.text : "";
    b.HandleDownloadFailed(f.text ? &text : nullptr);
    EXPECT_EQ(b.UpdateState, UpdateBannerFailed);
    EXPECT_FALSE(b.UpdateInstalling);
    EXPECT_EQ(b.UpdateReady, f.readyAfter);
    const UpdateBannerCopy c = b.Copy();
    EXPECT_EQ(c.Title, "Update failed");
    EXPECT_EQ(c.Detail, f.detail);
    EXPECT_EQ(c.Color, kUpdateFailedColor);
    EXPECT_EQ(b.ButtonLabel(), "Retry");
  }
  // A new offer after a failure keeps the failed stage, with the error cleared.
  std::string err = "boom";
  b.HandleDownloadFailed(&err);
  b.HandleUpdateAvailable("2.1", "");
  EXPECT_EQ(b.UpdateState, UpdateBannerFailed);
  EXPECT_EQ(b.UpdateVersion, "2.1");
  EXPECT_EQ(b.Copy().Detail, "Update download failed");
}

TEST(UpdateBanner, ButtonsCountOnlyInTheirStage) {
  UpdateBanner b;
  int installs = 0, retries = 0;
  // The owner acts on a click that counts, as the window does.
  auto install = [&] {
    if (!b.ClickInstall()) return false;
    ++installs;
    b.BeginInstall();
    return true;
  };
  auto retry = [&] {
    if (!b.ClickRetry()) return false;
    ++retries;
    b.BeginRetry();
    return true;
  };
  EXPECT_FALSE(install());
  EXPECT_FALSE(retry());
  b.HandleUpdateReady("3.0", "2 MB");
  EXPECT_EQ(b.ButtonLabel(), "Install & Restart");
  EXPECT_TRUE(install());
  EXPECT_EQ(b.UpdateState, UpdateBannerInstalling);
  EXPECT_EQ(b.ButtonLabel(), "Installing\u2026");
  EXPECT_EQ(b.Copy().Title, "Installing update");
  EXPECT_FALSE(install()) << "a second click does nothing";
  EXPECT_EQ(installs, 1);

  std::string err = "install failed: exit 5";
  b.HandleDownloadFailed(&err);
  EXPECT_TRUE(b.HasButton());
  EXPECT_TRUE(retry());
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(b.UpdateState, UpdateBannerAvailable);
  EXPECT_TRUE(b.UpdateError.empty());
  EXPECT_FALSE(b.HasButton());
  EXPECT_FALSE(retry());

  // Without an owner a click in its stage is still taken, and changes nothing.
  UpdateBanner bare;
  bare.HandleUpdateReady("3.0", "");
  EXPECT_TRUE(bare.ClickInstall());
  EXPECT_EQ(bare.UpdateState, UpdateBannerReady);
}

TEST(UpdateBanner, UnpublishedRequestsOfferTheButtonAgain) {
  UpdateBanner b;
  b.HandleUpdateReady("3.0", "2 MB");
  b.BeginInstall();
  b.InstallRequestFailed();
  EXPECT_EQ(b.UpdateState, UpdateBannerReady);
  EXPECT_FALSE(b.UpdateInstalling);
  EXPECT_EQ(b.ButtonLabel(), "Install & Restart");

  std::string err = "checksum mismatch";
  b.HandleDownloadFailed(&err);
  b.BeginRetry();
  b.RetryRequestFailed();
  EXPECT_EQ(b.UpdateState, UpdateBannerFailed);
  EXPECT_EQ(b.Copy().Detail, "checksum mismatch");

  // An updater event that arrived in between wins: nothing is undone.
  b.BeginRetry();
  b.HandleDownloadProgress(0.1);
  b.RetryRequestFailed();
  EXPECT_EQ(b.UpdateState, UpdateBannerDownloading);
}

}  // namespace
}  // namespace viza::ui::update_banner_test
