// The self-update stage the sidebar's banner shows, and the rules that move
// it: the updater's four events, the two buttons and the banner's words.
//
// Thread-safety: not locked. The window hands the updater's events to the
// frame task (by posting) and the buttons run there, so every change and
// every read happen on that one task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/ui/components/colors.h"
#include "internal/ui/gui/clickable.h"

namespace viza::ui {

enum UpdateBannerState : int {
  UpdateBannerNone = 0,
  UpdateBannerAvailable = 1,
  UpdateBannerDownloading = 2,
  UpdateBannerReady = 3,
  UpdateBannerInstalling = 4,
  UpdateBannerFailed = 5,
};

inline constexpr components::Color kUpdateFailedColor = gui::Rgb(0xEF4444);

struct UpdateBannerCopy {
  std::string Title;
  std::string Detail;
  components::Color Color;
};

class UpdateBanner {
 public:
  UpdateBannerState UpdateState = UpdateBannerNone;
  std::string UpdateVersion;        // without a leading "v"
  std::string UpdateFileSizeHuman;  // as the manifest words it
  double UpdateProgress = 0;        // 0 to 1
  std::string UpdateError;
  bool UpdateInstalling = false;
  gui::Clickable UpdateInstallBtn;
  gui::Clickable UpdateRetryBtn;
  bool UpdateReady = false;

  // The updater's events.
  void HandleUpdateAvailable(std::string_view version, std::string_view fileSizeHuman);
  void HandleDownloadProgress(double percent);
  void HandleUpdateReady(std::string_view version, std::string_view fileSizeHuman);
  // `text` is null when the event carried no text.
  void HandleDownloadFailed(const std::string* text);

  // The buttons: whether a click counts in the current stage (install: ready
  // and not yet installing; retry: failed). The caller acts on one that does.
  bool ClickInstall();
  bool ClickRetry();

  // What the two callbacks do to the stage before they publish.
  void BeginInstall();
  void BeginRetry();
  // When the request could not be published the updater never hears of it,
  // so the banner goes back to the stage that offers the button again
  // rather than promising progress that will not come.
  void InstallRequestFailed();
  void RetryRequestFailed();

  UpdateBannerCopy Copy() const;
  bool HasButton() const;
  // The action button's label; empty below the ready stage.
  std::string ButtonLabel() const;
  // 100 × progress truncated, within 0–100.
  int Percent() const;

 private:
  std::string retriedError_;
};

// The same as free functions, for the sidebar's drawing code.
UpdateBannerCopy updateBannerCopy(const UpdateBanner& b);
bool updateBannerHasButton(const UpdateBanner& b);

}  // namespace viza::ui
