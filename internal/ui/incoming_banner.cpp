/*
 * Turns the tracker's current orders into a coloured strip, and turns clicks on it into navigation
 * or acknowledgements. Each Layout call copies the entries, applies clicks to the rows drawn
 * earlier, decides whether newcomers reopen a collapsed strip, and only then measures and paints.
 * The free functions ahead of the class derive severity, colours and wording from an entry and a
 * time passed in, so one clock reading serves a whole drawing. An acknowledgement runs as a task
 * on the source's objects, and its outcome callback writes the feedback line for a later frame.
 * One mutex guards the acknowledgement map and the stopped flag, which Stop shares with the frame
 * task.
 */
#include "internal/ui/incoming_banner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "internal/base/money.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/icons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/ops.h"
#include "internal/ui/gui/text.h"

namespace viza::ui {
namespace {

using components::Color;
using components::kWeightBold;
using components::kWeightMedium;
using components::kWeightRegular;
using components::kWeightSemibold;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Spacing;

constexpr std::string_view kSep = "  \u00b7  ";
// Eight redraws of 137 ms take 1096 ms, just short of this period.
constexpr std::int64_t kPulsePeriodNs = 1'100'000'000;
// Eight steps a period read as a smooth glow; every frame of the pulse lays
// out the whole window, so no more than the eye needs.
constexpr std::chrono::milliseconds kPulseFrame{137};

// Only the line limit of the kit style is overridden. Text gets one line unless the caller asks
// for more, as the feedback line does with two.
Dimensions Label(Context& ctx, const gui::Theme& th, float sizeSp, int weight, Color color,
                 std::string_view text, int maxLines = 1) {
  gui::TextStyle st = components::KitStyle(th, sizeSp, weight, color);
  st.MaxLines = maxLines;
  return components::KitLabel(ctx, th, st, text);
}

// A pointer control that spans the whole width it is given, its content at
// the start and centred down the row.
Dimensions FullWidthControl(Context& ctx, gui::Clickable& c, std::string_view description,
                            gui::WidgetRef content) {
  auto body = [&](Context& k) {
    // Raising the minimum to the maximum makes the whole width clickable, not just the part under
    // the content.
    k.Constraints.Min.X = k.Constraints.Max.X;
    return components::PointerClickable(k, c, [&](Context& inner) {
      // The minimum is kept before it is cleared for the content, which is then measured at its
      // natural size. The control takes the larger of the two on each axis.
      const gui::Point min = inner.Constraints.Min;
      Context n = inner;
      n.Constraints.Min = {0, 0};
      // The content is recorded rather than drawn, because the offset that centres it depends on a
      // height known only after it is laid out.
      gui::Macro m = inner.Ops->Record();
      Dimensions d = content(n);
      gui::CallOp call = m.Stop();
      const gui::Point size{std::max(d.Size.X, min.X), std::max(d.Size.Y, min.Y)};
      // Content 20 high under a minimum of 44 moves down by (44 - 20) / 2 = 12, and the baseline
      // returned below grows by the same 12.
      gui::OpStack at = gui::PushOffset(*inner.Ops, {0, (size.Y - d.Size.Y) / 2});
      call.Add(*inner.Ops);
      at.Pop();
      return Dimensions{size, d.Baseline + (size.Y - d.Size.Y) / 2};
    });
  };
  return c.Layout(ctx, body, description);
}

}  // namespace

bannerStyle bannerStyleOf(bannerState s) {
  using std::chrono::milliseconds;
  // The values are accent, stripe width, tint alpha, inset, redraw interval and pulse, in the
  // order of the struct's fields. Steady states redraw once a second, enough for a wait text that
  // counts seconds; pulsing ones need several frames a period.
  switch (s) {
    case bannerFresh:
      return {components::Warning, 4, 34, 10, milliseconds(1000), false};
    case bannerWaiting:
      return {components::Warning, 6, 48, 10, kPulseFrame, true};
    case bannerOverdue:
      return {components::Danger, 10, 60, 16, kPulseFrame, true};
    case bannerAckOnly:
      break;
  }
  return {kBannerAckAccent, 4, 34, 10, milliseconds(1000), false};
}

bannerSummary bannerStateOf(const std::vector<IncomingOrderEntry>& entries, base::Time now) {
  bannerSummary s;
  for (const IncomingOrderEntry& e : entries) {
    if (!e.IsUnresolved()) continue;
    ++s.Unresolved;
    // An unresolved order without a known wait still counts in Unresolved but cannot raise the
    // severity. If no order has a known wait, LongestWait stays 0 and the state is fresh.
    auto [wait, ok] = e.WaitedForAt(now);
    if (ok && wait > s.LongestWait) s.LongestWait = wait;
  }
  // State keeps its default here, bannerAckOnly: what is listed needs at most an acknowledgement.
  if (s.Unresolved == 0) {
    s.LongestWait = std::chrono::nanoseconds{0};
    return s;
  }
  using namespace std::chrono_literals;
  // Each limit belongs to the more urgent side: 119 s is fresh, 120 s is waiting, 299 s is still
  // waiting and 300 s is overdue.
  if (s.LongestWait >= 300s) {
    s.State = bannerOverdue;
  } else if (s.LongestWait < 120s) {
    s.State = bannerFresh;
  } else {
    s.State = bannerWaiting;
  }
  return s;
}

double bannerPulse(base::Time t) {
  std::int64_t ns = t.time_since_epoch().count() % kPulsePeriodNs;
  // The remainder of a negative count is negative in C++, so times before the epoch are shifted
  // into the period: -1 ms becomes 1099 ms.
  if (ns < 0) ns += kPulsePeriodNs;
  // A raised cosine has no jump where the period wraps. At 275 ms, a quarter of the period, the
  // cosine is 0 and the result 0.5; at 550 ms it is 1.
  return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(ns) / double(kPulsePeriodNs));
}

