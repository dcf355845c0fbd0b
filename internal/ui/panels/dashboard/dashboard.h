// The tools-mode home screen: version and uptime, three figures from the
// label printing repositories, and quick links to the printing screens.
//
// The figures are refreshed on the first layout, on Refresh, on the
// "Refresh" button and on every printer status and label job event. The
// queries never run on the frame task: the frame only asks the panel's
// refresh worker, which runs them and then asks the window to redraw; bus
// handlers run them on their own worker. Several runs may overlap; each
// stores its figures as one record and the last to store wins.
//
// Thread-safety: Layout, the clickables and OnNavigate belong to the frame
// task; refreshStats may run on any thread; statsMu guards the figures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/events/bus.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/printer.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/panel.h"

namespace viza::ui::dashboard {

// The room between two stat cards.
inline constexpr float kStatGapDp = 16;

struct dashJobStats {
  int Total = 0;
  int Printed = 0;
  int Failed = 0;
  int Pending = 0;
  int64_t PrintedToday = 0;

  friend bool operator==(const dashJobStats&, const dashJobStats&) = default;
};

// "27h3m0s": whole seconds, zero leading units left out, no days.
std::string uptimeText(std::chrono::nanoseconds elapsed);
std::string printerSubtitle(int printerCount);
std::string jobSubtitle(const dashJobStats& s);

class DashboardPanel final : public Panel, public Refreshable, public Stoppable {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `frame` is the window's (its redraws are asked for there, from any
  // thread) and may be null; `bus` may be null (no subscriptions); `clock`
  // null is the system clock.
  DashboardPanel(std::string version, std::chrono::system_clock::time_point startTime,
                 print::PrinterRepo& printers, print::JobRepo& jobs, events::Bus* bus,
                 gui::Frame* frame, base::Logger logger, Clock clock = nullptr);
  ~DashboardPanel() override;
  DashboardPanel(const DashboardPanel&) = delete;
  DashboardPanel& operator=(const DashboardPanel&) = delete;

  std::string ID() const override { return "dashboard"; }
  std::string Title() const override { return "Dashboard"; }
  std::string Icon() const override { return "dashboard"; }
  // Asks the refresh worker for a run; returns at once.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  // Ends the five subscriptions, in the order they were made.
  void Cleanup();
  void Stop() override { Cleanup(); }

  // Runs the three queries here and stores the figures.
  void refreshStats();

  // The figures as the next frame will draw them.
  int PrinterCount() const;
  dashJobStats JobStats() const;
  // Runs finished since the panel was built (for tests that wait on one).
  std::uint64_t Runs() const;

  std::function<void(const std::string&)> OnNavigate;

 private:
  void requestRefresh();
  void worker();

  std::string version_;
  std::chrono::system_clock::time_point startTime_;
  print::PrinterRepo& printerRepo_;
  print::JobRepo& jobRepo_;
  events::Bus* bus_;
  gui::Frame* frame_;
  base::Logger logger_;
  Clock clock_;

  mutable std::mutex statsMu_;
  int printerCount_ = 0;
  dashJobStats jobStats_;
  std::uint64_t runs_ = 0;

  bool statsLoaded_ = false;
  gui::Clickable refreshBtn_;
  gui::Clickable printLabelBtn_;
  gui::Clickable addPrinterBtn_;
  gui::Clickable jobHistoryBtn_;
  std::vector<events::Unsubscribe> unsubs_;

  std::mutex workMu_;
  std::condition_variable workCv_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::jthread worker_;
};

}  // namespace viza::ui::dashboard
