/*
 * Holds unseen notices in arrival order under one mutex; readers get copies, so a result stays
 * valid while other threads add or drop notices.
 */
#include "internal/ui/gui/notice.h"

#include <algorithm>

namespace viza::ui::gui {

uint64_t NoticeBoard::Add(Notice n) {
  std::lock_guard lock(mu_);
  // Problem is not compared, so a repeat with a different flag leaves the held notice as it was.
  for (const Notice& held : notices_) {
    if (held.Source == n.Source && held.Text == n.Text) return held.ID;
  }
  n.ID = nextID_++;
  notices_.push_back(std::move(n));
  return notices_.back().ID;
}

void NoticeBoard::Seen(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(notices_, [id](const Notice& n) { return n.ID == id; });
}

std::vector<Notice> NoticeBoard::Pending() const {
  std::lock_guard lock(mu_);
  return notices_;
}

std::optional<Notice> NoticeBoard::Oldest() const {
  std::lock_guard lock(mu_);
  if (notices_.empty()) return std::nullopt;
  return notices_.front();
}

size_t NoticeBoard::Count() const {
  std::lock_guard lock(mu_);
  return notices_.size();
}

}  // namespace viza::ui::gui
