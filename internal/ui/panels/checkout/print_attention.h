// The sell screen's print attention: alerts for this till's receipts and
// tickets that did not print or are stuck at the printer, the cards of
// station tickets another till did not confirm (printed here as marked
// duplicates, retried or dismissed), and the station-ticket strip of one
// sale, which the payment flow's confirm step draws.
//
// The block subscribes when it is built, so that a job the receipt queue
// reports at its start is not missed; Stop ends the subscriptions (waiting
// for a delivery under way) and the cards' actions. A card's "Print here" or
// "Dismiss" is an action of that card: while one runs its button says so
// and a press on either is no second action, and a failure goes to the
// notice board, where it stays until seen.
//
// Thread-safety: the bus handlers run on bus workers and touch only the
// alert list, under mu_; Layout, handleClicks and the button maps belong to
// the frame task; Stop may run on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/events/handler_gate.h"
#include "internal/modules/print/cloud/failover.h"
#include "internal/modules/print/cloud/station_board.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/theme.h"
#include "internal/ui/print_status_line.h"

namespace viza::checkout {
class Module;
}

namespace viza::ui::checkout {

inline constexpr std::size_t kMaxPrintAlerts = 8;
inline constexpr std::size_t kPrintAlertsShown = 2;
inline constexpr std::size_t kFailoverCardsShown = 3;
inline constexpr std::chrono::minutes kPrintAlertMaxAge{30};

// One alert card, keyed by its receipt job.
struct printAlert {
  std::string jobID;
  std::string title;
  std::string detail;
  // Did not print (danger); otherwise stuck and still retrying (warning).
  bool danger = false;

  friend bool operator==(const printAlert&, const printAlert&) = default;
};

// What the cards use of the failover manager.
class failoverSource {
 public:
  virtual ~failoverSource() = default;
  virtual void Clear(std::string_view id) = 0;
  virtual base::Status Dismiss(const base::Context& ctx, std::string_view id) = 0;
  virtual std::vector<print::FailoverItem> Items() = 0;
  virtual base::Status PrintHere(const base::Context& ctx, std::string_view id) = 0;
};

// The manager as a source.
class managerFailoverSource final : public failoverSource {
 public:
  explicit managerFailoverSource(print::FailoverManager& m) : m_(m) {}
  void Clear(std::string_view id) override { m_.Clear(id); }
  base::Status Dismiss(const base::Context& ctx, std::string_view id) override {
    return m_.Dismiss(ctx, id);
  }
  std::vector<print::FailoverItem> Items() override { return m_.Items(); }
  base::Status PrintHere(const base::Context& ctx, std::string_view id) override {
    return m_.PrintHere(ctx, id);
  }

 private:
  print::FailoverManager& m_;
};

struct PrintAttentionDeps {
  // Null: no alerts (nothing subscribed).
  events::Bus* Bus = nullptr;
  // Asked on every frame and click pass; null or empty: no failover cards.
  std::function<failoverSource*()> Resolve;
  // Redraws; may be null.
  gui::Frame* Frame = nullptr;
  base::Logger Logger;
  // Null: the system clock (the age of a job).
  const base::Clock* Clock = nullptr;
};

class printAttention {
 public:
  explicit printAttention(PrintAttentionDeps deps);
  ~printAttention();
  printAttention(const printAttention&) = delete;
  printAttention& operator=(const printAttention&) = delete;

  // Handles the previous frame's clicks, then draws the cards; nothing (zero
  // size) when there is nothing to show.
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th);
  // Ends the subscriptions and the tasks; nothing starts afterwards.
  void Stop();
  // A card's print-here or dismiss is running.
  bool Busy() const;

  // Bus handlers, also called by tests.
  void onJobEvent(bool failed, const print::ReceiptJobEvent& e);
  void onJobPrinted(const print::ReceiptJobEvent& e);

  // The alert list, newest first.
  void addAlert(printAlert a);
  void dismissAlert(std::string_view jobID);
  std::vector<printAlert> alertSnapshot() const;

 private:
  void handleClicks(gui::Context& ctx);
  void invalidate() const;
  // Starts the card's print-here or dismiss unless one of the two runs.
  void startCardAction(const std::string& id, bool print, failoverSource* src);
  gui::Dimensions layoutFailover(gui::Context& ctx, const gui::Theme& th,
                                 const print::FailoverItem& item);
  gui::Dimensions layoutAlert(gui::Context& ctx, const gui::Theme& th, const printAlert& a);
  failoverSource* resolve() const { return deps_.Resolve ? deps_.Resolve() : nullptr; }

  PrintAttentionDeps deps_;
  // When the deps give none: the actions still need a frame to answer on.
  std::unique_ptr<gui::QueuedFrame> ownFrame_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<events::HandlerGate> gate_ = std::make_shared<events::HandlerGate>();
  std::mutex unsubMu_;
  std::vector<events::Unsubscribe> unsubs_;

  mutable std::mutex mu_;
  std::vector<printAlert> alerts_;

  // Frame.
  std::map<std::string, gui::Clickable, std::less<>> printBtns_, dismissBtns_, alertBtns_;
  // By card id.
  std::map<std::string, std::unique_ptr<gui::Action<void>>, std::less<>> printActs_, dismissActs_;
};

// As the sell screen builds it: the module's bus and failover manager (read
// at each use: it exists only once the module has wired station routing).
// `module` may be null.
std::unique_ptr<printAttention> newPrintAttention(std::shared_ptr<::viza::checkout::Module> module,
                                                  gui::Frame* frame, base::Logger logger);

// The card texts of a job event.
printAlert printAlertFor(bool failed, const print::ReceiptJobEvent& e);
using ::viza::ui::plainPrintError;
std::string failoverTitle(const print::FailoverItem& item);
std::string failoverDetail(const print::FailoverItem& item);
components::StatusTone stationRowTone(const print::StationRow& row);

// The "STATION TICKETS" card of one sale's rows; nothing for none.
gui::Dimensions layoutStationStrip(gui::Context& ctx, const gui::Theme& th,
                                   const std::vector<print::StationRow>& rows);
gui::Dimensions layoutStationRow(gui::Context& ctx, const gui::Theme& th,
                                 const print::StationRow& row);

}  // namespace viza::ui::checkout
