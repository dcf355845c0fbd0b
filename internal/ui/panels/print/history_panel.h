// The Job History screen: the 50 newest label jobs, newest first, with a
// status filter and the row actions (retry, cancel, reprint, void) and
// "Cancel all". With the print activity ledger attached it also hosts the
// print activity view and opens on it; two radio buttons switch views.
//
// Reads of the list are one gui::Action, asked for from the frame (the
// first frame, Refresh, the Refresh button, a filter change, after actions)
// and, posted to the frame, by the bus handlers of five "print.job."
// topics. A read for another filter follows the running one, whose answer
// is dropped; a read asked while one for the same filter runs reads again
// once it has landed. Only the frame changes the list.
// The row actions and "Cancel all" are gui::Actions: one per button and
// job, so a second press while one runs is no second job, and a retried
// intent keeps its print key.
//
// Lifecycle: subscribed at construction. Stop (and the destructor) ends the
// subscriptions, stops the activity view and the actions, waiting for
// their work.
// The services outlive the screen.
//
// Thread-safety: the frame task's, except the bus handlers, which only post
// to the frame.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/label_spooler.h"
#include "internal/modules/print/printer.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/radio.h"
#include "internal/ui/panel.h"
#include "internal/ui/panels/print/job_texts.h"

namespace viza::ui::print {

class ActivityPanel;

// One job as the history draws it: the stored job and what its row shows.
struct HistoryRow {
  viza::print::PrintJob Job;
  JobRowTexts Texts;
};

class HistoryPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  // printerRepo names the jobs' printers (read with the list, off the
  // frame). clock null: the system clock.
  HistoryPanel(viza::print::JobRepo& jobRepo, viza::print::Spooler& spooler,
               viza::print::PrinterRepo& printerRepo, events::Bus* bus, gui::Frame& window,
               base::Logger logger, const base::Clock* clock = nullptr);
  ~HistoryPanel() override;
  HistoryPanel(const HistoryPanel&) = delete;
  HistoryPanel& operator=(const HistoryPanel&) = delete;

  // Builds the activity view over the ledger and shows it.
  void SetActivity(viza::print::Activity* activity);

  std::string ID() const override { return "job_history"; }
  std::string Title() const override { return "Job History"; }
  std::string Icon() const override { return "history"; }
  // Reads the list again and clears the status line.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  // "activity" or "labels".
  gui::RadioGroup view;
  components::Dropdown filterDD;

  ActivityPanel* activityPanel() const { return activityPanel_.get(); }
  const std::string& statusMsg() const { return statusMsg_; }
  bool statusErr() const { return statusErr_; }
  int expandedIdx() const { return expandedIdx_; }
  // The list as the next frame draws it.
  std::shared_ptr<const std::vector<HistoryRow>> jobsSnapshot() const;
  // Reads that have landed (replaced the list or not), for tests.
  std::uint64_t readsDone() const;

 private:
  using Rows = std::vector<HistoryRow>;
  // One button's action on one job. stamp: the print key's time, kept for
  // the retries of one intent as the action keeps its key.
  struct RowAction {
    std::unique_ptr<gui::Action<std::string>> act;
    std::int64_t stamp = 0;
  };

  void refreshJobs();
  void handleClicks(gui::Context& ctx);
  void startAction(JobAction action, const HistoryRow& row);
  RowAction& rowAction(JobAction action, const std::string& jobID);
  bool rowBusy(JobAction action, const std::string& jobID) const;
  void cancelAllJobs();
  void setStatus(std::string msg, bool err);
  base::Status resubmit(const base::Context& ctx, const viza::print::PrintJob& old, bool reprint,
                        std::int64_t stamp);
  gui::Dimensions layoutLabels(gui::Context& ctx, const gui::Theme& th);
  gui::Dimensions layoutJobRow(gui::Context& ctx, const gui::Theme& th, const HistoryRow& row,
                               int i);
  gui::Dimensions layoutJobActions(gui::Context& ctx, const gui::Theme& th, const HistoryRow& row,
                                   int i);

  viza::print::JobRepo& jobRepo_;
  viza::print::PrinterRepo& printerRepo_;
  viza::print::Spooler& spooler_;
  events::Bus* bus_;
  gui::Frame& window_;
  base::Logger logger_;
  const base::Clock& clock_;
  viza::print::Activity* activity_ = nullptr;
  std::unique_ptr<ActivityPanel> activityPanel_;

  std::shared_ptr<events::HandlerGate> gate_ = std::make_shared<events::HandlerGate>();
  std::vector<events::Unsubscribe> unsubscribers_;
  bool stopped_ = false;

  // The frame's.
  std::shared_ptr<const Rows> jobs_;
  // The status the filter shown selects.
  std::string filterStatus_;
  std::uint64_t readsDone_ = 0;
  std::unique_ptr<gui::Action<Rows>> read_;
  // A read asked while one for the same filter ran.
  bool readAgain_ = false;
  bool loaded_ = false;
  gui::List list_;
  std::shared_ptr<const Rows> rows_;  // what the last frame drew
  std::vector<std::unique_ptr<gui::Clickable>> retryBtns_, cancelBtns_, reprintBtns_, expandBtns_,
      voidBtns_;
  int expandedIdx_ = -1;
  // The job whose "Void All" was pressed once: the next press voids it.
  std::string armedVoidID_;
  gui::Clickable refreshBtn_, cancelAllBtn_;
  // Keyed "<action>:<job id>".
  std::map<std::string, RowAction, std::less<>> rowActs_;
  std::unique_ptr<gui::Action<std::string>> cancelAll_;
  std::string statusMsg_;
  bool statusErr_ = false;
};

std::shared_ptr<HistoryPanel> NewHistoryPanel(viza::print::JobRepo& jobRepo,
                                              viza::print::Spooler& spooler,
                                              viza::print::PrinterRepo& printerRepo,
                                              events::Bus* bus, gui::Frame& window,
                                              base::Logger logger);

}  // namespace viza::ui::print
