// The cloud link's lifecycle module ("connect"): builds every cloud-facing
// object at Init, runs the sync and reachability loops while the device is
// paired, and handles unpairing and revocation by the cloud.
//
// Ownership: the module owns the credentials store, the API client, the
// mirrors, the write-back queues and the station mirror; the accessors hand
// out references that live as long as the module.
// Thread-safety: Init, Start and Stop follow the core::Module contract.
// StartAfterPairing and Unpair are called from screen tasks (never from the
// module's own tasks) and are serialised against each other and Stop. The
// revocation handler, HealthCheck, ServerDeviceID and the accessors may be
// called from any thread once Init has returned.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/core/module.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/diagnostics.h"
#include "internal/modules/connect/label_writeback.h"
#include "internal/modules/connect/mirrors.h"
#include "internal/modules/connect/printer_sync.h"
#include "internal/modules/connect/reachability.h"
#include "internal/modules/connect/station_sync.h"
#include "internal/modules/connect/ws_client.h"
#include "internal/modules/connect/ws_message.h"
#include "internal/modules/print/activity.h"

namespace viza::print {
class Spooler;
}  // namespace viza::print

namespace viza::connect {

inline constexpr std::chrono::seconds kDefaultSyncInterval{300};
inline constexpr std::chrono::seconds kRegisterPrintersTimeout{30};
inline constexpr std::chrono::seconds kReachabilityInterval{25};
inline constexpr std::chrono::seconds kHeartbeatDiagnosticsBudget{2};
inline constexpr std::chrono::seconds kServerDeviceIDCacheFor{30};
inline constexpr std::chrono::seconds kCloudRequestTimeout{30};

inline constexpr size_t kDeviceNameMaxChars = 80;
inline constexpr base::Sentinel kDeviceNameBlank{"device name is blank"};
inline constexpr base::Sentinel kDeviceNameTooLong{"device name is longer than 80 characters"};

// Topics published from the realtime channel's messages.
inline constexpr events::Topic<std::string> kTopicVoidUpdated{"connect.void.updated"};
inline constexpr events::Topic<void> kTopicVoidsChanged{"connect.voids.changed"};
inline constexpr events::Topic<void> kTopicConfigUpdated{"connect.config.updated"};
inline constexpr events::Topic<WSMessage> kTopicPosPayUpdated{"connect.pos_pay.updated"};
// The new device name.
inline constexpr events::Topic<std::string> kTopicDeviceNameChanged{"connect.device.name_changed"};

// The trimmed name, or kDeviceNameBlank / kDeviceNameTooLong.
base::Result<std::string> ValidateDeviceName(std::string_view name);

// The staff-readable sentence for a failed Rename; empty for success.
std::string FriendlyRenameError(const base::Status& st);

// The cloud API base URL used when the configuration leaves it empty.
std::string DefaultBaseURL();

// The sync loop's period for a configured number of seconds.
std::chrono::seconds SyncIntervalFor(int64_t seconds);

class Module : public core::Module {
 public:
  Module();
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::vector<std::string> Dependencies() const override { return {}; }
  core::HealthStatus HealthCheck() override;
  // Whether staff should read the till as connected: the realtime channel is
  // up, or a request to the cloud answered within the reachability window.
  // Reads no store, so the frame may ask every frame.
  bool CloudConnected() const;
  std::string ID() const override { return "connect"; }
  // Never fails: a failed station hydrate is logged.
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  std::string Name() const override { return "Darav Izuvava"; }
  // Starts the loops when paired; fails only when the credentials cannot be
  // read for another reason than "device is not paired".
  base::Status Start(const base::Context& ctx) override;
  // Cancels the loops and waits for them.
  base::Status Stop(const base::Context& ctx) override;

  // From the credentials kept in memory once Init read them: no store read,
  // so the frame may ask.
  bool IsPaired();
  // Cancels and waits for a running set of loops, then starts a new one.
  void StartAfterPairing(const base::Context& ctx);
  // Stops the loops, forgets the credentials and publishes
  // "connect.device.revoked".
  base::Status Unpair(const base::Context& ctx);

  // Keeps the printer repository and the label spooler (both outlive the
  // module); with a repository, builds printer registration. Called after
  // Init and before Start.
  void SetPrintDeps(print::PrinterRepo* repo, print::Spooler* spooler);
  // Lists attached peripherals for the diagnostics; a call before Init is
  // applied at Init.
  void SetPeripheralsFunc(PeripheralsFunc fn);
  // Null until SetPrintDeps gave a repository.
  std::shared_ptr<connect::PrinterSync> PrinterSync() const;
  connect::DiagnosticsCollector& Diagnostics() { return *diagnostics_; }

  // The ledger the reachability loop uploads; may be set once before Start.
  void SetPrintActivity(std::shared_ptr<print::Activity> activity);
  // Replaces the tracker the accessor returns; the client keeps its own.
  void SetReachability(std::shared_ptr<connect::Reachability> tracker);

  std::string DeviceID() const { return deviceID_; }
  // The id the cloud knows this device by.
  std::string ServerDeviceID();

  // The client exists from Init on.
  bool HasAPIClient() const { return apiClient_ != nullptr; }
  connect::APIClient& APIClient() { return *apiClient_; }
  connect::AuthStore& AuthStore() { return *authStore_; }
  std::shared_ptr<connect::Reachability> Reachability() const;
  connect::StationSync& StationSync() { return *stationSync_; }
  connect::ProductSync& ProductSync() { return *productSync_; }
  connect::MaterialSync& MaterialSync() { return *materialSync_; }
  connect::AssetSync& AssetSync() { return *assetSync_; }
  connect::BatchSync& BatchSync() { return *batchSync_; }
  connect::CollectionSync& CollectionSync() { return *collectionSync_; }
  connect::LabelWriteback& LabelWriteback() { return *labelWriteback_; }
  connect::MaterialLabelWriteback& MaterialLabelWriteback() { return *materialLabelWriteback_; }

