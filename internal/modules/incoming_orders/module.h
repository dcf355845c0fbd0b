// The incoming orders module ("incoming_orders"): builds the service, the
// tracker, the count poller, the list prefetcher and the realtime orders
// channel, runs their loops and wires them together over the bus; offers
// them to the window and the screens, and links into the web back office.
//
// Ownership: the module owns every component; accessors hand out shared
// references that stay valid after Stop.
// Thread-safety: Init, Start and Stop follow the core::Module contract.
// HealthCheck, the accessors and the links may be called from any thread.
// No bus handler of the module runs once Stop has returned.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/task.h"
#include "internal/core/module.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/incoming_orders/alerter.h"
#include "internal/modules/incoming_orders/hours.h"
#include "internal/modules/incoming_orders/notifier.h"
#include "internal/modules/incoming_orders/orders_ws.h"
#include "internal/modules/incoming_orders/poller.h"
#include "internal/modules/incoming_orders/prefetcher.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/modules/incoming_orders/sounds.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/modules/incoming_orders/tracker.h"
#include "internal/storetime/storetime.h"

namespace viza::incoming_orders {

inline constexpr base::Sentinel kConnectModuleNotSet{"connect module not set"};
inline constexpr base::Sentinel kModuleNotInitialised{"incoming orders module is not initialised"};
// A test alert that was raised but could not sound or show; its text says
// which and what would make it work.
inline constexpr base::Sentinel kAlertIncomplete{"alert could not sound or show"};
inline constexpr std::chrono::minutes kMuteSpan{30};

// The web back office's origin for an API base URL: "://api." loses its
// "api." label, another http(s) base loses its trailing slashes, anything
// else gives the built-in origin.
std::string vuzurOrigin(std::string_view apiBaseURL);
// The origin, then "/" and the store id when there is one, then the path
// (given a leading "/").
std::string vuzurLinkFor(std::string_view apiBaseURL, std::string_view storeID,
                         std::string_view path);

class Module : public core::Module {
 public:
  using URLOpener = std::function<base::Status(const std::string&)>;
  using AttentionHook = std::function<void(AlertLevel, const std::vector<IncomingOrderEntry>&)>;

  explicit Module(std::shared_ptr<connect::Module> connect);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::vector<std::string> Dependencies() const override { return {"connect"}; }
  core::HealthStatus HealthCheck() override;
  std::string ID() const override { return "incoming_orders"; }
  // Never fails and starts nothing.
  base::Status Init(const base::Context& ctx, const core::ModuleDeps& deps) override;
  std::string Name() const override { return "Incoming Orders"; }
  // Disabled by configuration: warns and stays idle.
  base::Status Start(const base::Context& ctx) override;
  // Cancels the loops, waits for them, then unsubscribes.
  base::Status Stop(const base::Context& ctx) override;

  void SetConnectModule(std::shared_ptr<connect::Module> connect);
  std::shared_ptr<connect::Module> ConnectModule() const;
  // From Init on.
  std::shared_ptr<incoming_orders::Cache> Cache() const;
  // Null until Start has run enabled.
  std::shared_ptr<Prefetcher> Prefetch() const;
  std::shared_ptr<incoming_orders::Tracker> Tracker() const;
  std::shared_ptr<incoming_orders::Service> Service() const;
  int32_t PendingCount() const { return pendingCount_.load(); }
  // The paired store's id; connect::kNotPaired when none is paired.
  base::Result<std::string> StoreID(const base::Context& ctx) const;