Color blend(Color a, Color b, double t) {
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    // Clamping comes before the cast because converting a double outside the range of uint8_t is
    // undefined, which a t outside 0 to 1 could cause. From 100 towards 200 at 0.25 gives 75 + 50
    // = 125.
    return static_cast<std::uint8_t>(std::clamp(double(x) * (1 - t) + double(y) * t, 0.0, 255.0));
  };
  return Color{ch(a.R, b.R), ch(a.G, b.G), ch(a.B, b.B), 255};
}

// Only exactly 1 takes the singular, so 0 reads as "0 items".
std::string plural(int n, std::string_view singular, std::string_view pluralText) {
  return fmt::format("{} {}", n, n == 1 ? singular : pluralText);
}

// Expects unresolved to be no larger than total. With 5 orders, 2 of them unresolved, the text
// says that 2 orders need attention and 3 are to acknowledge; when all are unresolved the second
// half is left out.
std::string bannerHeadline(int total, int unresolved) {
  if (unresolved == 0)
    return plural(total, "new order to acknowledge", "new orders to acknowledge");
  const std::string attention =
      plural(unresolved, "order needs your attention", "orders need your attention");
  if (unresolved == total) return attention;
  return fmt::format("{}{}{} to acknowledge", attention, kSep, total - unresolved);
}