  connect::WSClient& WSClient() { return *wsClient_; }

  // The device name; empty when none is known.
  std::string DeviceName() const;
  // Adopts a name the cloud gave; a blank one changes nothing. A change is
  // stored and published as "connect.device.name_changed".
  void SetDeviceName(const base::Context& ctx, std::string_view name);
  // Renames the device through the cloud and adopts the answer.
  base::Status Rename(const base::Context& ctx, std::string_view name);

  // The dispatch of one realtime channel message (runs on its reader).
  void HandleWSMessage(const WSMessage& m);

  std::chrono::seconds SyncInterval() const { return syncInterval_; }
  const std::string& BaseURL() const { return baseURL_; }

  // One pass of the sync loop, run on the caller's thread.
  void SyncPass(const base::Context& ctx);
  // One upload of the print activity ledger.
  base::Status SyncPrintActivity(const base::Context& ctx);

  // The clock of the server device id cache (tests pass a FakeClock, which
  // must outlive the module).
  void SetClockForTesting(const base::Clock* clock) { clock_ = clock; }

 private:
  // Cancels the running set, when there is one, and waits for it.
  void stopTasks();
  void startTasks(const base::Context& ctx);
  void handleDeviceRevoked();
  void forget(const base::Context& ctx);
  void syncLoop(const base::Context& ctx);
  void handleJob(std::string_view raw);
  void hydrateDeviceName(const base::Context& ctx);
  void ensureDeviceName(const base::Context& ctx);
  void clearDeviceName(const base::Context& ctx);
  template <class T>
  void publish(const events::Topic<T>& topic, T payload);
  void publish(const events::Topic<void>& topic);
  void reachabilityLoop(const base::Context& ctx);
  base::Status heartbeat(const base::Context& ctx);
  base::Status registerPrinters(const base::Context& ctx);
  void startRegisterPrinters();

  std::shared_ptr<print::Activity> printActivity_;
  base::Logger logger_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<store::Store> db_;
  std::unique_ptr<connect::AuthStore> authStore_;
  std::unique_ptr<connect::APIClient> apiClient_;
  std::shared_ptr<connect::Reachability> reachability_;
  std::unique_ptr<connect::WSClient> wsClient_;
  std::unique_ptr<connect::ProductSync> productSync_;
  std::unique_ptr<connect::MaterialSync> materialSync_;
  std::unique_ptr<connect::AssetSync> assetSync_;
  std::unique_ptr<connect::BatchSync> batchSync_;
  std::unique_ptr<connect::CollectionSync> collectionSync_;
  std::unique_ptr<connect::StationSync> stationSync_;
  std::unique_ptr<connect::LabelWriteback> labelWriteback_;
  std::unique_ptr<connect::MaterialLabelWriteback> materialLabelWriteback_;
  std::unique_ptr<connect::DiagnosticsCollector> diagnostics_;
  std::string baseURL_;
  std::chrono::seconds syncInterval_{kDefaultSyncInterval};
  std::string appVersion_;
  std::string deviceID_;
  const base::Clock* clock_ = nullptr;

  // Serialises Start, StartAfterPairing, Unpair and Stop; held while waiting
  // for the loops, so the revocation handler (which may run on a loop) never
  // takes it.
  std::mutex lifecycleMu_;
  // Guards cancel_ only; never held while waiting or publishing.
  mutable std::mutex cancelMu_;
  base::CancelFunc cancel_;
  // The running set's context: also bounds work a channel message starts.
  base::Context tasksCtx_;
  base::WaitGroup wg_;

  std::mutex deviceIDMu_;
  std::string deviceIDCached_;
  base::Time deviceIDAt_{};
  bool deviceIDRead_ = false;

  mutable std::mutex reachabilityMu_;

  // Guards the print dependencies, set once after Init while the
  // "printer.config.changed" handler may already run.
  mutable std::mutex printMu_;
  std::shared_ptr<connect::PrinterSync> printerSync_;
  print::PrinterRepo* printerRepo_ = nullptr;
  print::Spooler* spooler_ = nullptr;
  PeripheralsFunc peripheralsFn_;
  events::Unsubscribe printerConfigUnsub_;
  // The "printer.config.changed" handler starts a task only while this is
  // open; the destructor closes it before waiting for the tasks.
  std::shared_ptr<events::HandlerGate> printerConfigGate_ = std::make_shared<events::HandlerGate>();
  // The "registerPrinters" tasks outlive Stop (nothing waits for them
  // there); the destructor cancels and waits, so none touches a destroyed
  // module.
  base::CancelContext lifetime_;
  base::WaitGroup shortTasks_;

  mutable std::shared_mutex deviceNameMu_;
  std::string deviceName_;
  std::mutex deviceNameWriteMu_;

 public:
  // Options of the channel built at Init (tests shorten its waits).
  void SetWSClientOptionsForTesting(WSClientOptions opts) { wsOptions_ = std::move(opts); }

 private:
  WSClientOptions wsOptions_;
};

// A module with nothing set yet; Init and Start do the work.
std::shared_ptr<Module> NewModule();

}  // namespace viza::connect
