#include "internal/ui/update_banner.h"

#include <cmath>
#include <string>

namespace viza::ui {

void UpdateBanner::HandleUpdateAvailable(std::string_view version, std::string_view fileSizeHuman) {
  if (UpdateState == UpdateBannerNone) UpdateState = UpdateBannerAvailable;
  UpdateVersion = version;
  UpdateFileSizeHuman = fileSizeHuman;
  UpdateError.clear();
}

void UpdateBanner::HandleDownloadProgress(double percent) {
  if (UpdateState == UpdateBannerAvailable || UpdateState == UpdateBannerDownloading) {
    UpdateState = UpdateBannerDownloading;
  }
  UpdateProgress = percent;
}

void UpdateBanner::HandleUpdateReady(std::string_view version, std::string_view fileSizeHuman) {
  UpdateState = UpdateBannerReady;
  UpdateReady = true;
  UpdateVersion = version;
  UpdateFileSizeHuman = fileSizeHuman;
  UpdateProgress = 1.0;
  UpdateInstalling = false;
  UpdateError.clear();
}

void UpdateBanner::HandleDownloadFailed(const std::string* text) {
  UpdateState = UpdateBannerFailed;
  UpdateError = text ? *text : std::string();
  UpdateInstalling = false;
  if (UpdateError.starts_with("install failed:")) UpdateReady = false;
}

bool UpdateBanner::ClickInstall() {
  if (UpdateInstalling || UpdateState != UpdateBannerReady) return false;
  return true;
}

bool UpdateBanner::ClickRetry() {
  if (UpdateState != UpdateBannerFailed) return false;
  return true;
}

void UpdateBanner::BeginInstall() {
  UpdateInstalling = true;
  UpdateState = UpdateBannerInstalling;
}

void UpdateBanner::BeginRetry() {
  retriedError_ = UpdateError;
  UpdateState = UpdateBannerAvailable;
  UpdateError.clear();
  UpdateInstalling = false;
}

void UpdateBanner::InstallRequestFailed() {
  if (UpdateState != UpdateBannerInstalling) return;
  UpdateState = UpdateBannerReady;
  UpdateInstalling = false;
}

void UpdateBanner::RetryRequestFailed() {
  if (UpdateState != UpdateBannerAvailable) return;
  UpdateState = UpdateBannerFailed;
  UpdateError = retriedError_;
}

int UpdateBanner::Percent() const {
  // NaN and negatives show 0; anything from 1 up shows 100.
  if (!(UpdateProgress > 0)) return 0;
  if (UpdateProgress >= 1) return 100;
  return static_cast<int>(UpdateProgress * 100);
}

UpdateBannerCopy UpdateBanner::Copy() const {
  std::string version;
  if (!UpdateVersion.empty()) {
    version = "v" + UpdateVersion;
    if (!UpdateFileSizeHuman.empty()) version += " \u2022 " + UpdateFileSizeHuman;
  }
  auto after = [&](std::string tail) {
    return version.empty() ? tail : version + "  \u2022  " + tail;
  };
  switch (UpdateState) {
    case UpdateBannerAvailable:
      return {"Update available", after("Preparing download\u2026"), components::Accent};
    case UpdateBannerDownloading:
      return {"Update available", after("Downloading\u2026 " + std::to_string(Percent()) + "%"),
              components::Accent};
    case UpdateBannerReady:
      return {"Update ready", version, components::Accent};
    case UpdateBannerInstalling:
      return {"Installing update", version, components::Accent};
    case UpdateBannerFailed:
      return {"Update failed", UpdateError.empty() ? "Update download failed" : UpdateError,
              kUpdateFailedColor};
    case UpdateBannerNone:
      break;
  }
  return {"", "", components::Accent};
}

bool UpdateBanner::HasButton() const {
  return UpdateState == UpdateBannerReady || UpdateState == UpdateBannerInstalling ||
         UpdateState == UpdateBannerFailed;
}

std::string UpdateBanner::ButtonLabel() const {
  switch (UpdateState) {
    case UpdateBannerReady:
      return UpdateInstalling ? "Installing\u2026" : "Install & Restart";
    case UpdateBannerInstalling:
      return "Installing\u2026";
    case UpdateBannerFailed:
      return "Retry";
    default:
      return {};
  }
}

UpdateBannerCopy updateBannerCopy(const UpdateBanner& b) { return b.Copy(); }
bool updateBannerHasButton(const UpdateBanner& b) { return b.HasButton(); }

}  // namespace viza::ui
