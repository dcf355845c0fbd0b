// The tools-mode home screen: version and uptime, three figures from the
// label printing repositories, and quick links to the printing screens.
//
// The figures are refreshed on the first layout, on Refresh, on the
// "Refresh" button and on every printer status and label job event. The
// queries run on one read action, never on the frame task: a refresh asked
// while a read runs follows it, and the running read's answer is dropped,
// so an older read never lands over a newer one. Bus handlers only post
// their request to the frame.
//
// Thread-safety: everything but the destructor and Stop belongs to the
// frame task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/print/label_jobs.h"
#include "internal/modules/print/printer.h"
#include "internal/ui/gui/action.h"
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

  // `frame` is the window's and outlives the panel; `bus` may be null (no
  // subscriptions); `clock` null is the system clock.
  DashboardPanel(std::string version, std::chrono::system_clock::time_point startTime,
                 print::PrinterRepo& printers, print::JobRepo& jobs, events::Bus* bus,
                 gui::Frame& frame, base::Logger logger, Clock clock = nullptr);
  ~DashboardPanel() override;
  DashboardPanel(const DashboardPanel&) = delete;
  DashboardPanel& operator=(const DashboardPanel&) = delete;

  std::string ID() const override { return "dashboard"; }
  std::string Title() const override { return "Dashboard"; }
  std::string Icon() const override { return "dashboard"; }
  // Asks for a read of the figures; returns at once.
  void Refresh() override;
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  // Ends the five subscriptions, in the order they were made; nothing a
  // handler posted after it asks for a read.
  void Cleanup();
  // Cleanup, then cancels the read and waits for it.
  void Stop() override;

  // The figures as the next frame will draw them.
  int PrinterCount() const { return printerCount_; }
  dashJobStats JobStats() const { return jobStats_; }
  // Reads whose figures were taken since the panel was built.
  std::uint64_t Runs() const { return runs_; }
  // A read runs or waits to.
  bool Loading() const { return read_->Busy() || !read_->Following().empty(); }

  // What one read found; a part that could not be read is empty.
  struct Figures {
    std::optional<int> Printers;
    std::optional<dashJobStats> Jobs;
  };

  std::function<void(const std::string&)> OnNavigate;

 private:
  void requestRefresh();

  std::string version_;
  std::chrono::system_clock::time_point startTime_;
  print::PrinterRepo& printerRepo_;
  print::JobRepo& jobRepo_;
  events::Bus* bus_;
  gui::Frame& frame_;
  base::Logger logger_;
  Clock clock_;

  int printerCount_ = 0;
  dashJobStats jobStats_;
  std::uint64_t runs_ = 0;
  // Each request is a subject of its own, so one made while a read runs
  // follows it instead of being taken for it.
  std::uint64_t requests_ = 0;

  bool statsLoaded_ = false;
  gui::Clickable refreshBtn_;
  gui::Clickable printLabelBtn_;
  gui::Clickable addPrinterBtn_;
  gui::Clickable jobHistoryBtn_;
  std::vector<events::Unsubscribe> unsubs_;
  std::shared_ptr<events::HandlerGate> gate_ = std::make_shared<events::HandlerGate>();
  std::unique_ptr<gui::Action<Figures>> read_;
};

}  // namespace viza::ui::dashboard
