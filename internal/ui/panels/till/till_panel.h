// The till screen of checkout mode ("till"): the signed-in staff member's
// cash shift. The home view shows the open shift (expected cash, float, the
// safe drop and close actions) or the way to open one, a banner for the
// last failed action, and the recent shifts with their variance; a row
// opens that shift's figures. Three forms open a shift on a register, close
// it with the counted cash and record a safe drop.
//
// Every cloud call goes through the till service on a task of the screen's
// own lifetime; the task hands its result to the frame by posting, so all
// screen state below is the frame task's alone. Nothing is dropped as
// stale: of two loads the one that ends last is shown. A submission raises
// `loading` on the frame as its task starts, so a second click cannot send
// it twice.
//
// Thread-safety: Layout, Refresh, the preview and the test accessors run on
// the frame task; Stop (and the destructor) on any thread once the frame no
// longer lays the screen out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/modules/checkout/till.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/till/till_view.h"

namespace viza::auth {
class AuthState;
}  // namespace viza::auth

namespace viza::ui::till {

inline constexpr std::string_view kID = "till";
inline constexpr std::string_view kTitle = "Till";

class TillPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  // service makes every cloud call; auth gives the chosen store's currency;
  // frame receives the tasks' results and redraw requests.
  TillPanel(std::shared_ptr<::viza::checkout::till::Service> service,
            std::shared_ptr<const auth::AuthState> auth, gui::Frame& frame, base::Logger logger);
  ~TillPanel() override;
  TillPanel(const TillPanel&) = delete;
  TillPanel& operator=(const TillPanel&) = delete;

  std::string ID() const override { return std::string(kID); }
  std::string Title() const override { return std::string(kTitle); }
  std::string Icon() const override { return ""; }
  // Back to the home view; the next frame loads.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  // Cancels the tasks and waits for them; nothing starts afterwards.
  void Stop() override;

  // The home view from the current state, without input or loads.
  gui::Dimensions LayoutHomeForPreview(gui::Context& ctx, const gui::Theme& th);

  // For tests: the state the frame draws, the fields, and a wait for the
  // tasks started so far.
  std::string_view View() const { return view_; }
  bool Loading() const { return loading_; }
  const std::string& ErrorMessage() const { return errorMsg_; }
  const std::optional<::viza::checkout::till::CashShift>& CurrentShift() const {
    return currentShift_;
  }
  const std::vector<::viza::checkout::till::CashShift>& MyShifts() const { return myShifts_; }
  int SelectedRegister() const { return selectedRegister_; }
  components::TextField& FloatField() { return floatField_; }
  components::TextField& CountField() { return countField_; }
  components::TextField& NotesField() { return notesField_; }
  components::TextField& DropAmountField() { return dropAmountField_; }
  components::TextField& DropNotesField() { return dropNotesField_; }
  bool WaitIdle(std::chrono::milliseconds d) { return tasks_.WaitFor(d); }

 private:
  void handleEvents(gui::Context& ctx);
  void spawn(std::string name, std::function<void()> fn);
  // Runs fn on the frame task at the next frame, unless the screen is gone.
  void post(std::function<void()> fn);
  std::string currency() const;

  // A failed check: its message under the form, no request.
  void refuse(std::string_view message);
  // A load or a submission under way; the last error is cleared.
  void raiseLoading();
  void loadData();
  void fetchRegisters();
  void submitOpenShift();
  void submitCloseShift();
  void submitSafeDrop();
  // A submission's cloud call ended: the shared part of the three.
  void finishSubmit(std::optional<std::string> failure, const std::function<void()>& onSuccess);
  void setMyShifts(std::vector<::viza::checkout::till::CashShift> shifts);

  gui::Dimensions layoutHome(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutShiftStatus(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutActiveShift(gui::Context& ctx, const gui::Theme& th,
                                    const ::viza::checkout::till::CashShift& s);
  gui::Dimensions layoutNoShift(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutForm(gui::Context& ctx, const gui::Theme& th, std::string_view title,
                             gui::WidgetRef fields, gui::WidgetRef submit);
  gui::Dimensions layoutOpenShift(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutRegisterPicker(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutCloseShift(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutSafeDrop(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutHistory(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutHistoryState(gui::Context& ctx, const gui::Theme& th,
                                     gui::WidgetRef content);
  gui::Dimensions layoutShiftRow(gui::Context& ctx, const gui::Theme& th, int i);
  gui::Dimensions layoutDetail(gui::Context& ctx, const gui::Theme& th);

  std::shared_ptr<::viza::checkout::till::Service> tillService_;
  std::shared_ptr<const auth::AuthState> auth_;
  gui::Frame& frame_;
  base::Logger logger_;

  // The frame task's state.
  std::optional<::viza::checkout::till::CashShift> currentShift_;
  std::vector<::viza::checkout::till::CashRegister> registers_;
  std::vector<::viza::checkout::till::CashShift> myShifts_;
  std::vector<gui::Clickable> shiftBtns_;
  std::string view_{kViewHome};
  bool loading_ = false;
  bool loaded_ = false;
  std::string errorMsg_;
  int selectedRegister_ = 0;
  std::vector<gui::Clickable> registerBtns_;
  components::TextField floatField_;
  gui::Clickable openBtn_;
  components::TextField countField_;
  components::TextField notesField_;
  gui::Clickable closeBtn_;
  components::TextField dropAmountField_;
  components::TextField dropNotesField_;
  gui::Clickable dropBtn_;
  gui::Clickable backBtn_;
  gui::Clickable openShiftBtn_, safeDropBtn_, closeShiftBtn_, refreshBtn_;
  std::optional<::viza::checkout::till::CashShift> detailShift_;
  gui::List scrollList_;

  // Posted closures hold it weakly: once the screen is gone they do nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  base::Context life_;
  base::CancelFunc cancel_;
  std::mutex taskMu_;
  bool stopped_ = false;
  base::WaitGroup tasks_;
};

// The screen over its service and the signed-in state.
std::shared_ptr<TillPanel> NewTillPanel(std::shared_ptr<::viza::checkout::till::Service> service,
                                        std::shared_ptr<const auth::AuthState> auth,
                                        gui::Frame& frame, base::Logger logger);

}  // namespace viza::ui::till
