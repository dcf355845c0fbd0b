// The incoming-orders banner at the top of the content column: how many
// online orders need attention, how long the oldest unresolved one has
// waited (its look escalates with that wait), up to three rows with an
// inline "Acknowledge", and the way into the incoming orders screen.
//
// The banner reads the tracker on every frame and keeps no list of its own
// beyond the rows it drew last. It reaches the incoming orders module only
// through IncomingOrderSource, so tests hand it fakes; incoming_source.h
// adapts the real module.
//
// Each acknowledgement is an action of its own order (gui::Action): a press
// while it runs is that press, its answer lands on the frame, and one for an
// order the banner no longer shows (collapsed, hidden, or the row gone) or
// that found no answer in time reaches the frame's notice board instead of a
// line nobody reads.
//
// Ownership: the banner owns its bus subscription and its acknowledgements;
// Stop (and destroying it) unsubscribes, cancels the acknowledgements still
// running and waits for them, so no task or handler outlives it. The source,
// bus and window must outlive the banner.
// Thread-safety: Layout, the click handling, feedback and isBusy run on the
// frame task, and only they touch the banner's state; the acknowledgements'
// work touches only the source. Stop from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/timeutil.h"
#include "internal/events/bus.h"
#include "internal/modules/incoming_orders/models.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/theme.h"
#include "internal/ui/panel.h"

namespace viza::ui {

using incoming_orders::IncomingOrderEntry;

// What the banner calls of the incoming orders Service.
class IncomingOrderService {
 public:
  virtual ~IncomingOrderService() = default;
  virtual base::Status AcknowledgeOrder(const base::Context& ctx, std::string_view storeID,
                                        std::string_view entryID) = 0;
};

// What the banner reads of the incoming orders Tracker. Both may be called
// from any thread.
class IncomingOrderTracker {
 public:
  virtual ~IncomingOrderTracker() = default;
  // A copy, unresolved orders first.
  virtual std::vector<IncomingOrderEntry> Entries() const = 0;
  virtual void Remove(std::string_view id) = 0;
};

// What the banner needs of the incoming orders module. Service and Tracker
// give null while the module has none. Safe from any thread.
class IncomingOrderSource {
 public:
  virtual ~IncomingOrderSource() = default;
  virtual std::shared_ptr<IncomingOrderService> Service() = 0;
  virtual base::Result<std::string> StoreID(const base::Context& ctx) = 0;
  virtual std::shared_ptr<IncomingOrderTracker> Tracker() = 0;
};

enum bannerState : int {
  bannerAckOnly = 0,
  bannerFresh = 1,
  bannerWaiting = 2,
  bannerOverdue = 3,
};

// The banner's own accent while only acknowledgements are due.
inline constexpr components::Color kBannerAckAccent = gui::Rgb(0x6366F1);
inline constexpr components::Color kChannelGrey = gui::Rgb(0x6B7280);

// How long an acknowledgement may take before the row gives its button back
// and says no answer came (the cloud client has no time-out of its own).
inline constexpr std::chrono::seconds kAcknowledgeTimeout{30};

struct bannerStyle {
  components::Color Accent;
  float StripeDp = 4;
  int TintAlpha = 34;
  float InsetDp = 10;
  std::chrono::milliseconds Redraw{1000};
  bool Pulse = false;
};
bannerStyle bannerStyleOf(bannerState s);

struct bannerSummary {
  bannerState State = bannerAckOnly;
  std::chrono::nanoseconds LongestWait{0};
  int Unresolved = 0;
};
// The state, the longest wait of an unresolved order and how many are
// unresolved, with waits measured at `now`.
bannerSummary bannerStateOf(const std::vector<IncomingOrderEntry>& entries, base::Time now);

// 0 at each multiple of 1.1 s of Unix time, 1 half-way between.
double bannerPulse(base::Time t);
// a towards b by t in red, green and blue (truncated); opaque.
components::Color blend(components::Color a, components::Color b, double t);

std::string plural(int n, std::string_view singular, std::string_view pluralText);
std::string bannerHeadline(int total, int unresolved);
std::string formatWait(std::chrono::nanoseconds d);

struct channelBadge {
  std::string Text;
  components::Color Color;
};
channelBadge channelBadgeOf(std::string_view channel);

std::string bannerRowDetail(const IncomingOrderEntry& e, base::Time now);
// The inline action's text; none when the row only opens.
std::optional<std::string> bannerRowAction(const IncomingOrderEntry& e, base::Time now);

struct IncomingBannerOptions {
  // The wall clock behind the waits and the pulse; null means the system's.
  const base::Clock* WallClock = nullptr;
  // How long an acknowledgement may take.
  std::chrono::nanoseconds AcknowledgeTimeout = kAcknowledgeTimeout;
};

class IncomingBanner final : public Panel, public Stoppable {
 public:
  static constexpr int kMaxRows = 3;

  // Set by the composition root: switch to the incoming orders screen.
  std::function<void()> OnOpenPanel;

  ~IncomingBanner() override;
  IncomingBanner(const IncomingBanner&) = delete;
  IncomingBanner& operator=(const IncomingBanner&) = delete;

