// The notification-area icon of a windowed run: the square mark with a red
// badge counting the online orders that need action (1 to 9, then "9+"),
// a tooltip saying the same in words, and the menu (show the window, open
// the incoming-orders display, mute or unmute the order sounds, quit).
//
// The badge images are drawn on the decoded mark with a pixel font of our
// own and PNG-encoded once per label for the life of the process.
//
// Ownership: TrayIcon owns the tray, its bus subscription and the menu
// task; End (or the destructor) unsubscribes, ends the menu task and
// removes the icon, so no handler outlives it. The host's callbacks must
// stay callable until then.
// Thread-safety: TrayIconWithBadge and the drawing functions are safe from
// any thread (the cache has its own lock). TrayIcon's ready callback runs on
// a tray task, the badge handler on bus workers, the menu handler on its own
// task; End may be called from any thread, more than once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/image/image.h"
#include "internal/base/log.h"
#include "internal/events/bus.h"
#include "internal/ui/gui/tray.h"

namespace viza::ui {

inline constexpr std::uint32_t kBadgeRed = 0xDC2626;
inline constexpr int kMuteMinutes = 30;

// What the tray uses of the incoming orders module. Called from the menu
// task.
class TrayOrders {
 public:
  virtual ~TrayOrders() = default;
  virtual bool IsMuted() = 0;
  // true mutes the order sounds for 30 minutes; false unmutes at once.
  virtual void SetMuted(bool muted) = 0;
  virtual void OpenDisplayPanel() = 0;
};

// TrayOrders from three functions, for the composition root to hand the
// incoming orders module's own; an empty function does nothing (and reads
// "not muted").
struct TrayOrderFuncs {
  std::function<bool()> IsMuted;
  std::function<void(bool)> SetMuted;
  std::function<void()> OpenDisplayPanel;
};
std::shared_ptr<TrayOrders> NewTrayOrders(TrayOrderFuncs funcs);

// What the tray uses of the window.
struct TrayHost {
  // Back to windowed mode.
  std::function<void()> Show;
  // The window's shutdown, which runs once however often it is called.
  std::function<void()> Shutdown;
  // Both may be null: no badge subscription; the open and mute items then
  // do nothing.
  std::shared_ptr<events::Bus> Bus;
  std::shared_ptr<TrayOrders> Orders;
  base::Logger Logger;
  // How long a mute lasts, after which the mute item's title is brought
  // back to "Mute Sounds" (tests shorten it).
  std::chrono::milliseconds MuteLasts{std::chrono::minutes(kMuteMinutes) + std::chrono::seconds(1)};
};

std::string muteMenuTitle(bool muted);
// "Brisko Viza — Running" for 0 or less, else the count in words.
std::string trayTooltip(std::int64_t count);
// The badge's label: "" for 0 or less, "1" to "9", "9+" from 10.
std::string badgeLabel(std::int64_t count);

// Draws `label` centred on (cx, cy) with the 3 × 5 pixel font, in cells of
// ⌊max(r / 4, 1)⌋ pixels; characters the font lacks are dropped.
void drawDigitLabel(base::Image& img, int cx, int cy, int r, std::string_view label,
                    std::uint32_t rgba);
// A copy of `base` with the badge disc and label at its top-right corner,
// PNG-encoded.
base::Result<std::string> generateBadgeIcon(const base::Image& base, std::string_view label);

// A base icon and the cache of its badge images. The process has one, over
// the built-in mark; tests build others.
class BadgeIcons {
 public:
  explicit BadgeIcons(std::string_view basePNG);
  // The base PNG unchanged for a count of 0 or less or a base that does not
  // decode; otherwise the cached badge image of the count's label. The bytes
  // stay valid as long as this object.
  std::string_view IconFor(std::int64_t count);
  bool Decoded();
  // Badge images drawn so far.
  int Generated() const;

 private:
  void loadBaseIcon();

  std::string basePNG_;
  std::once_flag once_;
  std::optional<base::Image> base_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> cache_;
  int generated_ = 0;
};

// The process's icons over the built-in square mark.
BadgeIcons& processBadgeIcons();
// Valid for the life of the process.
std::string_view TrayIconWithBadge(std::int64_t count);

class TrayIcon {
 public:
  TrayIcon(std::unique_ptr<gui::Tray> tray, TrayHost host);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The tray's end operation: the window keeps it as its TrayEnd.
  void End();

  struct State;

 private:
  friend std::unique_ptr<TrayIcon> SetupTray(std::unique_ptr<gui::Tray> tray, TrayHost host);
  // Held for the whole of End, so the destructor never frees the tray under
  // an End still running on another thread.
  std::mutex endMu_;
  std::shared_ptr<State> state_;
};

// Starts the tray for the host; nullptr (and a log line) when there is no
// tray or it fails to start: the program carries on without one.
std::unique_ptr<TrayIcon> SetupTray(std::unique_ptr<gui::Tray> tray, TrayHost host);

}  // namespace viza::ui
