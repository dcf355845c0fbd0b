/*
 * Keeps a paired device in step with the cloud. Init builds the credential store, API client, sync
 * workers and websocket client; Start or StartAfterPairing then runs three loops on one
 * cancellable context: the websocket, a periodic sync pass and a reachability probe that also
 * sends print activity. The credential store decides whether there is anything to run, and Unpair
 * and a server-side revoke both clear it and then drop what was remembered about the device.
 * lifecycleMu_ keeps loop sets from overlapping, while narrower locks guard the cancel function,
 * print objects, tracker and cached device ID.
 */
#include "internal/modules/connect/module.h"

#include <nlohmann/json.hpp>

#include "internal/base/net/http_client.h"
#include "internal/base/textform.h"
#include "internal/modules/connect/api_types.h"
#include "internal/modules/connect/topics.h"
#include "internal/modules/print/spooler_common.h"
#include "internal/modules/telemetry/telemetry.h"

namespace viza::connect {

#ifndef VIZA_CLOUD_BASE_URL
#define VIZA_CLOUD_BASE_URL "https://api.brisko.app"
#endif

std::string DefaultBaseURL() { return VIZA_CLOUD_BASE_URL; }

// Zero and negative values select the default, so a missing setting needs no case of its own: 30
// gives 30 seconds, while 0 and -5 both give kDefaultSyncInterval.
std::chrono::seconds SyncIntervalFor(int64_t seconds) {
  return seconds < 1 ? kDefaultSyncInterval : std::chrono::seconds(seconds);
}

// lifetime_ is separate from the context the loops run on. Registrations started by a printer
// change hang on it, so Stop and Unpair do not cancel them; the destructor does.
Module::Module() : lifetime_(base::WithCancel(base::Background())) {}

Module::~Module() {
  // A module dropped without Stop must not leave loops running on it.
  stopTasks();
  // Outside tests the module lives as long as the process and its
  // subscription with it; a module dropped earlier must not be called.
  if (printerConfigUnsub_) printerConfigUnsub_();
  // A delivery already past the unsubscribe has counted its task by now.
  printerConfigGate_->Close();
  // Cancel comes before the wait, so a registration in progress is told to end instead of using up
  // its timeout. The wait is needed because those tasks hold this.
  lifetime_.cancel();
  shortTasks_.Wait();
}

// Config and EventBus may be null, but Store is dereferenced here. The order of construction
// matters, since later objects are handed the earlier ones.
base::Status Module::Init(const base::Context& ctx, const core::ModuleDeps& deps) {
  logger_ = deps.Logger;
  bus_ = deps.EventBus;
  db_ = deps.Store;
  baseURL_ = deps.Config ? deps.Config->GetString("base_url") : "";
  if (baseURL_.empty()) baseURL_ = DefaultBaseURL();
  syncInterval_ = SyncIntervalFor(deps.Config ? deps.Config->GetInt("sync_interval_seconds") : 0);
  appVersion_ = deps.AppVersion;
  deviceID_ = deps.DeviceID;

  // The API and websocket clients receive this object's raw pointer, so it is built before them
  // and must stay in place while they are in use.
  authStore_ = std::make_unique<connect::AuthStore>(*db_, logger_);
  base::HttpClientOptions httpOpts;
  httpOpts.timeout = kCloudRequestTimeout;
  apiClient_ =
      std::make_unique<connect::APIClient>(baseURL_, std::make_shared<base::HttpClient>(httpOpts),
                                           authStore_.get(), logger_, appVersion_);
  reachability_ = std::make_shared<connect::Reachability>(bus_, logger_);
  apiClient_->SetReachability(reachability_);

  productSync_ = std::make_unique<connect::ProductSync>(*apiClient_, *db_, logger_);
  materialSync_ = std::make_unique<connect::MaterialSync>(*apiClient_, *db_, logger_);
  assetSync_ = std::make_unique<connect::AssetSync>(*apiClient_, *db_, logger_);
  batchSync_ = std::make_unique<connect::BatchSync>(*apiClient_, *db_, logger_);
  collectionSync_ = std::make_unique<connect::CollectionSync>(*apiClient_, *db_, logger_);
  labelWriteback_ = std::make_unique<connect::LabelWriteback>(*apiClient_, *db_, logger_);
  materialLabelWriteback_ =
      std::make_unique<connect::MaterialLabelWriteback>(*apiClient_, *db_, logger_);
  stationSync_ = std::make_unique<connect::StationSync>(apiClient_.get(), db_.get(), logger_);

  // Read here, off the window's frame, which asks IsPaired every frame; a
  // failure is Start's to report.
  (void)authStore_->Load(ctx);

  wsClient_ = NewWSClient(baseURL_, authStore_.get(), bus_, logger_, appVersion_, wsOptions_);
  wsClient_->SetRefreshToken(
      [this](const base::Context& c) { return apiClient_->RefreshAccessToken(c); });

  // A failure here is logged and does not fail Init, so the module still comes up and a later sync
  // pass tries the station again.
  if (base::Status st = stationSync_->Hydrate(ctx); !st.ok()) {
    logger_.Warn("station hydrate failed", {{"error", st.error()}});
  }
  hydrateDeviceName(ctx);
  wsClient_->SetMessageHandler([this](const WSMessage& m) { HandleWSMessage(m); });

  {
    DiagnosticsCollectorOptions dopts;
    dopts.DB = db_;
    dopts.Logger = logger_;
    // Held until the collector is stored. A concurrent SetPeripheralsFunc is therefore either read
    // here or forwarded to the finished collector, and not lost between the two.
    std::lock_guard lock(printMu_);
    dopts.Peripherals = peripheralsFn_;
    diagnostics_ = std::make_unique<DiagnosticsCollector>(std::move(dopts));
  }
  wsClient_->SetDiagnosticsFunc(
      [d = diagnostics_.get()](const base::Context& c) -> std::optional<std::string> {
        return MarshalDiagnostics(d->Collect(c));
      });
  if (bus_) {
    // The handler owns a share of the gate, so a late delivery can still ask it after the module
    // has let go of its own. The handler uses this only inside Run.
    std::shared_ptr<events::HandlerGate> gate = printerConfigGate_;
    printerConfigUnsub_ =
        bus_->Subscribe(print::kTopicPrinterConfigChanged, [this, gate](const base::Context&) {
          // Only launches a task, so the handler returns without waiting for the cloud request and
          // reports OK whatever becomes of the registration.
          gate->Run([this] { startRegisterPrinters(); });
          return base::OkStatus();
        });
  }

  apiClient_->SetOnPairingRevokedFn([this] { handleDeviceRevoked(); });
  // Runs on a task of its own, which may outlive the module: it holds only
  // what it uses.
  apiClient_->SetOnDeviceTokenRefusedFn([bus = bus_, logger = logger_] {
    if (!bus) return;
    if (base::Status st = bus->Publish(base::Background(), kTopicDeviceTokenRefused); !st.ok()) {
      logger.Warn("publish device token refused failed", {{"error", st.error()}});
    }
  });

  logger_.Info("connect module initialized",
               {{"base_url", baseURL_},
                {"sync_interval", base::FormatDuration(syncInterval_)},
                {"device_id", deviceID_}});
  return {};
}

// An unpaired device is a success with no loops; StartAfterPairing launches them once credentials
// exist. Any other credential error is returned. Unlike StartAfterPairing this does not stop a
// running set first, so it must not be called while loops run.
base::Status Module::Start(const base::Context& ctx) {
  auto creds = authStore_->Load(ctx);
  if (!creds.ok()) {
    if (base::Is(creds.error(), kNotPaired)) {
      logger_.Info("device not paired, connect module idle");
      return {};
    }
    return creds.error();
  }
  {
    std::lock_guard lock(lifecycleMu_);
    startTasks(ctx);
  }
  logger_.Info("connect module started");
  return {};
}

// lifecycleMu_ is held through the wait, so a concurrent Start launches its loops only after the
// old ones have ended. Credentials are kept.
base::Status Module::Stop(const base::Context&) {
  {
    std::lock_guard lock(lifecycleMu_);
    stopTasks();
  }
  logger_.Info("connect module stopped");
  return {};
}

// False before Init as well, when there is no store yet. Any load failure reads as unpaired here,
// whereas Start tells kNotPaired from other errors.
bool Module::IsPaired() { return authStore_ && authStore_->Load(base::Background()).ok(); }

// Stopping first also drains a set that a revoke has cancelled but not waited for. Both steps
// share one hold of the lock, so no other caller can start a set in between.
void Module::StartAfterPairing(const base::Context& ctx) {
  std::lock_guard lock(lifecycleMu_);
  stopTasks();
  startTasks(ctx);
}

// The loops are stopped before the credentials go, so none of them is mid-request while the store
// is cleared. If clearing fails, the loops stay stopped and forget is not reached.
base::Status Module::Unpair(const base::Context& ctx) {
  {
    std::lock_guard lock(lifecycleMu_);
    stopTasks();
  }
  if (base::Status st = authStore_->Clear(ctx); !st.ok()) {
    return base::Wrap(st.error(), "clear auth");
  }
  forget(ctx);
  logger_.Info("device unpaired");
  return {};
}

// Must not be called from one of the loops: it would wait for itself. With nothing running there
// is no cancel function and the wait returns at once.
void Module::stopTasks() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(cancelMu_);
    cancel = std::move(cancel_);
    // Set explicitly because a move need not leave its source empty, and null is what later
    // callers test for.
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  wg_.Wait();
}

