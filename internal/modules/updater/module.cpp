/*
 * Drives an update through three stages that pass their results on through members guarded by mu_.
 * CheckOnce fetches and stores the manifest and, for a newer version, starts HandleDownload, which
 * stores the path, digest and version of the finished file; HandleInstall later hashes that file
 * again and hands it to the installer launch. Start connects these stages to the bus and to a
 * periodic loop, each running on a task counted by wg_. Stop and the destructor cancel the loop's
 * context and wait for those tasks, since they hold a bare pointer to the module. Init must come
 * before Start, because it sets the logger, bus, version and URL the stages read.
 */
#include "internal/modules/updater/module.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/appid/appid.h"
#include "internal/platform/desktop.h"
#include "internal/platform/sysinfo.h"

#ifndef VIZA_UPDATER_MANIFEST_URL
#define VIZA_UPDATER_MANIFEST_URL "https://media.briskoviza.invalid/downloads/viza/latest.json"
#endif

namespace viza::updater {

namespace fs = std::filesystem;

const std::string& DefaultManifestURL() {
  static const std::string url = VIZA_UPDATER_MANIFEST_URL;
  return url;
}

Module::Module(bool headless, ModuleOptions options)
    : headless_(headless), options_(std::move(options)) {}

// Covers a module destroyed without Stop: its tasks capture this, so they must have ended before
// the members go. cancel_ is empty if Start never ran or returned early for a development build.
Module::~Module() {
  if (cancel_) cancel_();
  wg_.Wait();
}

std::shared_ptr<Module> NewModule(bool headless, ModuleOptions options) {
  return std::make_shared<Module>(headless, std::move(options));
}

// Start reads the flag once when it decides on the AutoInstall subscription, so a later change has
// no effect until the next Start.
void Module::SetHeadless(bool headless) { headless_ = headless; }

base::Status Module::Init(const base::Context&, const core::ModuleDeps& deps) {
  logger_ = deps.Logger;
  bus_ = deps.EventBus;
  appVersion_ = deps.AppVersion;
  const std::shared_ptr<config::Provider>& cfg = deps.Config;

  // A missing provider and an empty setting both lead to the built-in URL, which then goes through
  // the same check as a configured one.
  manifestURL_ = cfg ? cfg->GetString("manifest_url") : std::string();
  if (manifestURL_.empty()) manifestURL_ = DefaultManifestURL();
  BASE_TRY_WRAP(CheckUpdateURL(manifestURL_), "manifest_url");

  int64_t seconds = cfg ? cfg->GetInt("check_interval_seconds") : 0;
  // Zero and negative values select the default: -5 gives 1800 seconds, while 3600 is used as it
  // stands.
  checkInterval_ = seconds > 0 ? std::chrono::seconds(seconds) : kDefaultCheckInterval;
  // Automatic install is on unless the setting reads exactly "false"; a missing provider, an empty
  // value or another spelling leaves it on.
  headlessAutoInstall_ = !(cfg && cfg->GetString("headless_auto_install") == "false");
  return {};
}

// Subscribes the request handlers before it starts the check loop, so events from the first check
// already find them in place. A development build returns before either, leaving cancel_ and the
// unsubscribe functions empty, which Stop allows for.
base::Status Module::Start(const base::Context& ctx) {
  if (IsDevBuild(appVersion_)) {
    logger_.Info("dev build detected, skipping update checks", {{"version", appVersion_}});
    return {};
  }
  base::CancelContext loop = base::WithCancel(ctx);
  cancel_ = loop.cancel;
  base::Context loopCtx = loop.ctx;
  // Set before any handler or task exists, because Publish reads life_ from those tasks without a
  // lock.
  life_ = loopCtx;

  if (bus_) {
    // The download runs under the loop's context rather than the one passed with the event, so
    // Stop can cancel it. The handler returns at once and does not hold up the bus for the length
    // of a download.
    unsubRequest_ = bus_->Subscribe(EventUpdateRequested, [this, loopCtx](const base::Context&) {
      wg_.Go("updater-download", [this, loopCtx] { HandleDownload(loopCtx); });
      return base::OkStatus();
    });
    unsubInstall_ = bus_->Subscribe(EventInstallRequested, [this](const base::Context&) {
      wg_.Go("updater-install", [this] { HandleInstall(); });
      return base::OkStatus();
    });
    if (headless_ && headlessAutoInstall_) {
      unsubReady_ = bus_->Subscribe(EventUpdateReady,
                                    [this](const base::Context&, const UpdateReadyPayload&) {
                                      AutoInstall();
                                      return base::OkStatus();
                                    });
    }
  }

  wg_.Go("updater-check", [this, loopCtx] {
    CheckOnce(loopCtx);
    base::RunTicker(loopCtx, checkInterval_, nullptr, [this, loopCtx] { CheckOnce(loopCtx); });
  });
  return {};
}

// The order matters: cancelling makes running work end early, unsubscribing stops the bus from
// starting more, and only then does waiting for the tasks make sense. Clearing the notified
// version and the auto-install flag lets a later Start announce and install the same version
// again.
base::Status Module::Stop(const base::Context&) {
  if (cancel_) cancel_();
  for (events::Unsubscribe* u : {&unsubRequest_, &unsubInstall_, &unsubReady_}) {
    if (*u) (*u)();
    *u = nullptr;
  }
  wg_.Wait();
  // Taken only after the wait, since the tasks lock mu_ themselves and could not finish while it
  // was held here.
  std::lock_guard lock(mu_);
  notifiedVer_.clear();
  headlessAutoConsumed_ = false;
  return {};
}

// Download and install failures share this one topic. If the event cannot be published, the log
// keeps its original text so that the cause is not lost.
void Module::PublishFailed(const std::string& msg) {
  if (base::Status st = Publish(EventDownloadFailed, msg); !st.ok()) {
    logger_.Error("publish EventDownloadFailed dropped",
                  {{"error", st.error()}, {"original_msg", msg}});
  }
}

std::string Module::UpdatesDir() const {
  std::string data = options_.dataDir.empty() ? platform::appid::DataDir() : options_.dataDir;
  return (fs::path(data) / "updates").string();
}

// Failures here are logged but not published, unlike those of HandleDownload and HandleInstall.
// Each early return simply leaves the matter to the next tick.
void Module::CheckOnce(const base::Context& ctx) {
  const std::string platformName = platform::OSName();
  base::Result<Manifest> fetched = FetchManifest(ctx, manifestURL_, appVersion_, options_.http);
  if (!fetched.ok()) {
    int fails;
    {
      std::lock_guard lock(mu_);
      // Counts failures in a row: the first and second log a warning, the third and later ones an
      // error, and a successful fetch returns the count to 0.
      fails = ++consecutiveFetchFails_;
    }
    if (fails < 3) {
      logger_.Warn("update check failed",
                   {{"error", fetched.error()}, {"consecutive_failures", fails}});
    } else {
      logger_.Error("update manifest fetch failing persistently", {{"error", fetched.error()},
                                                                   {"consecutive_failures", fails},
                                                                   {"manifest_url", manifestURL_}});
    }
    return;
  }
  // Shared and immutable, so a running download keeps its own manifest while a later check
  // replaces latestManifest_.
  auto m = std::make_shared<const Manifest>(std::move(fetched).value());
  {
    std::lock_guard lock(mu_);
    consecutiveFetchFails_ = 0;
    // Stored before the versions are compared, so an explicit download request also works for a
    // release that is not newer.
    latestManifest_ = m;
  }

  base::Result<Version> remote = ParseVersion(m->Version);
  if (!remote.ok()) {
    logger_.Warn("invalid remote version", {{"version", m->Version}, {"error", remote.error()}});
    return;
  }
  base::Result<Version> local = ParseVersion(appVersion_);
  if (!local.ok()) {
    logger_.Warn("invalid local version", {{"version", appVersion_}, {"error", local.error()}});
    return;
  }
  if (!IsNewer(*remote, *local)) {
    logger_.Debug("up to date", {{"local", appVersion_}, {"remote", m->Version}});
    return;
  }
  auto entry = m->Platforms.find(platformName);
  if (entry == m->Platforms.end()) {
    logger_.Warn("no artifact for platform", {{"platform", platformName}, {"version", m->Version}});
    return;
  }
  {
    std::lock_guard lock(mu_);
    // HandleDownload sets notifiedVer_ only after a successful download. A version whose download
    // failed is therefore announced and tried again at the next check.
    if (notifiedVer_ == m->Version) {
      logger_.Debug("already notified for version, skipping re-download",
                    {{"version", m->Version}});
      return;
    }
  }
  logger_.Info("update available", {{"current", appVersion_},
                                    {"latest", m->Version},
                                    {"platform", platformName},
                                    {"url", entry->second.URL}});
  UpdateAvailablePayload payload{
      m->Version,          m->ReleaseDate,         m->ReleaseNotes,
      entry->second.URL,   entry->second.FileName, entry->second.FileSizeHuman,
      entry->second.SHA256};
  if (base::Status st = Publish(EventUpdateAvailable, payload); !st.ok()) {
    logger_.Error("publish EventUpdateAvailable failed", {{"error", st.error()}});
  }
  // Runs on a separate task so that a long download does not delay the check loop.
  wg_.Go("updater-download", [this, ctx] { HandleDownload(ctx); });
}

// Works on the manifest last stored, whether a check or a bus request started it. Every failure
// after the busy test is published as EventDownloadFailed.
void Module::HandleDownload(const base::Context& ctx) {
  std::shared_ptr<const Manifest> m;
  {
    std::lock_guard lock(mu_);
    // Testing and setting the flag under one lock lets a single download run at a time; a second
    // caller returns without an event.
    if (downloading_) return;
    downloading_ = true;
    m = latestManifest_;
  }
  // Clears the flag on every return path below. It is created after the block above has released
  // mu_, because its destructor locks the mutex again.
  struct ClearDownloading {
    Module* self;
    ~ClearDownloading() {
      std::lock_guard lock(self->mu_);
      self->downloading_ = false;
    }
  } clear{this};

  const std::string platformName = platform::OSName();
  if (!m) return PublishFailed("no manifest available");
  auto it = m->Platforms.find(platformName);
  if (it == m->Platforms.end()) return PublishFailed("no artifact for platform " + platformName);
  const PlatformEntry& entry = it->second;

  const fs::path dir(UpdatesDir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    base::Error err(ec.message());
    logger_.Error("create updates dir failed", {{"error", err}});
    return PublishFailed("create updates dir: " + err.Message());
  }
  const fs::path cleanDir = dir.lexically_normal();
  const fs::path target = (dir / entry.FileName).lexically_normal();
  // The file name comes from the manifest, so the joined path is normalised and must lie below the
  // directory. With the prefix "/d/updates/", the name "../x" becomes "/d/x" and is refused. The
  // trailing separator also keeps out "/d/updates-old/x", and the size test refuses an empty name,
  // which yields the prefix itself.
  const std::string prefix = (cleanDir / "").string();
  if (!target.string().starts_with(prefix) || target.string().size() == prefix.size()) {
    logger_.Error("refusing update artifact outside updates dir",
                  {{"file", entry.FileName}, {"target", target.string()}});
    return PublishFailed("update artifact path escapes updates dir: " + entry.FileName);
  }

  logger_.Info("downloading update", {{"url", entry.URL},
                                      {"file", entry.FileName},
                                      {"target", target.string()},
                                      {"version", m->Version}});
  auto progress = [this](int64_t written, int64_t total) {
    DownloadProgressPayload p{written, total,
                              total > 0 ? static_cast<double>(written) / total : 0.0};
    if (base::Status st = Publish(EventDownloadProgress, p); !st.ok()) {
      logger_.Debug("publish EventDownloadProgress dropped", {{"error", st.error()}});
    }
  };
  base::Result<std::string> path =
      DownloadArtifactTo(ctx, entry.URL, entry.SHA256, target.string(), progress, options_.http);
  if (!path.ok()) {
    int fails;
    {
      std::lock_guard lock(mu_);
      fails = ++consecutiveDownloadFails_;
    }
    if (fails < 3) {
      logger_.Warn("update download failed",
                   {{"error", path.error()}, {"consecutive_failures", fails}});
    } else {
      logger_.Error("update download failing persistently",
                    {{"error", path.error()}, {"consecutive_failures", fails}});
    }
    return PublishFailed(path.error().Message());
  }
  {
    // Path, digest and version change under one lock, so HandleInstall cannot pair one file with
    // another's digest. This comes before the ready event, whose handlers may ask for the install
    // at once.
    std::lock_guard lock(mu_);
    consecutiveDownloadFails_ = 0;
    downloadPath_ = *path;
    expectedSHA256_ = entry.SHA256;
    notifiedVer_ = m->Version;
  }
  logger_.Info("update ready",
               {{"version", m->Version}, {"path", *path}, {"sha256", entry.SHA256}});
  if (base::Status st = Publish(EventDownloadComplete); !st.ok()) {
    logger_.Error("publish EventDownloadComplete failed", {{"error", st.error()}});
  }
  UpdateReadyPayload ready{m->Version,          m->ReleaseNotes, entry.FileName,
                           entry.FileSizeHuman, *path,           entry.SHA256};
  if (base::Status st = Publish(EventUpdateReady, ready); !st.ok()) {
    logger_.Error("publish EventUpdateReady failed", {{"error", st.error()}});
  }
}

// Copies the path and digest under the lock, then hashes and launches without it, as both can take
// long.
void Module::HandleInstall() {
  std::string path, want;
  {
    std::lock_guard lock(mu_);
    path = downloadPath_;
    want = expectedSHA256_;
  }
  if (path.empty()) {
    logger_.Warn("install requested but no downloaded artifact");
    return PublishFailed("install failed: no downloaded artifact");
  }
  if (base::Status st = CheckSHA256(want); !st.ok()) {
    return PublishFailed("install failed: " + st.error().Message());
  }
  // Hashed again because the file may have changed on disk since the download was verified.
  base::Result<std::string> got = FileSHA256(path);
  if (!got.ok()) {
    logger_.Error("install pre-check: hash artifact failed",
                  {{"path", path}, {"error", got.error()}});
    return PublishFailed("install failed: cannot read artifact: " + got.error().Message());
  }
  if (*got != want) {
    logger_.Error("install pre-check: artifact SHA mismatch",
                  {{"path", path}, {"want", want}, {"got", *got}});
    PublishFailed(
        "install failed: artifact integrity check failed (file corrupted or tampered with)");
    // Forgetting the file makes another install request fail early, and clearing notifiedVer_ lets
    // the next check fetch the same version again.
    std::lock_guard lock(mu_);
    downloadPath_.clear();
    expectedSHA256_.clear();
    notifiedVer_.clear();
    return;
  }
  // The installer is whatever program the manifest names; it runs only as
  // its owner, who must be able to execute it.
  if (::chmod(path.c_str(), 0700) != 0) {
    base::Error err(std::string("make installer executable: ") + std::strerror(errno));
    logger_.Error("install failed", {{"error", err}});
    return PublishFailed("install failed: " + err.Message());
  }
  logger_.Info("starting install", {{"path", path}});
  // Announced before the launch, since a successful launch ends the process and leaves no later
  // moment for it.
  if (base::Status st = Publish(EventInstallStarting); !st.ok()) {
    logger_.Error("publish EventInstallStarting failed", {{"error", st.error()}});
  }
  base::Status applied =
      options_.apply ? options_.apply(path) : platform::SystemSelfUpdater().Apply(path);
  if (!applied.ok()) {
    logger_.Error("install failed", {{"error", applied.error()}});
    PublishFailed("install failed: " + applied.error().Message());
  }
}

// Lets only the first ready event between Start and Stop ask for an install, so a failing
// installer is not retried after each new download. It publishes a request rather than calling
// HandleInstall, so the work runs on a task like any other install.
void Module::AutoInstall() {
  bool consumed;
  {
    std::lock_guard lock(mu_);
    consumed = headlessAutoConsumed_;
    headlessAutoConsumed_ = true;
  }
  if (consumed) return;
  logger_.Info("headless mode: auto-installing downloaded update");
  if (base::Status st = Publish(EventInstallRequested); !st.ok()) {
    logger_.Error("headless auto-install: publish EventInstallRequested failed",
                  {{"error", st.error()}});
  }
}

}  // namespace viza::updater