// Precision drops as the wait grows: 45 s gives "45s", 125 s gives "2m 05s", 754 s gives "12m" and
// 3725 s gives "1h 2m". Part seconds are cut off, and a negative wait shows as "0s".
std::string formatWait(std::chrono::nanoseconds d) {
  const std::int64_t s =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  if (s < 3600) return fmt::format("{}m", s / 60);
  return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

// Keys match exactly, including case. A channel not in the table shows its own key as the text, in
// grey, so a new channel still gets a readable badge.
channelBadge channelBadgeOf(std::string_view channel) {
  struct Row {
    std::string_view key;
    std::string_view text;
    std::uint32_t rgb;
  };
  static constexpr Row kRows[] = {
      {"chat", "Chat", 0x8B5CF6},
      {"custom", "Assisted", 0x6B7280},
      {"assisted", "Assisted", 0x6B7280},
      {"chowdeck", "Chowdeck", 0xF97316},
      {"brisko_menu", "Brisko Menu", 0x3B82F6},
      {"marketplace", "Marketplace", 0x10B981},
  };
  for (const Row& r : kRows) {
    if (r.key == channel) return {std::string(r.text), gui::Rgb(r.rgb)};
  }
  return {std::string(channel), kChannelGrey};
}

// Joins the parts in a fixed order and leaves out those the entry lacks, so no separator stands
// beside an empty part. Only the total is unconditional.
std::string bannerRowDetail(const IncomingOrderEntry& e, base::Time now) {
  std::string out = base::FormatMoneyFixed(e.Total.text, e.Currency);
  if (e.ItemCount > 0) {
    out += kSep;
    out += plural(static_cast<int>(e.ItemCount), "item", "items");
  }
  if (!e.CustomerName.empty()) {
    out += kSep;
    out += e.CustomerName;
  }
  // A wait measured at `now` is preferred, since it moves on with each redraw. The entry's own
  // TimeSincePlaced text is used only when no wait can be measured.
  if (auto [wait, ok] = e.WaitedForAt(now); ok) {
    out += kSep;
    out += "waiting ";
    out += formatWait(wait);
  } else if (!e.TimeSincePlaced.empty()) {
    out += kSep;
    out += e.TimeSincePlaced;
  }
  if (e.Status == "needs_attention") {
    out += kSep;
    out += "stock conflict";
  }
  return out;
}

// The first match wins, so the order of the tests is the priority. Acknowledging is the one action
// runInlineAction carries out in place; the others open the panel, whatever their text.
std::optional<std::string> bannerRowAction(const IncomingOrderEntry& e, base::Time now) {
  if (e.NeedsAcknowledgement(now)) return "Acknowledge";
  if (e.CanResolveStockConflictNow()) return "Resolve";
  if (e.CanAcceptNow()) return "Review & accept";
  if (e.IsUnresolved() || e.CanRejectNow()) return "View";
  return std::nullopt;
}

// Uses new directly because the constructor is private: this friend may call it, but
// std::make_unique could not.
std::unique_ptr<IncomingBanner> NewIncomingBanner(std::shared_ptr<IncomingOrderSource> module,
                                                  std::shared_ptr<events::Bus> bus,
                                                  gui::Frame* window, base::Logger logger,
                                                  IncomingBannerOptions opts) {
  return std::unique_ptr<IncomingBanner>(
      new IncomingBanner(std::move(module), std::move(bus), window, std::move(logger), opts));
}

IncomingBanner::IncomingBanner(std::shared_ptr<IncomingOrderSource> source,
                               std::shared_ptr<events::Bus> bus, gui::Frame* window,
                               base::Logger logger, IncomingBannerOptions opts)
    : module_(std::move(source)),
      bus_(std::move(bus)),
      window_(window),
      logger_(std::move(logger)),
      opts_(opts) {
  // Layout books its next redraw only while there are entries, so for an empty banner this
  // subscription is its own prompt to show a first order.
  if (bus_) {
    // Only the window is touched: a handler already running when the banner
    // goes away must not reach it.
    unsubscribe_ = bus_->Subscribe(
        incoming_orders::kTopicActionableChanged,
        [window](const base::Context&, const incoming_orders::ActionableChangedPayload&) {
          if (window) window->Invalidate();
          return base::OkStatus();
        });
  }
}

// The stop has to come before the members are destroyed, because the actions' callbacks hold
// `this`.
IncomingBanner::~IncomingBanner() { Stop(); }

void IncomingBanner::Stop() {
  // The exchange leaves the member null, so the Stop made by the destructor after an explicit one
  // does not unsubscribe twice.
  if (auto u = std::exchange(unsubscribe_, nullptr)) u();
  std::vector<gui::Action<void>*> acts;
  {
    std::lock_guard lock(actsMu_);
    // Set under the same lock that guards the copying of the actions. An action is therefore
    // either in the list stopped below or created later, when acknowledgement() sees the flag and
    // stops it at once.
    stopped_ = true;
    for (const auto& [id, a] : acks_) acts.push_back(a.get());
  }
  // Not under the lock: each waits for its task.
  for (gui::Action<void>* a : acts) a->Stop();
}

// Waits and the pulse are measured on this clock, while redraws are scheduled on the frame's own
// ctx.Now; the two need not agree.
base::Time IncomingBanner::wallNow() const {
  return opts_.WallClock ? opts_.WallClock->Now() : base::Now();
}

// Null covers both no module and a module without a tracker. Callers keep the returned pointer for
// as long as they use the tracker.
std::shared_ptr<IncomingOrderTracker> IncomingBanner::tracker() const {
  if (!module_) return nullptr;
  return module_->Tracker();
}

void IncomingBanner::redraw() {
  if (window_) window_->Invalidate();
}

// Looks up without creating, so asking whether a row is busy while drawing adds nothing to the
// map. The pointer stays valid after the lock is released because entries are never erased while
// the banner lives.
gui::Action<void>* IncomingBanner::findAcknowledgement(const std::string& id) const {
  std::lock_guard lock(actsMu_);
  auto it = acks_.find(id);
  return it == acks_.end() ? nullptr : it->second.get();
}

// Finds or creates the order's action and keeps it for later presses. Creating one dereferences
// window_, so the caller must have checked that it is not null.
gui::Action<void>& IncomingBanner::acknowledgement(const std::string& id) {
  std::lock_guard lock(actsMu_);
  auto it = acks_.find(id);
  if (it == acks_.end()) {
    // The cast to milliseconds truncates, so a time-out below 1 ms becomes 0. Shown gives the id
    // only while the order's row is on screen, and an empty string otherwise.
    gui::ActionOptions o{
        .Name = "Acknowledge",
        .Deadline = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.AcknowledgeTimeout),
        .Logger = logger_,
        .Shown = [this, id] { return rowShown(id) ? id : std::string(); }};
    it = acks_.emplace(id, std::make_unique<gui::Action<void>>(*window_, std::move(o))).first;
    // Stopped already: the new one starts nothing either.
    if (stopped_) it->second->Stop();
  }
  return *it->second;
}

