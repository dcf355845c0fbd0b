/*
 * Builds the incoming-orders components, runs their loops and turns bus events into refreshes,
 * alerts and a pending count. Init makes the cache, notifier and sound player; Start makes the
 * rest, stores the pointers under mu_, subscribes the handlers and only then starts the loops.
 * From there, handlers prod the tracker and prefetcher or pass new orders to raiseAlert. Code that
 * may run on another thread copies a shared pointer under mu_ and uses it after letting go of the
 * lock. Stop cancels the loops and waits for them before it unsubscribes, closes the gate and
 * closes the sound player.
 */
#include "internal/modules/incoming_orders/module.h"

#include <date/date.h>
#include <fmt/format.h>

#include <shared_mutex>

#include "internal/base/textform.h"
#include "internal/modules/telemetry/telemetry.h"
#include "internal/platform/desktop.h"

#ifndef VIZA_VUZUR_ORIGIN
// The guard lets a build define its own fallback origin. It is used when the API base URL is empty
// or does not start with "http".
#define VIZA_VUZUR_ORIGIN "https://brisko.app"
#endif

namespace viza::incoming_orders {

namespace {
constexpr int kPrefetchPageSize = 25;
}  // namespace

std::string vuzurOrigin(std::string_view base) {
  if (auto pos = base.find("://api."); pos != std::string_view::npos) {
    std::string out(base);
    // The 7 is the length of "://api.", so only the label goes and the scheme and the rest of the
    // host stay.
    out.replace(pos, 7, "://");
    return out;
  }
  if (base.size() >= 4 && base.starts_with("http")) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
  }
  return VIZA_VUZUR_ORIGIN;
}

// The slash is put in front of the path before the store id is, so both come out separated: store
// "s1" and path "orders" give "/s1/orders" after the origin. An empty store id adds no segment.
std::string vuzurLinkFor(std::string_view apiBaseURL, std::string_view storeID,
                         std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.front() != '/') p.insert(0, "/");
  if (!storeID.empty()) p = "/" + std::string(storeID) + p;
  return vuzurOrigin(apiBaseURL) + p;
}

Module::Module(std::shared_ptr<connect::Module> connect)
    : openURL_(platform::OpenURL), connectModule_(std::move(connect)) {}

// Covers a module destroyed without Stop: the loops and handlers capture this, so they must be
// finished before the members go. After Stop the unsubscribe list is empty, but the cancel
// function, the wait and the gate's Close run a second time and must allow that.
Module::~Module() {
  if (cancel_) cancel_();
  wg_.Wait();
  for (auto& u : unsubscribes_) u();
  if (gate_) gate_->Close();
}

// Reads testOpts_ for the clock, toaster and audio output, so SetOptionsForTesting has to come
// first. The three components are built before the lock is taken, which keeps their constructors
// out of it.
base::Status Module::Init(const base::Context&, const core::ModuleDeps& deps) {
  logger_ = deps.Logger;
  bus_ = deps.EventBus;
  cfg_ = deps.Config;
  db_ = deps.Store;
  appVersion_ = deps.AppVersion;
  // The namespace is spelled out because the accessor Module::Cache hides the type's name inside
  // member functions. Service and Tracker need the same below.
  auto cache = std::make_shared<incoming_orders::Cache>(db_, logger_, testOpts_.Clock);
  auto note =
      std::make_shared<notifier>(cfg_, logger_, testOpts_.Toaster ? testOpts_.Toaster() : nullptr);
  auto sound =
      std::make_shared<soundPlayer>(cfg_, logger_, testOpts_.Audio ? testOpts_.Audio() : nullptr);
  std::unique_lock lock(mu_);
  cache_ = std::move(cache);
  notifier_ = std::move(note);
  sound_ = std::move(sound);
  return {};
}

// Call this before Start, which hands its components the API client and auth store of the module
// set at that time.
void Module::SetConnectModule(std::shared_ptr<connect::Module> connect) {
  std::unique_lock lock(mu_);
  connectModule_ = std::move(connect);
}

std::shared_ptr<connect::Module> Module::ConnectModule() const {
  std::shared_lock lock(mu_);
  return connectModule_;
}
std::shared_ptr<Cache> Module::Cache() const {
  std::shared_lock lock(mu_);
  return cache_;
}
std::shared_ptr<Prefetcher> Module::Prefetch() const {
  std::shared_lock lock(mu_);
  return prefetch_;
}
std::shared_ptr<Tracker> Module::Tracker() const {
  std::shared_lock lock(mu_);
  return tracker_;
}
std::shared_ptr<Service> Module::Service() const {
  std::shared_lock lock(mu_);
  return service_;
}

