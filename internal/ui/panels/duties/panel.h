// The duties screen ("duties"): who holds which published duty of the
// signed-in staff member's store right now, and the holder's two actions on
// a duty (mark it unavailable with a reason, hand its work over with notes
// and a chosen set of in-progress tasks), plus links into the back office.
// The same object draws the frame banner that tells staff when their own
// running duties change.
//
// The screen is a read-through view of the cloud's roster: it loads a
// snapshot when first drawn, every 30 s, at the roster's next change and on
// Refresh, and keeps nothing on disk. All state belongs to one staff scope
// (user, store, session token); a scope change drops it, except that a form
// survives a mere token refresh. Every request carries the scope and a
// serial; an answer that no longer matches both is dropped.
//
// Each request is an action of its kind (load, handover tasks, duty update,
// link) with values captured when it started; its answer comes back on the
// frame (never dropped) and is applied by the next Tick. A request asked
// for while one of its kind still runs (after a scope change cancelled it)
// follows it. The request guard the cloud client asks before each send
// holds the closed flag and the providers by shared ownership, never the
// screen.
//
// Thread-safety: Layout, Banner, Tick and the steps below run on the frame
// task. Refresh and Close may be called from any thread; Close (also as
// Stop) cancels the requests and waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/timeutil.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/connect/duties.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/checkbox.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"

namespace viza::auth {
class Module;
}  // namespace viza::auth
namespace viza::connect {
class DutyAPI;
class Module;
}  // namespace viza::connect

