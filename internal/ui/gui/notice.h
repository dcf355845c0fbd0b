// The notices the screens share: an outcome staff must see although they
// have moved on (an order accepted or not, a ticket not sent, a print that
// failed for a sale no longer shown). A notice stays until staff mark it
// seen; the window draws the oldest in its attention row.
//
// Thread-safety: every member from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace viza::ui::gui {

struct Notice {
  uint64_t ID = 0;  // given by Add
  // What it is about, as staff name it: "Place order", "Order #1042".
  std::string Source;
  std::string Text;
  // A failure to act on; false: an outcome staff should know of.
  bool Problem = true;
};

class NoticeBoard {
 public:
  // Keeps the notice and gives its id. The same source and text as one
  // still unseen is that one (a retried failure is one notice).
  uint64_t Add(Notice n);
  // Drops the notice; harmless when it is gone.
  void Seen(uint64_t id);
  // Unseen notices, oldest first.
  std::vector<Notice> Pending() const;
  std::optional<Notice> Oldest() const;
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
  uint64_t nextID_ = 1;
};

}  // namespace viza::ui::gui
