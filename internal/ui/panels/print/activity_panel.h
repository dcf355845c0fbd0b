// The print activity view: the ledger's rows 200 to a page, work still in
// play first, with a printer filter, paging, pause and resume of a
// printer's queue, release and cancel of one job, and cancelling every
// waiting job after a confirmation. The "All print activity" side of the
// Job History screen.
//
// All ledger work runs as one gui::Action at a time (an optional action,
// then the page, the printers and the pause flags, under 40 s); its result
// lands on the frame, which alone changes what the view shows. While on
// screen the view reloads about every 15 s.
//
// Lifecycle: Stop (and the destructor) stops the load, waiting for it.
//
// Thread-safety: the frame task's; the load's work reads only what it was
// handed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/activity.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"

namespace viza::ui::print {

inline constexpr std::chrono::seconds kActivityLoadTimeout{40};
inline constexpr std::chrono::seconds kActivityReload{15};

class ActivityPanel {
 public:
  using Action = std::function<base::Status(const base::Context&)>;

  struct Result {
    std::vector<viza::print::Printer> printers;
    std::map<std::string, bool, std::less<>> paused;
    std::vector<viza::print::PrintActivity> jobs;
    std::string message;
    std::optional<base::Error> err;
  };

  // local: the zone the rows' times are shown in (the computer's by
  // default).
  ActivityPanel(viza::print::Activity& activity, gui::Frame& window, base::Logger logger,
                base::TimeZone local = base::TimeZone::Local());
  ~ActivityPanel();
  ActivityPanel(const ActivityPanel&) = delete;
  ActivityPanel& operator=(const ActivityPanel&) = delete;

  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th);
  void Stop();

  // Starts a load with the action (none: only reads); dropped while one
  // runs.
  void run(Action action = nullptr);

  components::Dropdown printerDD;
  bool busy() const { return load_.Busy(); }
  int offset() const { return offset_; }
  const std::string& message() const { return message_; }
  const std::vector<viza::print::PrintActivity>& jobs() const { return jobs_; }
  const std::vector<std::string>& printerIDs() const { return printerIDs_; }
  bool confirmWaiting() const { return confirmWaiting_; }
  // Row buttons kept, one set per job on the page.
  std::size_t buttonSets() const { return buttons_.size(); }

 private:
  struct Buttons {
    gui::Clickable cancel, release, pause;
  };
  void take(Result r);
  std::string selectedID() const;
  gui::Dimensions layoutRow(gui::Context& ctx, const gui::Theme& th,
                            const viza::print::PrintActivity& row);

  viza::print::Activity& activity_;
  gui::Frame& window_;
  base::Logger logger_;
  base::TimeZone local_;

  gui::Action<Result> load_;

  gui::List list_;
  gui::Clickable refresh_, cancelWaiting_, confirmCancel_, keepWaiting_, previous_, next_;
  bool confirmWaiting_ = false;
  int offset_ = 0;
  std::string selectedPrinter_;
  std::vector<std::string> printerIDs_;
  std::map<std::string, bool, std::less<>> paused_;
  std::unordered_map<std::string, std::unique_ptr<Buttons>> buttons_;
  std::vector<viza::print::PrintActivity> jobs_;
  bool loaded_ = false;
  std::string message_;
  // The frame's clock: the last load's start, and this frame's time.
  gui::Time lastRefresh_{};
  gui::Time now_{};
};

}  // namespace viza::ui::print