// The flag is tested first because rendered_ keeps its old rows while the banner is hidden or
// reduced to its header.
bool IncomingBanner::rowShown(const std::string& id) const {
  if (!rowsShown_) return false;
  return std::ranges::any_of(rendered_, [&](const IncomingOrderEntry& e) { return e.ID == id; });
}

bool IncomingBanner::isBusy(const std::string& id) const {
  gui::Action<void>* a = findAcknowledgement(id);
  return a != nullptr && a->Busy();
}

bool IncomingBanner::anyBusy() const {
  std::lock_guard lock(actsMu_);
  return std::ranges::any_of(acks_, [](const auto& kv) { return kv.second->Busy(); });
}

// Asks the tracker afresh instead of searching rendered_, so an order beyond the drawn rows still
// counts as waiting.
bool IncomingBanner::stillListed(const std::string& id) const {
  auto tr = tracker();
  if (!tr) return false;
  return std::ranges::any_of(tr->Entries(),
                             [&](const IncomingOrderEntry& e) { return e.ID == id; });
}

std::pair<std::string, bool> IncomingBanner::feedback() const { return {actionMsg_, actionErr_}; }

void IncomingBanner::setFeedback(const std::string& id, std::string text, bool isError) {
  // This must run before the members are overwritten below. A newer result for the same order
  // simply replaces the old text, as does any result once the failed order has left the tracker.
  if (actionErr_ && !actionMsg_.empty() && actionID_ != id && stillListed(actionID_)) {
    // The failure would leave the line while its order still waits.
    if (gui::Action<void>* a = findAcknowledgement(actionID_)) a->Notify(actionMsg_);
  }
  actionMsg_ = std::move(text);
  actionID_ = id;
  actionErr_ = isError;
}

Dimensions IncomingBanner::Layout(Context& ctx, const gui::Theme& th) {
  auto tr = tracker();
  if (!tr) {
    rowsShown_ = false;
    return {};
  }
  std::vector<IncomingOrderEntry> entries = tr->Entries();
  if (entries.empty()) {
    // An emptied list ends the episode: old feedback must not appear beside the next order, and an
    // id that returns counts as new. The collapsed state and its kinds are kept, so another order
    // of a known kind does not reopen the banner.
    actionMsg_.clear();
    actionID_.clear();
    actionErr_ = false;
    seen_.clear();
    rowsShown_ = false;
    return {};
  }
  // Clicks come first because they belong to the previous drawing: rendered_ still holds the rows
  // that were pressed, and kinds_ still describes what staff saw when they collapsed the banner.
  // Newcomers are then judged against that.
  handleEvents(ctx);
  noteArrivals(entries);
  const base::Time now = wallNow();
  const bannerSummary sum = bannerStateOf(entries, now);
  ctx.InvalidateAt(ctx.Now + bannerStyleOf(sum.State).Redraw);
  Dimensions d = layoutSurface(ctx, th, entries, sum, now);
  rowsShown_ = !HeaderOnly();
  return d;
}

