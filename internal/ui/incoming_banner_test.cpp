/*
 * Tests the incoming-order banner in two layers: its text, state and colour helpers are called
 * directly with entries timed against kT0, and the banner itself is laid out frame by frame over
 * fakes for the clock, tracker, service and window. A frame test fills the tracker, lays out a
 * frame, clicks on text found in it and lays out another before looking at the effect.
 * Acknowledgements run away from the test's thread and hand their outcome back through the
 * window's queue, so nothing changes in the banner until the test drains that queue. The fakes
 * therefore lock what both sides touch, and waits are bounded.
 */
#include "internal/ui/incoming_banner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/frame_mark.h"
#include "internal/base/matchers.h"
#include "internal/base/task.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/incoming_orders/topics.h"
#include "internal/testing/eventually.h"
#include "internal/testing/log_capture.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::incoming_banner_test {
namespace {

using namespace std::chrono_literals;
using components::KitTheme;
using components::TextsOf;
using gui::testing::FrameRunner;

// A whole multiple of 1.1 s of Unix time: the pulse is 0 here.
const base::Time kT0 = base::Time(std::chrono::seconds(1'771'000'000));

// Time stands still until a test calls Set, so waits and pulse phases come out exact. The lock
// lets Now be called from another thread while the test moves the time.
class FakeClock final : public base::Clock {
 public:
  base::Time Now() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void Set(base::Time t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }

 private:
  mutable std::mutex mu_;
  base::Time t_ = kT0;
};

// Holds the order list in the order the test gave it, which is also the order the row tests expect
// on screen. Remove takes an order out of the list and notes its id, so a test can check both what
// is left and what was asked for.
class FakeTracker final : public IncomingOrderTracker {
 public:
  std::vector<IncomingOrderEntry> Entries() const override {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The id is recorded even when no entry matches, so Removed shows each request and not just
  // those that shortened the list. Set leaves this record alone.
  void Remove(std::string_view id) override {
    std::lock_guard lock(mu_);
    removed_.emplace_back(id);
    std::erase_if(entries_, [&](const IncomingOrderEntry& e) { return e.ID == id; });
  }
  void Set(std::vector<IncomingOrderEntry> es) {
    std::lock_guard lock(mu_);
    entries_ = std::move(es);
  }
  std::vector<std::string> Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<IncomingOrderEntry> entries_;
  std::vector<std::string> removed_;
};

// Acknowledges at once, or holds each call (or only those of one order)
// until released or its context ends (or, when told, until released only),
// and fails with `fail` when set (for every order, or only one).
class FakeService final : public IncomingOrderService {
 public:
  // The call is recorded and announced before it may block, which is what lets WaitForCalls return
  // while the call is still held. The mutex is dropped before the wait; otherwise Fail, Calls and
  // a second acknowledgement would block behind a held one.
  base::Status AcknowledgeOrder(const base::Context& ctx, std::string_view storeID,
                                std::string_view entryID) override {
    bool hold = false;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(storeID) + "/" + std::string(entryID));
      cv_.notify_all();
      // An empty holdID_ holds every order. With Hold("1"), order 1 waits while order 2 runs
      // straight through to the failure check.
      hold = hold_ && (holdID_.empty() || holdID_ == entryID);
    }
    if (hold) {
      base::DoneRegistration reg;
      // The end of the context raises the same gate as Release, so waking up does not say which of
      // the two happened. The check after the wait settles it: a finished context wins and its
      // error is returned, even if Release came too.
      if (!ignoreContext_) reg = ctx.OnDone([this] { gate_.Raise(); });
      gate_.Wait();
      if (!ignoreContext_ && ctx.Done()) return ctx.Err();
    }
    // As things stand once released.
    std::lock_guard lock(mu_);
    // Read only after the gate has opened, so a test may call Fail while the call is already held
    // and still decide how it ends.
    if (fail_ && (failID_.empty() || failID_ == entryID)) return base::Error(*fail_);
    return base::OkStatus();
  }
  // Call this before the click whose acknowledgement should wait. There is no way to stop holding
  // again; the test cases that need a fresh start build a new FakeSource.
  void Hold(std::string onlyID = "") {
    std::lock_guard lock(mu_);
    hold_ = true;
    holdID_ = std::move(onlyID);
  }
  // A held call waits for Release alone.
  void IgnoreContext() { ignoreContext_ = true; }
  void Release() { gate_.Raise(); }
  // Replaces any earlier failure. An empty onlyID makes every order fail, while Fail("HTTP 500",
  // "2") lets order 1 succeed.
  void Fail(std::string text, std::string onlyID = "") {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
    failID_ = std::move(onlyID);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts calls since construction, not since the last wait. Returns false after ten seconds, so
  // a call that is never made fails the test instead of hanging it.
  bool WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool hold_ = false;
  std::string holdID_;
  // Atomic because AcknowledgeOrder reads it outside the mutex, on both sides of the wait.
  std::atomic<bool> ignoreContext_{false};
  base::Signal gate_;
  std::optional<std::string> fail_;
  std::string failID_;
};

// Hands the banner its tracker, service and store id, with a switch for each way of lacking them:
// noService gives a null service, storeErr makes the store lookup fail, and resetting tracker
// leaves no list at all. The fields are unguarded, so set them before the click that starts a
// task.
class FakeSource final : public IncomingOrderSource {
 public:
  std::shared_ptr<FakeTracker> tracker = std::make_shared<FakeTracker>();
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  bool noService = false;
  std::optional<base::Error> storeErr;

  std::shared_ptr<IncomingOrderService> Service() override {
    if (noService) return nullptr;
    return service;
  }
  base::Result<std::string> StoreID(const base::Context&) override {
    if (storeErr) return *storeErr;
    // The store half of the recorded calls: acknowledging order 1 shows up as "7/1".
    return std::string("7");
  }
  std::shared_ptr<IncomingOrderTracker> Tracker() override { return tracker; }
};

// Counts redraw requests and keeps what was posted until the test drains it,
// as the window's frame would run it.
class FakeWindow final : public gui::Frame {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  // Timed redraws are not counted here; the tests read them from the frame runner's RedrawAt.
  // Count thus covers immediate requests alone.
  void InvalidateAt(gui::Time) override {}
  void Invalidate() override {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // The queue is swapped out under the lock and run without it, because a posted function may
  // itself call Post or Invalidate, which take the same mutex. Anything posted during the run
  // waits for the next Drain.
  void Drain() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      run.swap(posted_);
    }
    base::FrameScope frame;
    for (auto& fn : run) fn();
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // The count never goes back, so n is a total for the window's whole life. A test interested in
  // later requests has to compare with an earlier Count.
  bool WaitForCount(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> posted_;
  int count_ = 0;
};

// Short form of an entry, filled with designated initializers. These must follow declaration
// order, so moving a field here breaks the tests that name it. A negative waitedSec puts the
// creation time in the future.
struct EntrySpec {
  std::string id;
  std::optional<int> waitedSec;  // none: no creation time
  bool unresolved = false;
  bool canAck = true;
  std::string channel = "marketplace";
};

// Builds an entry with fixed customer, total and item count, so expected texts can be written out
// in full. Waits are measured back from kT0, not from the fake clock: an order with waitedSec 400
// has waited 400.55 s once the clock is moved on by 550 ms.
IncomingOrderEntry Entry(const EntrySpec& s) {
  IncomingOrderEntry e;
  e.ID = s.id;
  e.Reference = "R-" + s.id;
  e.Channel = s.channel;
  e.Status = "pending_acceptance";
  e.CustomerName = "Ada Obi";
  e.ItemCount = 2;
  e.Total.text = "12500.50";
  e.Currency = "NGN";
  e.TimeSincePlaced = "just now";
  // Without waitedSec the creation time stays empty, which is the case where no wait can be worked
  // out. kT0 is a whole second, so formatting it loses nothing.
  if (s.waitedSec) e.CreatedAt = base::FormatRFC3339(kT0 - std::chrono::seconds(*s.waitedSec));
  e.Capabilities.IsUnresolved = s.unresolved;
  e.Capabilities.CanAcknowledge = s.canAck;
  // Tied to unresolved: an unresolved entry can be accepted, which is why such a row offers
  // "Review & accept" once it cannot be acknowledged.
  e.Capabilities.CanAccept = s.unresolved;
  return e;
}

// Keeps the order of the specs, which decides which entries make it into the visible rows.
std::vector<IncomingOrderEntry> Entries(std::initializer_list<EntrySpec> specs) {
  std::vector<IncomingOrderEntry> out;
  for (const EntrySpec& s : specs) out.push_back(Entry(s));
  return out;
}

// The middle of a text's bounds, used as the click point so that a small layout shift does not
// make a click miss.
gui::PointF Centre(const gui::RectF& r) {
  return {(r.Min.X + r.Max.X) / 2, (r.Min.Y + r.Max.Y) / 2};
}

TEST(BannerText, FormatWait) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},       {42s, "42s"},     {59s + 999ms, "59s"}, {60s, "1m 00s"},
      {425s, "7m 05s"}, {599s, "9m 59s"}, {600s, "10m"},        {1530s, "25m"},
      {3599s, "59m"},   {3600s, "1h 0m"}, {7500s, "2h 5m"},     {-5s, "0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatWait(c.d), c.want);
  }
}

// Unresolved orders lead, and the rest, total minus unresolved, follow as the ones to acknowledge:
// 5 and 2 give "2 orders need" and "3 to acknowledge". A half that would be zero is left out, and
// noun and verb follow their own count.
TEST(BannerText, HeadlinesAndPlurals) {
  struct Case {
    int total, unresolved;
    const char* want;
  } cases[] = {
      {1, 0, "1 new order to acknowledge"},
      {2, 0, "2 new orders to acknowledge"},
      {1, 1, "1 order needs your attention"},
      {3, 3, "3 orders need your attention"},
      {2, 1, "1 order needs your attention  \u00b7  1 to acknowledge"},
      {5, 2, "2 orders need your attention  \u00b7  3 to acknowledge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(bannerHeadline(c.total, c.unresolved), c.want);
  }
  EXPECT_EQ(plural(0, "item", "items"), "0 items");
  EXPECT_EQ(plural(1, "item", "items"), "1 item");
}

// Two channel names share the "Assisted" badge. A name without a badge of its own is shown
// unchanged in grey, and matching is case-sensitive: "Chat" gets the grey fallback while "chat"
// gets its colour.
TEST(BannerText, ChannelBadges) {
  struct Case {
    const char* channel;
    const char* text;
    std::uint32_t rgb;
  } cases[] = {
      {"chat", "Chat", 0x8B5CF6},
      {"custom", "Assisted", 0x6B7280},
      {"assisted", "Assisted", 0x6B7280},
      {"chowdeck", "Chowdeck", 0xF97316},
      {"brisko_menu", "Brisko Menu", 0x3B82F6},
      {"marketplace", "Marketplace", 0x10B981},
      {"whatsapp", "whatsapp", 0x6B7280},
      {"Chat", "Chat", 0x6B7280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const channelBadge b = channelBadgeOf(c.channel);
    EXPECT_EQ(b.Text, c.text);
    EXPECT_EQ(b.Color, gui::Rgb(c.rgb));
  }
}

// Each case changes one or two things in a recent, acknowledgeable order. Age comes first in the
// choice of action: at 90 s the row says "Acknowledge" even if a stock conflict could be resolved,
// while at 13 hours that button is gone although CanAcknowledge is still true, and the other
// capabilities decide.
TEST(BannerText, RowDetailAndAction) {
  // Shares its name with the namespace. Name lookup before :: ignores variables, so base() and
  // base::FormatRFC3339 both work in this test.
  auto base = [] {
    return Entry({.id = "1", .waitedSec = 90, .unresolved = false, .canAck = true});
  };
  struct Case {
    const char* name;
    IncomingOrderEntry e;
    std::string detail;
    // No value means the row has no action, which differs from an action with empty text.
    std::optional<std::string> action;
  };
  std::vector<Case> cases;
  cases.push_back({"acknowledge", base(),
                   "\u20a612,500.50  \u00b7  2 items  \u00b7  Ada Obi  \u00b7  waiting 1m 30s",
                   "Acknowledge"});
  {
    IncomingOrderEntry e = base();
    // Parts without content disappear together with their separator, leaving just the money and
    // the wait.
    e.ItemCount = 0;
    e.CustomerName.clear();
    cases.push_back(
        {"money and wait only", e, "\u20a612,500.50  \u00b7  waiting 1m 30s", "Acknowledge"});
  }
  {
    IncomingOrderEntry e = base();
    e.ItemCount = 1;
    e.CreatedAt = "yesterday";
    // The "stock conflict" suffix is expected with this status. The old, resolvable order below
    // keeps "pending_acceptance" and shows no suffix, although it too has CanResolveStockConflict.
    e.Status = "needs_attention";
    e.Capabilities.CanResolveStockConflict = true;
    // An unreadable creation time counts as recent.
    cases.push_back({"unreadable time, stock conflict", e,
                     "\u20a612,500.50  \u00b7  1 item  \u00b7  Ada Obi  \u00b7  just now  \u00b7  "
                     "stock conflict",
                     "Acknowledge"});
  }
  {
    IncomingOrderEntry e = base();
    e.CreatedAt = base::FormatRFC3339(kT0 - 13h);
    e.Capabilities.CanResolveStockConflict = true;
    cases.push_back({"old, resolvable", e,
                     "\u20a612,500.50  \u00b7  2 items  \u00b7  Ada Obi  \u00b7  waiting 13h 0m",
                     "Resolve"});
  }
  {
    IncomingOrderEntry e = base();
    e.CreatedAt = base::FormatRFC3339(kT0 - 13h);
    e.Capabilities.CanAccept = true;
    cases.push_back({"old, acceptable", e,
                     "\u20a612,500.50  \u00b7  2 items  \u00b7  Ada Obi  \u00b7  waiting 13h 0m",
                     "Review & accept"});
  }
  {
    IncomingOrderEntry e = base();
    e.CreatedAt = base::FormatRFC3339(kT0 - 13h);
    e.Capabilities.CanReject = true;
    cases.push_back({"old, rejectable", e,
                     "\u20a612,500.50  \u00b7  2 items  \u00b7  Ada Obi  \u00b7  waiting 13h 0m",
                     "View"});
  }
  {
    IncomingOrderEntry e = base();
    e.CreatedAt = base::FormatRFC3339(kT0 - 13h);
    // Covers the money format from the other side: "5" gains its two decimals and the currency its
    // own sign, giving "$5.00".
    e.Currency = "USD";
    e.Total.text = "5";
    cases.push_back({"old, nothing to do", e,
                     "$5.00  \u00b7  2 items  \u00b7  Ada Obi  \u00b7  waiting 13h 0m",
                     std::nullopt});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bannerRowDetail(c.e, kT0), c.detail);
    EXPECT_EQ(bannerRowAction(c.e, kT0), c.action);
  }
}

// Only unresolved orders count towards the wait. In the "fresh" case the other order has waited
// 900 s, yet the result is 90 s and bannerFresh. The limits are inclusive: 119 s is still fresh,
// 120 s is waiting, 299 s is still waiting and 300 s is overdue. With several unresolved orders
// the longest wait decides. A missing or future creation time counts as 0 s, so it cannot escalate
// the banner.
TEST(BannerState, EscalatesWithTheLongestUnresolvedWait) {
  struct Case {
    const char* name;
    std::vector<IncomingOrderEntry> entries;
    bannerState state;
    std::chrono::nanoseconds wait;
    int unresolved;
  } cases[] = {
      {"only acknowledgements",
       Entries({{.id = "a", .waitedSec = 900}, {.id = "b", .waitedSec = 30}}), bannerAckOnly, 0s,
       0},
      {"fresh",
       Entries({{.id = "a", .waitedSec = 90, .unresolved = true}, {.id = "b", .waitedSec = 900}}),
       bannerFresh, 90s, 1},
      {"just under two minutes", Entries({{.id = "a", .waitedSec = 119, .unresolved = true}}),
       bannerFresh, 119s, 1},
      {"two minutes", Entries({{.id = "a", .waitedSec = 120, .unresolved = true}}), bannerWaiting,
       120s, 1},
      {"just under five", Entries({{.id = "a", .waitedSec = 299, .unresolved = true}}),
       bannerWaiting, 299s, 1},
      {"five minutes",
       Entries({{.id = "a", .waitedSec = 300, .unresolved = true},
                {.id = "b", .waitedSec = 10, .unresolved = true}}),
       bannerOverdue, 300s, 2},
      {"no creation time", Entries({{.id = "a", .unresolved = true}}), bannerFresh, 0s, 1},
      {"in the future", Entries({{.id = "a", .waitedSec = -60, .unresolved = true}}), bannerFresh,
       0s, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bannerSummary s = bannerStateOf(c.entries, kT0);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.LongestWait, c.wait);
    EXPECT_EQ(s.Unresolved, c.unresolved);
  }
}

// The pulse rises from 0 to 1 and falls back within 1100 ms. Minus 275 ms lies 825 ms into a
// cycle, on the falling side, where the value is again 0.5.
TEST(BannerState, PulseAndBlend) {
  EXPECT_NEAR(bannerPulse(kT0), 0, 1e-9);
  EXPECT_NEAR(bannerPulse(kT0 + 550ms), 1, 1e-9);
  EXPECT_NEAR(bannerPulse(kT0 + 1100ms), 0, 1e-9);
  EXPECT_NEAR(bannerPulse(kT0 + 275ms), 0.5, 1e-9);
  EXPECT_NEAR(bannerPulse(base::Time(-275ms)), 0.5, 1e-9) << "before the epoch";
  // Half of 255 is 127.5 and the expected channel is 0x7F, or 127: the blend cuts off fractions.
  EXPECT_EQ(blend(gui::Rgb(0x000000), gui::Rgb(0xFFFFFF), 0.5), gui::Rgb(0x7F7F7F));
  EXPECT_EQ(blend(gui::Rgba(0x10203040), gui::Rgb(0xF0A93B), 0), gui::Rgb(0x102030))
      << "alpha is opaque";
  EXPECT_EQ(blend(gui::Rgb(0x102030), gui::Rgb(0xF0A93B), 1), gui::Rgb(0xF0A93B));
}

// Fixture that wires a banner to the fakes. banner_ is declared after the clock, source, window
// and logs, so it is destroyed before them; keep that order, since the banner holds pointers to
// the clock and the window and may have a task running.
class BannerFrame : public ::testing::Test {
 protected:
  void SetUp() override { Make(nullptr); }

  // The old banner is destroyed before the new one is built, since plain assignment would have
  // both alive for a moment, sharing one window. A test that replaces source_ must call this
  // afterwards so that the banner is built on the new one. opened_ is not reset and keeps counting
  // across banners.
  void Make(std::shared_ptr<events::Bus> bus, IncomingBannerOptions opts = {}) {
    banner_.reset();
    opts.WallClock = &clock_;
    banner_ = NewIncomingBanner(source_, std::move(bus), &window_, logs_.Logger(), opts);
    banner_->OnOpenPanel = [this] { ++opened_; };
  }

  // Reports the full constraints as the size, so the banner's own size is lost here; LastSize is
  // the one that returns it. theme_ keeps the theme of the latest frame, which colour checks
  // compare against.
  gui::Dimensions Frame(bool dark = false) {
    theme_ = KitTheme(dark);
    return fr_.Frame([&](gui::Context& ctx) {
      gui::Dimensions d = banner_->Layout(ctx, theme_);
      return gui::Dimensions{ctx.Constraints.Max, d.Baseline};
    });
  }
  // Lays out a further frame, in the light theme, instead of recalling the previous one. Calling
  // it can therefore change the banner, for example clear its feedback when the list is empty.
  gui::Dimensions LastSize() {
    theme_ = KitTheme(false);
    gui::Dimensions got;
    fr_.Frame([&](gui::Context& ctx) {
      got = banner_->Layout(ctx, theme_);
      return gui::Dimensions{ctx.Constraints.Max, 0};
    });
    return got;
  }
  // Runs what the acknowledgements posted until none is running.
  bool Settle() {
    // Draining has to be part of the loop: an order stays busy until its posted outcome has run,
    // so waiting for anyBusy alone would never end. With a call that is held and has no timeout
    // this cannot succeed before Release.
    return viza::testing::Eventually([&] {
      window_.Drain();
      return !banner_->anyBusy();
    });
  }
  std::vector<std::string> TextStrings() const {
    std::vector<std::string> out;
    for (const auto& t : fr_.Texts()) out.push_back(t.Text);
    return out;
  }
  // The index picks among equal texts, so At("Acknowledge") without one means the first button
  // still carrying that label. If the text is missing the test is marked as failed but runs on,
  // with the origin as the point.
  gui::PointF At(const std::string& text, std::size_t which = 0) const {
    auto all = TextsOf(fr_, text);
    if (all.size() <= which) {
      ADD_FAILURE() << "no text " << text;
      return {};
    }
    return Centre(all[which].Bounds);
  }
  // The accent stripe: the opaque accent fill at the left edge.
  std::optional<gui::testing::FillRecord> Stripe(gui::Color accent) const {
    for (const auto& f : fr_.FillsOf(accent)) {
      // The tint also starts at the origin, but its colour differs from the plain accent, so the
      // search by colour skips it. The tests then read Bounds.Max.X as the stripe's width.
      if (f.Bounds.Min.X == 0 && f.Bounds.Min.Y == 0) return f;
    }
    return std::nullopt;
  }

  testing::LogCapture logs_;
  FakeClock clock_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  FakeWindow window_;
  FrameRunner fr_{{1100, 420}};
  gui::Theme theme_;
  std::unique_ptr<IncomingBanner> banner_;
  int opened_ = 0;
};

// Neither order is unresolved, so the banner stays in its calmest look however long they wait:
// narrow stripe, no "WAITING" label, no pulse. The one-second redraw keeps the waits in the rows
// counting.
TEST_F(BannerFrame, TwoToAcknowledge) {
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 40}, {.id = "2", .waitedSec = 20}}));
  Frame();
  EXPECT_EQ(TextsOf(fr_, "2 new orders to acknowledge").size(), 1u);
  auto stripe = Stripe(kBannerAckAccent);
  ASSERT_TRUE(stripe);
  EXPECT_EQ(stripe->Bounds.Max.X, 4);
  EXPECT_EQ(fr_.FillsOf(components::MulAlpha(kBannerAckAccent, 34)).size(), 1u) << "the light tint";
  for (const std::string& s : TextStrings())
    EXPECT_THAT(s, ::testing::Not(::testing::StartsWith("WAITING")));
  ASSERT_TRUE(fr_.RedrawAt());
  EXPECT_EQ(*fr_.RedrawAt(), fr_.Now() + 1s);
  EXPECT_EQ(TextsOf(fr_, "Acknowledge").size(), 2u);
  EXPECT_EQ(TextsOf(fr_, "Marketplace").size(), 2u);
}

