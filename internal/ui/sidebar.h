// The navigation column at the left of the main window: the two navigation
// tables it is handed, the expanded column (272 dp) and the collapsed rail
// (64 dp), and the update banner in the expanded footer.
//
// The sidebar owns no service, no navigation and no mode: the window hands
// it what it shows (its two tables, built from the window's screen table;
// which of them to show, the active item, theme,
// account, badges) and the sidebar returns what was clicked (Clicks)
// without acting on it, as an immediate-mode widget does. The caller reads the clicks, acts on them
// (which screen, which mode, which theme) and then draws the sidebar, so the
// frame that reports a click already shows its result. Only its own view
// state (collapsed or expanded, scroll positions) it changes itself.
//
// Thread-safety: not locked. Clicks, Layout and every change of a field run
// on the window's frame task; the window posts changes made elsewhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/components/motion.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/theme.h"
#include "internal/ui/update_banner.h"

namespace viza::ui {

// "checkout", "tools", or empty while no mode is chosen.
using AppMode = std::string;
inline constexpr std::string_view kModeCheckout = "checkout";
inline constexpr std::string_view kModeTools = "tools";

inline constexpr float kSidebarExpandedDp = 272;
inline constexpr float kSidebarCollapsedDp = 64;

// The collapsed rail's connection dot.
inline constexpr gui::Color kConnectedDot = gui::Rgb(0x22C55E);
inline constexpr gui::Color kOfflineDot = gui::Rgb(0xEF4444);
// The theme control's dot.
inline constexpr gui::Color kDarkModeDot = gui::Rgb(0x818CF8);
inline constexpr gui::Color kLightModeDot = gui::Rgb(0xFACC15);

struct NavItem {
  std::string Section;
  std::string Label;
  std::string PanelID;
  std::string_view IconData;  // PNG bytes
  gui::ImageRef iconOp;
  // The glyph recoloured for the dark theme, where the stored dark grey
  // would not show on the dark column.
  gui::ImageRef iconOpDark;
  gui::Point iconSize;  // width 0: not decoded
  int Badge = 0;
  gui::Clickable Click;
  components::InteractionMotion Motion;

  // Decodes the glyph unless it already is; a glyph that does not decode is
  // tried again on the next call.
  void ensureIcon();
};

// One row of a navigation table as the window hands it in.
struct NavEntry {
  std::string Section;
  std::string Label;
  std::string PanelID;
  std::string_view IconData;  // PNG bytes
};

// The two tables, each in its order; a section's rows stand together.
struct NavTables {
  std::vector<NavEntry> Checkout;
  std::vector<NavEntry> Tools;
};

// Fresh items of a table: no badge, undecoded glyphs, new click state.
std::vector<NavItem> navItems(const std::vector<NavEntry>& table);

// The badge's text: empty for 0 or less, "99+" from 100.
std::string navBadgeText(int count);

// What was clicked in the sidebar since the last frame.
struct SidebarClicks {
  // The screen id of the navigation item clicked, or empty.
  std::string Nav;
  bool ThemeToggle = false;
  // The mode link: the owner decides which mode it leads to.
  bool ModeSwitch = false;
  bool SwitchUser = false;
  bool SwitchStore = false;
  bool ChangeMode = false;
  // The update banner's buttons, counted only in their stage.
  bool UpdateInstall = false;
  bool UpdateRetry = false;
};

class Sidebar {
 public:
  std::vector<NavItem> Items;
  int ActiveIndex = 0;  // -1: none
  gui::Clickable ThemeToggle;
  std::string Version;
  bool IsDark = false;
  bool Connected = false;
  gui::Clickable ConnInfo;
  gui::ImageRef logoOp;
  gui::Point logoSize;
  gui::ImageRef iconLogoOp;
  gui::Point iconLogoSize;
  gui::Clickable ModeSwitcher;
  bool ShowSwitcher = false;
  std::string UserName;
  std::string StoreName;
  bool IsLoggedIn = false;
  gui::Clickable SwitchUser;
  // A sign-out is under way: the Sign Out link reads "Signing out…".
  bool SigningOut = false;
  gui::Clickable SwitchStore;
  gui::Clickable ChangeMode;
  bool Collapsed = false;
  gui::Clickable CollapseBtn;
  gui::List NavList;
  // The update fields and their rules.
  UpdateBanner Update;
  // The collapsed rail's cells scroll only when the window is too short for
  // them, so the expand and theme controls below always stay reachable.
  gui::List RailList;

  // Shows the table of `mode` (tools for anything but checkout) as new:
  // fresh entries (no badges), the first one active, scrolled to the top,
  // the mode's width (checkout: the rail), and a mode link naming the other
  // mode. The sidebar keeps no mode: only what it draws.
  void ShowTable(std::string_view mode);
  // Marks the first entry of `panelID` active; none when none matches.
  void Select(std::string_view panelID);
  // The clicks since the last frame; call before Layout, once a frame.
  SidebarClicks Clicks(gui::Context& ctx);
  // The first entry of `panelID` gets `count`; nothing when none matches.
  void SetBadge(std::string_view panelID, int count);
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th);

  // The brand images, decoded from these bytes (tests hand in broken ones).
  void decodeLogos(std::string_view wide, std::string_view square);

  gui::Dimensions layoutExpanded(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCollapsed(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions navItem(gui::Context& ctx, const gui::Theme& th, int index);
  gui::Dimensions navItemCollapsed(gui::Context& ctx, const gui::Theme& th, int index);
  gui::Dimensions layoutUpdateBanner(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutUpdateProgressBar(gui::Context& ctx, gui::Color color);
  gui::Dimensions layoutUpdateActionButton(gui::Context& ctx, const gui::Theme& th,
                                           gui::Color color);

 private:
  friend Sidebar NewSidebar(std::string version, NavTables tables);
  NavTables tables_;
  // The mode link's text, set with the table.
  std::string modeLink_ = "Checkout";
};

// A sidebar over these tables showing the tools one, with the built-in
// brand images.
Sidebar NewSidebar(std::string version, NavTables tables);

// A stroked open chevron `sizeDp` tall, pointing left or right.
gui::Dimensions chevron(gui::Context& ctx, float sizeDp, float strokeDp, gui::Color color,
                        bool left);

}  // namespace viza::ui