void IncomingBanner::handleEvents(Context& ctx) {
  if (collapseBt.Clicked(ctx)) {
    // HeaderOnly is read before collapsed_ is cleared. With both collapsed_ and compactOpen_ set,
    // the rows are hidden and the press must open them; clearing first would make HeaderOnly false
    // and close them instead.
    if (compact_) {
      // The rows of a compact banner open only when staff ask for them.
      compactOpen_ = HeaderOnly();
      collapsed_ = false;
    } else {
      collapsed_ = !collapsed_;
      // The snapshot is taken only on collapsing. After expanding it is stale but harmless, since
      // noteArrivals reopens only a collapsed banner.
      if (collapsed_) collapsedKinds_ = kinds_;
    }
  }
  // Both buttons are polled before the test, as a short-circuited || would skip the second. Two
  // clicks in one frame open the panel once.
  const bool all = openAllBt.Clicked(ctx);
  const bool header = headerBt.Clicked(ctx);
  if (all || header) openPanel("");
  // A copy: opening the panel may lead to a new frame's rows.
  const std::vector<IncomingOrderEntry> rows = rendered_;
  // All slots are polled, even those without a row, so a click on an unused slot is taken and
  // dropped here rather than met by an order drawn there later.
  for (int i = 0; i < kMaxRows; ++i) {
    const bool row = rowBtns[i].Clicked(ctx);
    const bool action = actionBtns[i].Clicked(ctx);
    if (i >= static_cast<int>(rows.size())) continue;
    if (row) openPanel(rows[i].ID);
    if (action) runInlineAction(rows[i]);
  }
}

namespace {

// What kind of attention an order asks for: one more order like those staff
// collapsed the banner over does not open it again.
std::string AlertKind(const IncomingOrderEntry& e) {
  // The separator keeps neighbouring fields apart, so "a" with "bc" differs from "ab" with "c". A
  // hex escape swallows every hex digit after it; "unresolved" is fine because u is not one, but a
  // word starting with a to f would need a split literal.
  return e.Status + "\x1f" + e.Channel + (e.Capabilities.IsUnresolved ? "\x1funresolved" : "");
}

}  // namespace

// Rebuilds both sets from the current entries, so they do not grow over time and an order that
// left and came back is new again.
void IncomingBanner::noteArrivals(const std::vector<IncomingOrderEntry>& entries) {
  std::unordered_set<std::string> next;
  kinds_.clear();
  bool newKind = false;
  for (const IncomingOrderEntry& e : entries) {
    std::string kind = AlertKind(e);
    // Both tests must pass: an order already seen does not reopen the banner when its status
    // changes, and a new order does not when its kind was there at the collapse.
    if (!seen_.contains(e.ID) && !collapsedKinds_.contains(kind)) newKind = true;
    kinds_.insert(std::move(kind));
    next.insert(e.ID);
  }
  seen_ = std::move(next);
  // Only the collapse is undone. A compact banner that staff have not expanded still shows just
  // its header.
  if (collapsed_ && newKind) collapsed_ = false;
}

// An empty id means the screen as a whole, so nothing is published. The screen switch comes first
// and does not depend on the request getting through.
void IncomingBanner::openPanel(const std::string& entryID) {
  if (OnOpenPanel) OnOpenPanel();
  if (!entryID.empty() && bus_) {
    // A full bus drops the request; the screen still opens (the bus logs it).
    base::Status st = bus_->Publish(base::Background(), incoming_orders::kTopicOpenEntryRequested,
                                    incoming_orders::OpenEntryPayload{entryID});
    if (!st.ok()) logger_.Debug("open entry request dropped", {{"entry_id", entryID}});
  }
  redraw();
}