// At 90 s the unresolved order is below the two-minute limit, so the warning colour and the wait
// label appear, but the stripe keeps its 4 pixels. Order 1 cannot be acknowledged, which leaves
// "Review & accept" as its action.
TEST_F(BannerFrame, OneWaitingOneToAcknowledge) {
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 90, .unresolved = true, .canAck = false},
                                 {.id = "2", .waitedSec = 20}}));
  Frame();
  EXPECT_EQ(TextsOf(fr_, "1 order needs your attention  \u00b7  1 to acknowledge").size(), 1u);
  EXPECT_EQ(TextsOf(fr_, "WAITING 1m 30s").size(), 1u);
  auto stripe = Stripe(components::Warning);
  ASSERT_TRUE(stripe);
  EXPECT_EQ(stripe->Bounds.Max.X, 4);
  EXPECT_EQ(*fr_.RedrawAt(), fr_.Now() + 1s) << "no pulse yet";
  EXPECT_EQ(TextsOf(fr_, "Review & accept").size(), 1u);
}

// Steps over both limits by one second. At 120 s the stripe widens to 6 and the banner starts to
// redraw every 137 ms, about eight times in each 1100 ms pulse. At 300 s colour, icon and headline
// change as well. The 3000 s case shows that nothing escalates further.
TEST_F(BannerFrame, EscalationLooks) {
  struct Case {
    int waited;
    bool dark;
    gui::Color accent;
    float stripe;
    int icon;
    int headlineSize;
    gui::Color headline;  // alpha 0: the theme's foreground
    std::chrono::milliseconds redraw;
  } cases[] = {
      {119, false, components::Warning, 4, 20, 16, {}, 1000ms},
      {120, false, components::Warning, 6, 20, 16, {}, 137ms},
      {299, true, components::Warning, 6, 20, 16, {}, 137ms},
      {300, false, components::Danger, 10, 28, 20, components::Danger, 137ms},
      {3000, true, components::Danger, 10, 28, 20, components::Danger, 137ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.waited << (c.dark ? " dark" : " light"));
    source_->tracker->Set(Entries({{.id = "1", .waitedSec = c.waited, .unresolved = true}}));
    Frame(c.dark);
    auto stripe = Stripe(c.accent);
    ASSERT_TRUE(stripe);
    EXPECT_EQ(stripe->Bounds.Max.X, c.stripe);
    bool icon = false;
    for (const auto& im : fr_.Images())
      icon |= im.Bounds.Dx() == float(c.icon) && im.Bounds.Dy() == float(c.icon);
    EXPECT_TRUE(icon) << "a " << c.icon << "-px warning icon";
    auto head = TextsOf(fr_, "1 order needs your attention");
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(head[0].PixelSize, c.headlineSize);
    // A default colour has alpha 0 and stands for the theme's own foreground. theme_ was set by
    // the Frame call above, so this compares with the right palette for light and dark.
    EXPECT_EQ(head[0].Color, c.headline.A ? c.headline : theme_.Fg);
    EXPECT_EQ(head[0].Weight, c.headlineSize == 20 ? 700 : 600);
    EXPECT_EQ(*fr_.RedrawAt(), fr_.Now() + c.redraw);
  }
}

