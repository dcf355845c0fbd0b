// The Open Tabs screen ("saved_tabs"): the carts parked at the counter,
// oldest first, read afresh every frame from the parked-tab manager. A row
// resumes its tab on the sell screen; its delete button goes through the tab
// delete rules, which open this screen's own cancel-tab dialog when the
// kitchen already has the tab. Above the list: a short flash line and the
// cards of this till's tab cancellations that still need attention.
//
// Thread-safety: Layout and the clicks belong to the frame task; setFlash
// may be called from any thread (the dialog reports through it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/checkout/void_ui.h"

namespace viza::ui::checkout {

inline constexpr std::chrono::seconds kTabFlashFor{5};
inline constexpr std::chrono::hours kOldTab{1};
inline constexpr std::string_view kScanCheckoutHoldsCart =
    "Finish or cancel the saved scan checkout before resuming a tab.";
inline constexpr std::string_view kCheckingScanCheckout =
    "Checking for a saved scan checkout\u2026";
inline constexpr std::string_view kScanCheckoutUnchecked =
    "Could not check for a saved scan checkout in time. Try again.";

struct SavedTabsOptions {
  // Null: the module's.
  ::viza::checkout::DraftTabManager* Tabs = nullptr;
  ::viza::checkout::Cart* Cart = nullptr;
  // Used when given a module is absent, or to replace what the module gives.
  std::optional<VoidServices> Services;
  // Whether a saved scan checkout holds the cart, read on a task before a
  // resume; empty: the module's recovery record (none without a module).
  std::function<base::Result<bool>(const base::Context&)> ScanCheckoutSaved;
  // The wall clock for the tabs' ages; null: the system clock.
  const base::Clock* Clock = nullptr;
  // The frame clock for the flash and the delete window; empty: the steady
  // clock.
  std::function<gui::Time()> FrameNow;
};

class SavedTabsPanel final : public Panel, public Refreshable {
 public:
  // `module` may be null; `frame` must outlive the panel.
  SavedTabsPanel(std::shared_ptr<::viza::checkout::Module> module, gui::Frame* frame,
                 base::Logger logger, SavedTabsOptions opts = {});
  ~SavedTabsPanel() override;
  SavedTabsPanel(const SavedTabsPanel&) = delete;
  SavedTabsPanel& operator=(const SavedTabsPanel&) = delete;

  std::string ID() const override { return "saved_tabs"; }
  std::string Title() const override { return "Open Tabs"; }
  std::string Icon() const override { return ""; }
  void Refresh() override {}
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;

  // Shows text in the flash line for 5 s.
  void setFlash(std::string text);
  std::string flashLine() const;
  bool tabPending(const std::string& tabID) const;
  // A resume waits for the saved scan checkout's read.
  bool checkingScan() const { return scanCheck_->Busy(); }

  voidDialog& Dialog() { return dialog_; }

  // Switches the shown screen; may be unset.
  std::function<void(const std::string&)> OnNavigate;

  struct flashState {
    explicit flashState(gui::Frame* frame) : redraw(frame) {}
    mutable std::mutex mu;
    std::string text;
    gui::Time till{};
    redrawHandle redraw;
    std::function<gui::Time()> now;
    void set(std::string t);
  };

 private:
  gui::Dimensions layoutPage(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutTabRow(gui::Context& ctx, const gui::Theme& th, const std::string& currency,
                               const ::viza::checkout::DraftTab& tab);
  void handleClicks(gui::Context& ctx, const std::vector<::viza::checkout::DraftTab>& tabs);
  // Resumes the tab when it is still parked and no cancel of it runs.
  void resume(gui::Context& ctx, const std::string& tabID);
  void resume(const std::string& tabID);
  base::Time wallNow() const;

  std::shared_ptr<::viza::checkout::Module> module_;
  ::viza::checkout::DraftTabManager* tabs_;
  ::viza::checkout::Cart* cart_;
  base::Logger logger_;
  SavedTabsOptions opts_;
  VoidServices services_;
  std::map<std::string, gui::Clickable, std::less<>> restoreBtns_, deleteBtns_;
  gui::List scrollList_;
  voidDialog dialog_;
  voidAttention voidCards_;
  tabDeleteFlow tabDelete_;
  std::shared_ptr<flashState> flash_;
  // Without a window's frame the check answers on this one, drained by
  // Layout. Declared before the action, which answers on it.
  std::unique_ptr<gui::QueuedFrame> ownFrame_;
  // Whether a saved scan checkout holds the cart, read before a resume;
  // its subject the tab.
  std::unique_ptr<gui::Action<bool>> scanCheck_;
};

// As the window builds it.
std::shared_ptr<SavedTabsPanel> NewSavedTabsPanel(std::shared_ptr<::viza::checkout::Module> module,
                                                  gui::Frame* frame, base::Logger logger,
                                                  SavedTabsOptions opts = {});

// A tab's cancel needs no more staff attention on this screen while it is
// still on its way (sent, queued or waiting for a decision).
bool tabVoidInFlight(const voids::VoidRecord& r);

}  // namespace viza::ui::checkout