void IncomingBanner::runInlineAction(const IncomingOrderEntry& entry) {
  // An order without an id cannot be acknowledged: the screen is opened.
  if (entry.ID.empty() || !entry.NeedsAcknowledgement(wallNow())) {
    openPanel(entry.ID);
    return;
  }
  auto svc = module_ ? module_->Service() : nullptr;
  auto tr = module_ ? module_->Tracker() : nullptr;
  // Has to precede acknowledgement(), which dereferences the window.
  if (!svc || !tr || window_ == nullptr) return;
  gui::Action<void>& ack = acknowledgement(entry.ID);
  // A press while it runs is that press.
  if (ack.Busy()) return;
  // The callbacks outlive this call and so hold their own copies, not references into the entry.
  // An order without a reference is named by its id.
  const std::string id = entry.ID;
  const std::string ref = entry.Reference.empty() ? id : entry.Reference;
  // The work captures shared pointers and values but not `this`, so it keeps what it uses alive
  // and stays off the frame task's state. The outcome callback does capture `this`, since it
  // updates the feedback line.
  ack.Run(
      {id, "Order " + ref},
      [source = module_, svc, tr, id, logger = logger_](const base::Context& ctx,
                                                        const std::string&) -> base::Status {
        base::Status st = base::OkStatus();
        // The store id is resolved inside the task because the lookup takes the task's context and
        // can fail; a failure ends the acknowledgement before the service is called.
        auto storeID = source->StoreID(ctx);
        if (!storeID.ok()) {
          st = base::Status(storeID.error());
        } else {
          st = svc->AcknowledgeOrder(ctx, *storeID, id);
        }
        // A failed order stays in the tracker, so its row can offer the button again.
        if (!st.ok()) {
          logger.Warn("banner acknowledge failed",
                      {{"entry_id", id}, {"error", st.error().Message()}});
          return st;
        }
        // The order leaves the list whatever the banner shows by now.
        tr->Remove(id);
        return st;
      },
      [this, id, ref](gui::Outcome<void> got) {
        // A time-out is told apart from a refusal because the request may still have taken effect,
        // so its text claims neither result.
        if (got.Ok()) {
          setFeedback(id, fmt::format("{} acknowledged", ref), false);
        } else if (got.TimedOut()) {
          setFeedback(id,
                      fmt::format("No answer in time for {}: it may or may not have been "
                                  "acknowledged",
                                  ref),
                      true);
        } else {
          setFeedback(id,
                      fmt::format("Couldn't acknowledge {}: {}", ref, got.Value.error().Message()),
                      true);
        }
        redraw();
      });
  // Draws the row's "Working" text right after the press; the redraw in the callback shows the
  // result.
  redraw();
}

Dimensions IncomingBanner::layoutSurface(Context& ctx, const gui::Theme& th,
                                         const std::vector<IncomingOrderEntry>& entries,
                                         const bannerSummary& sum, base::Time now) {
  bannerStyle style = bannerStyleOf(sum.State);
  // One height whatever the wait, so the screen under it stays put.
  if (compact_) style.InsetDp = bannerStyleOf(bannerAckOnly).InsetDp;
  const bool headerOnly = HeaderOnly();
  const double p = bannerPulse(now);
  int tint = style.TintAlpha;
  // The tint swings between 60 and 100 percent of its alpha: for the waiting state, 48 falls to 28
  // (28.8 truncated) and rises back to 48.
  if (style.Pulse) tint = static_cast<int>((0.6 + 0.4 * p) * tint);
  Color fill;
  // On a light theme the fill is the translucent accent. On a dark one it is the raised surface,
  // mixed with 10 to 28 percent accent while pulsing; a steady dark banner shows its state by
  // stripe and text alone.
  if (!components::IsDark(th)) {
    fill = style.Accent;
    fill.A = static_cast<std::uint8_t>(style.Accent.A * tint / 255);
  } else {
    fill = components::PaletteFor(th).SurfaceElevated;
    if (style.Pulse) fill = blend(fill, style.Accent, 0.1 + 0.18 * p);
  }

  const int width = ctx.Constraints.Max.X;
  Context k = ctx;
  k.Constraints = {{width, 0}, {width, ctx.Constraints.Max.Y}};
  // The background needs the content's height but must lie beneath it. The content is therefore
  // recorded, the fill and then the stripe are painted at the measured size, and the recording is
  // replayed last.
  gui::Macro m = ctx.Ops->Record();
  const auto [msg, isErr] = feedback();
  Dimensions d = gui::Inset{style.InsetDp, 16, style.InsetDp, 16}.Layout(k, [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    auto header = [&](Context& h) {
      return layoutHeader(h, th, static_cast<int>(entries.size()), sum, style.Accent);
    };
    auto fb = [&](Context& f) -> Dimensions {
      if (headerOnly || msg.empty()) return {};
      return gui::Inset{6, 0, 0, 0}.Layout(f, [&](Context& l) {
        return Label(l, th, 12, kWeightRegular, isErr ? components::Danger : components::Success,
                     msg, 2);
      });
    };
    auto rows = [&](Context& r) -> Dimensions {
      // Skipping layoutRows leaves rendered_ as it was, so it may hold rows that are not on
      // screen; rowsShown_ records the difference.
      if (headerOnly) return {};
      return layoutRows(r, th, entries, now);
    };
    return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
        c, {gui::Rigid(header), gui::Rigid(fb), gui::Rigid(rows)});
  });
  gui::CallOp content = m.Stop();
  d.Size.X = width;
  gui::FillShape(*ctx.Ops, fill, gui::RectShape(gui::RectOfSize(d.Size)));
  gui::FillShape(*ctx.Ops, style.Accent,
                 gui::RectShape(gui::RectOfSize({ctx.Dp(style.StripeDp), d.Size.Y})));
  content.Add(*ctx.Ops);
  return Dimensions{d.Size, 0};
}

