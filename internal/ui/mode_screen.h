// The full-window mode chooser: two cards, "Checkout" and "Tools", a check
// box that remembers the pick, and the two `settings` rows that carry the
// remembered choice across starts ("ui.last_mode", "ui.remember_mode").
//
// The window asks Chosen on every frame while it has no mode; a non-empty
// answer is handed over once. Clicks are handled at the start of Layout,
// before anything is drawn.
//
// Writes of the two rows run on one writer task of the screen's own, in the
// order they were asked for, so a Reset's "false" can never land after a
// later pick's "true". Nothing waits for them; WaitIdle does, for shutdown
// and tests.
//
// Thread-safety: Layout, Chosen and the getters belong to the frame task.
// Reset may be called from any task (bus handlers call it): it only marks
// the reset, asks the window to redraw, and the next Layout or Chosen on the
// frame task applies it, so the frame never sees it half-made.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/ui/components/motion.h"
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

class ModeScreen final : public Panel, public ModeChoice {
 public:
  struct Options {
    // The logo's PNG bytes; empty means the built-in wide logo (tests hand
    // in broken bytes).
    std::string_view LogoPNG;
  };

  // `db` may be null (nothing is read or stored); `window` may be null (no
  // redraw requests). Both must outlive the screen.
  ModeScreen(store::Store* db, gui::Frame* window, base::Logger logger, Options options);
  // Lets every write asked for finish, then ends the writer task.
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

  // Whether every write asked for so far has landed, waiting up to `bound`.
  bool WaitIdle(gui::Duration bound);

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
  void writerLoop();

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

  // The writer task's queue of (key, value) rows.
  std::mutex writeMu_;
  std::condition_variable writeCv_;
  std::deque<std::pair<std::string, std::string>> writes_;
  int writing_ = 0;
  bool stopping_ = false;
  std::jthread writer_;
};

std::unique_ptr<ModeScreen> NewModeScreen(store::Store* db, gui::Frame* window, base::Logger logger,
                                          ModeScreen::Options options = {});

}  // namespace viza::ui