// Loads the credentials on each call and caches nothing, so a change of pairing shows at the next
// call. A load error is passed on as it is; only an empty store id becomes kNotPaired.
base::Result<std::string> Module::StoreID(const base::Context& ctx) const {
  auto connect = ConnectModule();
  if (!connect) return base::Error(kConnectModuleNotSet);
  BASE_ASSIGN_OR_RETURN(connect::AuthCredentials creds, connect->AuthStore().Load(ctx));
  if (creds.StoreID.empty()) return base::Error(connect::kNotPaired);
  return creds.StoreID;
}

// Being switched off is healthy, and so is a socket that is not connected, since orders are then
// found by polling. Degraded means enabled but without a socket client, which is the state before
// Start has built one.
core::HealthStatus Module::HealthCheck() {
  if (!cfg_ || !cfg_->GetBool("enabled")) return {core::kHealthOK, "disabled"};
  std::shared_ptr<ordersWSClient> ws;
  {
    std::shared_lock lock(mu_);
    ws = wsClient_;
  }
  if (!ws) return {core::kHealthDegraded, "not started"};
  if (ws->State() == kWSConnected) return {core::kHealthOK, "websocket connected"};
  return {core::kHealthOK, "polling"};
}

void Module::startTask(const base::Context& ctx, std::string name, std::function<void()> fn) {
  // Counted before the task is launched, so that a Wait right after startTask cannot miss it.
  wg_.Add(1);
  telemetry::SafeGo(ctx, logger_, std::move(name), [this, fn = std::move(fn)] {
    // A destructor does the count-down, so it also happens when fn leaves by an exception. Without
    // it, Wait in Stop would block for good.
    struct Done {
      base::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{wg_};
    fn();
  });
}

base::Status Module::Start(const base::Context& ctx) {
  // Returns success, so a disabled module does not count as a failed start. The accessors for
  // components built further down stay null.
  if (!cfg_ || !cfg_->GetBool("enabled")) {
    std::string path = "(config file path unavailable)";
    if (auto* w = dynamic_cast<const config::WritableProvider*>(cfg_.get())) {
      path = w->ConfigFilePath();
    }
    logger_.Warn("incoming orders module NOT started \u2014 disabled by config",
                 {{"key", "incoming_orders.enabled"},
                  {"config_file", path},
                  {"effect", "no order alerts, sounds, notifications or tray badge"}});
    return {};
  }
  auto connect = ConnectModule();
  if (!connect) return base::Error(kConnectModuleNotSet);
  base::CancelContext run = base::WithCancel(ctx);
  // Kept before any loop exists, so Stop and the destructor can end whatever is started below.
  // Cancelling the caller's context ends the loops too, as run.ctx derives from it.
  cancel_ = run.cancel;

  auto storeID = [this](const base::Context& c) { return StoreID(c); };
  auto service =
      std::make_shared<incoming_orders::Service>(connect->APIClient(), logger_, testOpts_.Clock);
  // Takes the service as a raw pointer, as the prefetcher does with service and cache and the
  // alerter with tracker and sound. The module's own members keep those objects alive, so none may
  // be reset while the loops run.
  auto tracker = std::make_shared<incoming_orders::Tracker>(service.get(), storeID, bus_, logger_,
                                                            testOpts_.Clock);
  auto poll = std::make_shared<poller>(
      &connect->AuthStore(), &connect->APIClient(), bus_, cfg_, logger_,
      [this] { onListMayHaveChanged(); }, testOpts_.Poll);
  std::shared_ptr<incoming_orders::Cache> cache = Cache();
  auto prefetch =
      std::make_shared<Prefetcher>(service.get(), cache.get(), storeID, logger_,
                                   std::vector<std::string>{std::string(kNeedsActionFilter), ""},
                                   kPrefetchPageSize, testOpts_.Prefetch);
  auto hours =
      std::make_shared<HoursGate>(&connect->APIClient(), storeID, logger_, testOpts_.Clock);
  std::shared_ptr<soundPlayer> sound;
  {
    std::shared_lock lock(mu_);
    sound = sound_;
  }
  // The alerter asks for muting and opening hours through callbacks, so it sees their state at the
  // moment of each question and not as it was at Start.
  auto alert = std::make_shared<alerter>(
      tracker.get(), sound.get(), cfg_, logger_,
      alerter::Options{.muted = [this] { return IsMuted(); },
                       .loudAllowed = [hours] { return hours->AllowsLoudAlert(); },
                       .onEscalate =
                           [this](AlertLevel level, const std::vector<IncomingOrderEntry>& es) {
                             onAlertEscalated(level, es);
                           },
                       .clock = testOpts_.Clock});
  auto ws = std::make_shared<ordersWSClient>(&connect->AuthStore(), connect->APIClient().BaseURL(),
                                             bus_, logger_, appVersion_, testOpts_.WS);
  {
    std::unique_lock lock(mu_);
    service_ = service;
    tracker_ = tracker;
    poller_ = poll;
    prefetch_ = prefetch;
    wsClient_ = ws;
    hours_ = hours;
    alerter_ = alert;
  }
  // Must exist before subscribeAll, which copies it into every handler. Subscribing in turn comes
  // before the loops, so an event published on a loop's first pass already finds its handler.
  gate_ = std::make_shared<events::HandlerGate>();
  subscribeAll();

  startTask(run.ctx, "incoming_orders.prefetch", [prefetch, c = run.ctx] { prefetch->Run(c); });
  startTask(run.ctx, "incoming_orders.poller", [poll, c = run.ctx] { poll->run(c); });
  startTask(run.ctx, "incoming_orders.ws", [ws, c = run.ctx] { ws->Run(c); });
  startTask(run.ctx, "incoming_orders.tracker", [tracker, c = run.ctx] { tracker->Run(c); });
  if (!testOpts_.NoAlertLoops) {
    startTask(run.ctx, "incoming_orders.alerter", [alert, c = run.ctx] { alert->Run(c); });
    startTask(run.ctx, "incoming_orders.hours", [hours, c = run.ctx] { hours->Run(c); });
  }
  logger_.Info("incoming orders module started");
  return {};
}

// Without a bus there is nothing to subscribe to, and the loops still run. The handlers hold their
// own shared pointers to the tracker, prefetcher and poller, taken here, so the pointers must be
// set first.
void Module::subscribeAll() {
  if (!bus_) return;
  std::shared_ptr<events::HandlerGate> gate = gate_;
  // Every handler runs only while the gate is open, and Stop closes it only
  // once running handlers are done.
  auto guarded = [this, gate]<class T>(const events::Topic<T>& topic,
                                       std::function<void(const T&)> fn) {
    unsubscribes_.push_back(bus_->Subscribe(
        topic, [gate, fn = std::move(fn)](const base::Context&, const T& p) -> base::Status {
          gate->Run([&] { fn(p); });
          return {};
        }));
  };
  auto tracker = tracker_;
  auto prefetch = prefetch_;
  auto poll = poller_;
  guarded(kTopicNewOrders, std::function<void(const NewOrdersPayload&)>(
                               [this](const NewOrdersPayload& p) { raiseAlert(p); }));
  guarded(kTopicOrderReceived, std::function<void(const OrderReceivedPayload&)>(
                                   [tracker, prefetch](const OrderReceivedPayload& p) {
                                     // An event that carries the order puts it in the tracker at
                                     // once, ahead of the refresh. One without an entry relies on
                                     // the refresh alone.
                                     if (p.Entry) tracker->Upsert(*p.Entry);
                                     tracker->TriggerRefresh();
                                     prefetch->Trigger();
                                   }));
  guarded(kTopicOrderProgress, std::function<void(const OrderProgressPayload&)>(
                                   [tracker, prefetch](const OrderProgressPayload&) {
                                     tracker->TriggerRefresh();
                                     prefetch->Trigger();
                                   }));
  // Writes the same counter as the kTopicActionableChanged handler below, so PendingCount shows
  // whichever of the two was published last.
  guarded(kTopicCountChanged,
          std::function<void(const CountChangedPayload&)>([this](const CountChangedPayload& p) {
            pendingCount_.store(static_cast<int32_t>(p.Count));
          }));
  guarded(kTopicWSStateChanged, std::function<void(const WSStatePayload&)>(
                                    [tracker, prefetch, poll](const WSStatePayload& p) {
                                      // Only these two states matter here; any other leaves the
                                      // poller's setting as it was. A new connection also triggers
                                      // a refresh, to pick up what changed while no socket events
                                      // came in.
                                      if (p.State == kWSConnected) {
                                        poll->SetWSConnected(true);
                                        tracker->TriggerRefresh();
                                        prefetch->Trigger();
                                      } else if (p.State == kWSDisconnected) {
                                        poll->SetWSConnected(false);
                                      }
                                    }));
  guarded(kTopicActionableChanged, std::function<void(const ActionableChangedPayload&)>(
                                       [this](const ActionableChangedPayload& p) {
                                         pendingCount_.store(static_cast<int32_t>(p.Count));
                                       }));
  guarded(kTopicOrderActedOn, std::function<void(const OrderActedOnPayload&)>(
                                  [tracker, prefetch](const OrderActedOnPayload& p) {
                                    // Removed straight away, so that an order staff have just
                                    // dealt with does not linger until the next refresh.
                                    tracker->Remove(p.EntryID);
                                    prefetch->Trigger();
                                  }));
  guarded(kTopicOrderExpired,
          std::function<void(const OrderExpiredPayload&)>(
              [tracker](const OrderExpiredPayload& p) { tracker->Remove(p.EntryID); }));
}

// The poller's callback. Both triggers are made after the lock is released, so neither component
// is called with mu_ held.
void Module::onListMayHaveChanged() {
  std::shared_ptr<incoming_orders::Tracker> tracker;
  std::shared_ptr<Prefetcher> prefetch;
  {
    std::shared_lock lock(mu_);
    tracker = tracker_;
    prefetch = prefetch_;
  }
  if (tracker) tracker->TriggerRefresh();
  if (prefetch) prefetch->Trigger();
}

const base::Clock& Module::clock() const {
  return testOpts_.Clock != nullptr ? *testOpts_.Clock : base::DefaultClock();
}

std::shared_ptr<HoursGate> Module::Hours() const {
  std::shared_lock lock(mu_);
  return hours_;
}

void Module::raiseAlert(const NewOrdersPayload& p) {
  raiseAlert(p.Delta, p.Total, p.Channel, p.Entry.get());
}

// Sends the desktop notification, hands the order to the alerter and asks for attention, each
// under its own conditions, so one being off does not hold back the others. The outcome records
// why a part was skipped, for the log and for TestAlert.
Module::alertOutcome Module::raiseAlert(int64_t delta, int64_t total, std::string_view channel,
                                        const IncomingOrderEntry* entry) {
  std::shared_ptr<notifier> note;
  std::shared_ptr<soundPlayer> sound;
  std::shared_ptr<alerter> alert;
  std::shared_ptr<HoursGate> hours;
  {
    std::shared_lock lock(mu_);
    note = notifier_;
    sound = sound_;
    alert = alerter_;
    hours = hours_;
  }
  bool notified = false;
  std::string notifySkipped;
  if (cfg_ && cfg_->GetBool("notification_enabled")) {
    // The error's message becomes the skip reason, which TestAlert later puts into its sentence
    // for staff.
    base::Status st = note ? note->notify(delta, total, channel, entry)
                           : base::Status(base::Error(kModuleNotInitialised));
    notified = st.ok();
    if (!st.ok()) notifySkipped = st.error().Message();
  } else {
    notifySkipped = "disabled in settings";
  }

  bool played = false;
  std::string soundSkipped;
  if (!alert) {
    soundSkipped = "module not started";
  } else if (!cfg_->GetBool("sound_enabled")) {
    soundSkipped = "disabled in settings";
  } else if (IsMuted()) {
    // The alerter is told of the order even while muted; it learns of the muting through its own
    // callback.
    alert->OnNewOrder(channel);
    soundSkipped = "muted until " + date::format("%H:%M", MutedUntil());
  } else {
    alert->OnNewOrder(channel);
    played = sound && sound->Available();
    if (!played) soundSkipped = "audio device unavailable";
  }

  // Attention does not depend on the notification and sound settings. It is left out for an entry
  // that is not unresolved and when the hours gate forbids loud alerts. An order known only by its
  // count passes the first test, and before Start there is no gate to forbid it.
  if ((entry == nullptr || entry->IsUnresolved()) && (!hours || hours->AllowsLoudAlert())) {
    requestAttention(kAlertNew, {});
  }
  logger_.Info("incoming order alert raised",
               {{"delta", delta},
                {"total", total},
                {"channel", channel},
                {"entry_id", entry != nullptr ? entry->ID : ""},
                {"reference", entry != nullptr ? entry->Reference : ""},
                {"notified", notified},
                {"notify_skipped", notifySkipped},
                {"sound_played", played},
                {"sound_skipped", soundSkipped}});
  return {notified, notifySkipped, soundSkipped};
}

// Stores the end of the mute, not a flag, so it lapses without a timer, and 0 stands for unmuted.
// Muting again starts a full span from now: muted at 12:00 it ends at 12:30, and muted again at
// 12:10 it ends at 12:40.
void Module::SetMuted(bool muted) {
  if (!muted) {
    mutedUntil_.store(0);
    logger_.Info("incoming order sounds unmuted");
    return;
  }
  base::Time until = clock().Now() + kMuteSpan;
  mutedUntil_.store(until.time_since_epoch().count());
  logger_.Info("incoming order sounds muted",
               {{"until", base::FormatRFC3339In(until, base::TimeZone::Local())}});
}

bool Module::IsMuted() const {
  int64_t until = mutedUntil_.load();
  // The end is exclusive: at the stored moment itself sounds are no longer muted. Both sides are
  // raw tick counts of base::Time, so they must stay in the same unit.
  return until > 0 && clock().Now().time_since_epoch().count() < until;
}

storetime::ZonedTime Module::MutedUntil() const {
  int64_t until = mutedUntil_.load();
  // The stored count is taken as nanoseconds, then cast to the system clock's own resolution,
  // which differs between platforms.
  base::Time t{std::chrono::nanoseconds(until)};
  return storetime::In(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

base::Status Module::TestAlert() {
  std::shared_ptr<notifier> note;
  std::shared_ptr<soundPlayer> sound;
  std::shared_ptr<incoming_orders::Tracker> tracker;
  {
    std::shared_lock lock(mu_);
    note = notifier_;
    sound = sound_;
    tracker = tracker_;
  }
  // Init sets both of these, so this catches a call made before it. A missing tracker is allowed
  // and only makes the total 0.
  if (!note || !sound) return base::Error(kModuleNotInitialised);
  if (!cfg_ || !cfg_->GetBool("enabled")) {
    std::string path = "(config file path unavailable)";
    if (auto* w = dynamic_cast<const config::WritableProvider*>(cfg_.get())) {
      path = w->ConfigFilePath();
    }
    return base::Error(fmt::format(
        "incoming orders are switched off ({} = false in {}) \u2014 no real order would alert "
        "either",
        "incoming_orders.enabled", path));
  }
  logger_.Info("incoming order test alert requested");
  // Opens the device now, so that the answer says whether it can sound.
  base::Status speaker = sound->initSpeaker();
  IncomingOrderEntry test;
  test.Reference = "TEST";
  test.CustomerName = "Test alert";
  alertOutcome out = raiseAlert(1, tracker ? static_cast<int64_t>(tracker->Count()) : 0, "", &test);
  std::vector<std::string> problems;
  // Compared with the exact text raiseAlert sets, so the two must change together. Sound that is
  // muted or turned off leaves a different reason and is not reported as a problem, even if the
  // device failed to open.
  if (!speaker.ok() && out.soundSkipped == "audio device unavailable") {
    problems.push_back(
        "it cannot sound: no audio output was found (connect speakers or headphones, then "
        "restart Brisko Viza)");
  }
  // Matched by text as well: a notification switched off in settings is a choice, while any other
  // reason is reported.
  if (!out.notified && out.notifySkipped != "disabled in settings") {
    problems.push_back("no desktop notification could be shown (" + out.notifySkipped +
                       "; a notification service or tray is needed)");
  }
  if (problems.empty()) return {};
  std::string text = "Test alert raised, but ";
  for (size_t i = 0; i < problems.size(); ++i) text += (i == 0 ? "" : "; and ") + problems[i];
  return base::WrapWithText(kAlertIncomplete, text + ".");
}

std::string Module::AlertProblem() {
  std::shared_ptr<notifier> note;
  std::shared_ptr<soundPlayer> sound;
  {
    std::shared_lock lock(mu_);
    note = notifier_;
    sound = sound_;
  }
  if (!note || !sound || !cfg_ || !cfg_->GetBool("enabled")) return {};
  std::vector<std::string> problems;
  // A channel that staff have turned off is not probed, so its device stays unopened and it adds
  // no sentence.
  if (cfg_->GetBool("sound_enabled")) {
    if (base::Status st = sound->initSpeaker(); !st.ok()) {
      // The same once-only line a silent alert writes.
      sound->warnUnavailable("alert", st.error());
      problems.push_back(
          "New-order alerts cannot sound: no audio output was found. Connect speakers or "
          "headphones, then restart Brisko Viza.");
    }
  }
  if (cfg_->GetBool("notification_enabled")) {
    if (base::Status st = note->ready(); !st.ok()) {
      problems.push_back("New-order alerts cannot show a desktop notification (" +
                         st.error().Message() +
                         "). A notification service or tray on this desktop is needed.");
    }
  }
  std::string text;
  for (const std::string& p : problems) text += (text.empty() ? "" : " ") + p;
  return text;
}

void Module::SetAttentionHook(AttentionHook hook) {
  std::lock_guard lock(attentionMu_);
  attention_ = std::move(hook);
}

Module::AttentionHook Module::AttentionHookForTesting() {
  std::lock_guard lock(attentionMu_);
  return attention_;
}

// The hook is copied and then called without the lock. A hook that called SetAttentionHook would
// otherwise deadlock, since std::mutex cannot be locked twice by one thread.
void Module::requestAttention(AlertLevel level, const std::vector<IncomingOrderEntry>& entries) {
  AttentionHook hook;
  {
    std::lock_guard lock(attentionMu_);
    hook = attention_;
  }
  if (hook) hook(level, entries);
}

void Module::onAlertEscalated(AlertLevel level, const std::vector<IncomingOrderEntry>& entries) {
  requestAttention(level, entries);
  // The first level only asks for attention, because raiseAlert handles the notification for a new
  // order. Later levels also get the waiting notice, if notifications are on.
  if (level == kAlertNew || !cfg_ || !cfg_->GetBool("notification_enabled")) return;
  std::shared_ptr<notifier> note;
  {
    std::shared_lock lock(mu_);
    note = notifier_;
  }
  if (note) note->notifyWaiting(level, entries);
}

base::Status Module::Stop(const base::Context&) {
  if (cancel_) cancel_();
  // Waiting comes before unsubscribing, so events the loops publish on their way out still reach
  // their handlers.
  wg_.Wait();
  for (auto& u : unsubscribes_) u();
  // Emptied so that the destructor does not unsubscribe a second time.
  unsubscribes_.clear();
  if (gate_) gate_->Close();
  std::shared_ptr<soundPlayer> sound;
  {
    std::shared_lock lock(mu_);
    sound = sound_;
  }
  // Closed last, because the alerter's loop and the new-order handler both use the player until
  // the wait and the gate are done.
  if (sound) sound->close();
  logger_.Info("incoming orders module stopped");
  return {};
}

// Folds every failure, including a failed credentials load, into an empty id, which vuzurLinkFor
// takes as "no store segment".
std::string Module::pairedStoreID() const {
  auto id = StoreID(base::Background());
  return id.ok() ? *id : "";
}

// With no connect module or no API client yet, the base is empty and the link starts from the
// built-in origin.
std::string Module::vuzurLink(std::string_view path) const {
  auto connect = ConnectModule();
  std::string base = connect && connect->HasAPIClient() ? connect->APIClient().BaseURL() : "";
  return vuzurLinkFor(base, pairedStoreID(), path);
}

void Module::OpenDisplayPanel() {
  auto connect = ConnectModule();
  if (!connect) return;
  // Stops here because the link would otherwise lack the store segment. A browser that fails to
  // open is only logged, as the caller gets no result.
  if (pairedStoreID().empty()) {
    logger_.Warn("cannot open display panel: no store paired");
    return;
  }
  std::string url = vuzurLink("/incoming-orders?view=display");
  logger_.Info("opening incoming orders display panel", {{"url", url}});
  if (base::Status st = openURL_(url); !st.ok()) {
    logger_.Debug("open display panel", {{"error", st.error()}});
  }
}

void Module::OpenOrderInVuzur(std::string_view orderID) {
  if (orderID.empty() || !ConnectModule()) return;
  // Escaping keeps the id within one path segment, even if it holds a slash or a question mark.
  std::string url = vuzurLink("/orders/" + base::PathEscape(orderID));
  logger_.Info("opening linked order in vuzur", {{"order_id", orderID}, {"url", url}});
  if (base::Status st = openURL_(url); !st.ok()) {
    logger_.Debug("open linked order", {{"error", st.error()}});
  }
}

std::string Module::ThreadDeepLink(std::string_view channelID) const {
  // The id comes from the cloud; escaped, it cannot point the link elsewhere.
  return vuzurLink("/chat/" + base::PathEscape(channelID));
}

std::shared_ptr<Module> NewModule(std::shared_ptr<connect::Module> connect) {
  return std::make_shared<Module>(std::move(connect));
}

}  // namespace viza::incoming_orders