// Requires lifecycleMu_ and no running set.
void Module::startTasks(const base::Context& ctx) {
  // Derived from the caller's context, so cancelling that one ends the loops too. Callers must
  // pass a context that lasts as long as the loops should.
  base::CancelContext cc = base::WithCancel(ctx);
  const base::Context taskCtx = cc.ctx;
  {
    // Stored before any task is launched, so a loop that learns at once of a revoked device
    // already finds its cancel function.
    std::lock_guard lock(cancelMu_);
    cancel_ = cc.cancel;
    tasksCtx_ = taskCtx;
  }
  auto run = [this, taskCtx](std::string name, void (Module::*loop)(const base::Context&)) {
    // Counted on the calling thread before the launch. Counting inside the task would let
    // stopTasks see zero and return while a thread was still starting.
    wg_.Add();
    // Counted down when the task's function is gone, also when no thread
    // could be started for it.
    std::shared_ptr<void> done(nullptr, [this](void*) { wg_.Done(); });
    telemetry::SafeGo(taskCtx, logger_, std::move(name),
                      [this, taskCtx, loop, done] { (this->*loop)(taskCtx); });
  };
  // The same counting by hand, because run takes a member function of Module and this loop belongs
  // to the websocket client.
  wg_.Add();
  std::shared_ptr<void> done(nullptr, [this](void*) { wg_.Done(); });
  telemetry::SafeGo(taskCtx, logger_, "wsClient.Run",
                    [this, taskCtx, done] { wsClient_->Run(taskCtx); });
  run("syncLoop", &Module::syncLoop);
  run("reachabilityLoop", &Module::reachabilityLoop);
}