// The pulse is 0 at kT0 and 1 at 550 ms, so the cases cover both ends: alpha 36 and 60 in light,
// blend 0.1 and 0.28 in dark. The order has waited 400 s, well past the overdue limit, so moving
// the clock changes the tint alone.
TEST_F(BannerFrame, PulsingTintFollowsTheWallClock) {
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 400, .unresolved = true}}));
  struct Case {
    std::chrono::milliseconds at;
    bool dark;
    gui::Color fill;
  } cases[] = {
      // Light: (0.6 + 0.4 p) × 60 as the accent's alpha.
      {0ms, false, components::MulAlpha(components::Danger, 36)},
      {550ms, false, components::MulAlpha(components::Danger, 60)},
      // Dark: the elevated surface blended towards the accent by 0.1 + 0.18 p.
      {0ms, true, blend(components::DarkPalette().SurfaceElevated, components::Danger, 0.1)},
      {550ms, true, blend(components::DarkPalette().SurfaceElevated, components::Danger, 0.28)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.at.count() << (c.dark ? " dark" : " light"));
    clock_.Set(kT0 + c.at);
    Frame(c.dark);
    auto fills = fr_.FillsOf(c.fill);
    ASSERT_FALSE(fills.empty());
    EXPECT_EQ(fills[0].Bounds.Min, (gui::PointF{0, 0}));
    // The full width given to the frame runner: the tint spans the banner and is not confined to
    // the stripe.
    EXPECT_EQ(fills[0].Bounds.Max.X, 1100);
  }
}