Dimensions IncomingBanner::layoutHeader(Context& ctx, const gui::Theme& th, int total,
                                        const bannerSummary& sum, Color accent) {
  // A compact header keeps the calm sizes: the larger headline would wrap
  // the wait badge in the shared row.
  const bool overdue = sum.State == bannerOverdue && !compact_;
  auto area = [&](Context& k) {
    return FullWidthControl(k, headerBt, "Open incoming orders", [&](Context& c) {
      auto icon = [&](Context& i) {
        return components::LayoutIcon(i, components::IconWarning, accent, overdue ? 28 : 20);
      };
      auto gap10 = gui::Spacer{10, 0};
      auto headline = [&](Context& t) {
        const std::string text = bannerHeadline(total, sum.Unresolved);
        if (overdue) return Label(t, th, 20, kWeightBold, accent, text);
        if (sum.State == bannerOverdue) return Label(t, th, 16, kWeightBold, accent, text);
        return Label(t, th, 16, kWeightSemibold, th.Fg, text);
      };
      auto gap12 = gui::Spacer{12, 0};
      // An unresolved order whose wait is unknown or zero gets no badge, so the header never says
      // "WAITING 0s" for want of a time.
      const bool waiting = sum.Unresolved > 0 && sum.LongestWait > std::chrono::nanoseconds{0};
      Flex row{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle};
      if (!waiting)
        return row.Layout(c, {gui::Rigid(icon), gui::Rigid(gap10), gui::Rigid(headline)});
      // The wait is measured first, so a short row shortens the headline
      // rather than leave the badge an empty pill.
      Context bc = c;
      // Without a minimum the badge takes its natural width, which is the figure the reserve
      // needs.
      bc.Constraints.Min = {};
      gui::Macro bm = c.Ops->Record();
      const Dimensions bd =
          components::StatusBadge(bc, th, "WAITING " + formatWait(sum.LongestWait), accent);
      const gui::CallOp badgeOps = bm.Stop();
      const int reserve = bd.Size.X + c.Dp(12);
      auto cutHeadline = [&](Context& t) {
        // At one pixel per dp, a 90 px badge reserves 102 px, so a headline offered 270 px is laid
        // out in 168. The result stops at 0, and the minimum is lowered with it so that it cannot
        // exceed the maximum.
        t.Constraints.Max.X = std::max(0, t.Constraints.Max.X - reserve);
        t.Constraints.Min.X = std::min(t.Constraints.Min.X, t.Constraints.Max.X);
        return headline(t);
      };
      // Replays the recorded badge, so what is drawn has exactly the size that was reserved.
      auto badge = [&](Context& b) {
        badgeOps.Add(*b.Ops);
        return bd;
      };
      return row.Layout(c, {gui::Rigid(icon), gui::Rigid(gap10), gui::Rigid(cutHeadline),
                            gui::Rigid(gap12), gui::Rigid(badge)});
    });
  };
  auto gap8 = gui::Spacer{8, 0};
  auto viewAll = [&](Context& k) {
    return components::SmallGhostButton(k, th, openAllBt, "View all");
  };
  auto gap4 = gui::Spacer{4, 0};
  auto collapse = [&](Context& k) {
    return components::SmallGhostButton(k, th, collapseBt, HeaderOnly() ? "Expand" : "Collapse");
  };
  Flex row{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle};
  // A compact header shares its line with the duties: the header itself
  // opens the orders, so "View all" gives its room to the headline and wait.
  if (compact_)
    return row.Layout(ctx, {gui::Flexed(1, area), gui::Rigid(gap4), gui::Rigid(collapse)});
  return row.Layout(ctx, {gui::Flexed(1, area), gui::Rigid(gap8), gui::Rigid(viewAll),
                          gui::Rigid(gap4), gui::Rigid(collapse)});
}