namespace viza::ui::duties {

inline constexpr std::string_view kID = "duties";
inline constexpr std::string_view kTitle = "Duties";

inline constexpr char kModeUnavailable[] = "unavailable";
inline constexpr char kModeHandover[] = "handover";

inline constexpr char kKindLoad[] = "load";
inline constexpr char kKindTasks[] = "tasks";
inline constexpr char kKindAction[] = "action";

inline constexpr std::chrono::seconds kReloadEvery{30};
inline constexpr std::chrono::seconds kRequestDeadline{20};

// Texts staff see.
inline constexpr char kTextNoClient[] = "Sign in to load duty supervisors.";
inline constexpr char kTextLoadFailed[] =
    "Couldn’t load duty supervisors. Check your connection or ask a manager for roster access, "
    "then refresh.";
inline constexpr char kTextTasksFailed[] =
    "Couldn’t load handover tasks. Try again before handing over work.";
inline constexpr char kTextSelectionChanged[] =
    "Some selected tasks are no longer eligible. Review the updated task list before saving.";
inline constexpr char kTextActionFailed[] =
    "Couldn’t update the duty. Your notes are kept. Refresh coverage and try again.";
inline constexpr char kTextUpdated[] = "Duty updated. Review the current holder and handover.";
inline constexpr char kTextSessionRefreshed[] =
    "Your staff session refreshed. Your notes are kept. Review coverage and save again.";
inline constexpr char kTextDutyChanged[] =
    "This duty changed. Return to the duty list and review coverage.";
inline constexpr char kTextDutyEnded[] = "This duty ended. Refresh coverage before making changes.";
inline constexpr char kTextNotesRequired[] = "Add a reason or handover note.";
inline constexpr char kTextNoticeScheduled[] =
    "You have a scheduled duty. Review your scope, expiry and handover.";
inline constexpr char kTextNoticeChanged[] =
    "Your duty coverage is unconfirmed or changed. Refresh coverage and review any handover work.";

inline constexpr char kPathDutySetup[] = "/scheduling/duties";
inline constexpr char kPathStockCount[] = "/inventory/stock-counts/new";

// The roster's time zone name, or UTC when unknown, as the card shows times:
// "07 Mar 2026, 14:05 WAT"; "Time unavailable" for the zero time.
std::string FormatDutyTime(base::Time t, std::string_view zone);

// What the screen reads of its neighbours; every provider may be called
// from any thread.
struct PanelOptions {
  // The staff scope; null: nobody is signed in.
  std::function<auth::SessionIdentity()> Identity;
  // Whether the scope is still this one, without copying it (asked every
  // frame); null: compares a copy of Identity's.
  std::function<bool(const auth::SessionIdentity&)> IsIdentity;
  // The cloud client; null, or a null answer: none.
  std::function<std::shared_ptr<connect::DutyAPI>()> Client;
  // Cloud reachability; null: online.
  std::function<bool()> Online;
  // Wall-clock now; null: the system clock.
  std::function<base::Time()> Clock;
  // Opens a web link; null: the desktop's handler. Runs on a task.
  std::function<void(const std::string&)> OpenURL;
  // The back office's web origin; empty: the deployment's.
  std::string Origin;
};

// One card of the list.
struct dutyRow {
  connect::DutyAssignment duty;
  bool recent = false;  // from the snapshot's past duties
};

// The buttons of one card.
struct rowControls {
  gui::Clickable unavailable;
  gui::Clickable handover;
  gui::Clickable count;
};

// The open action form.
struct actionForm {
  connect::DutyAssignment duty;
  std::string mode;
  components::TextField notes;
  std::vector<connect::DutyTask> tasks;
  std::map<std::string, gui::CheckBox> selected;  // by task id
  std::string taskMessage;
  bool taskLoading = false;
  std::string taskError;
};

// One answer of a background request.
struct result {
  auth::SessionIdentity scope;
  std::uint64_t serial = 0;
  std::string kind;
  std::string dutyID;
  std::optional<connect::DutySnapshot> snapshot;
  connect::DutyTaskPage tasks;
  std::optional<base::Error> err;
};

class Panel final : public ui::Panel, public Refreshable, public Stoppable, public FrameBanner {
 public:
  // frame receives the answers and redraw requests and must outlive this.
  Panel(gui::Frame& frame, PanelOptions options);
  ~Panel() override;
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  std::string ID() const override { return std::string(kID); }
  std::string Title() const override { return std::string(kTitle); }
  std::string Icon() const override { return ""; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Refresh() override;
  gui::Dimensions Banner(gui::Context& ctx, const gui::Theme& th) override;
  gui::Dimensions CompactBanner(gui::Context& ctx, const gui::Theme& th) override;
  bool ShowsBanner() const override;
  void Stop() override { Close(); }

  // Ends the screen for good: requests in flight are cancelled and nothing
  // is applied any more. Idempotent.
  void Close();

  // Called when the banner's "View duties" is clicked.
  std::function<void()> OnOpen;

  // Per-frame housekeeping at the frame's time; asks the frame for the next
  // timed redraw.
  void Tick(gui::Context& ctx);

  // ---- The frame task's steps, public for tests ----------------------------
  // Tick at a wall-clock time; returns the instant of the next timed redraw
  // (none when not authenticated or closed).
  std::optional<base::Time> TickAt(base::Time now);
  bool authenticated() const;
  bool isOnline() const;
  bool stale(base::Time now) const;
  void syncIdentity();
  void load(base::Time now);
  void apply(result r);
  // Computed again only when the snapshot or the scope changed.
  const std::vector<dutyRow>& rows() const;
  std::optional<dutyRow> findRow(std::string_view dutyID) const;
  void updateNotice(base::Time now);
  void openForm(std::string_view mode, base::Time now, const connect::DutyAssignment& duty);
  void loadTasks();
  void submit(base::Time now);
  void cancelForm();
  // The instant of the next timed redraw after now (at most 30 s ahead).
  base::Time nextRedraw(base::Time now) const;
  std::string timestamp(base::Time t) const;
  // The back-office link of a path for the scope's store.
  std::string link(std::string_view path) const;

  // ---- For tests: the state the frame draws --------------------------------
  const auth::SessionIdentity& Scope() const { return scope_; }
  std::uint64_t Serial() const { return serial_; }
  bool Loading() const { return loading_; }
  bool Pending() const { return pending_; }
  const std::optional<connect::DutySnapshot>& Snapshot() const { return snapshot_; }
  const std::string& LoadError() const { return loadError_; }
  const std::string& ActionError() const { return actionError_; }
  const std::string& ActionMessage() const { return actionMessage_; }
  std::string_view Notice() const { return notice_; }
  actionForm* Form() { return form_.get(); }
  // A request of any kind is running.
  bool Working() const;

  // What the request guard reads, shared with the requests in flight.
  struct Shared {
    std::atomic<bool> closed{false};
    std::function<auth::SessionIdentity()> identity;
    std::function<bool(const auth::SessionIdentity&)> isIdentity;
    std::function<bool()> online;

    // The identity provider still gives `scope` (true without one).
    bool Current(const auth::SessionIdentity& scope) const;
  };

 private:
  gui::Dimensions banner(gui::Context& ctx, const gui::Theme& th, bool compact);
  struct request {
    base::Context ctx;
    base::CancelFunc cancel;
  };
  request requestContext(bool mustBeOnline = false) const;
  // Runs work on the action, or after the run going; its answer (or its
  // failure as an answer like `base`) is queued for Tick.
  void run(gui::Action<result>& action, std::function<void()>& next, result base,
           std::function<result(const base::Context&)> work);
  void setSnapshot(connect::DutySnapshot snap);
  base::Time wallNow() const;
  auth::SessionIdentity identityNow() const;
  // The identity provider gives the screen's scope (an empty one without a
  // provider).
  bool scopeIsCurrent() const;
  std::shared_ptr<connect::DutyAPI> client() const;
  void openLink(std::string_view path);
  void handleClicks(gui::Context& ctx, base::Time now);

  gui::Dimensions layoutPage(gui::Context& ctx, const gui::Theme& th, base::Time now);
  gui::Dimensions layoutStatus(gui::Context& ctx, const gui::Theme& th, base::Time now);
  gui::Dimensions layoutDuty(gui::Context& ctx, const gui::Theme& th, const dutyRow& row,
                             base::Time now);
  gui::Dimensions layoutForm(gui::Context& ctx, const gui::Theme& th, base::Time now);

  gui::Frame& frame_;
  PanelOptions opts_;
  std::shared_ptr<Shared> shared_;
  std::string origin_;

  std::mutex cancelMu_;  // ctx_, cancel_ against Close
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool hasCtx_ = false;

  // Answers posted by the tasks, applied by the next Tick.
  std::vector<result> results_;
  std::atomic<bool> refresh_{false};

  auth::SessionIdentity scope_;
  std::uint64_t serial_ = 0;
  bool loading_ = false;
  bool pending_ = false;
  std::optional<connect::DutySnapshot> snapshot_;
  std::vector<base::Time> instants_;  // of snapshot_, sorted (setSnapshot)
  base::Time refreshed_{};
  std::string loadError_;
  std::string actionError_;
  std::string actionMessage_;
  std::unique_ptr<actionForm> form_;
  std::map<std::string, rowControls, std::less<>> controls_;
  std::string lastOwn_;
  std::string_view notice_;  // one of the two notice texts, or empty
  // When the notice was last decided: the snapshot's generation, the
  // staleness, the time and the next start or end of a current duty.
  std::uint64_t snapshotGen_ = 0;
  mutable std::uint64_t rowsGen_ = ~std::uint64_t{0};
  mutable std::vector<dutyRow> rows_;
  std::uint64_t noticeGen_ = ~std::uint64_t{0};
  bool noticeStale_ = false;
  base::Time noticeAt_{};
  base::Time noticeRecheck_{};

  gui::Clickable refreshBtn_, setupBtn_, submitBtn_, cancelBtn_, retryTasksBtn_, noticeBtn_;
  gui::List list_;

  gui::Action<result> loadAct_;
  gui::Action<result> tasksAct_;
  gui::Action<result> updateAct_;
  gui::Action<void> linkAct_;
  // What was asked for while its kind's action ran.
  std::function<void()> loadNext_, tasksNext_, updateNext_, linkNext_;
};

// The screen over the sign-in module (scope and cloud client) and the cloud
// link (reachability); either may be null.
std::shared_ptr<Panel> NewPanel(std::shared_ptr<auth::Module> accounts,
                                std::shared_ptr<connect::Module> link, gui::Frame& frame);

}  // namespace viza::ui::duties
