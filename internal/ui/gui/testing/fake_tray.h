// A tray for tests: records what it is told, and clicks items on request.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ui/gui/tray.h"

namespace viza::ui::gui::testing {

class FakeTray final : public Tray {
 public:
  struct Entry {
    bool Separator = false;
    std::string Title;
    std::string Tooltip;
  };

  void Start(std::function<void()> onReady, std::function<void()> onExit) override;
  void End() override;
  void SetIcon(std::span<const std::uint8_t> png) override;
  void SetTooltip(std::string_view text) override;
  std::shared_ptr<TrayItem> AddMenuItem(std::string_view title, std::string_view tooltip) override;
  void AddSeparator() override;

  bool Started() const;
  bool Ended() const;
  std::vector<std::uint8_t> Icon() const;
  std::string Tooltip() const;
  // The menu in order, with each item's current title.
  std::vector<Entry> Menu() const;
  // Item i (counting separators) clicked once: its callback runs on a task
  // of its own, as the system tray's does. False when i is no item.
  bool Click(std::size_t i);

 private:
  class Item;
  mutable std::mutex mu_;
  bool started_ = false;
  bool ended_ = false;
  std::function<void()> onExit_;
  std::vector<std::uint8_t> icon_;
  std::string tooltip_;
  struct Slot {
    Entry entry;
    std::shared_ptr<Item> item;
  };
  std::vector<Slot> menu_;
};

}  // namespace viza::ui::gui::testing
