/*
 * Checks the list a Tracker keeps and the events it publishes, using in-memory fakes for the
 * clock, the order list and the bus. A fixture test fills the lister's pages, calls Refresh,
 * Upsert or Remove, then reads back the entries, the recorded events and the captured log. The
 * first refresh primes the tracker: orders it finds are not announced, so tests that expect
 * announcements refresh once before adding orders. The last test instead runs the real loop on its
 * own thread and waits on a lister that counts calls.
 */
#include "internal/modules/incoming_orders/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/testing/log_capture.h"

namespace viza::incoming_orders::tracker_test {
namespace {

using namespace std::chrono_literals;

// The fixed present. Ages given to Ackable are counted back from here, so a 13h order is created
// at 2026-02-28T23:00:00Z.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");

class FixedClock : public base::Clock {
 public:
  base::Time Now() const override { return kNow; }
};

// Records every event synchronously; can refuse one topic as a full queue would.
class RecordingBus : public events::Bus {
 public:
  base::Status Start() override { return base::OkStatus(); }
  void Stop() override {}
  uint64_t Dropped() const override { return 0; }

  // Filters the recorded events by topic and keeps publish order, so index 1 is the second
  // announcement. The any_cast throws if an event on this topic carries another payload type,
  // which fails the test.
  std::vector<NewOrdersPayload> NewOrders() const {
    std::vector<NewOrdersPayload> out;
    for (const auto& e : events)
      if (e.Type == kTopicNewOrders.Name())
        out.push_back(std::any_cast<NewOrdersPayload>(e.Payload));
    return out;
  }
  std::vector<int64_t> Changed() const {
    std::vector<int64_t> out;
    for (const auto& e : events)
      if (e.Type == kTopicActionableChanged.Name())
        out.push_back(std::any_cast<ActionableChangedPayload>(e.Payload).Count);
    return out;
  }

  std::vector<events::Event> events;
  std::string refuse;

 private:
  // A refused event is not recorded, so the tests see only what was accepted. The vector has no
  // lock: the tests that use this bus publish and read on one thread.
  base::Status publish(const base::Context&, events::Event event) override {
    if (event.Type == refuse) return base::Status(base::Error("event bus: channel full"));
    events.push_back(std::move(event));
    return base::OkStatus();
  }
  // Handlers are dropped and never run; the tests here look only at what the tracker sends out.
  events::Unsubscribe subscribe(std::string, events::Handler) override {
    return [] {};
  }
};

// Answers by status filter alone. The key is the whole comma-joined string, so pages and failing
// must be filled with kPending or kAccepted exactly, not with a single status.
class FakeLister : public entryLister {
 public:
  base::Result<ListResponse> ListIncomingOrders(const base::Context&, std::string_view storeID,
                                                std::string_view status, std::string_view channel,
                                                int page, int pageSize) override {
    // Recorded before the failure check, so a failing request still counts as a call. An empty
    // channel shows as two bars together, as in "s1|accepted,modified||1|50".
    calls.push_back(std::string(storeID) + "|" + std::string(status) + "|" + std::string(channel) +
                    "|" + std::to_string(page) + "|" + std::to_string(pageSize));
    std::string key(status);
    if (failing.contains(key)) return base::Error("cloud down");
    ListResponse r;
    // A status with no page set gives an empty list and no error, which is how a test primes the
    // tracker with nothing. The page number is not looked at.
    r.Results = pages[key];
    r.Count = static_cast<int64_t>(r.Results.size());
    return r;
  }
  std::map<std::string, std::vector<IncomingOrderEntry>> pages;
  std::set<std::string> failing;
  std::vector<std::string> calls;
};

const std::string kPending = "pending_acceptance,pending_modification,needs_attention";
const std::string kAccepted = "accepted,modified";

// An order that still needs a decision. The creation text is stored as given and need not be a
// valid time.
IncomingOrderEntry Unresolved(std::string id, std::string created, std::string channel = "web") {
  IncomingOrderEntry e;
  e.ID = std::move(id);
  e.CreatedAt = std::move(created);
  e.Channel = std::move(channel);
  e.Capabilities.IsUnresolved = true;
  return e;
}

// An order that can only be acknowledged. Its age matters because the tracker drops such orders
// once they are too old.
IncomingOrderEntry Ackable(std::string id, std::chrono::hours age) {
  IncomingOrderEntry e;
  e.ID = std::move(id);
  e.CreatedAt = base::FormatRFC3339(kNow - age);
  e.Capabilities.CanAcknowledge = true;
  return e;
}

std::vector<std::string> IDs(const std::vector<IncomingOrderEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.ID);
  return out;
}

class TrackerTest : public ::testing::Test {
 protected:
  // The tracker is handed pointers to the lister and the clock, so it is declared after them: it
  // is built last and destroyed first.
  TrackerTest()
      : bus(std::make_shared<RecordingBus>()),
        tracker(
            &lister, [](const base::Context&) -> base::Result<std::string> { return "s1"; }, bus,
            logs.Logger(), &clock) {}
  FixedClock clock;
  FakeLister lister;
  testing::LogCapture logs;
  std::shared_ptr<RecordingBus> bus;
  Tracker tracker;
};

TEST_F(TrackerTest, AnnouncesEachOrderOnceAfterPriming) {
  lister.pages[kPending] = {Unresolved("a", "2026-03-01T10:00:00Z"),
                            Unresolved("b", "2026-03-01T10:05:00Z")};
  // Priming refresh: two orders are found, giving one changed event with count 2 and no
  // announcement.
  tracker.Refresh(base::Background());
  EXPECT_THAT(lister.calls,
              ::testing::ElementsAre("s1|" + kPending + "||1|200", "s1|" + kAccepted + "||1|50"));
  EXPECT_TRUE(bus->NewOrders().empty()) << "orders waiting at start are never announced";
  EXPECT_THAT(bus->Changed(), ::testing::ElementsAre(2));

  // Pushed first, then found by the refresh: one announcement.
  tracker.Upsert(Unresolved("c", "2026-03-01T11:00:00Z", "uber"));
  auto one = bus->NewOrders();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Delta, 1);
  EXPECT_EQ(one[0].Total, 3);
  EXPECT_EQ(one[0].Entry->ID, "c");
  lister.pages[kPending].push_back(Unresolved("c", "2026-03-01T11:00:00Z", "uber"));
  // The refresh lists "c" again, but its push already announced it, so the number of announcements
  // stays at 1.
  tracker.Refresh(base::Background());
  EXPECT_EQ(bus->NewOrders().size(), 1u);

