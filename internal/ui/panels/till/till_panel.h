// The till screen of checkout mode ("till"): the signed-in staff member's
// cash shift. The home view shows the open shift (expected cash, float, the
// safe drop and close actions) or the way to open one, a banner for the
// last failed action, and the recent shifts with their variance; a row
// opens that shift's figures. Three forms open a shift on a register, close
// it with the counted cash and record a safe drop.
//
// Every cloud call goes through the till service as one of the screen's
// actions (gui::Action): the work runs on a task, its answer is applied on
// the frame, so all screen state below is the frame task's alone. A load
// runs once at a time; a submission (open, close, safe drop) is busy from
// its click to its answer whatever staff do meanwhile (Cancel, Refresh,
// another form), so a second click cannot send it twice, and an answer
// after Cancel shows in the home banner.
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
#include "internal/ui/gui/action.h"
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
  // A load or a submission is running.
  bool Loading() const { return load_->Busy() || submitting(); }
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
  // Any of the screen's actions is running.
  bool Busy() const { return Loading() || registersLoad_->Busy(); }

 private:
  struct Loaded {
    base::Result<std::optional<::viza::checkout::till::CashShift>> Current;
    base::Result<std::vector<::viza::checkout::till::CashShift>> Shifts;
  };

  void handleEvents(gui::Context& ctx);
  bool submitting() const { return open_->Busy() || close_->Busy() || drop_->Busy(); }
  std::string currency() const;

  // A failed check: its message under the form, no request.
  void refuse(std::string_view message);
  // A submission under way; the last error is cleared.
  void raiseLoading();
  void loadData();
  void fetchRegisters();
  void submitOpenShift();
  void submitCloseShift();
  void submitSafeDrop();
  // A submission's cloud call ended: the shared part of the three.
  template <class T>
  void finishSubmit(const gui::Outcome<T>& got, const std::function<void(const T&)>& onSuccess);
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
  bool loaded_ = false;
  bool loadAgain_ = false;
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

  // The screen's actions; Stop ends them.
  std::unique_ptr<gui::Action<Loaded>> load_;
  std::unique_ptr<gui::Action<std::vector<::viza::checkout::till::CashRegister>>> registersLoad_;
  std::unique_ptr<gui::Action<::viza::checkout::till::CashShift>> open_, close_;
  std::unique_ptr<gui::Action<::viza::checkout::till::SafeDrop>> drop_;
};

// The screen over its service and the signed-in state.
std::shared_ptr<TillPanel> NewTillPanel(std::shared_ptr<::viza::checkout::till::Service> service,
                                        std::shared_ptr<const auth::AuthState> auth,
                                        gui::Frame& frame, base::Logger logger);

}  // namespace viza::ui::till