// Carries on when clearing the credentials fails, so the loops are cancelled either way.
void Module::handleDeviceRevoked() {
  logger_.Warn("device has been revoked by the server");
  const base::Context ctx = base::Background();
  if (base::Status st = authStore_->Clear(ctx); !st.ok()) {
    logger_.Error("clear auth after revoke failed", {{"error", st.error()}});
  }
  forget(ctx);
  // May run on one of the loops: cancel, never wait. The cancel function is
  // taken under its lock so a concurrent StartAfterPairing or Unpair sees
  // either the old set or none.
  base::CancelFunc cancel;
  {
    std::lock_guard lock(cancelMu_);
    // Copied, not taken as in stopTasks: nothing waits here, so the set stays on record until
    // stopTasks drains it.
    cancel = cancel_;
  }
  if (cancel) cancel();
}

// Expects the credentials to have been dealt with by the caller. The event is published last, so a
// subscriber that asks for the device name or ID does not meet the cached old one.
void Module::forget(const base::Context& ctx) {
  clearDeviceName(ctx);
  if (std::shared_ptr<connect::PrinterSync> ps = PrinterSync()) ps->ForgetRegistrations(ctx);
  {
    std::lock_guard lock(deviceIDMu_);
    deviceIDCached_.clear();
    deviceIDRead_ = false;
  }
  if (bus_) {
    if (base::Status st = bus_->Publish(ctx, kTopicDeviceRevoked); !st.ok()) {
      logger_.Warn("publish device revoked failed", {{"error", st.error()}});
    }
  }
}

void Module::syncLoop(const base::Context& ctx) {
  ensureDeviceName(ctx);
  SyncPass(ctx);
  base::RunTicker(ctx, syncInterval_, nullptr, [&] { SyncPass(ctx); });
}

