// The meal-plan collection sub-screen of the Incoming Orders screen
// ("Collect a meal"): staff check a customer's pass (or a manager checks
// their ID and finds the plan), see the meal, and check in, send to the
// kitchen, hand over or serve a walk-in.
//
// scheduledPanel is the flow as a plain state machine: the view feeds it
// clicks and editor events, and it is tested without a window. Its slow work
// runs on two gui::Actions: one for the check, search or meal action (one at
// a time: `busy`), whose answer is applied on the frame, and one for reading
// the journal, where the latest opening's read wins. Every action is
// journalled on this till before it is sent and cleared only on a final
// answer, so an unanswered action is retried with the very same request
// (same idempotency key), also after a restart. The outcome of an action
// that staff can no longer see here (another staff member signed in, or the
// screen was asked to show an order) goes to the notice board.
//
// Thread-safety: every member belongs to the frame loop; the work gets
// copies of what it needs and touches nothing of the sub-screen.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/modules/analytics/facade.h"
#include "internal/modules/incoming_orders/mealplans.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/checkbox.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/gui/radio.h"

namespace viza::incoming_orders {
class Cache;
class Service;
}  // namespace viza::incoming_orders

namespace viza::ui::incoming_screen {

inline constexpr std::chrono::seconds kScheduledTaskTimeout{25};
inline constexpr std::chrono::seconds kJournalTimeout{10};
inline constexpr int kMatchLimit = 8;

// An error whose whole text is meant for the cashier, shown as it reads.
struct cashierError {
  std::string text;
  std::string Error() const { return text; }
};
base::Error newCashierError(std::string text);
bool isCashierError(const base::Error& err);

// The incoming order the sub-screen was opened for.
struct collectionContext {
  std::string occurrenceID;
  std::string customer;
  std::string reference;
};

// The one message a background task sends back.
struct scheduledResult {
  std::string actor, store;
  std::optional<::viza::incoming_orders::PlanResolution> resolution;
  std::optional<::viza::incoming_orders::PlanOccurrence> occurrence;
  std::vector<::viza::incoming_orders::PlanSubscriber> subscribers;
  bool lookup = false;
  std::optional<::viza::incoming_orders::ScheduledRequest> req;
  bool ownsScreen = false;
  std::optional<base::Error> err;
  std::optional<base::Error> unsaved;
  std::optional<base::Error> clearErr;
};

// What the sub-screen reaches outside itself. Every member is optional
// except the frame.
struct scheduledDeps {
  // Where the work answers; must outlive the sub-screen.
  gui::Frame* frame = nullptr;
  base::Logger logger;
  // Whether the screen has the accounts module; without it nobody counts
  // as signed in and the identity is not watched.
  bool hasAccounts = false;
  // (actor, store) of the signed-in staff member; both empty when nobody.
  std::function<std::pair<std::string, std::string>()> identity;
  // The signed-in staff member's analytics; absent when nobody.
  std::function<analytics::Facade()> analytics;
  // The plans calls; null: "store server not connected".
  ::viza::incoming_orders::Service* service = nullptr;
  // The journal; null: no safe retry can be kept, so nothing is sent.
  std::shared_ptr<::viza::incoming_orders::Cache> journal;
  // How long a check, search or action may take.
  std::chrono::milliseconds taskTimeout = kScheduledTaskTimeout;
};

class scheduledPanel {
 public:
  explicit scheduledPanel(scheduledDeps deps);
  ~scheduledPanel();
  scheduledPanel(const scheduledPanel&) = delete;
  scheduledPanel& operator=(const scheduledPanel&) = delete;
  // Cancels the work and waits for it; nothing is applied after it.
  void stop();

  // Opening and resetting.
  void openScheduled();
  void openScheduledFor(const ::viza::incoming_orders::IncomingOrderDetail* detail);
  void resetScheduledPreview();

  // Identification.
  void resolveScheduled(bool assisted);
  void refreshScheduled();
  void searchSubscribers();
  void choose(const ::viza::incoming_orders::PlanSubscriber& s);
  void useOrder();

  // The per-frame update: the identity watch.
  void updateScheduledState();

  // Actions.
  void runScheduled(const std::string& action);
  void retryScheduled(const std::string& resource);
  // The request of an action from the screen's input, or the staff error.
  base::Result<::viza::incoming_orders::ScheduledRequest> buildScheduledRequest(
      const std::string& action);

  // Clicks on the customer view.
  void toggleSelection(int i);
  void chooseChannel(int i);
  void showOccurrence(int i);