  std::string ID() const override { return "incoming_banner"; }
  std::string Title() const override { return "Incoming orders"; }
  std::string Icon() const override { return {}; }
  // Zero size when there is nothing to show.
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  // Set by the window each frame: a window too short for the rows shows the
  // header line alone, at the calm inset, until staff expand it.
  void SetCompact(bool compact) { compact_ = compact; }
  // Only the header line shows (collapsed, or compact and not expanded).
  bool HeaderOnly() const { return collapsed_ || (compact_ && !compactOpen_); }

  bool Collapsed() const { return collapsed_; }
  // The rows drawn on the last frame that drew rows.
  const std::vector<IncomingOrderEntry>& Rendered() const { return rendered_; }
  // The feedback line and whether it reports a failure.
  std::pair<std::string, bool> feedback() const;
  // The order's acknowledgement is running (its deadline not yet passed).
  bool isBusy(const std::string& id) const;
  // Whether any acknowledgement is running.
  bool anyBusy() const;

  // Cancels the acknowledgements still running and waits for them; none
  // starts after it.
  void Stop() override;

  // The clickables, for focus and tests.
  gui::Clickable collapseBt, openAllBt, headerBt;
  gui::Clickable rowBtns[kMaxRows];
  gui::Clickable actionBtns[kMaxRows];

 private:
  friend std::unique_ptr<IncomingBanner> NewIncomingBanner(std::shared_ptr<IncomingOrderSource>,
                                                           std::shared_ptr<events::Bus>,
                                                           gui::Frame*, base::Logger,
                                                           IncomingBannerOptions);
  IncomingBanner(std::shared_ptr<IncomingOrderSource> source, std::shared_ptr<events::Bus> bus,
                 gui::Frame* window, base::Logger logger, IncomingBannerOptions opts);

  std::shared_ptr<IncomingOrderTracker> tracker() const;
  void handleEvents(gui::Context& ctx);
  void noteArrivals(const std::vector<IncomingOrderEntry>& entries);
  gui::Dimensions layoutSurface(gui::Context& ctx, const gui::Theme& th,
                                const std::vector<IncomingOrderEntry>& entries,
                                const bannerSummary& sum, base::Time now);
  gui::Dimensions layoutHeader(gui::Context& ctx, const gui::Theme& th, int total,
                               const bannerSummary& sum, components::Color accent);
  gui::Dimensions layoutRows(gui::Context& ctx, const gui::Theme& th,
                             const std::vector<IncomingOrderEntry>& entries, base::Time now);
  gui::Dimensions layoutRow(gui::Context& ctx, const gui::Theme& th, int i, base::Time now);
  void openPanel(const std::string& entryID);
  void runInlineAction(const IncomingOrderEntry& entry);
  gui::Action<void>& acknowledgement(const std::string& id);
  gui::Action<void>* findAcknowledgement(const std::string& id) const;
  // Whether the last frame drew the order's row.
  bool rowShown(const std::string& id) const;
  bool stillListed(const std::string& id) const;
  // The line now tells of the order `id`; a failure of another order it
  // replaces while that order still waits goes to the notice board.
  void setFeedback(const std::string& id, std::string text, bool isError);
  void redraw();
  base::Time wallNow() const;

  std::shared_ptr<IncomingOrderSource> module_;
  std::shared_ptr<events::Bus> bus_;
  gui::Frame* window_;
  base::Logger logger_;
  IncomingBannerOptions opts_;
  bool collapsed_ = false;
  bool compact_ = false;
  // Staff expanded the compact banner.
  bool compactOpen_ = false;
  // The alert kinds of the entries last noted, and those shown when staff
  // collapsed the banner.
  std::unordered_set<std::string> kinds_, collapsedKinds_;
  std::unordered_set<std::string> seen_;
  std::vector<IncomingOrderEntry> rendered_;
  // The last frame drew the rows in rendered_ (not hidden, not only the
  // header).
  bool rowsShown_ = false;
  events::Unsubscribe unsubscribe_;

  // One acknowledgement per order acted on, so two orders can be
  // acknowledged at once. The map is guarded for Stop, which may run on
  // another thread; the actions themselves are the frame task's.
  mutable std::mutex actsMu_;
  std::map<std::string, std::unique_ptr<gui::Action<void>>, std::less<>> acks_;
  bool stopped_ = false;
  // The feedback line, the order it tells of and whether it is a failure.
  std::string actionMsg_;
  std::string actionID_;
  bool actionErr_ = false;
};

// The banner with no acknowledgement running and an empty seen set; with a
// bus, a subscription that asks the window to redraw whenever the tracked
// list changes. bus may be null; without a window the banner draws but
// acknowledges nothing.
std::unique_ptr<IncomingBanner> NewIncomingBanner(std::shared_ptr<IncomingOrderSource> module,
                                                  std::shared_ptr<events::Bus> bus,
                                                  gui::Frame* window, base::Logger logger,
                                                  IncomingBannerOptions opts = {});

}  // namespace viza::ui