// A failed step is logged and the next one still runs, so one broken endpoint does not hold up the
// rest. Cancellation is not checked between steps; each call gets ctx and has to give up by
// itself.
void Module::SyncPass(const base::Context& ctx) {
  auto step = [&](const base::Status& st, const char* message) {
    if (!st.ok()) logger_.Warn(message, {{"error", st.error()}});
  };
  step(productSync_->Sync(ctx), "product sync failed");
  step(materialSync_->Sync(ctx), "material sync failed");
  step(assetSync_->Sync(ctx), "asset sync failed");
  step(batchSync_->Sync(ctx), "batch sync failed");
  step(collectionSync_->Sync(ctx), "collection sync failed");
  step(labelWriteback_->Flush(ctx), "label writeback flush failed");
  step(materialLabelWriteback_->Flush(ctx), "material label writeback flush failed");
  step(assetSync_->FlushLabelWriteback(ctx), "asset label writeback flush failed");
  step(registerPrinters(ctx), "printer registration failed");
  step(stationSync_->Sync(ctx), "station config sync failed");
  if (std::shared_ptr<connect::PrinterSync> ps = PrinterSync()) {
    step(ps->SyncStatuses(ctx), "printer status sync failed");
  }
  step(heartbeat(ctx), "heartbeat failed");
}

// Reached from the sync pass and from printer change events. The latter can arrive while the
// device is unpaired, so missing print objects or credentials count as success with nothing to do.
base::Status Module::registerPrinters(const base::Context& ctx) {
  std::shared_ptr<connect::PrinterSync> ps = PrinterSync();
  if (!ps) return {};
  if (!authStore_->Load(ctx).ok()) return {};
  return ps->RegisterPrinters(ctx);
}

// Uses shortTasks_ and lifetime_ instead of the loops' own, so a change is also handled while no
// loops run and stopTasks does not wait for it.
void Module::startRegisterPrinters() {
  shortTasks_.Add();
  std::shared_ptr<void> done(nullptr, [this](void*) { shortTasks_.Done(); });
  const base::Context ctx = lifetime_.ctx;
  telemetry::SafeGo(ctx, logger_, "registerPrinters", [this, ctx, done] {
    // Layered on lifetime_, so the request ends at the timeout or at the module's destruction,
    // whichever comes first.
    base::CancelContext limited = base::WithTimeout(ctx, kRegisterPrintersTimeout);
    if (base::Status st = registerPrinters(limited.ctx); !st.ok()) {
      logger_.Warn("printer registration failed", {{"error", st.error()}});
    }
    limited.cancel();
  });
}

// Call after Init: without an API client no PrinterSync is made, and Init does not make one later.
// A null repo removes the current one. The repo is borrowed and must outlive its use here.
void Module::SetPrintDeps(print::PrinterRepo* repo, print::Spooler* spooler) {
  std::lock_guard lock(printMu_);
  printerRepo_ = repo;
  spooler_ = spooler;
  printerSync_ = repo != nullptr && apiClient_ ? std::make_shared<connect::PrinterSync>(
                                                     *repo, *apiClient_, *authStore_, logger_)
                                               : nullptr;
}

void Module::SetPeripheralsFunc(PeripheralsFunc fn) {
  std::lock_guard lock(printMu_);
  peripheralsFn_ = fn;
  if (diagnostics_) diagnostics_->SetPeripheralsFunc(std::move(fn));
}

// Hands out a share of the pointer, so a caller can use the object without the lock during slow
// requests, even if SetPrintDeps replaces it meanwhile.
std::shared_ptr<connect::PrinterSync> Module::PrinterSync() const {
  std::lock_guard lock(printMu_);
  return printerSync_;
}

// The answer may carry the device's name as the server knows it, which is then adopted; an answer
// without a device leaves the name alone.
base::Status Module::heartbeat(const base::Context& ctx) {
  const std::string diagnostics = MarshalDiagnostics(diagnostics_->Collect(ctx));
  auto answer = apiClient_->PostHeartbeat(ctx, appVersion_, {}, diagnostics);
  if (!answer.ok()) return answer.error();
  if (answer->Device) SetDeviceName(ctx, answer->Device->Name);
  return {};
}

// Probes once before the ticker takes over. Print activity is sent on ticks, after the probe, and
// its failure is logged so that the loop goes on.
void Module::reachabilityLoop(const base::Context& ctx) {
  apiClient_->ProbeReachability(ctx);
  base::RunTicker(ctx, kReachabilityInterval, nullptr, [&] {
    apiClient_->ProbeReachability(ctx);
    if (base::Status st = SyncPrintActivity(ctx); !st.ok()) {
      logger_.Warn("print activity sync failed", {{"error", st.error()}});
    }
  });
}