// Three rows fit, and the other two are counted in "+2 more waiting". The fifth order alone has
// another channel, so a missing "Brisko Menu" badge shows that its row was not drawn at all.
TEST_F(BannerFrame, FiveOrdersShowThreeRows) {
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50, .unresolved = true},
                                 {.id = "2", .waitedSec = 40},
                                 {.id = "3", .waitedSec = 30},
                                 {.id = "4", .waitedSec = 20},
                                 {.id = "5", .waitedSec = 10, .channel = "brisko_menu"}}));
  Frame();
  for (const char* ref : {"R-1", "R-2", "R-3"}) EXPECT_EQ(TextsOf(fr_, ref).size(), 1u) << ref;
  EXPECT_TRUE(TextsOf(fr_, "R-4").empty());
  EXPECT_TRUE(TextsOf(fr_, "Brisko Menu").empty());
  auto more = TextsOf(fr_, "+2 more waiting");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].Color, components::LightPalette().TextSecondary);
  EXPECT_EQ(banner_->Rendered().size(), 3u);
}

// An empty list and a missing tracker both give a size of zero by zero, so the banner takes no
// space.
TEST_F(BannerFrame, HiddenWithoutOrders) {
  EXPECT_EQ(LastSize().Size, (gui::Point{0, 0}));
  EXPECT_FALSE(fr_.RedrawAt()) << "no timer while hidden";
  source_->tracker.reset();
  EXPECT_EQ(LastSize().Size, (gui::Point{0, 0})) << "no tracker";
}

