// Desktop notifications for online orders: one when new orders arrive and
// one each time a waiting order escalates, with the texts built here.
//
// Ownership: the notifier owns its toaster.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/modules/incoming_orders/alerter.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/platform/notify.h"

namespace viza::incoming_orders {

// "Brisko Menu" for "brisko_menu"; an unknown channel as it stands.
std::string channelLabel(std::string_view channel);
// The title and body of a new-order notification; entry may be null.
std::pair<std::string, std::string> notificationText(int64_t delta, int64_t total,
                                                     std::string_view channel,
                                                     const IncomingOrderEntry* entry);
// One line about one order.
std::string describeEntry(const IncomingOrderEntry& e);

class notifier {
 public:
  // toaster null: the desktop's. cfg is the "incoming_orders" section.
  notifier(std::shared_ptr<config::Provider> cfg, base::Logger logger,
           std::unique_ptr<platform::Toaster> toaster = nullptr);

  base::Status notify(int64_t delta, int64_t total, std::string_view channel,
                      const IncomingOrderEntry* entry);
  void notifyWaiting(AlertLevel level, const std::vector<IncomingOrderEntry>& entries);
  void send(std::string_view title, std::string_view body);
  // Whether a notification would show now; asks the desktop, shows nothing.
  base::Status ready();

 private:
  // Logs that notifications cannot show, once until one shows again.
  void noteOutcome(const base::Status& st);

  std::shared_ptr<config::Provider> cfg_;
  base::Logger logger_;
  std::unique_ptr<platform::Toaster> toaster_;
  std::atomic<bool> warnedUnshown_{false};
};

}  // namespace viza::incoming_orders
