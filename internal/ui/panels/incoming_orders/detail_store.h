// The order the Incoming Orders screen has open: its detail and timeline as
// last loaded, the load in flight, and the outcome of the last action.
//
// Answers carry the id they were started for; an answer for an order that
// is no longer the open one is dropped, so opening B while A loads shows B
// only.
//
// Thread-safety: every member may be called from any thread; snapshot takes
// the read lock, every other operation the write lock for its whole run. No
// other lock is taken, and nothing is drawn or sent, under it.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/modules/incoming_orders/models.h"

namespace viza::ui::incoming_screen {

struct detailState {
  bool open = false;
  std::string entryID;
  // Replaced as a whole, never changed in place: readers share it.
  std::shared_ptr<const ::viza::incoming_orders::IncomingOrderDetail> detail;
  std::vector<::viza::incoming_orders::TimelineEvent> timeline;
  bool loading = false;
  std::string err;
  std::string actionMsg;
  bool actionErr = false;
  // The order the action result is about.
  std::string actionFor;
  // The receipt jobs the result follows: while set, the line says where they
  // have got to instead of actionMsg.
  std::vector<std::string> actionJobs;
};

class detailStore {
 public:
  detailState snapshot() const;
  void mutate(const std::function<void(detailState&)>& fn);

  // Opens id and marks it loading; keeps a held detail of the same order.
  void beginLoad(std::string_view id);
  void finishLoad(std::string_view id,
                  std::shared_ptr<const ::viza::incoming_orders::IncomingOrderDetail> detail);
  void failLoad(std::string_view id, std::string message);
  void setTimeline(std::string_view id, std::vector<::viza::incoming_orders::TimelineEvent> events);
  // Shown only while id is the open order; false when it was dropped. jobs:
  // the receipt jobs the line follows from now on.
  bool setActionResult(std::string_view id, std::string message, bool isError,
                       std::vector<std::string> jobs = {});
  // Closed, no id, no detail.
  void close();
  // Whether id is the order open now.
  bool isOpen(std::string_view id) const;

 private:
  mutable std::shared_mutex mu_;
  detailState st_;
};

}  // namespace viza::ui::incoming_screen
