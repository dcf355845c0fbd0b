/*
 * Decides once a second whether the open orders call for a sound, at which level and how often.
 * Each tick reduces the tracker's entries to a level and a longest wait, derives the repeat gap
 * from them, and compares it with the last alert kept under mu_. OnNewOrder sounds without waiting
 * for a tick and writes the same state, so the gap is counted from there.
 */
#include "internal/modules/incoming_orders/alerter.h"

#include <algorithm>

#include "internal/base/task.h"

namespace viza::incoming_orders {

using namespace std::chrono_literals;

namespace {
// How long after it was placed an order may still wait for acknowledgement.
constexpr std::chrono::hours kAcknowledgeSpan{12};
}  // namespace

// Unresolved orders take precedence over those awaiting acknowledgement. An unresolved order is
// kAlertNew at 119 s, kAlertWaiting at 120 s and kAlertUrgent from 300 s.
AlertState alertStateFor(const std::vector<IncomingOrderEntry>& entries, base::Time t) {
  bool anyUnresolved = false;
  bool anyAck = false;
  std::chrono::nanoseconds longestUnresolved{0};
  std::chrono::nanoseconds longestAck{0};
  for (const IncomingOrderEntry& e : entries) {
    auto [wait, valid] = e.WaitedForAt(t);
    // An unresolved order without a valid wait still alerts, as if just placed.
    if (!valid) wait = 0ns;
    if (e.IsUnresolved()) {
      anyUnresolved = true;
      longestUnresolved = std::max(longestUnresolved, wait);
    } else if (valid && e.CanAcknowledgeNow() && wait < kAcknowledgeSpan) {
      // NeedsAcknowledgement, with the creation time read once. Without a
      // readable creation time an acknowledgement-only order could never
      // reach its 5-minute cut-off and would sound for ever.
      anyAck = true;
      longestAck = std::max(longestAck, wait);
    }
  }
  if (anyUnresolved) {
    AlertLevel level = longestUnresolved >= 300s   ? kAlertUrgent
                       : longestUnresolved >= 120s ? kAlertWaiting
                                                   : kAlertNew;
    return {level, longestUnresolved, true};
  }
  if (anyAck && longestAck < 300s) return {kAlertNew, longestAck, true};
  return {};
}

std::chrono::nanoseconds intervalFor(AlertLevel level, std::chrono::nanoseconds wait,
                                     std::chrono::nanoseconds b) {
  auto scaled = [b](double f) {
    auto d = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(b.count()) * f));
    // The floor matches the 1 s tick: a base of 1 s at half would be 0.5 s and becomes 1 s.
    return std::max<std::chrono::nanoseconds>(d, 1s);
  };
  // Tested before the level, since unresolved orders this old are urgent and would otherwise get
  // the short gap. With a base of 20 s, waiting gives 15 s, urgent 10 s, and from 15 minutes on 60
  // s.
  if (wait >= 900s) return scaled(3.0);
  if (level == kAlertWaiting) return scaled(0.75);
  if (level == kAlertUrgent) return scaled(0.5);
  return b;
}

alerter::alerter(const incoming_orders::Tracker* tracker, alertSink* sound,
                 std::shared_ptr<config::Provider> cfg, base::Logger logger, Options opts)
    : tracker_(tracker),
      sound_(sound),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      opts_(std::move(opts)) {
  if (opts_.clock == nullptr) opts_.clock = &base::DefaultClock();
}

// Zero or no configuration means 20 s; a negative setting gives 0, on which evaluate does nothing.
std::chrono::nanoseconds alerter::repeatInterval() const {
  int64_t n = cfg_ ? cfg_->GetInt("repeat_alert_seconds") : 0;
  if (n == 0) return 20s;
  if (n < 0) return 0ns;
  return std::chrono::seconds(n);
}

void alerter::Run(const base::Context& ctx) {
  base::RunTicker(ctx, 1s, nullptr, [this] { evaluate(opts_.clock->Now()); });
}

// With alerting_ cleared, the next alert that is due counts as escalated and does not wait for the
// gap.
void alerter::endAlert() {
  std::lock_guard lock(mu_);
  alerting_ = false;
  lastLevel_ = kAlertNew;
}

void alerter::evaluate(base::Time t) {
  if (tracker_ == nullptr || sound_ == nullptr) return;
  std::chrono::nanoseconds b = repeatInterval();
  if (b <= 0ns) return;
  if (opts_.loudAllowed && !opts_.loudAllowed()) {
    endAlert();
    return;
  }
  std::vector<IncomingOrderEntry> entries = tracker_->Entries();
  AlertState st = alertStateFor(entries, t);
  if (!st.Due) {
    endAlert();
    return;
  }
  std::chrono::nanoseconds d = intervalFor(st.Level, st.Wait, b);
  bool escalated = false;
  {
    std::lock_guard lock(mu_);
    // A rise in level skips the gap: an order passing 120 s sounds on that tick even if the last
    // alert was 5 s ago.
    escalated = !alerting_ || lastLevel_ < st.Level;
    if (t - lastAlert_ < d && !escalated) return;
    // Recorded before the sound and mute checks, so a muted alert uses up its gap too, and
    // onEscalate still runs.
    lastAlert_ = t;
    lastLevel_ = st.Level;
    alerting_ = true;
  }
  bool soundOn = cfg_ && cfg_->GetBool("sound_enabled");
  if (soundOn && !(opts_.muted && opts_.muted())) {
    std::string channel;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const IncomingOrderEntry& e) { return e.IsUnresolved(); });
    if (it != entries.end()) {
      channel = it->Channel;
    } else if (!entries.empty()) {
      channel = entries.front().Channel;
    }
    sound_->playAlert(channel, st.Level);
  }
  if (escalated && opts_.onEscalate) opts_.onEscalate(st.Level, entries);
}

void alerter::OnNewOrder(std::string_view channel) {
  {
    // Marks the alert as begun so that the next tick does not take the same order for an
    // escalation and sound again.
    std::lock_guard lock(mu_);
    lastAlert_ = opts_.clock->Now();
    lastLevel_ = kAlertNew;
    alerting_ = true;
  }
  if (!cfg_ || !cfg_->GetBool("sound_enabled")) return;
  if (opts_.muted && opts_.muted()) return;
  if (sound_ == nullptr) return;
  if (opts_.loudAllowed && !opts_.loudAllowed()) {
    sound_->playQuietAlert(channel);
    return;
  }
  sound_->playAlert(channel, kAlertNew);
}

}  // namespace viza::incoming_orders
