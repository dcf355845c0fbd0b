// The notification-area icon with its menu, as a facility the window's tray
// code drives: a ready and an exit callback, start, end, the icon from PNG
// bytes, the tooltip, menu items that report each click, separators, and
// retitling an item.
//
// NewSystemTray gives nullptr where the desktop has no tray host; the
// program then carries on without one. FakeTray (gui/testing) records what
// it is told.
//
// Thread-safety: every operation may come from any thread; the system tray
// carries them out on the main thread, in order. Ready and click callbacks
// run on tasks of the tray's own, never on the caller's. A tray is
// destroyed on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace viza::ui::gui {

class App;

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // Changes the title and shows the change.
  virtual void SetTitle(std::string_view title) = 0;
  // Runs once per click; set before the item is clicked.
  virtual void OnClicked(std::function<void()> fn) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Registers the callbacks and starts the tray: onReady runs once the icon
  // exists, onExit once the tray has ended. At most once.
  virtual void Start(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Removes the icon; later operations do nothing.
  virtual void End() = 0;
  virtual void SetIcon(std::span<const std::uint8_t> png) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  virtual std::shared_ptr<TrayItem> AddMenuItem(std::string_view title,
                                                std::string_view tooltip) = 0;
  virtual void AddSeparator() = 0;
};

// The desktop's tray; nullptr when there is no tray host (main thread).
std::unique_ptr<Tray> NewSystemTray(App& app);

}  // namespace viza::ui::gui
