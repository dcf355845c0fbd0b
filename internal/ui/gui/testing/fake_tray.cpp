/*
 * Stands in for the system tray by keeping icon, tooltip and menu in memory, so that a test can
 * read back copies or click an entry by its index. One mutex guards this state. Callbacks are
 * copied or moved out under it and run through base::Go once it is released, so they may call the
 * tray again. After End the icon, tooltip and menu are frozen: calls that would change them are
 * dropped, and Click refuses.
 */
#include "internal/ui/gui/testing/fake_tray.h"

#include "internal/base/task.h"

namespace viza::ui::gui::testing {

// Refers to its tray without owning it, so an item a caller keeps must not be used after the tray
// is gone. The index stays right because the menu only ever grows.
class FakeTray::Item final : public TrayItem {
 public:
  Item(FakeTray& tray, std::size_t index) : tray_(tray), index_(index) {}
  void SetTitle(std::string_view title) override {
    std::lock_guard lock(tray_.mu_);
    // The check also guards the index: an item handed out after End was never put in the menu, so
    // its index lies one past the last entry.
    if (!tray_.ended_) tray_.menu_[index_].entry.Title = std::string(title);
  }
  void OnClicked(std::function<void()> fn) override {
    std::lock_guard lock(tray_.mu_);
    clicked_ = std::move(fn);
  }
  std::function<void()> clicked_;

 private:
  FakeTray& tray_;
  std::size_t index_;
};

void FakeTray::Start(std::function<void()> onReady, std::function<void()> onExit) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    onExit_ = std::move(onExit);
  }
  if (onReady) base::Go("faketray.ready", std::move(onReady));
}

void FakeTray::End() {
  std::function<void()> onExit;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    // Empty when Start was never called; End then runs nothing.
    onExit = onExit_;
  }
  if (onExit) base::Go("faketray.exit", std::move(onExit));
}

void FakeTray::SetIcon(std::span<const std::uint8_t> png) {
  std::lock_guard lock(mu_);
  if (!ended_) icon_.assign(png.begin(), png.end());
}

void FakeTray::SetTooltip(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!ended_) tooltip_ = std::string(text);
}

std::shared_ptr<TrayItem> FakeTray::AddMenuItem(std::string_view title, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  auto item = std::make_shared<Item>(*this, menu_.size());
  if (ended_) return item;
  menu_.push_back({{false, std::string(title), std::string(tooltip)}, item});
  return item;
}

void FakeTray::AddSeparator() {
  std::lock_guard lock(mu_);
  if (!ended_) menu_.push_back({{true, {}, {}}, nullptr});
}

bool FakeTray::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}
bool FakeTray::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}
std::vector<std::uint8_t> FakeTray::Icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}
std::string FakeTray::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}
std::vector<FakeTray::Entry> FakeTray::Menu() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const Slot& s : menu_) out.push_back(s.entry);
  return out;
}

bool FakeTray::Click(std::size_t i) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // A separator's slot holds a null item, so clicking one fails like an index past the end.
    if (i >= menu_.size() || menu_[i].item == nullptr || ended_) return false;
    fn = menu_[i].item->clicked_;
  }
  if (fn) base::Go("faketray.click", std::move(fn));
  // True also for an item that has no callback yet.
  return true;
}

}  // namespace viza::ui::gui::testing