// Walks one banner through a series of lists, each step building on the collapsed state left by
// the one before. What opens it again is the first unresolved order, not a longer list: going from
// two to three plain orders leaves it closed.
TEST_F(BannerFrame, CollapseOpensAgainOnlyForANewKindOfOrder) {
  source_->tracker->Set(Entries(
      {{.id = "1", .waitedSec = 50}, {.id = "2", .waitedSec = 40}, {.id = "3", .waitedSec = 30}}));
  Frame();
  fr_.Click(At("Collapse"));
  Frame();
  EXPECT_TRUE(banner_->Collapsed());
  EXPECT_TRUE(TextsOf(fr_, "R-1").empty()) << "rows hidden";
  EXPECT_EQ(TextsOf(fr_, "Expand").size(), 1u);

  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}, {.id = "3", .waitedSec = 30}}));
  Frame();
  EXPECT_TRUE(banner_->Collapsed()) << "a shrinking list keeps it collapsed";

  // Order 2 had left and now returns, so it is new compared with the previous list, but it only
  // needs acknowledging like the others.
  source_->tracker->Set(Entries(
      {{.id = "1", .waitedSec = 50}, {.id = "3", .waitedSec = 30}, {.id = "2", .waitedSec = 40}}));
  Frame();
  EXPECT_TRUE(banner_->Collapsed()) << "one more order of the same kind keeps it collapsed";
  EXPECT_TRUE(TextsOf(fr_, "R-2").empty());

  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50},
                                 {.id = "3", .waitedSec = 30},
                                 {.id = "4", .waitedSec = 5, .unresolved = true}}));
  Frame();
  EXPECT_FALSE(banner_->Collapsed()) << "an order that needs another kind of attention opens it";
  EXPECT_EQ(TextsOf(fr_, "R-4").size(), 1u);

  fr_.Click(At("Collapse"));
  Frame();
  fr_.Click(At("Expand"));
  Frame();
  EXPECT_FALSE(banner_->Collapsed());
}