  // Two new in one refresh: one event naming the later-created one.
  lister.pages[kPending].push_back(Unresolved("e", "2026-03-01T11:30:00Z", "deliveroo"));
  lister.pages[kPending].push_back(Unresolved("d", "2026-03-01T11:20:00Z", "web"));
  tracker.Refresh(base::Background());
  ASSERT_EQ(bus->NewOrders().size(), 2u);
  const auto two = bus->NewOrders()[1];
  EXPECT_EQ(two.Delta, 2);
  EXPECT_EQ(two.Total, 5);
  EXPECT_EQ(two.Channel, "deliveroo");
  EXPECT_EQ(two.Entry->ID, "e");
  EXPECT_THAT(IDs(tracker.Entries()), ::testing::ElementsAre("a", "b", "c", "d", "e"));
}

TEST_F(TrackerTest, RetentionAndSortOrder) {
  lister.pages[kPending] = {Unresolved("late", "2026-03-01T11:00:00Z"),
                            Unresolved("same1", "2026-03-01T09:00:00Z"),
                            Unresolved("same2", "2026-03-01T09:00:00Z"),
                            Unresolved("late", "2026-03-01T11:00:00Z")};  // listed twice
  // The 13h order is dropped and the 11h one stays, so the age limit lies between the two. "same1"
  // also appears in the pending list and must still give a single entry.
  lister.pages[kAccepted] = {Ackable("old13h", 13h), Ackable("ack11h", 11h), Ackable("ack1h", 1h),
                             Unresolved("same1", "2026-03-01T09:00:00Z")};
  // Neither unresolved nor acknowledgeable, so it has no reason to be kept.
  IncomingOrderEntry done;
  done.ID = "done";
  lister.pages[kAccepted].push_back(done);
  tracker.Refresh(base::Background());
  // Unresolved first whatever their age, equal creation text keeps list order.
  EXPECT_THAT(IDs(tracker.Entries()),
              ::testing::ElementsAre("same1", "same2", "late", "ack11h", "ack1h"));
  // Nine listed entries come down to five: the second "late", the second "same1", "old13h" and
  // "done" are gone.
  EXPECT_EQ(tracker.Count(), 5u);
}

