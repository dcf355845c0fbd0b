/*
 * Words order alerts and shows them as desktop notifications through a toaster. New orders go
 * through notify, which hands a failure back to the caller, while reminders go through
 * notifyWaiting, which only logs it. A third path, ready, asks the toaster whether it could show
 * anything. The outcome of each feeds one shared flag, so a run of failures gives a single warning
 * and a later success arms it again.
 */
#include "internal/modules/incoming_orders/notifier.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"

namespace viza::incoming_orders {

namespace {
constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kWideDot = "  \u00b7  ";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}
}  // namespace

// An unknown channel is returned as it is, so an order from a new one still shows a name.
std::string channelLabel(std::string_view channel) {
  if (channel == "brisko_menu") return "Brisko Menu";
  if (channel == "marketplace") return "Marketplace";
  if (channel == "chowdeck") return "Chowdeck";
  if (channel == "chat") return "Chat";
  if (channel == "assisted" || channel == "custom") return "Assisted";
  return std::string(channel);
}

std::pair<std::string, std::string> notificationText(int64_t delta, int64_t total,
                                                     std::string_view channel,
                                                     const IncomingOrderEntry* entry) {
  std::string title =
      delta <= 1 ? std::string("New Incoming Order") : fmt::format("{} New Incoming Orders", delta);
  if (!channel.empty()) {
    title += kDot;
    title += channelLabel(channel);
  }
  std::vector<std::string> parts;
  if (entry != nullptr) {
    // Fields are trimmed before the check, so one holding only spaces adds no empty part between
    // the dots.
    std::string_view ref = base::TrimASCIISpace(entry->Reference);
    if (!ref.empty()) parts.push_back("#" + std::string(ref));
    std::string_view name = base::TrimASCIISpace(entry->CustomerName);
    if (!name.empty()) parts.emplace_back(name);
    std::string_view amount = base::TrimASCIISpace(entry->Total.text);
    if (!amount.empty()) {
      // Trimmed again because an empty currency would leave a space in front of the amount. A
      // currency without an amount is not shown.
      std::string money = entry->Currency + " " + std::string(amount);
      parts.emplace_back(base::TrimASCIISpace(money));
    }
  }
  if (total > 0) {
    parts.push_back((total == 1 ? std::string("1 order") : fmt::format("{} orders", total)) +
                    " waiting");
  }
  // Reached with no usable entry details and a total of zero or less.
  std::string body =
      parts.empty() ? std::string("Open Brisko Viza to review.") : join(parts, kWideDot);
  return {title, body};
}

// Unlike notificationText, it takes the fields untrimmed and puts no "#" before the reference.
std::string describeEntry(const IncomingOrderEntry& e) {
  std::vector<std::string> parts;
  if (!e.Channel.empty()) parts.push_back(channelLabel(e.Channel));
  if (!e.Reference.empty()) parts.push_back(e.Reference);
  if (!e.CustomerName.empty()) parts.push_back(e.CustomerName);
  if (!e.TimeSincePlaced.empty()) parts.push_back("waiting " + e.TimeSincePlaced);
  if (parts.empty()) return "An order is waiting to be reviewed.";
  return join(parts, kDot);
}

notifier::notifier(std::shared_ptr<config::Provider> cfg, base::Logger logger,
                   std::unique_ptr<platform::Toaster> toaster)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      toaster_(toaster ? std::move(toaster) : platform::NewDesktopToaster("Brisko Viza")) {}

// The added prefix shows up in the alert's log line, for example "os notification rejected: no
// daemon".
base::Status notifier::notify(int64_t delta, int64_t total, std::string_view channel,
                              const IncomingOrderEntry* entry) {
  auto [title, body] = notificationText(delta, total, channel, entry);
  base::Status st = toaster_->Show(title, body);
  noteOutcome(st);
  if (!st.ok()) return base::Wrap(st.error(), "os notification rejected");
  return {};
}

// Shows nothing but counts as an outcome: a failure here uses up the warning that a later notify
// would have logged.
base::Status notifier::ready() {
  base::Status st = toaster_->Ready();
  noteOutcome(st);
  return st;
}

void notifier::noteOutcome(const base::Status& st) {
  if (st.ok()) {
    warnedUnshown_ = false;
    return;
  }
  // Sets the flag and reads its old value in one step, so of two failures at the same time only
  // one logs.
  if (warnedUnshown_.exchange(true)) return;
  logger_.Warn("alert notifications cannot be shown",
               {{"error", st.error()},
                {"hint",
                 "new-order alerts show no desktop notification until a notification service "
                 "or tray runs; later failures are not logged again"}});
}

// Describes the first unresolved entry in list order, and does nothing if there is none.
void notifier::notifyWaiting(AlertLevel level, const std::vector<IncomingOrderEntry>& entries) {
  auto first = std::find_if(entries.begin(), entries.end(),
                            [](const IncomingOrderEntry& e) { return e.IsUnresolved(); });
  if (first == entries.end()) return;
  auto unresolved = std::count_if(entries.begin(), entries.end(),
                                  [](const IncomingOrderEntry& e) { return e.IsUnresolved(); });
  std::string body = describeEntry(*first);
  // The count includes the order described above it, so two unresolved orders read "2 orders are
  // still unaccepted."
  if (unresolved >= 2) body += fmt::format("\n{} orders are still unaccepted.", unresolved);
  std::string title =
      level < kAlertUrgent ? "Order still waiting" : "URGENT \u2014 order not accepted";
  send(title, body);
}

// Each failure is logged at debug level, beside the single warning from noteOutcome.
void notifier::send(std::string_view title, std::string_view body) {
  base::Status st = toaster_->Show(title, body);
  noteOutcome(st);
  if (!st.ok()) logger_.Debug("failed to send OS notification", {{"error", st.error()}});
}

}  // namespace viza::incoming_orders