Dimensions IncomingBanner::layoutRows(Context& ctx, const gui::Theme& th,
                                      const std::vector<IncomingOrderEntry>& entries,
                                      base::Time now) {
  const std::size_t shown = std::min<std::size_t>(entries.size(), kMaxRows);
  // Slot i of the buttons belongs to rendered_[i] until the next drawing of rows, which is how
  // handleEvents finds the order behind a click.
  rendered_.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(shown));
  auto row = [&](Context& k, int i) {
    return gui::Inset{8, 0, 0, 0}.Layout(k, [&](Context& r) { return layoutRow(r, th, i, now); });
  };
  // One closure stands for each of the kMaxRows slots, so raising that constant also takes another
  // closure and another child in the Flex below.
  auto r0 = [&](Context& k) { return shown > 0 ? row(k, 0) : Dimensions{}; };
  auto r1 = [&](Context& k) { return shown > 1 ? row(k, 1) : Dimensions{}; };
  auto r2 = [&](Context& k) { return shown > 2 ? row(k, 2) : Dimensions{}; };
  auto more = [&](Context& k) -> Dimensions {
    // With 5 entries and 3 rows drawn this reads "+2 more waiting"; the count includes orders that
    // need only an acknowledgement.
    if (entries.size() <= shown) return {};
    return gui::Inset{8, 0, 0, 0}.Layout(k, [&](Context& l) {
      return Label(l, th, 12, kWeightRegular, components::PaletteFor(th).TextSecondary,
                   fmt::format("+{} more waiting", entries.size() - shown));
    });
  };
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  return Flex{Axis::kVertical, Spacing::kStart, Alignment::kStart}.Layout(
      ctx, {gui::Rigid(r0), gui::Rigid(r1), gui::Rigid(r2), gui::Rigid(more)});
}

Dimensions IncomingBanner::layoutRow(Context& ctx, const gui::Theme& th, int i, base::Time now) {
  // A reference into rendered_, valid through this call because layoutRows fills the vector before
  // any row is laid out.
  const IncomingOrderEntry& e = rendered_[static_cast<std::size_t>(i)];
  const components::Palette p = components::PaletteFor(th);
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  auto left = [&](Context& k) {
    return FullWidthControl(k, rowBtns[i], e.Reference, [&](Context& c) {
      const channelBadge cb = channelBadgeOf(e.Channel);
      auto badge = [&](Context& b) { return components::StatusBadge(b, th, cb.Text, cb.Color); };
      auto gap8 = gui::Spacer{8, 0};
      auto ref = [&](Context& t) { return Label(t, th, 14, kWeightMedium, th.Fg, e.Reference); };
      auto gap10 = gui::Spacer{10, 0};
      const std::string detail = bannerRowDetail(e, now);
      auto det = [&](Context& t) {
        return Label(t, th, 12, kWeightRegular, p.TextSecondary, detail);
      };
      // Only the detail is flexed: the badge and reference take the width they need, and the
      // detail gets what is left on its single line.
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
          c, {gui::Rigid(badge), gui::Rigid(gap8), gui::Rigid(ref), gui::Rigid(gap10),
              gui::Flexed(1, det)});
    });
  };
  const bool busy = isBusy(e.ID);
  const std::optional<std::string> action = bannerRowAction(e, now);
  auto right = [&](Context& k) {
    // A running acknowledgement replaces the button with plain text, leaving nothing to press
    // twice. "Open" is only a hint as well: the click that opens the order is taken by the row's
    // left part.
    if (!busy && action)
      return components::SmallOutlineButton(k, th, actionBtns[i], *action, components::Accent);
    return Label(k, th, 12, kWeightRegular, p.TextTertiary, busy ? "Working\u2026" : "Open");
  };
  return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
      ctx, {gui::Flexed(1, left), gui::Rigid(right)});
}

}  // namespace viza::ui