TEST_F(TrackerTest, FailedRequests) {
  lister.pages[kPending] = {Unresolved("a", "2026-03-01T10:00:00Z")};
  lister.pages[kAccepted] = {Ackable("k", 1h)};
  tracker.Refresh(base::Background());
  ASSERT_EQ(tracker.Count(), 2u);

  // Only the acknowledge list fails. The pending result is still used and "k" goes, so the count
  // falls from 2 to 1 and that change is published.
  lister.failing.insert(kAccepted);
  tracker.Refresh(base::Background());
  EXPECT_THAT(IDs(tracker.Entries()), ::testing::ElementsAre("a"));
  EXPECT_THAT(bus->Changed(), ::testing::ElementsAre(2, 1));
  EXPECT_EQ(logs.Named("incoming orders acknowledge refresh failed").size(), 1u);

  // With the pending list failing as well, the tracker keeps what it had instead of emptying the
  // list.
  lister.failing.insert(kPending);
  tracker.Refresh(base::Background());
  EXPECT_THAT(IDs(tracker.Entries()), ::testing::ElementsAre("a"));
  EXPECT_THAT(bus->Changed(), ::testing::ElementsAre(2, 1)) << "a failed refresh publishes nothing";
  auto failed = logs.Named("incoming orders tracker refresh failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "cloud down");
}

TEST_F(TrackerTest, StoreIDFailureSkipsSilently) {
  // A second tracker on the same fakes, whose store id lookup fails. Without a store id no list
  // request is made and nothing is published.
  Tracker t(
      &lister,
      [](const base::Context&) -> base::Result<std::string> { return base::Error("not paired"); },
      bus, logs.Logger(), &clock);
  t.Refresh(base::Background());
  EXPECT_TRUE(lister.calls.empty());
  EXPECT_TRUE(bus->events.empty());
}

TEST_F(TrackerTest, UpsertRemoveAndEviction) {
  tracker.Refresh(base::Background());  // primes with nothing

  // No longer needing action: removed, not announced.
  tracker.Upsert(Unresolved("x", "2026-03-01T10:00:00Z"));
  IncomingOrderEntry resolved = Unresolved("x", "2026-03-01T10:00:00Z");
  resolved.Capabilities.IsUnresolved = false;
  tracker.Upsert(resolved);
  EXPECT_EQ(tracker.Count(), 0u);
  EXPECT_EQ(bus->NewOrders().size(), 1u);

  // Removing an untracked id still publishes; a removed id that returns is not new.
  tracker.Remove("nobody");
  // The counts in order: 0 from the priming refresh, 1 when "x" arrives, 0 when it is resolved, 0
  // for the unknown id.
  EXPECT_THAT(bus->Changed(), ::testing::ElementsAre(0, 1, 0, 0));
  tracker.Upsert(Unresolved("x", "2026-03-01T10:00:00Z"));
  tracker.Remove("x");
  // "x" was announced earlier and its mark outlives the removal, so the number of announcements is
  // still 1.
  tracker.Upsert(Unresolved("x", "2026-03-01T10:00:00Z"));
  EXPECT_EQ(bus->NewOrders().size(), 1u);

  // After 1000 further marks "x" counts as new again.
  for (int i = 0; i < 1000; ++i) tracker.Upsert(Unresolved("n" + std::to_string(i), "t"));
  EXPECT_EQ(bus->NewOrders().size(), 1001u);
  tracker.Remove("x");
  tracker.Upsert(Unresolved("x", "2026-03-01T10:00:00Z"));
  ASSERT_EQ(bus->NewOrders().size(), 1002u);
  auto last = bus->NewOrders().back();
  EXPECT_EQ(last.Entry->ID, "x");
}

TEST_F(TrackerTest, RefusedAnnouncementIsLoggedAndRetried) {
  tracker.Refresh(base::Background());
  // Only announcements are refused; changed events still go through.
  bus->refuse = std::string(kTopicNewOrders.Name());
  tracker.Upsert(Unresolved("a", "2026-03-01T10:00:00Z"));
  auto logged = logs.Named("incoming order alert could not be published");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["entry_id"], "a");
  EXPECT_EQ(logged[0]["delta"], 1);
  bus->refuse.clear();
  // The same order is pushed again and now announced, so an order counts as announced only once
  // the bus has taken the event.
  tracker.Upsert(Unresolved("a", "2026-03-01T10:00:00Z"));
  auto retried = bus->NewOrders();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(retried[0].Entry->ID, "a");
}

// Counts list calls across threads and lets a test wait for a number of them.
class CountingLister : public entryLister {
 public:
  base::Result<ListResponse> ListIncomingOrders(const base::Context&, std::string_view,
                                                std::string_view, std::string_view, int,
                                                int) override {
    std::lock_guard lock(mu);
    ++calls;
    // Notified under the lock after the count went up, so a waiter wakes to the new value.
    cv.notify_all();
    return ListResponse{};
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu);
    // The predicate also covers calls made before the wait began. After ten seconds it gives
    // false, so a loop that never refreshes fails the test instead of hanging it.
    return cv.wait_for(lock, 10s, [&] { return calls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
};

TEST(TrackerRunTest, RefreshesAtOnceAndOnTriggerThenStops) {
  CountingLister counting;
  Tracker t(
      &counting, [](const base::Context&) -> base::Result<std::string> { return "s1"; }, nullptr,
      base::Logger());
  auto cc = base::WithCancel(base::Background());
  std::thread loop([&] { t.Run(cc.ctx); });
  // EXPECT and not ASSERT: an early return would destroy the thread while it is still joinable,
  // which ends the whole process.
  EXPECT_TRUE(counting.WaitCalls(2));  // one refresh is two list calls
  t.TriggerRefresh();
  EXPECT_TRUE(counting.WaitCalls(4));
  // Cancelling the context is what ends Run. The join must come before the tracker and the lister
  // go out of scope, since the loop uses both.
  cc.cancel();
  loop.join();
}

}  // namespace
}  // namespace viza::incoming_orders::tracker_test