// Posts pending rows as one batch and acknowledges them only after the post succeeds. An earlier
// failure leaves them pending, so the same row can be posted again on a later tick. No ledger or
// no rows means success without a request.
base::Status Module::SyncPrintActivity(const base::Context& ctx) {
  std::shared_ptr<print::Activity> ledger;
  {
    std::lock_guard lock(reachabilityMu_);
    ledger = printActivity_;
  }
  if (!ledger) return {};
  BASE_ASSIGN_OR_RETURN(AuthCredentials creds, authStore_->Load(ctx));
  BASE_ASSIGN_OR_RETURN(std::vector<print::PrintActivity> rows,
                        ledger->Pending(ctx, creds.StoreID, creds.DeviceID));
  if (rows.empty()) return {};
  // Rows arrive already serialized, so the envelope is joined by hand: rows A and B give
  // {"jobs":[A,B]}.
  std::string body = R"({"jobs":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    BASE_ASSIGN_OR_RETURN(std::string row, print::MarshalPrintActivity(rows[i]));
    if (i > 0) body += ',';
    body += row;
  }
  body += "]}";
  std::string answer;
  BASE_TRY(apiClient_->Post(ctx, "/v1/api/viza/print-activity/", JSONBody::Raw(std::move(body)),
                            JSONTarget::Raw(&answer)));
  int64_t version = 0;
  // Parsing without exceptions turns a malformed answer into a non-object, which leaves version at
  // 0, as do a missing key and a non-integer value such as "2".
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("station_evidence_version");
    if (it != parsed.end() && it->is_number_integer()) version = it->get<int64_t>();
  }
  // With version 0, a row without a station snapshot is acknowledged and one with a snapshot stays
  // pending; with version 1 both are acknowledged.
  for (const print::PrintActivity& row : rows) {
    // A row that names its station waits until the cloud can take the
    // station's evidence.
    if (row.Attribution.station_snapshot.has_value() && version <= 0) continue;
    BASE_TRY(ledger->Acknowledge(ctx, row.JobID, row.Revision));
  }
  return {};
}

void Module::SetPrintActivity(std::shared_ptr<print::Activity> activity) {
  std::lock_guard lock(reachabilityMu_);
  printActivity_ = std::move(activity);
}

void Module::SetReachability(std::shared_ptr<connect::Reachability> tracker) {
  std::lock_guard lock(reachabilityMu_);
  reachability_ = std::move(tracker);
}

std::shared_ptr<connect::Reachability> Module::Reachability() const {
  std::lock_guard lock(reachabilityMu_);
  return reachability_;
}

// Being unpaired or without an open websocket only degrades the module; unreadable credentials
// mark it down. Needs Init, since the store and websocket client are used unchecked.
core::HealthStatus Module::HealthCheck() {
  auto creds = authStore_->Load(base::Background());
  if (!creds.ok()) {
    if (base::Is(creds.error(), kNotPaired)) return {core::kHealthDegraded, "not paired"};
    return {core::kHealthDown, creds.error().Message()};
  }
  std::string state = wsClient_->State();
  if (state == kStateConnected) return {core::kHealthOK, "connected"};
  return {core::kHealthDegraded, "websocket " + state};
}

bool Module::CloudConnected() const {
  auto r = Reachability();
  // A network that swallows packets leaves the channel looking open for
  // minutes; a request that just failed is the fresher word.
  if (r && r->DefinitelyOffline()) return false;
  if (wsClient_ && wsClient_->State() == kStateConnected) return true;
  // Without an open websocket, a recent answer to a request still counts as connected.
  return r && r->AnsweredRecently();
}

// Prefers the station sync's ID and falls back to the stored credentials, read at most once per
// kServerDeviceIDCacheFor unless forget resets the cache. The lock is held across the read, so
// concurrent callers share one load.
std::string Module::ServerDeviceID() {
  if (stationSync_) {
    std::string id = stationSync_->DeviceID();
    if (!id.empty()) return id;
  }
  if (!authStore_) return "";
  const base::Clock& clock = clock_ != nullptr ? *clock_ : base::DefaultClock();
  std::lock_guard lock(deviceIDMu_);
  const base::Time now = clock.Now();
  if (deviceIDRead_ && now - deviceIDAt_ < kServerDeviceIDCacheFor) return deviceIDCached_;
  // Emptied first so that a failed load does not bring back the previous ID. The empty result is
  // cached like any other.
  deviceIDCached_.clear();
  if (auto creds = authStore_->Load(base::Background()); creds.ok()) {
    deviceIDCached_ = creds->DeviceID;
  }
  deviceIDAt_ = now;
  deviceIDRead_ = true;
  return deviceIDCached_;
}

std::shared_ptr<Module> NewModule() { return std::make_shared<Module>(); }

}  // namespace viza::connect