// Both clicks arrive before the next frame, so the second must be stopped by the busy mark of the
// first and not by a changed button. Holding the call keeps that state long enough to look at.
TEST_F(BannerFrame, TwoQuickClicksSendOneAcknowledgement) {
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}, {.id = "2", .waitedSec = 40}}));
  source_->service->Hold();
  Frame();
  // Taken once and reused. After the first click row 1 reads "Working…", so a new
  // At("Acknowledge") would find the button of row 2 and send a second, legitimate call.
  const gui::PointF ack = At("Acknowledge");
  fr_.Click(ack);
  fr_.Click(ack);
  Frame();
  ASSERT_TRUE(source_->service->WaitForCalls(1));
  EXPECT_TRUE(banner_->isBusy("1"));
  Frame();
  EXPECT_EQ(TextsOf(fr_, "Working\u2026").size(), 1u);
  EXPECT_EQ(TextsOf(fr_, "Acknowledge").size(), 1u) << "only the other row still offers it";
  // A third click on the same spot, now with the busy label on screen, must not start another call
  // either.
  fr_.Click(ack);
  Frame();
  source_->service->Release();
  ASSERT_TRUE(Settle());
  EXPECT_THAT(source_->service->Calls(), ::testing::ElementsAre("7/1"));
  EXPECT_THAT(source_->tracker->Removed(), ::testing::ElementsAre("1"));

  Frame();
  EXPECT_TRUE(TextsOf(fr_, "R-1").empty()) << "gone at once";
  auto fb = TextsOf(fr_, "R-1 acknowledged");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].Color, components::Success);
  EXPECT_GE(window_.Count(), 1) << "a redraw once it ended";
}

// Two failures at different depths. Without pairing the store lookup fails first, so the service
// is never called and calls stays empty; in the other case the call is made and refused. Either
// way the order stays listed and its button comes back.
TEST_F(BannerFrame, FailedAcknowledgementsKeepTheOrder) {
  struct Case {
    const char* name;
    std::optional<base::Error> storeErr;
    std::optional<std::string> ackErr;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"not paired",
       base::Error(connect::kNotPaired),
       std::nullopt,
       "Couldn't acknowledge R-1: device is not paired",
       {}},
      {"cloud refuses",
       std::nullopt,
       "acknowledge order: HTTP 500",
       "Couldn't acknowledge R-1: acknowledge order: HTTP 500",
       {"7/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = std::make_shared<FakeSource>();
    source_->storeErr = c.storeErr;
    if (c.ackErr) source_->service->Fail(*c.ackErr);
    Make(nullptr);
    source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}}));
    Frame();
    fr_.Click(At("Acknowledge"));
    Frame();
    ASSERT_TRUE(Settle());
    Frame();
    auto fb = TextsOf(fr_, c.want);
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].Color, components::Danger);
    EXPECT_EQ(source_->service->Calls(), c.calls);
    EXPECT_TRUE(source_->tracker->Removed().empty());
    EXPECT_EQ(TextsOf(fr_, "Acknowledge").size(), 1u) << "and can be tried again";
    EXPECT_FALSE(logs_.Named("banner acknowledge failed").empty());
  }
  // The log capture spans both cases, so the last record belongs to the refused call.
  auto warn = logs_.Named("banner acknowledge failed").back();
  EXPECT_EQ(warn["entry_id"], "1");
  EXPECT_EQ(warn["error"], "acknowledge order: HTTP 500");
  EXPECT_EQ(warn["level"], "WARN");
}

// A timeout leaves the outcome unknown, and the message says so instead of reporting a failure.
// The button must come back even if the call itself never returns, so the second case makes it
// ignore its context.
TEST_F(BannerFrame, AcknowledgementWithoutAnAnswerGivesTheButtonBack) {
  struct Case {
    const char* name;
    bool ignoresContext;  // the call does not end with its context
  } cases[] = {{"the call ends with its context", false}, {"the call hangs on", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = std::make_shared<FakeSource>();
    // Short enough to keep the test quick, as both cases have to run into it.
    Make(nullptr, {.AcknowledgeTimeout = 50ms});
    source_->service->Hold();
    if (c.ignoresContext) source_->service->IgnoreContext();
    source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}}));
    Frame();
    fr_.Click(At("Acknowledge"));
    Frame();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(
        banner_->feedback(),
        std::make_pair(
            std::string("No answer in time for R-1: it may or may not have been acknowledged"),
            true));
    EXPECT_FALSE(banner_->isBusy("1"));
    Frame();
    EXPECT_EQ(TextsOf(fr_, "Acknowledge").size(), 1u) << "the button is back";
    if (c.ignoresContext) {
      // It went through after all: the order leaves, and staff are told.
      source_->service->Release();
      // Settle would not do here: the order is no longer busy, so it could return before the late
      // answer has been posted. Waiting for the notice itself covers that gap.
      ASSERT_TRUE(viza::testing::Eventually([&] {
        window_.Drain();
        return window_.Notices().Count() > 0;
      }));
      const gui::Notice n = *window_.Notices().Oldest();
      EXPECT_EQ(n.Source, "Order R-1");
      EXPECT_EQ(n.Text, "Acknowledge: done after all");
      EXPECT_FALSE(n.Problem);
      EXPECT_THAT(source_->tracker->Removed(), ::testing::ElementsAre("1"));
    }
    banner_.reset();
  }
}

