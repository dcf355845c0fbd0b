// The window's screens as one table: each entry names a screen (id, title,
// icon), where each mode's sidebar lists it, when it exists, and how it is
// built. The window registers every entry in table order; an entry without
// a builder, or whose builder returns null (its module is missing or not
// configured), becomes a placeholder with the same id and title. The
// sidebar's two navigation tables are built from it (SidebarTables).
//
// Adding a screen: write it as a ui::Panel in its own package under
// internal/ui/panels/<name> (meeting Refreshable, Stoppable ... as it needs),
// give it an entry here with its builder, and link its library into
// viza_entry.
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
#include "internal/ui/brand/brand.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/panel.h"
#include "internal/ui/sidebar.h"

namespace viza::entry {

struct AppWindowConfig;
class WindowServices;

// Where one mode's sidebar lists a screen: under which section, and its
// place in that list (ascending, from 1; a section's places run together).
// Place 0: that sidebar does not list it.
struct NavPlace {
  std::string_view Section;
  int Place = 0;
};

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
  // The sidebars' entry: its label (empty: Title), its glyph, and its
  // place in each mode's list.
  std::string_view NavLabel;
  ui::brand::Glyph NavGlyph = ui::brand::Glyph::kSquares;
  NavPlace Tools;
  NavPlace Checkout;
  // Registered only when it holds; null: always.
  bool (*Present)(const AppWindowConfig& cfg) = nullptr;
  // Null: a placeholder.
  ScreenBuilder Build = nullptr;
};

std::span<const ScreenEntry> ScreenTable();

// The sidebar's two tables from the screen table, each in place order;
// whether a screen exists does not change them.
ui::NavTables SidebarTables();

// The entry's screen: its builder's, else a placeholder.
std::shared_ptr<ui::Panel> BuildScreen(const ScreenEntry& entry, const ScreenDeps& deps);

}  // namespace viza::entry