  // The alert facade. Muting lasts 30 minutes from the last call and lapses
  // by itself; MutedUntil is on the store clock, the epoch when not muted.
  void SetMuted(bool muted);
  bool IsMuted() const;
  storetime::ZonedTime MutedUntil() const;
  // Raises a made-up order's alert, as a real one would sound and show; fails
  // with kAlertIncomplete (and a sentence) when it could not sound or show.
  base::Status TestAlert();
  // What would stop a new order's alert from sounding or showing now, in
  // staff words with what would make it work; empty when nothing would, or
  // when incoming orders are off or not initialised. Opens the audio output
  // and asks the desktop (both may block a moment): never on the frame.
  std::string AlertProblem();
  // The window's raise-the-window operation; replaces the previous one.
  void SetAttentionHook(AttentionHook hook);
  // What an alert would call now; empty when nothing is set.
  AttentionHook AttentionHookForTesting();
  // Null until Start has run enabled.
  std::shared_ptr<HoursGate> Hours() const;

  void OpenDisplayPanel();
  void OpenOrderInVuzur(std::string_view orderID);
  std::string ThreadDeepLink(std::string_view channelID) const;

  // Tests replace the browser.
  void SetURLOpenerForTesting(URLOpener fn) { openURL_ = std::move(fn); }
  // Options of the components Start builds (tests shorten their waits).
  struct TestOptions {
    const base::Clock* Clock = nullptr;
    OrdersWSOptions WS;
    PollerOptions Poll;
    PrefetcherOptions Prefetch;
    // The audio output and the toaster Init gives the player and the
    // notifier (the machine's own when absent).
    std::function<std::unique_ptr<platform::AudioOutput>()> Audio;
    std::function<std::unique_ptr<platform::Toaster>()> Toaster;
    // Leaves the alerter's and the hours' loops unstarted (tests drive them).
    bool NoAlertLoops = false;
  };
  void SetOptionsForTesting(TestOptions opts) { testOpts_ = std::move(opts); }

 private:
  std::string vuzurLink(std::string_view path) const;
  std::string pairedStoreID() const;
  void onListMayHaveChanged();
  // Where new orders are announced to staff; the alerts hook in here.
  void raiseAlert(const NewOrdersPayload& p);
  struct alertOutcome {
    bool notified = false;
    std::string notifySkipped;
    std::string soundSkipped;
  };
  alertOutcome raiseAlert(int64_t delta, int64_t total, std::string_view channel,
                          const IncomingOrderEntry* entry);
  void requestAttention(AlertLevel level, const std::vector<IncomingOrderEntry>& entries);
  void onAlertEscalated(AlertLevel level, const std::vector<IncomingOrderEntry>& entries);
  const base::Clock& clock() const;
  void subscribeAll();
  void startTask(const base::Context& ctx, std::string name, std::function<void()> fn);

  base::Logger logger_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<config::Provider> cfg_;
  std::shared_ptr<store::Store> db_;
  std::string appVersion_;
  URLOpener openURL_;
  TestOptions testOpts_;

  // Guards the component pointers below, which Start sets.
  mutable std::shared_mutex mu_;
  std::shared_ptr<connect::Module> connectModule_;
  std::shared_ptr<poller> poller_;
  std::shared_ptr<Prefetcher> prefetch_;
  std::shared_ptr<incoming_orders::Cache> cache_;
  std::shared_ptr<ordersWSClient> wsClient_;
  std::shared_ptr<incoming_orders::Service> service_;
  std::shared_ptr<incoming_orders::Tracker> tracker_;
  std::shared_ptr<alerter> alerter_;
  std::shared_ptr<HoursGate> hours_;
  std::shared_ptr<notifier> notifier_;
  std::shared_ptr<soundPlayer> sound_;

  std::atomic<int64_t> mutedUntil_{0};
  std::mutex attentionMu_;
  AttentionHook attention_;

  base::CancelFunc cancel_;
  base::WaitGroup wg_;
  std::vector<events::Unsubscribe> unsubscribes_;
  std::shared_ptr<events::HandlerGate> gate_;
  std::atomic<int32_t> pendingCount_{0};
};

std::shared_ptr<Module> NewModule(std::shared_ptr<connect::Module> connect);

}  // namespace viza::incoming_orders