// A failure no row shows any more (the banner collapsed, the list emptied,
// the row pushed below the three shown) is not lost on a hidden line.
TEST_F(BannerFrame, AnOutcomeNoLongerShownReachesTheNoticeBoard) {
  // moveOn takes the row off the screen while the call is held, so the outcome arrives with
  // nowhere to show it. A failure must become a notice; a success needs none, because the order
  // simply leaves the list.
  struct Case {
    const char* name;
    std::function<void()> moveOn;
    bool fails;
    std::string notice;  // empty: none
  } cases[] = {
      {"collapsed", [this] { fr_.Click(At("Collapse")); }, true, "Acknowledge: HTTP 500"},
      {"the list emptied", [this] { source_->tracker->Set({}); }, true, "Acknowledge: HTTP 500"},
      {"pushed out by newer orders",
       [this] {
         auto es = Entries({{.id = "a", .waitedSec = 10, .unresolved = true},
                            {.id = "b", .waitedSec = 10, .unresolved = true},
                            {.id = "c", .waitedSec = 10, .unresolved = true}});
         // Order 1 comes fourth, one place below the three visible rows, but is still in the list.
         es.push_back(Entry({.id = "1", .waitedSec = 50}));
         source_->tracker->Set(es);
       },
       true, "Acknowledge: HTTP 500"},
      {"collapsed, and it went through", [this] { fr_.Click(At("Collapse")); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = std::make_shared<FakeSource>();
    Make(nullptr);
    source_->service->Hold();
    source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}}));
    Frame();
    fr_.Click(At("Acknowledge"));
    Frame();
    ASSERT_TRUE(source_->service->WaitForCalls(1));
    c.moveOn();
    Frame();
    Frame();
    // Set while the call is held; it takes effect because the fake looks at the failure only after
    // Release.
    if (c.fails) source_->service->Fail("HTTP 500");
    source_->service->Release();
    ASSERT_TRUE(Settle());
    Frame();
    if (c.notice.empty()) {
      EXPECT_EQ(window_.Notices().Count(), 0u);
      EXPECT_THAT(source_->tracker->Removed(), ::testing::ElementsAre("1"));
    } else {
      ASSERT_EQ(window_.Notices().Count(), 1u);
      const gui::Notice n = *window_.Notices().Oldest();
      EXPECT_EQ(n.Source, "Order R-1");
      EXPECT_EQ(n.Text, c.notice);
      EXPECT_TRUE(n.Problem);
      EXPECT_FALSE(logs_.Named("banner acknowledge failed").empty());
    }
    EXPECT_EQ(banner_->feedback().first, "") << "no line for a row not shown";
    // The cases share one window. The banner goes first, then the loop marks its notices as seen,
    // so the next case counts from zero.
    banner_.reset();
    while (window_.Notices().Oldest()) window_.Notices().Seen(window_.Notices().Oldest()->ID);
  }
}

// One order's failure, replaced on the line by another order's answer while
// it still waits, stays on the notice board.
TEST_F(BannerFrame, AFailureTheLineNoLongerShowsIsKept) {
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}, {.id = "2", .waitedSec = 40}}));
  // Order 1 waits while order 2 goes ahead and fails, which fixes the order in which the two
  // answers arrive.
  source_->service->Hold("1");
  source_->service->Fail("HTTP 500", "2");
  Frame();
  fr_.Click(At("Acknowledge"));
  Frame();
  ASSERT_TRUE(source_->service->WaitForCalls(1));
  // Row 1 now reads "Working…", so the same lookup finds the button of row 2.
  fr_.Click(At("Acknowledge"));
  Frame();
  // Settle cannot be used, as order 1 is still held and keeps anyBusy true. The number of calls is
  // checked too, because an order that has not started yet is not busy either.
  ASSERT_TRUE(viza::testing::Eventually([&] {
    window_.Drain();
    return !banner_->isBusy("2") && source_->service->Calls().size() == 2;
  }));
  Frame();
  EXPECT_EQ(TextsOf(fr_, "Couldn't acknowledge R-2: HTTP 500").size(), 1u);
  EXPECT_EQ(window_.Notices().Count(), 0u) << "the line says it";

  source_->service->Release();
  ASSERT_TRUE(Settle());
  Frame();
  EXPECT_EQ(TextsOf(fr_, "R-1 acknowledged").size(), 1u);
  // The answer for order 1 takes over the feedback line, and only then does the failure of order 2
  // move to the notice board, with its full wording.
  ASSERT_EQ(window_.Notices().Count(), 1u);
  const gui::Notice n = *window_.Notices().Oldest();
  EXPECT_EQ(n.Source, "Order R-2");
  EXPECT_EQ(n.Text, "Couldn't acknowledge R-2: HTTP 500");
  EXPECT_EQ(TextsOf(fr_, "Acknowledge").size(), 1u) << "R-2 can be tried again";
}

// The held call heeds its context here, so cancelling it opens the gate and the call returns an
// error. That lets the destructor finish without a Release, and the order is not removed.
TEST_F(BannerFrame, DestroyedWithAnAcknowledgementInFlight) {
  source_->service->Hold();
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}}));
  Frame();
  fr_.Click(At("Acknowledge"));
  Frame();
  ASSERT_TRUE(source_->service->WaitForCalls(1));
  // Cancels the task and waits for it; nothing touches the banner after.
  banner_.reset();
  EXPECT_TRUE(source_->tracker->Removed().empty());
}

