// The self-update lifecycle module: checks the release manifest at start and
// then periodically, announces a newer version on the bus, downloads and
// verifies the installer of the running system into <data dir>/updates, and
// installs it on request (by itself in a headless run) by handing it to the
// platform's installer launch, which ends the process.
//
// Thread-safety: the App calls Init, Start and Stop in order from one task.
// Bus handlers only start tasks; the check loop, downloads and installs run
// on tasks counted for Stop. HealthCheck may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/net/http_client.h"
#include "internal/base/task.h"
#include "internal/core/module.h"
#include "internal/events/bus.h"
#include "internal/modules/updater/manifest.h"

namespace viza::updater {

inline constexpr std::chrono::seconds kDefaultCheckInterval{1800};

struct UpdateAvailablePayload {
  std::string Version;
  std::string ReleaseDate;
  std::string ReleaseNotes;
  std::string DownloadURL;
  std::string FileName;
  std::string FileSizeHuman;
  std::string SHA256;
};

struct DownloadProgressPayload {
  int64_t BytesDownloaded = 0;
  int64_t BytesTotal = -1;
  double Percent = 0;  // 0 to 1
};

struct UpdateReadyPayload {
  std::string Version;
  std::string ReleaseNotes;
  std::string FileName;
  std::string FileSizeHuman;
  std::string ArtifactPath;
  std::string SHA256;
};

inline constexpr events::Topic<UpdateAvailablePayload> EventUpdateAvailable{
    "updater.update_available"};
inline constexpr events::Topic<DownloadProgressPayload> EventDownloadProgress{
    "updater.download_progress"};
inline constexpr events::Topic<void> EventDownloadComplete{"updater.download_complete"};
inline constexpr events::Topic<UpdateReadyPayload> EventUpdateReady{"updater.update_ready"};
// The failure text.
inline constexpr events::Topic<std::string> EventDownloadFailed{"updater.download_failed"};
inline constexpr events::Topic<void> EventInstallStarting{"updater.install_starting"};
inline constexpr events::Topic<void> EventUpdateRequested{"updater.update_requested"};
inline constexpr events::Topic<void> EventInstallRequested{"updater.install_requested"};

// The built-in manifest URL of this deployment.
const std::string& DefaultManifestURL();

// What tests change; the program uses the defaults.
struct ModuleOptions {
  // Empty: the profile's data directory.
  std::string dataDir;
  // Trust settings for the manifest and the downloads.
  base::HttpClientOptions http;
  // Starts the installer and ends the process; empty: the platform's.
  std::function<base::Status(const std::string& installerPath)> apply;
};

class Module final : public core::Module {
 public:
  explicit Module(bool headless, ModuleOptions options = {});
  ~Module() override;

  std::string ID() const override { return "updater"; }
  std::string Name() const override { return "Auto-Updater"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  core::HealthStatus HealthCheck() override { return {core::kHealthOK, "updater running"}; }

  void SetHeadless(bool headless);

  // One check, one download and one install as the loop and the bus
  // handlers run them.
  void CheckOnce(const base::Context& ctx);
  void HandleDownload(const base::Context& ctx);
  void HandleInstall();

  std::chrono::seconds CheckInterval() const { return checkInterval_; }

 private:
  template <typename T>
  base::Status Publish(const events::Topic<T>& topic, std::type_identity_t<T> payload) {
    if (!bus_) return {};
    return bus_->Publish(life_, topic, std::move(payload));
  }
  base::Status Publish(const events::Topic<void>& topic) {
    if (!bus_) return {};
    return bus_->Publish(life_, topic);
  }
  void PublishFailed(const std::string& msg);
  void AutoInstall();
  std::string UpdatesDir() const;

  base::Logger logger_;
  std::shared_ptr<events::Bus> bus_;
  std::string appVersion_;
  std::string manifestURL_;
  std::chrono::seconds checkInterval_ = kDefaultCheckInterval;
  bool headlessAutoInstall_ = true;
  bool headless_ = false;
  ModuleOptions options_;

  // The check loop's context from Start, under which everything the module
  // publishes runs; before Start a context that never ends.
  base::Context life_;
  base::CancelFunc cancel_;
  base::WaitGroup wg_;

  std::mutex mu_;
  bool headlessAutoConsumed_ = false;
  std::shared_ptr<const Manifest> latestManifest_;
  std::string notifiedVer_;
  bool downloading_ = false;
  std::string downloadPath_;
  std::string expectedSHA256_;
  int consecutiveFetchFails_ = 0;
  int consecutiveDownloadFails_ = 0;

  events::Unsubscribe unsubRequest_, unsubInstall_, unsubReady_;
};

// Built by the process entry, told whether the run is headless.
std::shared_ptr<Module> NewModule(bool headless, ModuleOptions options = {});

}  // namespace viza::updater
