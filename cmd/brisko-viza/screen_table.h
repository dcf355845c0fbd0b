// The window's screens as one table: each entry names a screen (id, title,
// icon), the modes whose sidebar shows it, when it exists, and how it is
// built. The window registers every entry in table order; an entry without
// a builder, or whose builder returns null (its module is missing or not
// configured), becomes a placeholder with the same id and title.
//
// Adding a screen: write it as a ui::Panel in its own package under
// internal/ui/panels/<name> (meeting Refreshable, Stoppable ... as it needs),
// then give its entry a builder here. The sidebar's two navigation tables
// (internal/ui/sidebar.cpp) list where it appears; Mode must agree with
// them (a test checks it).
//
// Thread-safety: the table is constant; builders run on the main thread
// while the window is constructed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/panel.h"

namespace viza::entry {

struct AppWindowConfig;
class WindowServices;

// The sidebars that list a screen.
enum class ScreenMode : std::uint8_t { kTools, kCheckout, kBoth };

// What a builder gets.
struct ScreenDeps {
  const AppWindowConfig& Config;
  WindowServices& Services;
  // The window's frame: how the screen's tasks reach it (any thread).
  ui::gui::Frame& Frame;
  // Shows the screen with this id (frame task).
  std::function<void(const std::string&)> Navigate;
  base::Logger Logger;
  // Applies a theme mode ("light", "dark") to the window (frame task).
  std::function<void(std::string_view)> SetThemeMode;
  // The desktop's clipboard; null without a toolkit window.
  ui::gui::Clipboard* Clipboard = nullptr;
  // The window's one-shot timer: runs fn once after d unless the result is
  // called first.
  std::function<std::function<void()>(std::chrono::milliseconds d, std::function<void()> fn)> After;
  // The window's switch-user action and its reprint of the last receipt.
  std::function<void()> SwitchUser;
  std::function<void()> ReprintLast;
  // Shows a cloud order that an offline sale became (frame task).
  std::function<void(const std::string&)> OpenOfflineOrder;
};

using ScreenBuilder = std::shared_ptr<ui::Panel> (*)(const ScreenDeps& deps);

struct ScreenEntry {
  std::string_view ID;
  std::string_view Title;
  std::string_view Icon;
  ScreenMode Mode = ScreenMode::kTools;
  // Registered only when it holds; null: always.
  bool (*Present)(const AppWindowConfig& cfg) = nullptr;
  // Null: a placeholder.
  ScreenBuilder Build = nullptr;
};

std::span<const ScreenEntry> ScreenTable();

// The entry's screen: its builder's, else a placeholder.
std::shared_ptr<ui::Panel> BuildScreen(const ScreenEntry& entry, const ScreenDeps& deps);

}  // namespace viza::entry