// With a null service the click is dropped quietly: no busy mark that would never clear, no
// message and no panel opened in its place.
TEST_F(BannerFrame, WithoutServiceAcknowledgeDoesNothing) {
  source_->noService = true;
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}}));
  Frame();
  fr_.Click(At("Acknowledge"));
  Frame();
  EXPECT_FALSE(banner_->isBusy("1"));
  EXPECT_FALSE(banner_->anyBusy());
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(banner_->feedback().first, "");
}

// The success takes the last order off the list, yet the message survives until the next layout
// sees the empty list. The check before LastSize pins that order of events.
TEST_F(BannerFrame, FeedbackClearsWhenTheListEmpties) {
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}}));
  Frame();
  fr_.Click(At("Acknowledge"));
  Frame();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(banner_->feedback().first, "R-1 acknowledged");
  EXPECT_EQ(LastSize().Size, (gui::Point{0, 0}));
  EXPECT_EQ(banner_->feedback().first, "");
}

// Collects entry ids delivered on the bus's thread. Hold mu when reading ids; WaitFor releases it
// again before returning.
struct OpenLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return ids.size() >= n; });
  }
};

// Every click opens the panel, but only a click on a row also publishes that order's id. The steps
// build on each other, so opened and ids are running totals. The ids arrive on another thread and
// need a wait, while opened_ is already up to date after the frame.
TEST_F(BannerFrame, OpeningThePanel) {
  auto bus = events::NewInMemoryBus(1, 64, logs_.Logger());
  ASSERT_THAT(bus->Start(), base::testing::IsOk());
  OpenLog log;
  auto unsub =
      bus->Subscribe(incoming_orders::kTopicOpenEntryRequested,
                     [&](const base::Context&, const incoming_orders::OpenEntryPayload& p) {
                       std::lock_guard lock(log.mu);
                       log.ids.push_back(p.EntryID);
                       log.cv.notify_all();
                       return base::OkStatus();
                     });
  Make(bus);
  // At 13 hours it can no longer be acknowledged and has no other capability, so its row shows
  // "Open" in place of an action.
  auto old = Entry({.id = "old", .waitedSec = 13 * 3600});
  source_->tracker->Set({Entry({.id = "1", .waitedSec = 50}), old});
  Frame();
  EXPECT_EQ(TextsOf(fr_, "Open").size(), 1u) << "an old order with nothing to do";

  struct Step {
    const char* name;
    std::string click;
    int opened;
    std::vector<std::string> ids;
  } steps[] = {
      {"View all", "View all", 1, {}},
      {"header", "2 new orders to acknowledge", 2, {}},
      {"row", "R-1", 3, {"1"}},
      {"detail of the old row", "R-old", 4, {"1", "old"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    fr_.Click(At(s.click));
    Frame();
    EXPECT_EQ(opened_, s.opened);
    if (!s.ids.empty()) {
      ASSERT_TRUE(log.WaitFor(s.ids.size()));
    }
    // Held to the end of this step only. The handler takes the same mutex, so it must be free
    // again before the next click publishes.
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.ids, s.ids);
  }
  // The handler refers to the local log, so the subscription ends and the bus stops before log
  // goes out of scope.
  unsub();
  bus->Stop();
}

// Opening the panel must not depend on the request being queued: both clicks count in opened_,
// although the bus drops one of the two.
TEST_F(BannerFrame, FullBusStillOpensTheScreen) {
  // Not started, room for one: the second request is dropped.
  auto bus = events::NewInMemoryBus(1, 1, logs_.Logger());
  Make(bus);
  source_->tracker->Set(Entries({{.id = "1", .waitedSec = 50}}));
  Frame();
  fr_.Click(At("R-1"));
  Frame();
  fr_.Click(At("R-1"));
  Frame();
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(bus->Dropped(), 1u);
  banner_.reset();
}

// An order without an id cannot be named to the service, so the button opens the panel and no call
// is made.
TEST_F(BannerFrame, EntryWithoutIdOpensTheScreenInsteadOfAcknowledging) {
  source_->tracker->Set({Entry({.id = "", .waitedSec = 50})});
  Frame();
  fr_.Click(At("Acknowledge"));
  Frame();
  EXPECT_FALSE(banner_->anyBusy());
  EXPECT_TRUE(source_->service->Calls().empty());
  EXPECT_EQ(opened_, 1);
}

// Covers the subscription at both ends: a published change asks the window for a redraw, and after
// the banner is destroyed the same topic no longer does.
TEST_F(BannerFrame, ListChangesAskForARedrawUntilDestroyed) {
  auto bus = events::NewInMemoryBus(1, 64, logs_.Logger());
  ASSERT_THAT(bus->Start(), base::testing::IsOk());
  Make(bus);
  ASSERT_THAT(bus->Publish(base::Background(), incoming_orders::kTopicActionableChanged, {3}),
              base::testing::IsOk());
  ASSERT_TRUE(window_.WaitForCount(1));
  banner_.reset();
  // Read after the banner is gone, so no late request of its own can slip in between this value
  // and the comparison at the end.
  const int before = window_.Count();
  // One worker delivers in order: once the marker arrives the change before
  // it has been handled by every subscriber left.
  base::Signal marker;
  auto unsub = bus->Subscribe(incoming_orders::kTopicWSStateChanged,
                              [&](const base::Context&, const incoming_orders::WSStatePayload&) {
                                marker.Raise();
                                return base::OkStatus();
                              });
  ASSERT_THAT(bus->Publish(base::Background(), incoming_orders::kTopicActionableChanged, {4}),
              base::testing::IsOk());
  ASSERT_THAT(
      bus->Publish(base::Background(), incoming_orders::kTopicWSStateChanged, {"connected"}),
      base::testing::IsOk());
  ASSERT_TRUE(marker.WaitFor(60s));
  EXPECT_EQ(window_.Count(), before);
  unsub();
  bus->Stop();
}

}  // namespace
}  // namespace viza::ui::incoming_banner_test
