// The full-window mode chooser: two cards, "Checkout" and "Tools", a check
// box that remembers the pick, and the two `settings` rows that carry the
// remembered choice across starts ("ui.last_mode", "ui.remember_mode").
//
// The window asks Chosen on every frame while it has no mode; a non-empty
// answer is handed over once. Clicks are handled at the start of Layout,
// before anything is drawn.
//
// The two rows are queued on the frame and written off it by one write
// action, each write after those before it, so a Reset's "false" can never
// land after a later pick's "true". Stop waits for the write under way and
// writes what is still queued.
//
// Thread-safety: Layout, Chosen and the getters belong to the frame task;
// Stop and the destructor to the frame task once frames have ended.
// Reset may be called from any task (bus handlers call it): it only marks
// the reset, asks the window to redraw, and the next Layout or Chosen on the
// frame task applies it, so the frame never sees it half-made.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/ui/components/motion.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/checkbox.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/theme.h"
#include "internal/ui/gui/time.h"
#include "internal/ui/panel.h"
#include "internal/ui/sidebar.h"

namespace viza::store {
class Store;
}  // namespace viza::store

namespace viza::ui::gui {
class Frame;
}  // namespace viza::ui::gui

namespace viza::ui {

inline constexpr std::string_view kSettingLastMode = "ui.last_mode";
inline constexpr std::string_view kSettingRememberMode = "ui.remember_mode";

// The framed card's widest size, and the width below which it takes the
// compact form (stacked cards, smaller insets).
inline constexpr float kModeCardMaxWidthDp = 620;
inline constexpr float kModeCompactBelowDp = 520;

class ModeScreen final : public Panel, public ModeChoice, public Stoppable {
 public:
  struct Options {
    // The logo's PNG bytes; empty means the built-in wide logo (tests hand
    // in broken bytes).
    std::string_view LogoPNG;
  };

  // `db` may be null (nothing is read or stored); `window` may be null (no
  // redraw requests, and the rows are written only at Stop). Both must
  // outlive the screen.
  ModeScreen(store::Store* db, gui::Frame* window, base::Logger logger, Options options);
  // Stop.
  ~ModeScreen() override;
  ModeScreen(const ModeScreen&) = delete;
  ModeScreen& operator=(const ModeScreen&) = delete;

  std::string ID() const override { return "mode"; }
  std::string Title() const override { return "Choose mode"; }
  std::string Icon() const override { return {}; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  // The mode picked and not yet collected, cleared by the call.
  AppMode Chosen();
  std::optional<std::string> TakeChoice() override {
    AppMode m = Chosen();
    if (m.empty()) return std::nullopt;
    return m;
  }
  // Makes the chooser ask again; the last-used mark stays.
  void Reset() override;

  // Waits for the write under way, then writes what is still queued here.
  void Stop() override;
  // A row is being written or waits to be.
  bool Writing() const { return !toWrite_.empty() || (write_ && write_->Busy()); }

  // Frame-task views of the state.
  const std::string& LastMode() const { return lastMode_; }
  bool RememberChecked() const { return rememberCheck_.Value; }
  bool Remembered() const { return remembered_; }
  bool LogoDecoded() const { return logoSize_.X > 0; }

 private:
  void applyPendingReset();
  void handleClicks(gui::Context& ctx);
  void pick(std::string_view mode);
  void persistLastMode(std::string_view mode);
  void persistRemember(bool remember);
  void enqueueWrite(std::string_view key, std::string value);
  void writePending();

  gui::Dimensions layoutCard(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutLogo(gui::Context& ctx);
  gui::Dimensions layoutModeOptions(gui::Context& ctx, const gui::Theme& th, bool compact);
  gui::Dimensions layoutModeCard(gui::Context& ctx, const gui::Theme& th, bool compact,
                                 bool checkout);
  gui::Dimensions layoutFooter(gui::Context& ctx, const gui::Theme& th, bool compact);

  store::Store* db_;
  gui::Frame* window_;
  base::Logger logger_;
  gui::ImageRef logoOp_;
  gui::Point logoSize_;
  // The card scrolls in it on a window too short for it.
  gui::List cardScroll_;
  gui::Clickable checkoutBtn_;
  gui::Clickable toolsBtn_;
  components::InteractionMotion checkoutFX_;
  components::InteractionMotion toolsFX_;
  components::Tween entryFX_;
  std::string lastMode_;
  gui::CheckBox rememberCheck_;
  bool remembered_ = false;
  AppMode chosen_;

  // Set by Reset from any task; taken on the frame task.
  std::mutex resetMu_;
  bool resetPending_ = false;

  // (key, value) rows in the order asked for, not yet handed to the write.
  std::vector<std::pair<std::string, std::string>> toWrite_;
  std::unique_ptr<gui::Action<void>> write_;
};

std::unique_ptr<ModeScreen> NewModeScreen(store::Store* db, gui::Frame* window, base::Logger logger,
                                          ModeScreen::Options options = {});

}  // namespace viza::ui