  // The signed-in identity as the sub-screen sees it.
  std::pair<std::string, std::string> scheduledIdentity() const;
  bool hasJournal() const { return deps_.journal != nullptr; }

  // A check, search or action is going (one at a time).
  bool busy() const { return work_.Busy(); }
  // Work of any kind is going or waits to start (a journal read too).
  bool working() const {
    return work_.Busy() || journalRead_.Busy() || !journalRead_.Following().empty();
  }

  // State (read by the view and the tests; the frame loop's).
  bool open = false;
  // The screen was asked to show something else: it closes once idle, and
  // the outcome of the action still going is not seen here.
  bool leaving = false;
  bool recoveryBlocked = false;
  bool loading = false;
  int loadGen = 0;
  std::string actor, store;
  std::string message, detail;
  components::StatusTone tone = components::ToneInfo;
  std::optional<::viza::incoming_orders::PlanResolution> resolution;
  std::optional<::viza::incoming_orders::PlanOccurrence> occurrence;
  std::vector<::viza::incoming_orders::ScheduledRequest> pending;
  std::optional<collectionContext> context;
  std::optional<nlohmann::json> lastCheck;
  bool lastCheckAssisted = false;
  std::string lastCheckOrder;
  std::optional<std::vector<::viza::incoming_orders::PlanSubscriber>> subscribers;
  std::vector<::viza::incoming_orders::PlanSubscriber> matches;
  std::optional<::viza::incoming_orders::PlanSubscriber> chosen;
  bool focusCode = false;
  gui::Editor code, reference, reason, recipient, lookup;
  gui::CheckBox identity, received, waitAccepted, manualID;
  gui::RadioGroup lookupKind;
  gui::Clickable back, resolve, assisted, reset, next, refresh, search, checkin, release, walkin,
      handover, useOrderBtn;
  std::vector<std::unique_ptr<gui::Clickable>> selectionBtns, channelBtns, occurrenceBtns,
      subscriberBtns;
  std::map<std::string, std::unique_ptr<gui::Clickable>> retryBtns;
  std::map<int, bool> selected;
  int channel = -1;
  gui::List scroll;

  // Sets tone, message and detail together.
  void say(components::StatusTone t, std::string msg, std::string det = {});
  void sayMatches();
  void forgetPending(const ::viza::incoming_orders::ScheduledRequest& r);
  bool screenOwns(const ::viza::incoming_orders::ScheduledRequest& r) const;
  // Title, text and tone of an action's outcome, as the banner says it.
  struct banner {
    components::StatusTone tone = components::ToneInfo;
    std::string message, detail;
  };
  static banner actionBanner(const scheduledResult& r);
  // A result is settled when its answer is final.
  static bool journalSettled(const scheduledResult& r);
  // Removes the journal entry of a settled result; a failure is kept in
  // clearErr.
  static void settleJournal(::viza::incoming_orders::Cache* journal, scheduledResult& r);

 private:
  void scheduledCheck(nlohmann::json payload, bool assisted, std::string occurrenceID, bool track);
  void scheduledStart(gui::ActionSubject subject,
                      std::function<scheduledResult(const base::Context&)> work,
                      scheduledResult unanswered);
  void sendScheduled(bool ownsScreen, bool saveFirst, ::viza::incoming_orders::ScheduledRequest r);
  void loadJournal(const std::string& forActor, const std::string& forStore);
  void applyJournal(int gen, const std::string& forActor, const std::string& forStore,
                    base::Result<std::vector<::viza::incoming_orders::ScheduledRequest>> got);
  void landed(scheduledResult r);
  void applyResult(scheduledResult r);
  void passChecked(::viza::incoming_orders::PlanResolution r);
  void actionDone(scheduledResult& r);
  void clearEditors();
  void clearBoxes();

  scheduledDeps deps_;
  bool initialised_ = false;
  gui::Action<scheduledResult> work_;
  gui::Action<std::vector<::viza::incoming_orders::ScheduledRequest>> journalRead_;
};

// The ready time of a walk-in: the chosen channel's, else the resolution's.
std::string walkInReadyAt(const ::viza::incoming_orders::PlanResolution& r, int channel);
// The zone walk-in times are shown in.
std::string walkInZone(const ::viza::incoming_orders::PlanResolution& r);
// The label of a pending action: its own, else the title of its action.
std::string pendingLabel(const ::viza::incoming_orders::ScheduledRequest& r);

}  // namespace viza::ui::incoming_screen
