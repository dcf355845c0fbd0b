/*
 * Decides from the settings whether analytics runs, and if so wires the delivery queue, the facade
 * and the bus subscription together. Init has to come first: it sets enabled_, brings an older
 * queue file into place and only then builds the sink that reads it. Bus events pass through
 * HandleTrack to the facade, which records them in the sink; Start begins sending and Stop ends
 * it. With analytics off no sink exists, and Start and Stop still return OK.
 */
#include "internal/modules/analytics/module.h"

#include <filesystem>

#include "internal/config/config.h"
#include "internal/platform/appid/appid.h"
#include "internal/store/store.h"

#ifndef VIZA_ANALYTICS_WRITE_KEY
#define VIZA_ANALYTICS_WRITE_KEY ""
#endif

namespace viza::analytics {

namespace fs = std::filesystem;

// The local static is built once, on the first call, so the returned reference stays valid for the
// rest of the program.
const std::string& DefaultWriteKey() {
  static const std::string key = VIZA_ANALYTICS_WRITE_KEY;
  return key;
}

Module::Module(std::string version, std::string deviceID, ModuleOptions options)
    : version_(std::move(version)), deviceID_(std::move(deviceID)), options_(std::move(options)) {}

std::shared_ptr<Module> NewModule(std::string version, std::string deviceID,
                                  ModuleOptions options) {
  return std::make_shared<Module>(std::move(version), std::move(deviceID), std::move(options));
}

namespace {

std::string ConfigFilePath(const std::shared_ptr<config::Provider>& cfg) {
  // The cast gives null for a null cfg or a provider that is not writable; both cases, like an
  // empty path, fall back to the platform's path.
  if (auto w = std::dynamic_pointer_cast<config::WritableProvider>(cfg)) {
    std::string path = w->ConfigFilePath();
    if (!path.empty()) return path;
  }
  return platform::appid::ConfigPath();
}

// The folder of this till's database: the profile's data folder, or the one
// app.data_dir names. Tills may share a configuration file, never this.
fs::path DataFolder(const std::shared_ptr<store::Store>& st) {
  // A store at data/viza.db gives the folder data. A null store, another kind of store or an empty
  // path falls back to the platform's data folder.
  if (auto sq = std::dynamic_pointer_cast<store::SQLiteStore>(st); sq && !sq->Path().empty()) {
    return fs::path(sq->Path()).parent_path();
  }
  return platform::appid::DataDir();
}

// Older builds kept the queue beside the configuration file. It moves once,
// when the data folder has no queue of its own; a rename lets only one of
// several tills sharing that file take it.
void AdoptOldQueue(const fs::path& old, const fs::path& queue, const base::Logger& log) {
  std::error_code ec;
  // When both folders are the same directory, old and queue name one file and there is nothing to
  // move. A data folder that does not exist yet compares as different, so it does not stop the
  // move.
  if (fs::equivalent(old.parent_path(), queue.parent_path(), ec) || !fs::exists(old, ec) ||
      fs::exists(queue, ec)) {
    return;
  }
  // A failure here is not reported by itself: the rename below then fails, and its error is the
  // one logged.
  fs::create_directories(queue.parent_path(), ec);
  fs::rename(old, queue, ec);
  if (ec == std::errc::cross_device_link) {
    // Another file system: a copy renamed into place, then the old one goes.
    fs::path tmp = queue;
    // The temporary file sits beside the target, so the second rename stays within one file
    // system. The old file goes only once the copy is in place.
    tmp += ".tmp";
    ec.clear();
    fs::copy_file(old, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(tmp, queue, ec);
    if (!ec) fs::remove(old, ec);
    // Cleaning up uses its own error code, so that ec still holds the failure to be logged below.
    std::error_code ignored;
    if (ec) fs::remove(tmp, ignored);
  }
  if (ec) {
    log.Warn("analytics queue not moved to the data folder",
             {{"from", old.string()}, {"to", queue.string()}, {"error", ec.message()}});
    return;
  }
  log.Info("analytics queue moved to the data folder",
           {{"from", old.string()}, {"to", queue.string()}});
}

}  // namespace

// Missing settings switch analytics off instead of failing: every path returns OK, and enabled_
// tells the outcome.
base::Status Module::Init(const base::Context&, const core::ModuleDeps& deps) {
  logger_ = deps.Logger;
  const std::shared_ptr<config::Provider>& cfg = deps.Config;
  enabled_ = cfg != nullptr && cfg->GetBool("enabled");
  if (!enabled_) {
    logger_.Info("analytics disabled (analytics.enabled=false)");
    return {};
  }
  std::string ingestURL = cfg->GetString("ingest_url");
  if (ingestURL.empty()) {
    logger_.Warn("analytics enabled but analytics.ingest_url is empty; disabling");
    enabled_ = false;
    return {};
  }
  std::string writeKey = cfg->GetString("write_key");
  if (writeKey.empty()) writeKey = DefaultWriteKey();

  fs::path queue = DataFolder(deps.Store) / kQueueFileName;
  // This has to run before the sink is built, since the sink's constructor loads the file; events
  // moved in later would not be read.
  AdoptOldQueue(fs::path(ConfigFilePath(cfg)).parent_path() / kQueueFileName, queue, logger_);
  std::string queuePath = queue.string();
  sink_ = NewBriskoSink(ingestURL, writeKey, queuePath, options_.transport, logger_, options_.sink);
  facade_ = NewFacade(sink_, deviceID_, version_, logger_, options_.sink.clock);
  if (deps.EventBus) {
    // The handler holds a bare this pointer, so Stop must run before the module is destroyed. The
    // facade is set above because events may arrive as soon as the subscription exists.
    unsub_ = deps.EventBus->Subscribe(
        kTopicTrack, [this](const base::Context&, const BusPayload& p) { return HandleTrack(p); });
  }
  logger_.Info("analytics enabled", {{"ingest_url", ingestURL}, {"queue", queuePath}});
  return {};
}

// The ids are applied before Track so that the event is recorded under them; an empty id skips its
// call.
base::Status Module::HandleTrack(const BusPayload& p) {
  if (!p.UserID.empty()) facade_.Identify(p.UserID);
  if (!p.StoreID.empty()) facade_.SetContext(p.StoreID, "");
  facade_.Track(p.Event, p.Properties);
  return {};
}

base::Status Module::Start(const base::Context&) {
  if (enabled_ && sink_) sink_->Start();
  return {};
}

// Unsubscribing comes before the sink stops, so the bus is cut off before the final sends.
// Clearing unsub_ lets a second call skip that step.
base::Status Module::Stop(const base::Context& ctx) {
  if (unsub_) {
    unsub_();
    unsub_ = nullptr;
  }
  if (sink_) sink_->Stop(ctx);
  return {};
}

core::HealthStatus Module::HealthCheck() {
  if (enabled_) return {core::kHealthOK, "analytics active"};
  return {core::kHealthDegraded, "analytics disabled"};
}

}  // namespace viza::analytics
